#!/usr/bin/env bash
# Peak memory and time of lumbrio-db on a catalogue of 1 000 036 items (the demo catalogue and
# 1 000 000 generated items): `export` of the store, and `import` of that export into a fresh
# store made by `init`, RUNS times each, measured with /usr/bin/time -v. SQLite always;
# PostgreSQL too when run through scripts/pg-test.sh (which provides LUMBRIO_PG_*).
# Usage: bench/import/run-million.sh [LUMBRIO_DB] [RUNS] [ITEMS]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
db=${1:-$src/build/bin/lumbrio-db}
runs=${2:-3}
items=${3:-1000000}
work=$(mktemp -d /tmp/lumbrio-million-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Prints "peak RSS in MB, elapsed seconds" of one command; its output goes to $work/last.log.
measure() {
  /usr/bin/time -v "$@" >"$work/last.log" 2>"$work/time.log" ||
    { cat "$work/last.log" "$work/time.log" >&2; return 1; }
  awk '/Maximum resident set size/ { rss = $6 / 1024 }
       /Elapsed \(wall clock\)/ { n = split($8, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i] }
       END { printf "%.0f MB %.2f s\n", rss, s }' "$work/time.log"
}

run() {
  local label=$1 dest=$2
  echo "== $label, $items generated items"
  "$db" demo "$dest" --items "$items" --force >/dev/null
  for i in $(seq "$runs"); do
    echo "export $i: $(measure "$db" export "$dest" "$work/items.csv" --alternates "$work/alt.csv" \
      --taxes "$work/taxes.csv" --params "$work/params.csv")"
  done
  echo "file: $(wc -l <"$work/items.csv") lines, $(du -m "$work/items.csv" | cut -f1) MB"
  for i in $(seq "$runs"); do
    "$db" init "$dest" --force >/dev/null
    echo "import $i: $(measure "$db" import "$dest" "$work/items.csv" --alternates "$work/alt.csv" \
      --taxes "$work/taxes.csv" --params "$work/params.csv")  ($(tail -1 "$work/last.log"))"
  done
}

run SQLite "$work/store.db"
if [ -n "${LUMBRIO_PG_PORT:-}" ]; then
  run PostgreSQL "postgresql://$LUMBRIO_PG_USER:$LUMBRIO_PG_PASSWORD@$LUMBRIO_PG_HOST:$LUMBRIO_PG_PORT/$LUMBRIO_PG_DATABASE"
fi
