#!/usr/bin/env bash
# Instructions (user space, counted by callgrind, so the machine's other load does not count) a
# price-API reply takes in each server given, on the 100 000-item store with a content for every
# item: runs of 2 000 and 10 000 requests of 16 keep-alive clients, the difference divided by
# 8 000, so that start and stop do not count; then the same for a terminal's reply (16
# terminals).
# Usage: bench/load/instructions.sh BUILD_DIR SERVER_EXECUTABLE...
set -euo pipefail
. "$(dirname "$0")/common.sh"
shift
port=6981
web_port=6983
store_with_contents "$port" "$web_port"

count() { # SERVER PORT_KIND REQUESTS
  if [ "$2" = api ]; then
    callgrind_count "$1" "$port" "$bin/lumbrio-httpload" --connections 16 --duration 600 \
      --requests "$3" --port "$web_port" --codes-file "$work/codes.txt"
  else
    callgrind_count "$1" "$port" "$bin/lumbrio-load" --mode closed --connections 16 \
      --duration 600 --requests "$3" --timeout 5000 --port "$port" --codes-file "$work/codes.txt"
  fi
}

for server in "$@"; do
  for kind in api terminal; do
    few=$(count "$server" "$kind" 2000)
    many=$(count "$server" "$kind" 10000)
    echo "$server: $(((many - few) / 8000)) instructions a $kind reply"
  done
done
