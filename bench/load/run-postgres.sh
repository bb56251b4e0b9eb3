#!/usr/bin/env bash
# Measures the price-check server on a PostgreSQL store: starts a throw-away server on loopback
# (scripts/pg-start.sh), writes the demo store grown to 100 000 items into it, and runs the
# closed loop with 16 terminals against the fixed-reply baseline, then 128 terminals with the
# database 1 ms away (lumbrio-delayproxy, 0.5 ms each way). With several servers named (an
# earlier build, say), the loopback run is made for each in turn, the 1 ms run for the first.
# Usage: bench/load/run-postgres.sh [BUILD_DIR] [SECONDS] [SERVER_EXECUTABLE...]
set -euo pipefail
. "$(dirname "$0")/common.sh"
seconds=${2:-10}
shift $(($# < 2 ? $# : 2))
servers=("$@")
[ ${#servers[@]} -gt 0 ] || servers=("$bin/srv_lumbrio")
pgdir=$(mktemp -d /tmp/lumbrio-pg.XXXXXX) # handed to the postgres user whole

eval "$("$src/scripts/pg-start.sh" "$pgdir")"
uri="postgresql://$LUMBRIO_PG_USER:$LUMBRIO_PG_PASSWORD@$LUMBRIO_PG_HOST:$LUMBRIO_PG_PORT/$LUMBRIO_PG_DATABASE"
"$bin/lumbrio-db" demo "$uri" --items 100000 >/dev/null
write_codes "$work/codes.txt"

proxy_port=6923
"$bin/lumbrio-delayproxy" --listen "$proxy_port" --to "$LUMBRIO_PG_PORT" --delay-us 500 >/dev/null &
pids+=($!)
"$bin/lumbrio-baseline" --port 6922 >/dev/null &
pids+=($!)

server=
serve() { # PORT DATABASE_PORT EXECUTABLE; one server at a time (the machine-wide lock)
  if [ -n "$server" ]; then kill "$server"; wait "$server" 2>/dev/null || true; fi
  printf '[SRV_DREL]\nIP=%s\nBASE=%s\nUSUARIO=%s\nCLAVE=%s\nPUERTO_BD=%s\n[TCP]\nPUERTO=%s\nMAX_POR_DIRECCION=1024\n' \
    "$LUMBRIO_PG_HOST" "$LUMBRIO_PG_DATABASE" "$LUMBRIO_PG_USER" "$LUMBRIO_PG_PASSWORD" "$2" \
    "$1" >"$work/Conf-$1.ini"
  LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf-$1.ini" "$3" &
  server=$!
  pids+=($server)
  wait_for_server "$1"
}

for executable in "${servers[@]}"; do
  serve 6921 "$LUMBRIO_PG_PORT" "$executable"
  echo "== $executable, PostgreSQL on loopback, closed loop, 16 terminals: server, then baseline"
  "$bin/lumbrio-load" --mode closed --connections 16 --duration "$seconds" \
    --port 6921 --compare-port 6922 --codes-file "$work/codes.txt"
done
serve 6924 "$proxy_port" "${servers[0]}"
echo "== PostgreSQL 1 ms away, closed loop, 128 terminals"
"$bin/lumbrio-load" --mode closed --connections 128 --duration "$seconds" \
  --port 6924 --codes-file "$work/codes.txt"
