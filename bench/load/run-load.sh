#!/usr/bin/env bash
# Measures the price-check server against the fixed-reply baseline on loopback: builds the demo
# store grown to 100 000 items, starts both servers, runs the closed-loop, fixed-rate and memory
# loads, and stops everything. Usage: bench/load/run-load.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
. "$(dirname "$0")/common.sh"
seconds=${2:-10}

server_port=6901
baseline_port=6902
"$bin/lumbrio-db" demo "$work/Srv_Drel.db" --items 100000 >/dev/null
# Every load connection comes from 127.0.0.1: lift the bound per address to the connection bound.
printf '[TCP]\nPUERTO=%s\nMAX_POR_DIRECCION=1024\n' "$server_port" >"$work/Conf.ini"

write_codes "$work/codes.txt"

LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf.ini" "$bin/srv_lumbrio" &
pids+=($!)
server_pid=$!
"$bin/lumbrio-baseline" --port "$baseline_port" >/dev/null &
pids+=($!)
wait_for_server "$server_port"
echo "== the load generator against the least client, on the baseline"
"$bin/lumbrio-minclient" --port "$baseline_port" --connections 16 --duration "$seconds" |
  grep 'replies/s'
"$bin/lumbrio-load" --mode closed --connections 16 --duration "$seconds" \
  --port "$baseline_port" 750 | grep 'replies/s'

echo "== closed loop, 16 terminals: server, then baseline"
"$bin/lumbrio-load" --mode closed --connections 16 --duration "$seconds" \
  --port "$server_port" --compare-port "$baseline_port" --codes-file "$work/codes.txt"
echo "== fixed rate, 5000 requests/s over 1024 terminals"
"$bin/lumbrio-load" --mode rate --rate 5000 --connections 1024 --duration "$seconds" \
  --port "$server_port" --codes-file "$work/codes.txt"
echo "== memory with 1024 connections open"
"$bin/lumbrio-load" --mode memory --connections 1024 --port "$server_port" --pid "$server_pid" \
  --codes-file "$work/codes.txt"
