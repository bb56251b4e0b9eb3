#!/usr/bin/env bash
# What the web port's pictures and pages, and a crowd of addresses, cost a terminal that asks a
# price every 20 ms: its longest wait in each run, against its longest wait alone on the same
# server (the machine's own "usual longest wait"). Each run on a fresh start of each server given
# (this build's srv_lumbrio_svc, and an earlier one's to compare), on the demo store grown to
# 100 000 items:
#   alone      the terminal only;
#   unread     1 024 connections from 64 addresses that ask for 2 MiB pictures (100 different
#              ones) and never read; the server's resident memory is sampled meanwhile;
#   prices     32 clients of the price API in a closed loop, asking for items that have 2 MiB
#              pictures, 200 of them: 400 MB, far beyond the 64 MiB kept (each answer names the
#              item's picture, or none);
#   slideshow  an idle screen of 60 pictures of 2 MiB, loaded by a browser every half second (the
#              folder is listed again every 10 s);
#   status     the status page loaded every half second after 200 000 unnamed addresses asked
#              once each (kept, as AUSENCIA is long).
# The servers and the terminal run at nice -15, the crowds and clients at the machine's usual
# priority: what is measured is the server's own delay, not the load generators' turns. A second
# terminal asks a reference server at the same time, a server of this build that nothing else
# asks: its longest wait is what the machine alone did to a terminal in the same seconds, so
# that a spike of other work on the machine shows in both and is not taken for the server's.
# Usage: bench/load/run-crowds.sh [BUILD_DIR] [SECONDS] [ROUNDS] [SERVER...]
#   SERVER: srv_lumbrio_svc programs to measure in turn (default: this build's). RUNS (in the
#   environment) picks the runs, "alone unread prices slideshow status" by default.
set -euo pipefail
. "$(dirname "$0")/common.sh"
seconds=${2:-15}
rounds=${3:-3}
shift $(($# < 3 ? $# : 3))
servers=("$@")
[ ${#servers[@]} -gt 0 ] || servers=("$bin/srv_lumbrio_svc")

port=6971
web_port=6973
status_port=7971 # the terminal port + 1000, as metric() expects
reference_port=6975
"$bin/lumbrio-db" demo "$work/Srv_Drel.db" --items 100000 >/dev/null
mkdir -p "$work/reference"
cp "$work/Srv_Drel.db" "$work/reference/"
printf '[SRV_DREL]\nBASE=Srv_Drel.db\n[TCP]\nPUERTO=%s\n' "$reference_port" >"$work/reference/Conf.ini"
LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/reference/Conf.ini" nice -n -15 "$bin/srv_lumbrio_svc" \
  2>"$work/reference/server.log" &
pids+=($!)
wait_for_server "$reference_port"
write_codes "$work/codes.txt"
mkdir -p "$work/fotos" "$work/anuncios"
# 2 MiB pictures: a JPEG's first bytes, then bytes no compression shrinks.
picture() { { printf '\xff\xd8\xff\xe0'; head -c $((2 * 1024 * 1024 - 4)) /dev/urandom; } >"$1"; }
for i in $(seq 0 199); do
  code=$((3000000000000 + (i * 7919) % 100000))
  picture "$work/fotos/$code.jpg"
  echo "$code"
done >"$work/pictured.txt"
head -100 "$work/pictured.txt" | sed 's|^|/imagen/|' >"$work/targets.txt"
for i in $(seq -w 1 60); do picture "$work/anuncios/$i.jpg"; done
{
  printf '[SRV_DREL]\nBASE=Srv_Drel.db\n[TCP]\nPUERTO=%s\n' "$port"
  printf '[WEB]\nPUERTO=%s\nDIRECCION=127.0.0.1\n' "$web_port"
  printf 'IMAGENES=%s/fotos\nANUNCIOS=%s/anuncios\n' "$work" "$work"
  printf '[ESTADO]\nPUERTO=%s\n[KIOSCOS]\nEntrada=127.9.9.9\nAUSENCIA=1440\n' "$status_port"
} >"$work/Conf.ini"

field() { grep "^$1" | sed "s|^$1: ||"; }
terminal() { # the terminal: a price every 20 ms; its latencies and what went unanswered; and
  # the reference terminal's longest wait meanwhile
  nice -n -15 "$bin/lumbrio-load" --mode rate --rate 50 --connections 1 --duration "$seconds" \
    --port "$reference_port" --codes-file "$work/codes.txt" >"$work/reference.txt" &
  local reference=$!
  nice -n -15 "$bin/lumbrio-load" --mode rate --rate 50 --connections 1 --duration "$seconds" \
    --port "$port" --codes-file "$work/codes.txt" >"$work/terminal.txt"
  wait "$reference"
  echo "$(field 'latency ms' <"$work/terminal.txt"), unanswered $(field unanswered <"$work/terminal.txt");"
  echo " reference max $(field 'latency ms' <"$work/reference.txt" | max)"
}
every_half_second() { # PORT PATH: one keep-alive client asking for PATH every half second
  "$bin/lumbrio-httpload" --connections 1 --pause 500 --duration $((seconds + 2)) \
    --port "$1" --target "$2" >/dev/null
}
run() { # NAME SERVER_PID
  case $1 in
  alone) terminal ;;
  unread)
    "$bin/lumbrio-crowd" --mode unread --http --port "$web_port" --connections 1024 \
      --sources 64 --targets-file "$work/targets.txt" --duration $((seconds + 2)) \
      --pid "$2" >"$work/crowd.txt" &
    local crowd=$!
    sleep 1
    terminal
    wait "$crowd"
    echo "; $(grep '^answers' "$work/crowd.txt"); $(grep '^rss' "$work/crowd.txt")"
    ;;
  prices)
    "$bin/lumbrio-httpload" --connections 32 --duration $((seconds + 2)) \
      --port "$web_port" --codes-file "$work/pictured.txt" >"$work/clients.txt" &
    local clients=$!
    sleep 1
    terminal
    wait "$clients" || true
    echo "; API $(field 'replies/s' <"$work/clients.txt") responses/s"
    ;;
  slideshow)
    every_half_second "$web_port" /kiosco &
    local loader=$!
    sleep 1
    terminal
    wait "$loader" || true
    ;;
  status)
    "$bin/lumbrio-crowd" --mode addresses --port "$port" --connections 200000 >"$work/addresses.txt"
    every_half_second "$status_port" / &
    local loader=$!
    sleep 1
    terminal
    wait "$loader" || true
    echo "; $(cat "$work/addresses.txt"); page $(curl -s "http://127.0.0.1:$status_port/" | wc -c) bytes"
    ;;
  esac
}
start_server() { # SERVER: sets server_pid
  LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf.ini" nice -n -15 "$1" 2>"$work/server.log" &
  server_pid=$!
  pids+=("$server_pid")
  wait_for_server "$port"
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  rm -f "$work/kioscos.estado"
}
max() { sed -n 's/^p50 [0-9.]* p99 [0-9.]* max \([0-9.]*\).*/\1/p' | head -1; }
reference_max() { sed -n 's/.*reference max \([0-9.]*\).*/\1/p' | head -1; }

read -r -a runs <<<"${RUNS:-alone unread prices slideshow status}"
for s in "${!servers[@]}"; do echo "server $((s + 1)): ${servers[$s]}"; done
for round in $(seq "$rounds"); do
  echo "== round $round"
  for s in "${!servers[@]}"; do
    server=${servers[$s]}
    declare -A result=()
    for k in "${!runs[@]}"; do
      name=${runs[$(((k + round - 1) % ${#runs[@]}))]}
      start_server "$server"
      result[$name]=$(run "$name" "$server_pid" | tr -d '\n')
      stop_server
    done
    alone_max=$(echo "${result[alone]}" | max)
    for name in "${runs[@]}"; do
      line=${result[$name]}
      difference=$(awk -v a="$alone_max" -v b="$(echo "$line" | max)" \
        'BEGIN { printf "%+.1f", b - a }')
      against=$(awk -v a="$(echo "$line" | reference_max)" -v b="$(echo "$line" | max)" \
        'BEGIN { printf "%+.1f", b - a }')
      printf 'server %s %-9s %s; max %s ms against alone, %s against the reference\n' \
        "$((s + 1))" "$name" "$line" "$difference" "$against"
    done
  done
done
