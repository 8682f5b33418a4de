#!/usr/bin/env bash
# Standard output that cannot be written: the run's outcome is told by its
# lines there, so a run whose lines were lost (standard output on a full
# disk, here /dev/full) must say so on standard error, with the lines it
# could not write, and end with a non-zero status, whether the run
# completed, failed or only answered its version. A run whose lines were
# written keeps status 0 and an empty standard error. The same for the
# tools' answers.
#
# Usage: stdout_test.sh <waveform-extract> <build dir>
set -euo pipefail
bin=$1
gen=$2/make-recording
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "stdout_test: FAIL: $*" >&2; exit 1; }

"$gen" --events 1500 --channels 2 --image-channels 2 --window 16 --band 1:8 --windows 4:6 \
  --output "$tmp/rec.wfm" >/dev/null
printf 'KPX_FILE=%s\nIMAGE_DIR=%s\nNUM_EVENTS=1500\n' "$tmp/rec.wfm" "$tmp/images" >"$tmp/ok.properties"
printf 'KPX_FILE=%s\nIMAGE_DIR=%s\nNUM_EVENTS=1500\n' "$tmp/missing.wfm" "$tmp/images" >"$tmp/bad.properties"

# The first run writes the files with its lines in a file: status 0, nothing on standard error.
"$bin" --propertiesFile "$tmp/ok.properties" >"$tmp/first.out" 2>"$tmp/first.err" || fail "the first run ended with $?"
[ "$(tail -n 1 "$tmp/first.out")" = "Extraction script completed" ] || fail "the first run did not complete"
[ ! -s "$tmp/first.err" ] || { cat "$tmp/first.err"; fail "the first run wrote to standard error"; }

# name | arguments | the last line meant for standard output
cases=(
  "completed run|--propertiesFile $tmp/ok.properties|Extraction script completed"
  "failed run|--propertiesFile $tmp/bad.properties|Exception in extraction script"
  "version answer||Version: 1.1"
)
# The rerun finds 1,500 files: about 150 kB of "Found existing image file"
# lines, so standard output fails in the middle of the run, long before its
# end, and the report's lines must still reach standard error.
for c in "${cases[@]}"; do
  IFS='|' read -r name args expected <<<"$c"
  status=0
  # shellcheck disable=SC2086  # the arguments are words
  "$bin" $args >/dev/full 2>"$tmp/err" || status=$?
  [ "$status" -ne 0 ] || fail "$name: status 0 although standard output could not be written"
  [ "$status" -lt 128 ] || fail "$name: ended by signal $((status - 128))"
  grep -x 'waveform-extract: cannot write to standard output: No space left on device' "$tmp/err" >/dev/null ||
    { cat "$tmp/err"; fail "$name: no reason on standard error"; }
  grep -F -- "$expected" "$tmp/err" >/dev/null || { cat "$tmp/err"; fail "$name: standard error lacks '$expected'"; }
done
grep -x 'Exception in extraction script' "$tmp/err" >/dev/null && fail "the version answer reported an exception"

# The failed run's whole report, its four lines, reaches standard error.
"$bin" --propertiesFile "$tmp/bad.properties" >"$tmp/bad.out" 2>/dev/null || fail "a failed run with its report written ended with $?"
status=0
"$bin" --propertiesFile "$tmp/bad.properties" >/dev/full 2>"$tmp/err" || status=$?
[ "$status" -eq 1 ] || fail "the failed run's status is $status, not 1"
tail -n 4 "$tmp/err" | diff - "$tmp/bad.out" >/dev/null || { cat "$tmp/err"; fail "the report on standard error differs from the one on standard output"; }
# The tools: what they say on standard output (here their help) is their
# answer, and a lost answer is no success either.
for tool in make-recording contact-sheet waveform-report waveform-info; do
  status=0
  "$2/$tool" --help >/dev/full 2>"$tmp/err" || status=$?
  [ "$status" -eq 1 ] || fail "$tool --help into a full disk: status $status, not 1"
  grep -x "$tool: cannot write to standard output: No space left on device" "$tmp/err" >/dev/null ||
    { cat "$tmp/err"; fail "$tool: no reason on standard error"; }
  "$2/$tool" --help >/dev/null 2>"$tmp/err" || fail "$tool --help ended with $?"
  [ ! -s "$tmp/err" ] || { cat "$tmp/err"; fail "$tool --help wrote to standard error"; }
done
echo "stdout_test: PASS"
