#!/usr/bin/env bash
# What labels cost: the closed loop with 16 terminals on the 100 000-item store, in turn with the
# store's usual mix of codes and with a mix where half the codes are labels, each on a fresh
# start of the server, alternating, against the fixed-reply baseline measured right after each.
# The labels are GS1 forms of generated items whose code's check digit verifies: DataBar element
# strings with a weight (as a scanner sends them, with the symbology identifier) and Digital
# Links with a weight in the query. Neither is found as it is, so each is looked up a second time
# under its GTIN, in the same batch. Each run gives the server's CPU time per reply; each round
# ends with the labels' CPU a reply against the plain mix's.
# Usage: bench/load/run-labels.sh [BUILD_DIR] [SECONDS] [ROUNDS] [SERVER_EXECUTABLE]
set -euo pipefail
. "$(dirname "$0")/common.sh"
seconds=${2:-5}
rounds=${3:-3}
server=${4:-$bin/srv_lumbrio_svc}

port=6941
baseline_port=6942
"$bin/lumbrio-db" demo "$work/Srv_Drel.db" --items 100000 >/dev/null
printf '[TCP]\nPUERTO=%s\nMAX_POR_DIRECCION=1024\n' "$port" >"$work/Conf.ini"
write_codes "$work/plain.txt"
# 1 000 labels, on items spread over the generated ones, and the plain mix's 1 000 codes.
awk 'BEGIN {
  n = 0
  for (k = 0; k < 100000 && n < 1000; k += 37) {
    code = "30000000" sprintf("%05d", k)
    sum = 0
    for (i = 12; i >= 1; i--) sum += substr(code, i, 1) * ((12 - i) % 2 == 0 ? 3 : 1)
    if ((10 - sum % 10) % 10 != substr(code, 13, 1)) continue
    grams = 100 + (k % 1900)
    if (n % 2 == 0) printf "]e0010%s3103%06d\n", code, grams
    else printf "https://id.gs1.org/01/0%s?3103=%06d\n", code, grams
    n++
  }
}' >"$work/labels-only.txt"
cat "$work/plain.txt" "$work/labels-only.txt" | shuf --random-source=<(yes) >"$work/labels.txt"
"$bin/lumbrio-baseline" --port "$baseline_port" >/dev/null &
pids+=($!)

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

for round in $(seq "$rounds"); do
  declare -A cpu=()
  for mix in plain labels; do
    LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf.ini" "$server" 2>>"$work/server.log" &
    server_pid=$!
    pids+=($server_pid)
    wait_for_server "$port"
    printf 'round %s, %s: ' "$round" "$mix"
    cpu_before=$(cpu_ticks "$server_pid")
    "$bin/lumbrio-load" --mode closed --connections 16 --duration "$seconds" \
      --port "$port" --compare-port "$baseline_port" --codes-file "$work/$mix.txt" \
      >"$work/load.txt"
    cpu_after=$(cpu_ticks "$server_pid")
    line=$(awk -v ticks=$((cpu_after - cpu_before)) -v hz="$(getconf CLK_TCK)" -v s="$seconds" '
      /replies\/s/ { rate[n++] = $2 } /^ratio/ { ratio = $NF }
      END { printf "%s replies/s, baseline %s, ratio %s, server CPU %.1f us/reply\n",
                   rate[0], rate[1], ratio, ticks / hz * 1e6 / (rate[0] * s) }' "$work/load.txt")
    echo "$line"
    cpu[$mix]=$(echo "$line" | sed 's/.*server CPU \([0-9.]*\) us.*/\1/')
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  done
  awk -v p="${cpu[plain]}" -v l="${cpu[labels]}" -v r="$round" \
    'BEGIN { printf "round %s: CPU a reply, labels half / plain mix: %.2f\n", r, l / p }'
done
