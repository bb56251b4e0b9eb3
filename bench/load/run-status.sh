#!/usr/bin/env bash
# The status port under pipelined requests for the CSV of 10 000 unknown codes, on the demo
# store: a terminal asking every 20 ms beside one connection that pipelines 300 such requests
# and reads them (its waits), and 64 connections that pipeline them and never read (the
# server's resident memory). Usage: bench/load/run-status.sh [BUILD_DIR] [SECONDS] [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/common.sh"
seconds=${2:-10}
rounds=${3:-3}

server_port=6921
"$bin/lumbrio-db" demo "$work/Srv_Drel.db" >/dev/null
printf '[TCP]\nPUERTO=%s\n[ESTADO]\nPUERTO=%s\nDIRECCION=127.0.0.1\n' \
  "$server_port" $((server_port + 1000)) >"$work/Conf.ini"

for round in $(seq "$rounds"); do
  for mode in latency memory; do
    LUMBRIO_CONF="$work/Conf.ini" nice -n -15 "$bin/srv_lumbrio_svc" 2>"$work/server.log" &
    server=$!
    pids+=("$server")
    wait_for_server "$server_port"
    echo "== round $round: $mode"
    "$bin/lumbrio-statusflood" --mode "$mode" --port "$server_port" --duration "$seconds" \
      --pid "$server"
    kill "$server"
    wait "$server" 2>/dev/null || true
  done
done
