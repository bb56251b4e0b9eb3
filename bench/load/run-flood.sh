#!/usr/bin/env bash
# Connections that flood requests and never read, against the server's memory: 1 000 loopback
# connections from 100 addresses send pipelined requests as fast as the server takes them and
# read nothing, while 8 normal terminals ask 200 times a second. Prints the flood's figures
# (the server's resident memory among them) and the normal terminals' figures.
# Usage: bench/load/run-flood.sh [BUILD_DIR] [SECONDS] [SERVER_EXECUTABLE]
set -euo pipefail
. "$(dirname "$0")/common.sh"
seconds=${2:-10}
server=${3:-$bin/srv_lumbrio}

port=6911
"$bin/lumbrio-db" demo "$work/Srv_Drel.db" >/dev/null
printf '[TCP]\nPUERTO=%s\n' "$port" >"$work/Conf.ini"
printf '7501020526066\n17501064191012\nBOLILLO\n999\n' >"$work/codes.txt"

LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf.ini" "$server" 2>"$work/server.log" &
server_pid=$!
pids+=($server_pid)
wait_for_server "$port"

# The normal terminals run beside the flood, a little longer, so that they see all of it.
"$bin/lumbrio-load" --mode rate --rate 200 --connections 8 --duration "$((seconds + 1))" \
  --port "$port" --codes-file "$work/codes.txt" >"$work/normal.txt" &
normal=$!
pids+=($normal)
sleep 0.5
echo "== flood: 1000 connections that never read, empty codes (the reply that costs least)"
"$bin/lumbrio-load" --mode flood --connections 1000 --sources 100 --duration "$seconds" \
  --port "$port" --pid "$server_pid" ''
wait "$normal"
echo "== normal terminals beside it: 200 requests/s over 8 connections"
cat "$work/normal.txt"
echo "== server messages"
sort "$work/server.log" | uniq -c | sort -rn | head -5
