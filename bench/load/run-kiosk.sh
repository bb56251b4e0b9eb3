#!/usr/bin/env bash
# What kiosk browsers cost the terminals: 16 terminals at 2 000 requests a second on the
# 100 000-item store, on one server, in rounds of four runs in turn:
#   alone      the terminals only;
#   browsers   beside eight browsers that load the kiosk page of an item, then its picture
#              (150 KB, no browser cache: every picture is sent whole), and draw it for PAUSE ms
#              before the next scan;
#   stress     the same browsers without the pause, as fast as the load generator goes (some
#              7 000 pages and pictures a second, far beyond what eight screens can show);
#   elsewhere  the stress browsers asking a second server on this machine instead: what the load
#              generator's own CPU costs the terminals, with no work added to their server.
# The order of the runs turns with each round. Each run gives the terminals' latencies; each
# round the difference of its p99 against the run alone.
# Usage: bench/load/run-kiosk.sh [BUILD_DIR] [SECONDS] [ROUNDS] [PAUSE_MS]
set -euo pipefail
. "$(dirname "$0")/common.sh"
seconds=${2:-5}
rounds=${3:-4}
pause=${4:-10}

port=6951
web_port=6953
other_port=6955
other_web_port=6957
"$bin/lumbrio-db" demo "$work/Srv_Drel.db" --items 100000 >/dev/null
mkdir -p "$work/fotos" "$work/other"
cp "$work/Srv_Drel.db" "$work/other/"
conf() { # TERMINAL_PORT WEB_PORT
  printf '[SRV_DREL]\nBASE=Srv_Drel.db\n[TCP]\nPUERTO=%s\nMAX_POR_DIRECCION=1024\n' "$1"
  printf '[WEB]\nPUERTO=%s\nDIRECCION=127.0.0.1\nIMAGENES=%s/fotos\n' "$2" "$work"
}
conf "$port" "$web_port" >"$work/Conf.ini"
conf "$other_port" "$other_web_port" >"$work/other/Conf.ini"
write_codes "$work/codes.txt"
# 100 items with a picture each: a JPEG's first bytes, then 150 KB that no compression shrinks.
for i in $(seq 0 99); do
  code=$((3000000000000 + (i * 7919) % 100000))
  { printf '\xff\xd8\xff\xe0'; head -c 153600 /dev/urandom; } >"$work/fotos/$code.jpg"
  echo "$code"
done >"$work/pictured.txt"

for folder in "$work" "$work/other"; do
  LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$folder/Conf.ini" "$bin/srv_lumbrio_svc" 2>"$folder/server.log" &
  pids+=($!)
done
wait_for_server "$port"
wait_for_server "$other_port"

field() { grep "^$1" | sed "s|^$1: ||"; }
terminals() {
  "$bin/lumbrio-load" --mode rate --rate 2000 --connections 16 --duration "$seconds" \
    --port "$port" --codes-file "$work/codes.txt" | field 'latency ms'
}
with_browsers() { # WEB_PORT PAUSE_MS
  "$bin/lumbrio-httpload" --kiosk --connections 8 --duration $((seconds + 2)) --pause "$2" \
    --port "$1" --codes-file "$work/pictured.txt" >"$work/browsers.txt" &
  local browsers=$!
  sleep 1
  terminals
  wait "$browsers"
  echo " (browsers: $(field 'replies/s' <"$work/browsers.txt") responses/s)"
}
run() {
  case $1 in
  alone) terminals ;;
  browsers) with_browsers "$web_port" "$pause" ;;
  stress) with_browsers "$web_port" 0 ;;
  elsewhere) with_browsers "$other_web_port" 0 ;;
  esac
}
p99() { sed -n 's/.*p99 \([0-9.]*\).*/\1/p' | head -1; }

runs=(alone browsers stress elsewhere)
for round in $(seq "$rounds"); do
  echo "== round $round"
  declare -A result=()
  for k in 0 1 2 3; do
    name=${runs[$(((k + round - 1) % 4))]}
    result[$name]=$(run "$name" | tr -d '\n')
  done
  alone_p99=$(echo "${result[alone]}" | p99)
  for name in "${runs[@]}"; do
    difference=$(awk -v a="$alone_p99" -v b="$(echo "${result[$name]}" | p99)" \
      'BEGIN { printf "%+.3f", b - a }')
    printf '%-10s %s; p99 %s ms against alone\n' "$name" "${result[$name]}" "$difference"
  done
done
