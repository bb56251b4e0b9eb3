#!/usr/bin/env bash
# A chain's store on loopback: a PostgreSQL primary with TLS and a hot standby streaming from it
# (scripts/pg-start.sh, pg-tls.sh, pg-standby.sh), the demo store grown to 100 000 items.
# Measures: the server on the standby against the server on the primary, both 1 ms away
# (lumbrio-delayproxy, 0.5 ms each way), 128 terminals; how soon a price changed on the primary
# is served through the standby; under a load of 16 terminals, how soon the server answers from
# the primary once the standby stops, how soon it is back on the standby once it returns, and
# what was dropped; the primary stopped while the standby serves; the cost of verify-full TLS
# at 16 terminals. Usage: bench/load/run-chain.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
. "$(dirname "$0")/common.sh"
seconds=${2:-5}
pgdir=$(mktemp -d /tmp/lumbrio-pg.XXXXXX)

eval "$("$src/scripts/pg-start.sh" "$pgdir")"
eval "$("$src/scripts/pg-tls.sh" "$pgdir")"
eval "$("$src/scripts/pg-standby.sh" "$pgdir")"
uri="postgresql://$LUMBRIO_PG_USER:$LUMBRIO_PG_PASSWORD@$LUMBRIO_PG_HOST:$LUMBRIO_PG_PORT/$LUMBRIO_PG_DATABASE"
"$bin/lumbrio-db" demo "$uri" --items 100000 >/dev/null
write_codes "$work/codes.txt"
psql_primary() { PGPASSWORD=$LUMBRIO_PG_PASSWORD psql -qtA -h 127.0.0.1 -p "$LUMBRIO_PG_PORT" -U "$LUMBRIO_PG_USER" -d "$LUMBRIO_PG_DATABASE" -c "$1"; }
psql_standby() { PGPASSWORD=$LUMBRIO_PG_PASSWORD psql -qtA -h 127.0.0.1 -p "$LUMBRIO_PG_STANDBY_PORT" -U "$LUMBRIO_PG_USER" -d "$LUMBRIO_PG_DATABASE" -c "$1"; }
lsn=$(psql_primary "SELECT pg_current_wal_lsn()")
until [ "$(psql_standby "SELECT pg_last_wal_replay_lsn() >= '$lsn'")" = t ]; do sleep 0.2; done

"$bin/lumbrio-delayproxy" --listen 6951 --to "$LUMBRIO_PG_PORT" --delay-us 500 >/dev/null &
pids+=($!)
"$bin/lumbrio-delayproxy" --listen 6952 --to "$LUMBRIO_PG_STANDBY_PORT" --delay-us 500 >/dev/null &
pids+=($!)

server=
serve() { # PORT "SRV_DREL LINES"; one server at a time (the machine-wide lock)
  if [ -n "$server" ]; then kill "$server"; wait "$server" 2>/dev/null || true; fi
  printf '[SRV_DREL]\nBASE=%s\nUSUARIO=%s\nCLAVE=%s\n%b\n[TCP]\nPUERTO=%s\nMAX_POR_DIRECCION=1024\n[ESTADO]\nPUERTO=%s\n' \
    "$LUMBRIO_PG_DATABASE" "$LUMBRIO_PG_USER" "$LUMBRIO_PG_PASSWORD" "$2" "$1" "$(($1 + 1000))" \
    >"$work/Conf-$1.ini"
  LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf-$1.ini" "$bin/srv_lumbrio_svc" 2>>"$work/server.log" &
  server=$!
  pids+=($server)
  wait_for_server "$1" || { tail -5 "$work/server.log" >&2; exit 1; }
}
load() { # PORT TERMINALS
  "$bin/lumbrio-load" --mode closed --connections "$2" --duration "$seconds" --port "$1" \
    --codes-file "$work/codes.txt" | grep -E 'replies/s|latency|unanswered'
}

echo "== 1 ms away, 128 terminals: the primary, then the standby, twice"
for _ in 1 2; do
  serve 6961 'IP=127.0.0.1\nPUERTO_BD=6951'
  echo "-- primary"; load 6961 128
  serve 6962 'IP=127.0.0.1\nPUERTO_BD=6952'
  echo "-- standby"; load 6962 128
done

