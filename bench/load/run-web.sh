#!/usr/bin/env bash
# The web port against the terminal protocol, on one server and in the same run: 16 keep-alive
# HTTP clients of the price API against 16 terminals, and 16 terminals alone against 16
# terminals beside 200 idle HTTP connections, in alternating rounds on the demo store grown to
# 100 000 items. Usage: bench/load/run-web.sh [BUILD_DIR] [SECONDS] [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/common.sh"
seconds=${2:-5}
rounds=${3:-3}

server_port=6911
web_port=6913
"$bin/lumbrio-db" demo "$work/Srv_Drel.db" --items 100000 >/dev/null
# Every load connection comes from 127.0.0.1: lift the bound per address, which the web port
# shares with the terminals' port.
printf '[TCP]\nPUERTO=%s\nMAX_POR_DIRECCION=1024\n[WEB]\nPUERTO=%s\nDIRECCION=127.0.0.1\n' \
  "$server_port" "$web_port" >"$work/Conf.ini"
write_codes "$work/codes.txt"

LUMBRIO_CONF="$work/Conf.ini" "$bin/srv_lumbrio_svc" 2>"$work/server.log" &
pids+=($!)
wait_for_server "$server_port"

terminals() {
  "$bin/lumbrio-load" --mode "$1" --rate 2000 --connections 16 --duration "$seconds" \
    --port "$server_port" --codes-file "$work/codes.txt"
}
field() { grep "^$1" | sed "s|^$1: ||"; }

for round in $(seq "$rounds"); do
  echo "== round $round: 16 terminals, then 16 keep-alive HTTP clients (closed loop)"
  t=$(terminals closed | field 'replies/s')
  h=$("$bin/lumbrio-httpload" --connections 16 --duration "$seconds" --port "$web_port" \
        --codes-file "$work/codes.txt" | field 'replies/s')
  echo "terminals replies/s: $t  http replies/s: $h  ratio http/terminals: $(echo "scale=3; $h / $t" | bc)"

  for mode in closed rate; do
    echo "== round $round: 16 terminals ($mode), alone, then beside 200 idle HTTP connections"
    alone=$(terminals "$mode" | field 'latency ms')
    "$bin/lumbrio-httpload" --connections 0 --idle 200 --duration $((seconds + 2)) \
      --port "$web_port" >"$work/idle.txt" &
    sleep 1
    beside=$(terminals "$mode" | field 'latency ms')
    wait $!
    echo "alone:  $alone"
    echo "beside: $beside ($(field 'idle connections open at the end' <"$work/idle.txt") idle open at the end)"
  done
done
