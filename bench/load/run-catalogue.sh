#!/usr/bin/env bash
# A hypermarket's catalogue against a corner shop's: the closed loop with 16 terminals on a SQLite
# store of 100 000 generated items and on one of 1 000 000, both written here by the same
# generator, alternating, each run on a fresh start of the server. With several servers named
# (an earlier build, say), each takes its turn on both stores in every round.
#
# The generator: `lumbrio-db demo --items N`, exported, with a pack code for every fourth
# generated item added to the alternates ('1' and the item's 13 digits, 12 units), imported into
# a store made by `init` (a WAL store, as lumbrio-db writes). The codes: 100 000 a store, drawn
# from its own catalogue at random, six items for every two pack codes and two unknown codes,
# so that the look-ups touch nearly every page of the store rather than a few that stay cached.
#
# Each round runs every server on both stores, one store right after the other.
# A run: the server started on the store, one pass over the codes unmeasured (the pages read
# once), SECONDS of measurement (with the server's CPU time per reply and its page faults, minor
# and major, meanwhile), the server's resident memory read (VmRSS, of it RssAnon and RssFile),
# the server stopped. Each round ends with the rate of the large store against the small one
# for each server. With LUMBRIO_WRITER_EVERY=S another program commits a price change to the
# store every S seconds during the measurement (lumbrio-storewriter), as a back office does.
#
# The single-instance guard is machine-wide: run it in a network namespace of its own.
# Usage: bench/load/run-catalogue.sh [BUILD_DIR] [SECONDS] [ROUNDS] [SERVER_EXECUTABLE...]
set -euo pipefail
. "$(dirname "$0")/common.sh"
seconds=${2:-6}
rounds=${3:-3}
shift $(($# < 3 ? $# : 3))
servers=("$@")
[ ${#servers[@]} -gt 0 ] || servers=("$bin/srv_lumbrio_svc")
sizes=(100000 1000000)
port=6941
first_generated=3000000000000

# Writes the store of $1 generated items to $2.
write_store() {
  local items=$1 dest=$2 gen="$work/gen"
  mkdir -p "$gen"
  "$bin/lumbrio-db" demo "$gen/demo.db" --items "$items" --force >/dev/null
  "$bin/lumbrio-db" export "$gen/demo.db" "$gen/items.csv" --alternates "$gen/alt.csv" \
    --taxes "$gen/taxes.csv" --params "$gen/params.csv" >/dev/null
  awk -v n="$items" -v first="$first_generated" \
    'BEGIN { for (i = 0; i < n; i += 4) printf "1%.0f,%.0f,12\n", first + i, first + i }' \
    >>"$gen/alt.csv"
  "$bin/lumbrio-db" init "$dest" --force >/dev/null
  "$bin/lumbrio-db" import "$dest" "$gen/items.csv" --alternates "$gen/alt.csv" \
    --taxes "$gen/taxes.csv" --params "$gen/params.csv" >/dev/null
  rm -rf "$gen"
}

# Writes the codes of the store of $1 generated items to $2 (%.0f: awk's numbers are doubles).
write_store_codes() {
  awk -v n="$1" -v first="$first_generated" 'BEGIN {
    srand(28)
    for (k = 0; k < 100000; ++k) {
      r = rand(); i = int(rand() * n)
      if (r < 0.6) printf "%.0f\n", first + i                 # an item by its own code
      else if (r < 0.8) printf "1%.0f\n", first + i - i % 4   # a pack code
      else printf "%.0f\n", 4000000000000 + int(rand() * n)   # a code the store does not know
    }
  }' >"$2"
}

for items in "${sizes[@]}"; do
  started=$(now)
  write_store "$items" "$work/store-$items.db"
  write_store_codes "$items" "$work/codes-$items.txt"
  printf 'store of %s generated items: %s MB, written in %s s\n' "$items" \
    "$(($(stat -c %s "$work/store-$items.db") / 1000000))" "$(elapsed "$started")"
done

# User and system CPU time of a process so far, in clock ticks; its minor and major page faults.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
faults() { awk '{ print $10, $12 }' "/proc/$1/stat"; }

# Memory of a process in KiB: VmRSS, RssAnon, RssFile.
memory() {
  awk '/^(VmRSS|RssAnon|RssFile):/ { printf "%s %s ", $1, $2 }' "/proc/$1/status"
}

declare -A rate cpu
for round in $(seq "$rounds"); do
  # A server's two stores one right after the other, so that the machine is the same for both;
  # the smaller first in odd rounds, the larger first in even ones.
  order=("${sizes[@]}")
  [ $((round % 2)) -eq 1 ] || order=("${sizes[1]}" "${sizes[0]}")
  for s in "${!servers[@]}"; do
    server=${servers[$s]}
    for items in "${order[@]}"; do
      printf '[SRV_DREL]\nBASE=%s\n[TCP]\nPUERTO=%s\nMAX_POR_DIRECCION=1024\n' \
        "$work/store-$items.db" "$port" >"$work/Conf.ini"
      LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf.ini" "$server" 2>>"$work/server.log" &
      server_pid=$!
      pids+=($server_pid)
      wait_for_server "$port" || { tail -5 "$work/server.log" >&2; exit 1; }
      "$bin/lumbrio-load" --mode closed --connections 16 --requests 100000 --port "$port" \
        --codes-file "$work/codes-$items.txt" >"$work/warm.txt"
      writer=
      if [ -n "${LUMBRIO_WRITER_EVERY:-}" ]; then
        while :; do
          "$bin/lumbrio-storewriter" "$work/store-$items.db" --hold-ms 0 --new-price >/dev/null
          sleep "$LUMBRIO_WRITER_EVERY"
        done &
        writer=$!
        pids+=($writer)
      fi
      cpu_before=$(cpu_ticks "$server_pid")
      read -r minor_before major_before < <(faults "$server_pid")
      "$bin/lumbrio-load" --mode closed --connections 16 --duration "$seconds" --port "$port" \
        --codes-file "$work/codes-$items.txt" >"$work/load.txt"
      cpu_after=$(cpu_ticks "$server_pid")
      read -r minor_after major_after < <(faults "$server_pid")
      if [ -n "$writer" ]; then kill "$writer"; wait "$writer" 2>/dev/null || true; fi
      mem=$(memory "$server_pid")
      kill "$server_pid"
      wait "$server_pid" 2>/dev/null || true
      rate[$s,$items]=$(awk '/^replies\/s/ { print $2 }' "$work/load.txt")
      # The server's own CPU time per reply too: it holds when the machine is busy elsewhere.
      cpu[$s,$items]=$(awk -v t=$((cpu_after - cpu_before)) -v hz="$(getconf CLK_TCK)" \
        -v r="${rate[$s,$items]}" -v s="$seconds" 'BEGIN { printf "%.2f", t / hz * 1e6 / (r * s) }')
      printf 'round %s, %7s items, server %s: %s replies/s, CPU %s us/reply, %s, unanswered %s; faults %s minor, %s major; %s(warm-up %s replies/s)\n' \
        "$round" "$items" "$((s + 1))" "${rate[$s,$items]}" "${cpu[$s,$items]}" \
        "$(grep '^latency' "$work/load.txt")" \
        "$(awk '/^unanswered/ { print $2 }' "$work/load.txt")" \
        "$((minor_after - minor_before))" "$((major_after - major_before))" "$mem" \
        "$(awk '/^replies\/s/ { print $2 }' "$work/warm.txt")"
    done
  done
  for s in "${!servers[@]}"; do
    awk -v r="$round" -v s="$((s + 1))" -v a="${rate[$s,${sizes[0]}]}" -v b="${rate[$s,${sizes[1]}]}" \
      -v ca="${cpu[$s,${sizes[0]}]}" -v cb="${cpu[$s,${sizes[1]}]}" -v small="${sizes[0]}" \
      -v large="${sizes[1]}" 'BEGIN {
        printf "round %s, server %s: replies/s at %s items / at %s items = %.3f; CPU per reply %.3f\n",
               r, s, large, small, b / a, cb / ca }'
  done
done
for s in "${!servers[@]}"; do echo "server $((s + 1)): ${servers[$s]}"; done