echo "== a price changed on the primary, served through the standby"
serve 6963 "IP=127.0.0.1\nPUERTO_BD=$LUMBRIO_PG_STANDBY_PORT"
check() { "$bin/lumbrio-check" --port 6963 --raw 7501020526066; }
for price in 21.5 22.5 23.5; do
  before=$(check)
  start=$(now)
  psql_primary "UPDATE Mnlus SET Precio = $price WHERE Codigo = 7501020526066"
  while [ "$(check)" = "$before" ]; do sleep 0.02; done
  echo "price $price served after $(elapsed "$start") s"
done

echo "== failover under 16 terminals at 2 000 requests/s: SESION=prefer-standby over both"
serve 6964 "IP=127.0.0.1,127.0.0.1\nPUERTO_BD=$LUMBRIO_PG_PORT,$LUMBRIO_PG_STANDBY_PORT\nSESION=prefer-standby"
metric 6964 lumbrio_store_info
"$bin/lumbrio-load" --mode rate --rate 2000 --connections 16 --duration 100 --timeout 3000 \
  --port 6964 --codes-file "$work/codes.txt" >"$work/failover-load.txt" &
loadpid=$!
pids+=($loadpid)
sleep 2
dropped_before=$(metric 6964 'lumbrio_requests_total{result="dropped"}' | awk '{print $2}')
start=$(now)
"$src/scripts/pg-restart.sh" "$pgdir" stop standby
until metric 6964 lumbrio_store_info | grep -q 'role="primary"'; do sleep 0.05; done
echo "standby stopped: on the primary after $(elapsed "$start") s"
metric 6964 'lumbrio_requests_total{result="dropped"}'
sleep 3
dropped_between=$(metric 6964 'lumbrio_requests_total{result="dropped"}' | awk '{print $2}')
start=$(now)
"$src/scripts/pg-restart.sh" "$pgdir" start standby
until metric 6964 lumbrio_store_info | grep -q 'role="standby"'; do sleep 0.2; done
echo "standby started: back on it after $(elapsed "$start") s"
sleep 3
dropped_after=$(metric 6964 'lumbrio_requests_total{result="dropped"}' | awk '{print $2}')
echo "dropped: $((dropped_between - dropped_before)) when the standby stopped, $((dropped_after - dropped_between)) for the return"

echo "== the primary stopped while the standby serves"
dropped_before=$(metric 6964 'lumbrio_requests_total{result="dropped"}' | awk '{print $2}')
"$src/scripts/pg-restart.sh" "$pgdir" stop
sleep 5
dropped_after=$(metric 6964 'lumbrio_requests_total{result="dropped"}' | awk '{print $2}')
echo "dropped in the 5 s after: $((dropped_after - dropped_before))"
metric 6964 lumbrio_store_info
kill "$loadpid" 2>/dev/null || true
wait "$loadpid" 2>/dev/null || true
"$src/scripts/pg-restart.sh" "$pgdir" start

echo "== TLS on loopback, 16 terminals: not encrypted, then verify-full, twice"
for _ in 1 2; do
  serve 6965 "IP=127.0.0.1\nPUERTO_BD=$LUMBRIO_PG_PORT\nSSL=disable"
  echo "-- disable"; load 6965 16
  serve 6966 "IP=localhost\nPUERTO_BD=$LUMBRIO_PG_PORT\nSSL=verify-full\nSSL_RAIZ=$LUMBRIO_PG_CA"
  echo "-- verify-full"; load 6966 16
done
echo "== verify-full to a name the certificate does not hold"
printf '[SRV_DREL]\nIP=127.0.0.1\nPUERTO_BD=%s\nBASE=%s\nUSUARIO=%s\nCLAVE=%s\nSSL=verify-full\nSSL_RAIZ=%s\n[TCP]\nPUERTO=6967\n' \
  "$LUMBRIO_PG_PORT" "$LUMBRIO_PG_DATABASE" "$LUMBRIO_PG_USER" "$LUMBRIO_PG_PASSWORD" "$LUMBRIO_PG_CA" >"$work/Conf-wrong.ini"
if [ -n "$server" ]; then kill "$server"; wait "$server" 2>/dev/null || true; server=; fi
LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf-wrong.ini" "$bin/srv_lumbrio_svc" 2>&1 | tail -2 || true
echo "== server messages"
grep -v '^srv_lumbrio_svc: started' "$work/server.log" | sort | uniq -c | sort -rn | head -8
