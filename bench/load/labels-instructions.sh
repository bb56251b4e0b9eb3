#!/usr/bin/env bash
# Instructions (user space, counted by callgrind, so the machine's other load does not count) a
# terminal's reply takes in each server given, on the 100 000-item store, with the store's usual
# mix of codes and with the mix of run-labels.sh where half the codes are labels: runs of 2 000
# and 10 000 requests of 16 terminals, the difference divided by 8 000, so that start and stop
# do not count. Each server's last line gives the labels' instructions a reply against the
# plain mix's. LABELS sets how many labels join the 1 000 codes of the plain mix (1 000, half
# the mix, unless set).
# Usage: [LABELS=N] bench/load/labels-instructions.sh BUILD_DIR SERVER_EXECUTABLE...
set -euo pipefail
. "$(dirname "$0")/common.sh"
shift
port=6961
store_with_labels "$port"

count() { # SERVER MIX REQUESTS
  callgrind_count "$1" "$port" "$bin/lumbrio-load" --mode closed --connections 16 \
    --duration 600 --requests "$3" --timeout 5000 --port "$port" --codes-file "$work/$2.txt"
}

for server in "$@"; do
  declare -A per=()
  for mix in plain labels; do
    few=$(count "$server" "$mix" 2000)
    many=$(count "$server" "$mix" 10000)
    per[$mix]=$(((many - few) / 8000))
    echo "$server: ${per[$mix]} instructions a reply, $mix mix"
  done
  awk -v p="${per[plain]}" -v l="${per[labels]}" -v s="$server" \
    'BEGIN { printf "%s: labels mix / plain mix %.3f\n", s, l / p }'
done
