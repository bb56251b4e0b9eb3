#!/usr/bin/env bash
# How long a normal terminal waits beside clients that send far more than it does, on the
# 100 000-item store: beside one client that pipelines full 64 KiB reads (the terminal asks every
# 5 ms for 3 s), and when it connects while 200 connections that never read flood 256 KiB each.
# Each server named is measured in turn on a fresh start, the fixed-reply baseline too (greedy
# client only). Usage: bench/load/run-fairness.sh [BUILD_DIR] [RUNS] [SERVER_EXECUTABLE...]
set -euo pipefail
. "$(dirname "$0")/common.sh"
runs=${2:-1}
shift $(($# < 2 ? $# : 2))
servers=("$@")
[ ${#servers[@]} -gt 0 ] || servers=("$bin/srv_lumbrio_svc")

port=6921
baseline_port=6922
code=7501020526066 # milk with an active offer: a found item, priced in full
"$bin/lumbrio-db" demo "$work/Srv_Drel.db" --items 100000 >/dev/null
printf '[TCP]\nPUERTO=%s\nMAX_POR_DIRECCION=1024\n' "$port" >"$work/Conf.ini"
"$bin/lumbrio-baseline" --port "$baseline_port" >/dev/null &
pids+=($!)

start_server() {
  LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf.ini" "$1" 2>>"$work/server.log" &
  server_pid=$!
  pids+=($server_pid)
  wait_for_server "$port"
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
}

for run in $(seq "$runs"); do
  echo "=== run $run"
  echo "== baseline, beside a greedy client"
  "$bin/lumbrio-fairness" greedy --port "$baseline_port" "$code"
  for server in "${servers[@]}"; do
    echo "== $server, beside a greedy client"
    start_server "$server"
    "$bin/lumbrio-fairness" greedy --port "$port" "$code"
    stop_server
    echo "== $server, terminals connecting during a flood of 200 connections that never read"
    start_server "$server"
    "$bin/lumbrio-fairness" flood --port "$port" --connections 200 --bytes 262144 "$code"
    stop_server
  done
done
