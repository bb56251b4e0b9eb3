#!/usr/bin/env bash
# The price-check server beside a writer of its store file: the writer holds the store's lock
# for 3 s while loads run, first on a rollback-journal store (readers must wait for the lock),
# then on a WAL store (readers never wait). Usage: bench/load/run-writer.sh [BUILD_DIR]
set -euo pipefail
. "$(dirname "$0")/common.sh"

port=6911
"$bin/lumbrio-db" demo "$work/Srv_Drel.db" --items 100000 >/dev/null
# Every load connection comes from 127.0.0.1: lift the bound per address to the connection bound.
printf '[TCP]\nPUERTO=%s\nMAX_POR_DIRECCION=1024\n' "$port" >"$work/Conf.ini"
for i in $(seq 0 99); do echo $((3000000000000 + (i * 7919) % 100000)); done >"$work/found.txt"

run_server() {
  LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf.ini" "$bin/srv_lumbrio" &
  pids+=($!)
  wait_for_server "$port"
}

for mode in delete wal; do
  "$bin/lumbrio-storewriter" "$work/Srv_Drel.db" --hold-ms 0 --journal-mode "$mode" >/dev/null
  run_server
  server=${pids[-1]}
  # Warm: the store's pages in memory, as in a store that has been serving for a while.
  "$bin/lumbrio-load" --mode rate --rate 2000 --connections 16 --duration 2 \
    --port "$port" --codes-file "$work/found.txt" >/dev/null
  # Empty codes at 1000/s over 64 new connections for 2 s, beside found items at 1000/s over 16
  # connections for 4 s; each report line says which.
  loads() {
    "$bin/lumbrio-load" --mode rate --rate 1000 --connections 64 --duration 2 --timeout 5000 \
      --port "$port" "" | sed 's/^/empty codes: /' &
    empty=$!
    "$bin/lumbrio-load" --mode rate --rate 1000 --connections 16 --duration 4 --timeout 5000 \
      --port "$port" --codes-file "$work/found.txt" | sed 's/^/found items: /'
    wait "$empty"
  }
  echo "== $mode store, nobody writing (what this machine gives)"
  loads
  echo "== $mode store, a writer holds its lock for 3 s from the start of the loads"
  exclusive=()
  [ "$mode" = delete ] && exclusive=(--exclusive)
  "$bin/lumbrio-storewriter" "$work/Srv_Drel.db" --hold-ms 3000 "${exclusive[@]}" &
  writer=$!
  sleep 0.2
  loads
  wait "$writer"
  kill "$server"
  wait "$server" 2>/dev/null || true
done
