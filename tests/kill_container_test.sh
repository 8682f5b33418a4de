#!/usr/bin/env bash
# The kill test with OUTPUT=hdf5: kills the extraction with SIGKILL at
# random moments and reruns it. A container gets its name only once it is
# whole and on disk, so after every kill each container under its name is
# byte for byte the uninterrupted run's (containers carry no timestamps),
# whatever else (a hidden temporary) the killed run left; the rerun keeps
# those, writes the rest, removes the temporaries and ends with the
# uninterrupted run's folder.
#
# Usage: kill_container_test.sh <waveform-extract> <build dir>
set -euo pipefail
# shellcheck source=tests/kill_timing.sh
. "$(dirname "$0")/kill_timing.sh"

bin=$1
gen=$2/make-recording
[ -x "$bin" ] || { echo "no binary at $bin" >&2; exit 1; }
[ -x "$gen" ] || { echo "no make-recording at $gen" >&2; exit 1; }
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Tiny events over four blocks of event indexes (an empty table entry
# follows every seventh event), so that kills land before, between and
# while containers are written.
events=30000
"$gen" --events "$events" --channels 2 --image-channels 2 --window 16 --band 1:8 --windows 4:12 \
  --output "$tmp/rec.wfm" >/dev/null

props() {  # props <images folder> <threads> -> properties file path
  printf 'KPX_FILE=%s\nIMAGE_DIR=%s\nNUM_EVENTS=100000\nOUTPUT=hdf5\nTHREADS=%s\n' "$tmp/rec.wfm" "$1" "$2" \
    >"$tmp/$(basename "$1").properties"
  echo "$tmp/$(basename "$1").properties"
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
containers() { if [ -d "$1" ]; then find "$1" -name '*.h5' | wc -l; else echo 0; fi; }

start=$(now_ms)
"$bin" --propertiesFile "$(props "$tmp/ref" 1)" >"$tmp/ref.out"
span=$(( $(now_ms) - start ))
[ "$span" -gt 0 ] || span=1
[ "$(tail -n 1 "$tmp/ref.out")" = "Extraction script completed" ] || { cat "$tmp/ref.out"; exit 1; }
total=$(containers "$tmp/ref")
[ "$total" -eq 4 ] || { echo "reference run wrote $total containers, expected 4" >&2; exit 1; }

fail=0
interrupted=0  # kills that left some containers but not all
round=0
while [ "$round" -lt 4 ] || { [ "$interrupted" -lt 2 ] && [ "$round" -lt 12 ]; }; do
  round=$((round + 1))
  out="$tmp/out$round"
  threads=$(( 1 + round % 2 ))
  run_props=$(props "$out" "$threads")
  for k in $(seq 1 $(( 1 + RANDOM % 3 ))); do
    before=$(containers "$out")
    "$bin" --propertiesFile "$run_props" >/dev/null &
    pid=$!
    delay=$(( RANDOM % span ))
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    after=$(containers "$out")
    echo "round $round (THREADS=$threads) kill $k after ${delay} ms: $before -> $after of $total containers"
    if [ "$after" -gt "$before" ] && [ "$after" -lt "$total" ]; then interrupted=$((interrupted + 1)); fi
    span=$(next_span "$span" "$before" "$after" "$total")
    # Whatever stands under a container's name is whole.
    if [ -d "$out" ]; then
      for f in "$out"/*.h5; do
        [ -e "$f" ] || continue
        cmp -s "$f" "$tmp/ref/$(basename "$f")" || { echo "round $round: $(basename "$f") is not whole" >&2; fail=1; }
      done
      stray=$(find "$out" -mindepth 1 ! -name '*.h5' ! -name '.wfx-*.tmp')
      [ -z "$stray" ] || { echo "round $round: unexpected entries: $stray" >&2; fail=1; }
    fi
  done

  present=$(containers "$out")
  "$bin" --propertiesFile "$run_props" >"$tmp/run.out"
  if [ "$(tail -n 1 "$tmp/run.out")" != "Extraction script completed" ]; then
    echo "round $round: the rerun did not complete:" >&2
    cat "$tmp/run.out" >&2
    fail=1
  fi
  found=$(grep -c "^Found existing image file " "$tmp/run.out" || true)
  if [ "$found" -ne "$present" ]; then
    echo "round $round: $present containers stood before the rerun but it found $found" >&2
    fail=1
  fi
  if ! diff -r "$tmp/ref" "$out" >&2; then
    echo "round $round: the images folder differs from the uninterrupted run's" >&2
    fail=1
  fi
done

if [ "$interrupted" -lt 2 ]; then
  echo "only $interrupted kills landed between the first container and the last" >&2
  fail=1
fi
[ "$fail" -eq 0 ] && echo "container kill test passed: $interrupted kills interrupted a run"
exit "$fail"
