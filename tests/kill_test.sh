#!/usr/bin/env bash
# Kills the extraction with SIGKILL at random moments and reruns it: a run
# that resumes after being killed, any number of times, must end with an
# images folder byte for byte the same as an uninterrupted run's, and with
# nothing else in it (no temporary file, no empty or torn file that the
# rerun took for finished).
#
# Usage: kill_test.sh <waveform-extract> <build dir>  (make-recording is
# taken from the build dir).
set -euo pipefail
# shellcheck source=tests/kill_timing.sh
. "$(dirname "$0")/kill_timing.sh"

bin=$1
gen=$2/make-recording
[ -x "$bin" ] || { echo "no binary at $bin" >&2; exit 1; }
[ -x "$gen" ] || { echo "no make-recording at $gen" >&2; exit 1; }
# The kills end sanitized runs too; their leak check would only add noise.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Small events, enough for several batches: files are named a batch at a
# time (256 files, once the batch after them is written too), so the kills
# land while files are written, synced, linked or skipped, and a killed run
# leaves a partial set often enough.
events=2000
"$gen" --events "$events" --channels 2 --image-channels 2 --window 16 --band 1:8 --windows 4:12 \
  --output "$tmp/rec.wfm" >/dev/null

# WFX_KILL_THREADS=N kills runs that image with N worker threads.
props() {  # props <images folder> -> properties file path
  printf 'KPX_FILE=%s\nIMAGE_DIR=%s\nNUM_EVENTS=100000\nTHREADS=%s\n' "$tmp/rec.wfm" "$1" "${WFX_KILL_THREADS:-}" \
    >"$tmp/$(basename "$1").properties"
  echo "$tmp/$(basename "$1").properties"
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
count_files() { if [ -d "$1" ]; then find "$1" -type f | wc -l; else echo 0; fi; }

# The uninterrupted run, which also gives the span in which to kill.
ref_props=$(props "$tmp/ref")
start=$(now_ms)
"$bin" --propertiesFile "$ref_props" >"$tmp/ref.out"
span=$(( $(now_ms) - start ))
[ "$span" -gt 0 ] || span=1
[ "$(tail -n 1 "$tmp/ref.out")" = "Extraction script completed" ] || { cat "$tmp/ref.out"; exit 1; }
total=$(count_files "$tmp/ref")
[ "$total" -eq "$events" ] || { echo "reference run wrote $total files, expected $events" >&2; exit 1; }

fail=0
interrupted=0  # kills that left a partial set behind
# At least four rounds, and more (up to twelve) until two kills have landed
# between the first files and the last.
round=0
while [ "$round" -lt 4 ] || { [ "$interrupted" -lt 2 ] && [ "$round" -lt 12 ]; }; do
  round=$((round + 1))
  out="$tmp/out$round"
  run_props=$(props "$out")
  kills=$(( 1 + RANDOM % 3 ))
  for k in $(seq 1 "$kills"); do
    before=$(count_files "$out")
    "$bin" --propertiesFile "$run_props" >/dev/null &
    pid=$!
    delay=$(( span / 5 + RANDOM % span ))
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    after=$(count_files "$out")
    echo "round $round kill $k after ${delay} ms: $before -> $after of $total files"
    if [ "$after" -gt "$before" ] && [ "$after" -lt "$total" ]; then interrupted=$((interrupted + 1)); fi
    span=$(next_span "$span" "$before" "$after" "$total")
  done

  # The rerun to completion skips what is there and writes the rest.
  present=$(count_files "$out")
  "$bin" --propertiesFile "$run_props" >"$tmp/run.out"
  if [ "$(tail -n 1 "$tmp/run.out")" != "Extraction script completed" ]; then
    echo "round $round: the rerun did not complete:" >&2
    cat "$tmp/run.out" >&2
    fail=1
  fi
  found=$(grep -c "^Found existing image file " "$tmp/run.out" || true)
  if [ "$found" -ne "$present" ]; then
    echo "round $round: $present files stood before the rerun but it found $found" >&2
    fail=1
  fi
  if ! diff -r "$tmp/ref" "$out" >&2; then
    echo "round $round: the images folder differs from the uninterrupted run's" >&2
    fail=1
  fi
  stray=$(find "$out" -mindepth 1 ! -type d ! -name '*.tiff')
  if [ -n "$stray" ]; then
    echo "round $round: left behind: $stray" >&2
    fail=1
  fi
done

# Without kills that landed inside a run the test has shown nothing.
if [ "$interrupted" -lt 2 ]; then
  echo "only $interrupted kills landed while files were being written" >&2
  fail=1
fi
[ "$fail" -eq 0 ] && echo "kill test passed: $interrupted kills interrupted a run"
exit "$fail"
