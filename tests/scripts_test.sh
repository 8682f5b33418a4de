#!/usr/bin/env bash
# Every shell script of the project that runs under `set -o pipefail`: no
# pipeline ends in a reader that may stop before its input ends (head,
# grep -q/-m/-l, sed's q). When such a reader is gone, the writer before it
# is killed by SIGPIPE on its next write, pipefail turns that into the
# pipeline's status, and the script fails at random, depending on whether
# the writer had finished first (`find | sort | head -n 1` did, about one
# run in four). Read the output into a variable, or let the command stop by
# itself (find -print -quit), instead.
#
# Usage: scripts_test.sh (the arguments ctest passes are not used)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# A reader that may stop early, right after a pipe that is not `||`.
early='(^|[^|])\|[[:space:]]*(head([[:space:]]|$)|grep[[:space:]]+(-[[:alpha:]]*[qml]|--quiet|--max-count|--files-with-matches)|sed[[:space:]].*[0-9;/]q)'
checked=0 found=()
while IFS= read -r -d '' f; do
  first=
  IFS= read -r first <"$f" 2>/dev/null || true
  case $first in '#!'*bash*|'#!'*/sh*) ;; *) continue ;; esac
  grep -E 'set -[a-z]*o pipefail|set -o pipefail' "$f" >/dev/null || continue
  checked=$((checked + 1))
  while IFS= read -r hit; do
    found+=("$f:$hit")
  done < <(grep -nE "$early" "$f" | grep -vE '^[0-9]+:[[:space:]]*#' || true)
done < <(find scripts tests bench .ci -type f -print0)

[ "$checked" -gt 0 ] || { echo "scripts_test: FAIL: no script under pipefail found in $root" >&2; exit 1; }
if [ ${#found[@]} -gt 0 ]; then
  echo "scripts_test: FAIL: pipelines that end in a reader that may stop early (SIGPIPE under pipefail):" >&2
  printf '  %s\n' "${found[@]}" >&2
  exit 1
fi
echo "scripts_test: PASS ($checked scripts under pipefail)"
