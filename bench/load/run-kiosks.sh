#!/usr/bin/env bash
# What watching the kiosks costs each reply: the server of this build and that of an earlier
# build (OLD_BIN: the folder of its srv_lumbrio_svc), in turn, on the same demo store (SQLite)
# and the same Conf.ini, whose [KIOSCOS] names 64 kiosks (127.1.0.1 to 127.1.0.64; the earlier
# build ignores the section). Each round, for each server: closed loop over 16 terminals (16
# named kiosks), closed loop over 1 024 terminals from 128 addresses (64 named, 64 not, 8
# connections each), and a fixed rate of 5 000 requests/s over those 1 024. The order of the
# two servers alternates from round to round.
# Usage: bench/load/run-kiosks.sh [BUILD_DIR] OLD_BIN [SECONDS] [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/common.sh"
old_bin=$(cd "${2:?give the bin folder of the earlier build}" && pwd)
seconds=${3:-5}
rounds=${4:-3}

server_port=6931
"$bin/lumbrio-db" demo "$work/Srv_Drel.db" --items 100000 >/dev/null
{
  printf '[TCP]\nPUERTO=%s\nMAX_POR_DIRECCION=1024\n' "$server_port"
  printf '[ESTADO]\nPUERTO=%s\nDIRECCION=127.0.0.1\n' $((server_port + 1000))
  printf '[KIOSCOS]\n'
  for k in $(seq 1 64); do printf 'Kiosco %s=127.1.0.%s\n' "$k" "$k"; done
} >"$work/Conf.ini"
write_codes "$work/codes.txt"

load() { # WHAT ARGS...
  "$bin/lumbrio-load" --port "$server_port" --duration "$seconds" --codes-file "$work/codes.txt" "$@" |
    grep -E '^(replies/s|unanswered|latency ms):' | tr '\n' ' '
  echo
}

for round in $(seq "$rounds"); do
  order="old new"
  [ $((round % 2)) = 0 ] && order="new old"
  for which in $order; do
    svc="$bin/srv_lumbrio_svc"
    [ "$which" = old ] && svc="$old_bin/srv_lumbrio_svc"
    LUMBRIO_CONF="$work/Conf.ini" nice -n -15 "$svc" 2>"$work/server-$which.log" &
    server=$!
    pids+=("$server")
    wait_for_server "$server_port"
    echo "== round $round, $which: closed loop, 16 terminals (16 named kiosks)"
    load --mode closed --connections 16 --sources 16
    echo "== round $round, $which: closed loop, 1024 terminals from 128 addresses (64 named)"
    load --mode closed --connections 1024 --sources 128
    echo "== round $round, $which: fixed rate 5000/s, 1024 terminals from 128 addresses"
    load --mode rate --rate 5000 --connections 1024 --sources 128
    if [ "$which" = new ]; then
      up=$(metric "$server_port" 'lumbrio_kiosk_up{' | awk '$NF == 1' | wc -l)
      unnamed=$(metric "$server_port" 'lumbrio_kiosk_requests_total{kiosco=""' |
        awk '{ s += $2 } END { print s }')
      echo "kiosks up: $up of 64; requests of unnamed addresses: $unnamed"
    fi
    kill "$server"
    wait "$server" 2>/dev/null || true
  done
done
