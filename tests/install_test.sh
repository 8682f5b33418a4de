#!/usr/bin/env bash
# `cmake --install` of the build folder into a temporary prefix: the three
# commands the README presents, and the Python module with its type stub
# side by side in the prefix's site-packages folder, found there through
# PYTHONPATH as docs/python.md shows.
#
# Usage: install_test.sh <waveform-extract> <build dir>
set -euo pipefail

build=${2:?usage: install_test.sh <waveform-extract> <build dir>}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install_test: FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; fail "cmake --install failed"; }
rm -f "$prefix.log"
for tool in waveform-extract waveform-info contact-sheet; do
  [ -x "$prefix/bin/$tool" ] || fail "bin/$tool is not installed"
done
[ ! -e "$prefix/bin/make-recording" ] || fail "make-recording is installed, but it is a tool of the build"
[ "$("$prefix/bin/waveform-extract")" = "Version: 1.1" ] || fail "the installed waveform-extract does not answer its version"
"$prefix/bin/waveform-info" --help | grep '^Usage: waveform-info' >/dev/null || fail "the installed waveform-info does not run"
"$prefix/bin/contact-sheet" --help | grep '^Usage: contact-sheet' >/dev/null || fail "the installed contact-sheet does not run"

# The Python module, when the build made one.
if compgen -G "$build/python/waveform_extract*.so" >/dev/null; then
  site=$(find "$prefix/lib" -type d -name site-packages | head -n 1)
  [ -n "$site" ] || fail "no site-packages folder under $prefix/lib"
  compgen -G "$site/waveform_extract*.so" >/dev/null || fail "the module is not in $site"
  [ -f "$site/waveform_extract.pyi" ] || fail "the type stub is not beside the module in $site"
  # A sanitized module loads only with its runtimes preloaded; import the
  # plain one only. (Not `grep -q`: it stops reading at the first match, and
  # under pipefail the SIGPIPE that ldd then gets would make a sanitized
  # module look plain.)
  if ! ldd "$build"/python/waveform_extract*.so | grep libasan >/dev/null; then
    got=$(cd / && PYTHONPATH="$site" /usr/bin/python3 -c 'import waveform_extract as wx; print(wx.__file__, wx.__version__)')
    case $got in "$site"/*" 1.1") ;; *) fail "PYTHONPATH=$site imports '$got'" ;; esac
  fi
fi
echo "install_test: PASS"
