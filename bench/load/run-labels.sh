#!/usr/bin/env bash
# What labels cost: the closed loop with 16 terminals on the 100 000-item store, in turn with the
# store's usual mix of codes and with a mix where half the codes are labels, each on a fresh
# start of the server, against the fixed-reply baseline measured right after each. The labels
# are those of write_labels (common.sh): GS1 forms with a weight behind AIs the reading passes
# over by GS1's length rules, as a scanner sends them. None is found as it is, so each is looked
# up a second time under its GTIN, in the same batch. Each run gives the server's CPU time per
# reply; each round ends with the labels' CPU a reply against the plain mix's. Given a second
# server (another build), each round runs both mixes on both, in an order that turns with the
# round, and ends with both ratios; the last lines give each server's ratios, lowest, median and
# highest. LABELS sets how many labels join the 1 000 codes of the plain mix (1 000, half the
# mix, unless set). labels-instructions.sh counts the same in instructions, which other load on
# the machine does not disturb.
# Usage: [LABELS=N] bench/load/run-labels.sh [BUILD_DIR] [SECONDS] [ROUNDS] [SERVER_EXECUTABLE]
#                                            [OTHER_SERVER_EXECUTABLE]
set -euo pipefail
. "$(dirname "$0")/common.sh"
seconds=${2:-5}
rounds=${3:-3}
servers=("${4:-$bin/srv_lumbrio_svc}")
[ -n "${5:-}" ] && servers+=("$5")

port=6941
baseline_port=6942
store_with_labels "$port"
"$bin/lumbrio-baseline" --port "$baseline_port" >/dev/null &
pids+=($!)

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# One run: a fresh start of the server, the load, the server's CPU time a reply.
run_mix() { # SERVER MIX
  LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf.ini" "$1" 2>>"$work/server.log" &
  server_pid=$!
  pids+=($server_pid)
  wait_for_server "$port"
  cpu_before=$(cpu_ticks "$server_pid")
  "$bin/lumbrio-load" --mode closed --connections 16 --duration "$seconds" \
    --port "$port" --compare-port "$baseline_port" --codes-file "$work/$2.txt" \
    >"$work/load.txt"
  cpu_after=$(cpu_ticks "$server_pid")
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  line=$(awk -v ticks=$((cpu_after - cpu_before)) -v hz="$(getconf CLK_TCK)" -v s="$seconds" '
    /replies\/s/ { rate[n++] = $2 } /^ratio/ { ratio = $NF }
    END { printf "%s replies/s, baseline %s, ratio %s, server CPU %.1f us/reply\n",
                 rate[0], rate[1], ratio, ticks / hz * 1e6 / (rate[0] * s) }' "$work/load.txt")
}

runs=()
for s in "${!servers[@]}"; do
  echo "server $((s + 1)): ${servers[$s]}"
  runs+=("$s plain" "$s labels")
done
declare -A ratios=()
for round in $(seq "$rounds"); do
  declare -A cpu=()
  # The order turns with the round, so that no run always follows the same one.
  for i in "${!runs[@]}"; do
    read -r s mix <<<"${runs[$(((i + round - 1) % ${#runs[@]}))]}"
    run_mix "${servers[$s]}" "$mix"
    echo "round $round, server $((s + 1)), $mix: $line"
    cpu[$s $mix]=$(echo "$line" | sed 's/.*server CPU \([0-9.]*\) us.*/\1/')
  done
  for s in "${!servers[@]}"; do
    ratio=$(awk -v p="${cpu[$s plain]}" -v l="${cpu[$s labels]}" 'BEGIN { printf "%.3f", l / p }')
    ratios[$s]+="$ratio "
    echo "round $round, server $((s + 1)): CPU a reply, labels mix / plain mix: $ratio"
  done
done
for s in "${!servers[@]}"; do
  summary=$(tr ' ' '\n' <<<"${ratios[$s]}" | grep . | sort -n |
    awk '{ v[++n] = $1 } END { printf "lowest %.3f, median %.3f, highest %.3f", v[1],
                               n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2, v[n] }')
  echo "server $((s + 1)) (${servers[$s]}): labels / plain ${ratios[$s]}; $summary"
done
