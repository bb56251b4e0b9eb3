#!/usr/bin/env bash
# Closed-loop throughput of one or more servers as a share of the fixed-reply baseline, in the
# same run: 16 and 128 terminals on the 100 000-item store, each server on a fresh start, the
# baseline measured right after each server (lumbrio-load --compare-port). With several servers
# (an earlier build, say) the runs alternate between them.
# Usage: bench/load/run-throughput.sh [BUILD_DIR] [SECONDS] [RUNS] [SERVER_EXECUTABLE...]
set -euo pipefail
. "$(dirname "$0")/common.sh"
seconds=${2:-5}
runs=${3:-1}
shift $(($# < 3 ? $# : 3))
servers=("$@")
[ ${#servers[@]} -gt 0 ] || servers=("$bin/srv_lumbrio_svc")

port=6931
baseline_port=6932
"$bin/lumbrio-db" demo "$work/Srv_Drel.db" --items 100000 >/dev/null
printf '[TCP]\nPUERTO=%s\nMAX_POR_DIRECCION=1024\n' "$port" >"$work/Conf.ini"
write_codes "$work/codes.txt"
"$bin/lumbrio-baseline" --port "$baseline_port" >/dev/null &
pids+=($!)

# User and system CPU time of a process so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

for run in $(seq "$runs"); do
  for server in "${servers[@]}"; do
    LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf.ini" "$server" 2>>"$work/server.log" &
    server_pid=$!
    pids+=($server_pid)
    wait_for_server "$port"
    for terminals in 16 128; do
      printf 'run %s, %s terminals, %s: ' "$run" "$terminals" "$server"
      # The server's own CPU time per reply too: it holds when the machine is busy elsewhere.
      cpu_before=$(cpu_ticks "$server_pid")
      "$bin/lumbrio-load" --mode closed --connections "$terminals" --duration "$seconds" \
        --port "$port" --compare-port "$baseline_port" --codes-file "$work/codes.txt" \
        >"$work/load.txt"
      cpu_after=$(cpu_ticks "$server_pid")
      awk -v ticks=$((cpu_after - cpu_before)) -v hz="$(getconf CLK_TCK)" -v s="$seconds" '
        /replies\/s/ { rate[n++] = $2 } /^ratio/ { ratio = $NF }
        END { printf "%s replies/s, baseline %s, ratio %s, server CPU %.1f us/reply\n",
                     rate[0], rate[1], ratio, ticks / hz * 1e6 / (rate[0] * s) }' "$work/load.txt"
    done
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  done
done
