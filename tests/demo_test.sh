#!/usr/bin/env bash
# The README's first commands on a fresh build folder: ./scripts/demo, then
# its install step. The demo runs with `sort`, `find` and `tiffinfo`
# replaced by copies that write their output a line at a time with a pause
# between lines, so that any pipeline of the demo that ends in a reader
# which stops early (head, grep -q) meets a closed pipe every time instead
# of one run in four. Then `cmake --install` of the demo's build folder must
# install every tool and the Python package, as the README says right after
# the demo.
#
# Usage: demo_test.sh (the arguments ctest passes are not used)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "demo_test: FAIL: $*" >&2; exit 1; }

mkdir "$tmp/slow"
for cmd in sort find tiffinfo; do
  real=$(command -v "$cmd") || fail "$cmd is not installed"
  cat >"$tmp/slow/$cmd" <<SHIM
#!/usr/bin/env bash
set -o pipefail
"$real" "\$@" | while IFS= read -r line; do printf '%s\n' "\$line"; sleep 0.002; done
SHIM
  chmod +x "$tmp/slow/$cmd"
done

status=0
(cd "$src" && PATH="$tmp/slow:$PATH" WFX_DEMO_BUILD="$tmp/build" WFX_DEMO_DIR="$tmp/demo" ./scripts/demo) \
  >"$tmp/demo.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$tmp/demo.out"; fail "./scripts/demo ended with status $status"; }
grep -x '200 TIFF files in .*/demo/images/' "$tmp/demo.out" >/dev/null || { cat "$tmp/demo.out"; fail "no count of TIFF files"; }
grep -x 'TIFF Directory at offset .*' "$tmp/demo.out" >/dev/null || { cat "$tmp/demo.out"; fail "no tiffinfo of the first file"; }
[ -s "$tmp/demo/contact-sheet.png" ] || fail "no contact sheet"

# The README's install step, right after the demo.
cmake --install "$tmp/build" --prefix "$tmp/prefix" >"$tmp/install.out" 2>&1 ||
  { cat "$tmp/install.out"; fail "cmake --install after the demo failed"; }
for tool in waveform-extract waveform-info contact-sheet waveform-report; do
  [ -x "$tmp/prefix/bin/$tool" ] || fail "the install left out bin/$tool"
done
[ "$("$tmp/prefix/bin/waveform-extract")" = "Version: 1.1" ] || fail "the installed waveform-extract does not run"
site=$(find "$tmp/prefix/lib" -type d -name site-packages -print -quit)
[ -n "$site" ] && compgen -G "$site/waveform_extract/_core*.so" >/dev/null ||
  fail "the install left out the Python package"
echo "demo_test: PASS"
