#!/usr/bin/env bash
# Runs the GNU parallel recipe of README.md as written, on two small
# recordings, with only /data moved to a temporary folder and the binary
# under test put on the PATH as `waveform-extract`. The recipe must fill
# both images folders and succeed, and must fail when one run ends in the
# exception report (a properties file naming a missing recording) and when
# the binary is not on the PATH.
#
# Usage: parallel_recipe_test.sh <waveform-extract> [build dir]
# (make-recording is taken from beside the binary, else from the build dir).
set -euo pipefail

bin=$(readlink -f "$1")
gen=$(dirname "$bin")/make-recording
[ -x "$gen" ] || gen=${2:-}/make-recording
[ -x "$bin" ] || { echo "no binary at $1" >&2; exit 1; }
[ -x "$gen" ] || { echo "no make-recording beside $1 or in ${2:-}" >&2; exit 1; }
command -v parallel >/dev/null || { echo "GNU parallel is missing (./scripts/install-deps installs it)" >&2; exit 1; }
readme=$(dirname "$0")/../README.md

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The recipe: the lines between its markers in the README's code block.
recipe=$(sed -n '/^# recipe: parallel$/,/^# end recipe$/p' "$readme")
[ -n "$recipe" ] || fail "no recipe between '# recipe: parallel' and '# end recipe' in $readme"
grep -q '/data' <<<"$recipe" || fail "the recipe does not work in /data"
recipe=${recipe//\/data/$tmp/data}

# A PATH that holds the binary under test and no other waveform-extract.
mkdir -p "$tmp/bin"
ln -s "$bin" "$tmp/bin/waveform-extract"
system_path=
IFS=: read -ra dirs <<<"$PATH"
for d in "${dirs[@]}"; do
  [ -n "$d" ] && [ ! -e "$d/waveform-extract" ] && system_path+=${system_path:+:}$d
done
run_recipe() {  # run_recipe <PATH> -> the recipe's exit status
  local status=0
  (cd "$tmp" && PATH=$1 bash -c "$recipe") >"$tmp/recipe.out" 2>&1 || status=$?
  return "$status"
}

mkdir -p "$tmp/data"
events=30
for name in first second; do
  "$gen" --events "$events" --channels 2 --image-channels 2 --window 16 --band 1:8 --windows 4:12 \
    --name "$name" --seed "${#name}" --output "$tmp/data/$name.wfm" >/dev/null
done

# Two recordings: both images folders filled, status 0.
run_recipe "$tmp/bin:$system_path" || { cat "$tmp/recipe.out"; fail "the recipe failed on two good recordings"; }
for name in first second; do
  [ -d "$tmp/data/images/$name" ] || { cat "$tmp/recipe.out"; fail "$name: no images folder"; }
  n=$(find "$tmp/data/images/$name" -name '*.tiff' -type f | wc -l)
  [ "$n" -eq "$events" ] || fail "$name: $n TIFF files, expected $events"
  [ "$(tail -n 1 "$tmp/data/props/$name.log")" = "Extraction script completed" ] || fail "$name: log does not end in completion"
done

# A third properties file naming a missing recording: that run ends in the
# exception report with status 0, and the recipe must still fail.
printf 'KPX_FILE=%s\nIMAGE_DIR=%s\nNUM_EVENTS=1\n' "$tmp/data/gone.wfm" "$tmp/data/images/gone" >"$tmp/data/props/gone.properties"
if run_recipe "$tmp/bin:$system_path"; then
  cat "$tmp/recipe.out"
  fail "the recipe succeeded although one run ended in the exception report"
fi
grep -qx "Exception in extraction script" "$tmp/data/props/gone.log" || fail "the missing recording gave no exception report"
rm "$tmp/data/props/gone.properties"

# No waveform-extract on the PATH: the recipe must fail.
PATH=$system_path command -v waveform-extract >/dev/null && fail "waveform-extract is on the PATH without the test's folder"
if run_recipe "$system_path"; then
  cat "$tmp/recipe.out"
  fail "the recipe succeeded without waveform-extract on the PATH"
fi

echo "parallel recipe: ok"
