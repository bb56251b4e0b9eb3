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
http_clients() {
  "$bin/lumbrio-httpload" --connections 16 --duration "$seconds" --port "$web_port" \
    --codes-file "$work/codes.txt" | field 'replies/s'
}
# The terminals' latencies while 200 HTTP connections are open and silent.
beside_idle() {
  "$bin/lumbrio-httpload" --connections 0 --idle 200 --duration $((seconds + 2)) \
    --port "$web_port" >"$work/idle.txt" &
  local idle=$!
  sleep 1
  terminals "$1" | field 'latency ms'
  wait "$idle"
}

for round in $(seq "$rounds"); do
  # Odd rounds measure the terminals first, even rounds second, so that a drift of the machine
  # does not favour one side.
  echo "== round $round: 16 terminals and 16 keep-alive HTTP clients (closed loop)"
  if [ $((round % 2)) -eq 1 ]; then
    t=$(terminals closed | field 'replies/s')
    h=$(http_clients)
  else
    h=$(http_clients)
    t=$(terminals closed | field 'replies/s')
  fi
  echo "terminals replies/s: $t  http replies/s: $h  ratio http/terminals: $(echo "scale=3; $h / $t" | bc)"

  for mode in closed rate; do
    echo "== round $round: 16 terminals ($mode), alone and beside 200 idle HTTP connections"
    if [ $((round % 2)) -eq 1 ]; then
      alone=$(terminals "$mode" | field 'latency ms')
      beside=$(beside_idle "$mode")
    else
      beside=$(beside_idle "$mode")
      alone=$(terminals "$mode" | field 'latency ms')
    fi
    echo "alone:  $alone"
    echo "beside: $beside ($(field 'idle connections open at the end' <"$work/idle.txt") idle open at the end)"
  done
done
