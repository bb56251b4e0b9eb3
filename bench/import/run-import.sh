#!/usr/bin/env bash
# Times lumbrio-db on 100 000 items: `demo --items 100000`, `export`, `import` into an empty
# store and `import --update` over the same items. SQLite always; PostgreSQL too when run through
# scripts/pg-test.sh (which provides LUMBRIO_PG_*). Each step RUNS times; prints every time and the
# fastest and slowest. Usage: bench/import/run-import.sh [BUILD_DIR] [RUNS]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
db=$(cd "${1:-$src/build}" && pwd)/bin/lumbrio-db
runs=${2:-5}
work=$(mktemp -d /tmp/lumbrio-import-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Seconds one command takes; its output is dropped.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

# Runs a step RUNS times and prints its times, fastest and slowest.
step() {
  local name=$1 prepare=$2
  shift 2
  local times=()
  for _ in $(seq "$runs"); do
    [ -z "$prepare" ] || eval "$prepare" >/dev/null 2>&1
    times+=("$(seconds "$@")")
  done
  printf '%-34s %s   (min %s, max %s)\n' "$name" "${times[*]}" \
    "$(printf '%s\n' "${times[@]}" | sort -n | head -1)" \
    "$(printf '%s\n' "${times[@]}" | sort -n | tail -1)"
}

measure() {
  local label=$1 dest=$2
  echo "== $label (s)"
  step "demo --items 100000" "" "$db" demo "$dest" --items 100000 --force
  "$db" export "$dest" "$work/items.csv" --alternates "$work/alt.csv" --taxes "$work/taxes.csv" \
    --params "$work/params.csv" >/dev/null
  step "export (4 files)" "" "$db" export "$dest" "$work/x.csv" --alternates "$work/xa.csv"
  step "import into an empty store" "'$db' init '$dest' --force" \
    "$db" import "$dest" "$work/items.csv" --alternates "$work/alt.csv" \
    --taxes "$work/taxes.csv" --params "$work/params.csv"
  step "import --update (same rows)" "" "$db" import "$dest" "$work/items.csv" --update
  step "import --dry-run" "" "$db" import "$dest" "$work/items.csv" --dry-run
}

measure SQLite "$work/store.db"
if [ -n "${LUMBRIO_PG_PORT:-}" ]; then
  measure PostgreSQL "postgresql://$LUMBRIO_PG_USER:$LUMBRIO_PG_PASSWORD@$LUMBRIO_PG_HOST:$LUMBRIO_PG_PORT/$LUMBRIO_PG_DATABASE"
fi
