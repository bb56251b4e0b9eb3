#!/usr/bin/env bash
# A kiosk named in [KIOSCOS] that loses its connection and comes back to a full port, beside a
# crowd that holds every place and asks now and then (every connection once every 30 s, spread
# over that time; one the server closes opens again at once): is it served each time it comes?
#   v4-terminals  1 024 terminal connections from 64 addresses (16 each), the kiosk 127.9.9.9;
#   v6-terminals  1 024 terminal connections from 1 024 IPv6 addresses of one host, the kiosk
#                 fd00::9;
#   v4-web        the same crowd on the web port, asking the price API, the kiosk a browser.
# The run needs IPv6 addresses on the loopback interface: it starts itself again in a network
# namespace of its own (unshare -n, as root), whose loopback interface gets fd00::1:1 to
# fd00::1:400 and fd00::9; nothing of the machine's own network is touched.
# Usage: bench/load/run-places.sh [BUILD_DIR] [ROUNDS] [SERVER...]
set -euo pipefail
if [ -z "${LUMBRIO_IN_NETNS:-}" ]; then
  exec unshare -n env LUMBRIO_IN_NETNS=1 "$0" "$@"
fi
. "$(dirname "$0")/common.sh"
rounds=${2:-3}
shift $(($# < 2 ? $# : 2))
servers=("$@")
[ ${#servers[@]} -gt 0 ] || servers=("$bin/srv_lumbrio_svc")

ip link set lo up
{
  for i in $(seq 1 1024); do printf 'address add fd00::1:%x/128 dev lo\n' "$i"; done
  echo 'address add fd00::9/128 dev lo'
} | ip -6 -batch -
port=6991
web_port=6993
"$bin/lumbrio-db" demo "$work/Srv_Drel.db" >/dev/null
{
  printf '[SRV_DREL]\nBASE=Srv_Drel.db\n[TCP]\nPUERTO=%s\nMAX_CONEXIONES=1024\n' "$port"
  printf '[WEB]\nPUERTO=%s\n' "$web_port"
  printf '[KIOSCOS]\nEntrada=127.9.9.9\nCajas=fd00::9\n'
} >"$work/Conf.ini"

run() { # NAME
  local crowd=(--connections 1024 --every 30000 --rounds 10)
  case $1 in
  v4-terminals) "$bin/lumbrio-crowd" --mode kiosk --port "$port" "${crowd[@]}" --sources 64 \
    --kiosk-from 127.9.9.9 ;;
  v6-terminals) "$bin/lumbrio-crowd" --mode kiosk --host ::1 --port "$port" "${crowd[@]}" \
    --sources 1024 --ipv6-prefix fd00::1: --kiosk-from fd00::9 ;;
  v4-web) "$bin/lumbrio-crowd" --mode kiosk --http --port "$web_port" "${crowd[@]}" --sources 64 \
    --kiosk-from 127.9.9.9 ;;
  esac
}

for s in "${!servers[@]}"; do echo "server $((s + 1)): ${servers[$s]}"; done
for round in $(seq "$rounds"); do
  echo "== round $round"
  for s in "${!servers[@]}"; do
    for name in v4-terminals v6-terminals v4-web; do
      LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf.ini" "${servers[$s]}" 2>"$work/server.log" &
      server_pid=$!
      pids+=("$server_pid")
      wait_for_server "$port"
      printf 'server %s %-13s %s\n' "$((s + 1))" "$name" "$(run "$name" | tail -1)"
      kill "$server_pid"
      wait "$server_pid" 2>/dev/null || true
      rm -f "$work/kioscos.estado"
    done
  done
done
