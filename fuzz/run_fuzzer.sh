#!/usr/bin/env bash
# Runs one fuzzer for a bounded time from a copy of its seed corpus (the
# checked-in corpus is not grown by CI) and reports its executions.
set -euo pipefail
fuzzer="$1" corpus="$2" seconds="${3:-60}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$corpus/." "$work/"
name="$(basename "$fuzzer")"
if ! "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work" >"$work/log.txt" 2>&1; then
  tail -n 40 "$work/log.txt"
  for a in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$a" ] && echo "$name: finding $(basename "$a"), input as hex:" && xxd "$a" | head -20
  done
  exit 1
fi
runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$work/log.txt" | grep -Eo '[0-9]+$' || echo 0)
echo "$name: $runs executions in $seconds s, no finding"
if [ -n "${MORVANE_FIGURES:-}" ]; then
  echo "fuzz_runs_${name#fuzz_} $runs" >>"$MORVANE_FIGURES"
  echo "fuzz_seconds_${name#fuzz_} $seconds" >>"$MORVANE_FIGURES"
fi
