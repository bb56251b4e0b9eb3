#!/usr/bin/env bash
# Builds a fuzz target with clang's libFuzzer (scripts/fuzz-build.sh) and runs it for a bounded
# time: first every input kept as a regression case (tests/fuzz/regressions/TARGET), then a
# search starting from the kept corpus (tests/fuzz/corpus/TARGET, copied, never changed here).
# Usage: run-fuzz.sh BUILD_DIR [SECONDS] [TARGET]; TARGET is request (the default), csv, ini,
# http or labels.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?build directory}
seconds=${2:-30}
target=${3:-request}
# The search runs in the build directory: every path it is given is absolute.
mkdir -p "$out"
out=$(cd "$out" && pwd)
"$src/scripts/fuzz-build.sh" "$target" "$out"
corpus=$out/corpus-$target
mkdir -p "$corpus"
if [ -d "$src/tests/fuzz/corpus/$target" ]; then
  cp -r "$src/tests/fuzz/corpus/$target/." "$corpus/"
fi
cd "$out"
regressions=("$src/tests/fuzz/regressions/$target"/*)
if [ -e "${regressions[0]}" ]; then
  "./${target}_fuzz" -runs=1 "${regressions[@]}"
fi
"./${target}_fuzz" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=1024 -print_final_stats=1 \
  -artifact_prefix="$out/${target}-" "$corpus"
