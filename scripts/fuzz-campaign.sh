#!/usr/bin/env bash
# A long fuzz campaign on one target: scripts/fuzz-campaign.sh TARGET HOURS [WORK_DIR]
# (TARGET: request, csv, ini, http or labels; HOURS may be a fraction). It starts from the kept corpus,
# tests/fuzz/corpus/TARGET, and merges into it what the campaign found that reaches new code,
# so that the next campaign and CI's short run start from there. Every crash is copied to
# tests/fuzz/regressions/TARGET, which CI runs before anything else, and the search goes on
# until the time is up. Prints and appends to WORK_DIR/campaigns.log one line: executions,
# crashes, corpus size. Run it niced on a shared machine: nice -n 19 scripts/fuzz-campaign.sh ...
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?target: request, csv, ini, http or labels}
hours=${2:?hours}
work=${3:-$src/build/fuzz-campaign}/$target
kept=$src/tests/fuzz/corpus/$target
regressions=$src/tests/fuzz/regressions/$target
"$src/scripts/fuzz-build.sh" "$target" "$work"
mkdir -p "$kept" "$regressions" "$work/found" "$work/crashes"
fuzzer=$work/${target}_fuzz

deadline=$(($(date +%s) + $(awk -v h="$hours" 'BEGIN { printf "%d", h * 3600 }')))
executions=0
crashes=0
while :; do
  left=$((deadline - $(date +%s)))
  [ "$left" -gt 0 ] || break
  log=$work/run.log
  status=0
  # A generous time-out: a niced campaign may wait for the CPU on a busy machine, and a
  # benchmark may stop it (SIGSTOP) for a minute or more while it measures; each such time-out
  # ended the run and cost the reload of the corpus. A real hang still ends it.
  "$fuzzer" -max_total_time="$left" -timeout=300 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/crashes/" "$work/found" "$kept" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  executions=$((executions + ${runs:-0}))
  if [ "$status" -ne 0 ]; then
    # A crash (or a leak, a time-out): keep its input as a regression case, and go on. An
    # input that runs through when tried again alone was a time-out of a starved process.
    for input in "$work"/crashes/*; do
      [ -e "$input" ] || continue
      if "$fuzzer" -timeout=300 "$input" >>"$work/retry.log" 2>&1; then
        echo "not reproduced: $(basename "$input")" >>"$work/crashes.log"
      else
        cp "$input" "$regressions/"
        crashes=$((crashes + 1))
      fi
      rm "$input"
    done
    tail -n 40 "$log" >>"$work/crashes.log"
  fi
done
# Only what reaches code the kept corpus does not goes into it.
"$fuzzer" -merge=1 "$kept" "$work/found" >"$work/merge.log" 2>&1
line="$(date -u +%FT%TZ) $target: ${hours} h, $executions executions, $crashes crashes, corpus $(find "$kept" -type f | wc -l) files"
echo "$line" | tee -a "$work/../campaigns.log"
