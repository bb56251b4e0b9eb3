#!/usr/bin/env bash
# A database server that stops answering without closing: the backend of the server's session
# frozen with SIGSTOP (a database host under heavy swap or a paused virtual machine looks the
# same, and its kernel still answers keepalives), against a throw-away PostgreSQL server on
# loopback (scripts/pg-start.sh) holding the demo store. Every time is read from outside the
# server, RUNS times each:
#   - ESPERA=500 under 16 terminals at 1 000 requests/s: from the moment a statement sits unread
#     on the frozen backend until a terminal asking every 20 ms is answered again;
#   - ESPERA=500 on a quiet store: from the moment the server's own lag reading sits unread on
#     the frozen backend until a terminal is answered again;
#   - ESPERA=10000 with a terminal's request held by the frozen backend: from SIGTERM, and from
#     SIGINT, until srv_lumbrio_svc has ended.
# The single-instance guard is machine-wide: run it in a network namespace of its own.
# Usage: bench/load/run-frozen.sh [BUILD_DIR] [RUNS]
set -euo pipefail
. "$(dirname "$0")/common.sh"
runs=${2:-5}
pgdir=$(mktemp -d /tmp/lumbrio-pg.XXXXXX)

eval "$("$src/scripts/pg-start.sh" "$pgdir")"
uri="postgresql://$LUMBRIO_PG_USER:$LUMBRIO_PG_PASSWORD@$LUMBRIO_PG_HOST:$LUMBRIO_PG_PORT/$LUMBRIO_PG_DATABASE"
"$bin/lumbrio-db" demo "$uri" >/dev/null
write_codes "$work/codes.txt"
psql_db() { PGPASSWORD=$LUMBRIO_PG_PASSWORD psql -qtA -h 127.0.0.1 -p "$LUMBRIO_PG_PORT" -U "$LUMBRIO_PG_USER" -d "$LUMBRIO_PG_DATABASE" -c "$1"; }

port=6971
server=
frozen=
thaw() {
  if [ -n "$frozen" ]; then kill -CONT "$frozen" 2>/dev/null || true; frozen=; fi
}
trap 'thaw; cleanup' EXIT
serve() { # ESPERA
  printf '[SRV_DREL]\nIP=127.0.0.1\nPUERTO_BD=%s\nBASE=%s\nUSUARIO=%s\nCLAVE=%s\nESPERA=%s\n[TCP]\nPUERTO=%s\nMAX_POR_DIRECCION=1024\n[ESTADO]\nPUERTO=%s\n' \
    "$LUMBRIO_PG_PORT" "$LUMBRIO_PG_DATABASE" "$LUMBRIO_PG_USER" "$LUMBRIO_PG_PASSWORD" "$1" \
    "$port" "$((port + 1000))" >"$work/Conf.ini"
  LUMBRIO_CONF="$work/Conf.ini" "$bin/srv_lumbrio_svc" 2>>"$work/server.log" &
  server=$!
  pids+=($server)
  wait_for_server "$port" || { tail -5 "$work/server.log" >&2; exit 1; }
}
unserve() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
  thaw
}
# Freezes the backend of the server's one session.
freeze() {
  local pid
  for _ in $(seq 100); do
    pid=$(psql_db "SELECT string_agg(pid::text, ' ') FROM pg_stat_activity WHERE application_name = 'lumbrio'")
    [[ $pid =~ ^[0-9]+$ ]] && break
    sleep 0.1
  done
  [[ $pid =~ ^[0-9]+$ ]] || { echo "not one session of the server: '$pid'" >&2; exit 1; }
  kill -STOP "$pid"
  frozen=$pid
}
# Waits (30 s at most) until a statement sits unread on the frozen backend: bytes in the
# receive queue of its socket.
held() {
  for _ in $(seq 3000); do
    if ss -Htnp state established "( sport = :$LUMBRIO_PG_PORT )" |
      awk -v pid="pid=$frozen," '$1 > 0 && index($0, pid) { f = 1 } END { exit !f }'; then
      return 0
    fi
    sleep 0.01
  done
  echo "no statement reached the frozen backend" >&2
  exit 1
}
# Asks every 20 ms until answered; prints the seconds since $1.
answered_after() {
  until "$bin/lumbrio-check" --port "$port" --timeout 200 750 >/dev/null 2>&1; do sleep 0.02; done
  elapsed "$1"
}
spread() { # NAME FIGURES...: each figure, then the lowest, the median and the highest
  local name=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v name="$name" '
    { v[NR] = $1; all = all " " $1 }
    END { printf "%s:%s s; lowest %.3f, median %.3f, highest %.3f\n", name, all, v[1], v[int((NR + 1) / 2)], v[NR] }'
}

echo "== ESPERA=500, 16 terminals at 1 000 requests/s: until answered again"
loaded=()
for _ in $(seq "$runs"); do
  serve 500
  "$bin/lumbrio-load" --mode rate --rate 1000 --connections 16 --duration 30 --timeout 3000 \
    --port "$port" --codes-file "$work/codes.txt" >"$work/load.txt" &
  loadpid=$!
  pids+=($loadpid)
  sleep 1
  dropped_before=$(metric "$port" 'lumbrio_requests_total{result="dropped"}' | awk '{print $2}')
  freeze
  held
  start=$(now)
  loaded+=("$(answered_after "$start")")
  sleep 1
  dropped_after=$(metric "$port" 'lumbrio_requests_total{result="dropped"}' | awk '{print $2}')
  echo "run ${#loaded[@]}: answered again after ${loaded[-1]} s; $((dropped_after - dropped_before)) requests dropped"
  kill "$loadpid" 2>/dev/null || true
  wait "$loadpid" 2>/dev/null || true
  unserve
done
spread "answered again, under load" "${loaded[@]}"

echo "== ESPERA=500, a quiet store: the lag reading held, until answered again"
quiet=()
for _ in $(seq "$runs"); do
  serve 500
  freeze
  held # the lag reading goes out every 10 s
  start=$(now)
  quiet+=("$(answered_after "$start")")
  echo "run ${#quiet[@]}: answered again after ${quiet[-1]} s"
  unserve
done
spread "answered again, quiet store" "${quiet[@]}"

for sig in TERM INT; do
  echo "== ESPERA=10000, a request held by the frozen backend: SIG$sig until srv_lumbrio_svc ends"
  stops=()
  for _ in $(seq "$runs"); do
    serve 10000
    freeze
    "$bin/lumbrio-check" --port "$port" --timeout 15000 750 >/dev/null 2>&1 &
    checkpid=$!
    held
    start=$(now)
    kill -"$sig" "$server"
    status=0
    wait "$server" || status=$?
    stops+=("$(elapsed "$start")")
    echo "run ${#stops[@]}: ended after ${stops[-1]} s with status $status"
    server=
    wait "$checkpid" 2>/dev/null || true
    thaw
  done
  spread "SIG$sig while frozen" "${stops[@]}"
done
echo "== server messages"
grep -v ': started\|: stopped' "$work/server.log" | sed 's/[0-9]\+/N/g' | sort | uniq -c | sort -rn | head -8
