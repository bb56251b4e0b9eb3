#!/usr/bin/env bash
# The system calls of the server's turns: each server in turn on the 100 000-item store, under
# `strace -c -f`, for a fixed number of requests from 16 terminals in a closed loop. Prints the
# calls of each kind per turn (a turn polls the terminals' epoll set once: epoll_wait) and per
# reply. With several servers (an earlier build, say) they run one after the other.
# Usage: bench/load/run-syscalls.sh [BUILD_DIR] [REQUESTS] [SERVER_EXECUTABLE...]
set -euo pipefail
. "$(dirname "$0")/common.sh"
requests=${2:-20000}
shift $(($# < 2 ? $# : 2))
servers=("$@")
[ ${#servers[@]} -gt 0 ] || servers=("$bin/srv_lumbrio_svc")
command -v strace >/dev/null || { echo "run-syscalls.sh: needs strace" >&2; exit 2; }

port=6941
"$bin/lumbrio-db" demo "$work/Srv_Drel.db" --items 100000 >/dev/null
printf '[TCP]\nPUERTO=%s\nMAX_POR_DIRECCION=1024\n' "$port" >"$work/Conf.ini"
write_codes "$work/codes.txt"

for server in "${servers[@]}"; do
  LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf.ini" "$server" 2>>"$work/server.log" &
  server_pid=$!
  pids+=($server_pid)
  wait_for_server "$port"
  strace -c -f -qq -o "$work/strace.txt" -p "$server_pid" &
  strace_pid=$!
  sleep 1 # strace attaches to every thread
  "$bin/lumbrio-load" --mode closed --connections 16 --requests "$requests" --duration 60 \
    --port "$port" --codes-file "$work/codes.txt" >"$work/load.txt"
  kill -INT "$strace_pid"
  wait "$strace_pid" 2>/dev/null || true
  echo "== $server: $requests requests, 16 terminals"
  printf '%-14s %10s %10s %10s\n' call count 'per turn' 'per reply'
  # strace -c: "% time, seconds, usecs/call, calls, [errors,] syscall"; a turn is an epoll_wait.
  awk -v n="$requests" '
    $1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" { calls[$NF] = $4 }
    END {
      for (k in calls)
        printf "%-14s %10d %10.2f %10.3f\n", k, calls[k], calls[k] / calls["epoll_wait"], calls[k] / n
    }' "$work/strace.txt" | sort -k2 -n -r
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
done
