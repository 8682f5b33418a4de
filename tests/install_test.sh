#!/usr/bin/env bash
# `cmake --install` of the build folder into a temporary prefix: the three
# commands the README presents, and the Python package with its type stubs
# in the prefix's site-packages folder, found there through PYTHONPATH as
# docs/python.md shows, in plain and sanitized builds alike.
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
# The programs load it from their own folder when they meet a container.
[ -f "$prefix/bin/libwfx-containers.so" ] || fail "bin/libwfx-containers.so is not installed"
[ ! -e "$prefix/bin/make-recording" ] || fail "make-recording is installed, but it is a tool of the build"
[ "$("$prefix/bin/waveform-extract")" = "Version: 1.1" ] || fail "the installed waveform-extract does not answer its version"
"$prefix/bin/waveform-info" --help | grep '^Usage: waveform-info' >/dev/null || fail "the installed waveform-info does not run"
"$prefix/bin/contact-sheet" --help | grep '^Usage: contact-sheet' >/dev/null || fail "the installed contact-sheet does not run"

# The Python package, when the build made one: its compiled part, its Python
# code and its type stubs together in the prefix's site-packages folder, and
# imported from there (from /, so that nothing of the build is found): it
# reads the containers that the installed waveform-extract writes (with
# h5py, and measures them through the compiled reader). A
# sanitized package loads only with its runtimes preloaded, as ctest runs
# the Python tests. (Not `grep -q` below: it stops reading at the first
# match, and under pipefail the SIGPIPE that ldd then gets would make a
# sanitized module look plain.)
if compgen -G "$build/python/waveform_extract/_core*.so" >/dev/null; then
  site=$(find "$prefix/lib" -type d -name site-packages -print -quit)
  [ -n "$site" ] || fail "no site-packages folder under $prefix/lib"
  package=$site/waveform_extract
  compgen -G "$package/_core*.so" >/dev/null || fail "the compiled part is not in $package"
  for f in __init__.py _containers.py _torch.py __init__.pyi _core.pyi py.typed; do
    [ -f "$package/$f" ] || fail "$f is not in $package"
  done
  preload=()
  if ldd "$build"/python/waveform_extract/_core*.so | grep libasan >/dev/null; then
    cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
    preload=(env "LD_PRELOAD=$("$cxx" -print-file-name=libasan.so):$("$cxx" -print-file-name=libubsan.so)"
             ASAN_OPTIONS=detect_leaks=0:abort_on_error=1)
  fi
  work=$prefix/work
  mkdir -p "$work"
  "$build/make-recording" --events 12 --channels 4 --image-channels 3 --window 64 --band 4:20 --windows 4:8 \
    --output "$work/r.wfm" >/dev/null || fail "make-recording failed"
  printf 'KPX_FILE=%s\nIMAGE_DIR=%s\nNUM_EVENTS=12\nOUTPUT=hdf5\n' "$work/r.wfm" "$work/c" >"$work/p"
  "$prefix/bin/waveform-extract" --propertiesFile "$work/p" | tail -n 1 | grep '^Extraction script completed$' >/dev/null ||
    fail "the installed waveform-extract did not write the containers"
  got=$(cd / && PYTHONPATH="$site" "${preload[@]}" /usr/bin/python3 -c '
import sys, waveform_extract as wx
c, rec = wx.Containers(sys.argv[1]), wx.Recording(sys.argv[2])
assert len(c) == len(rec) == 12
assert all(c[k].tobytes() == rec.image(int(p)).tobytes() for k, p in enumerate(c.table["position"]))
assert len(c.measure()) == 12  # through the containers module installed beside _core
print(wx.__file__, wx._core.__file__.startswith(sys.argv[3]), wx.__version__)' "$work/c" "$work/r.wfm" "$package/") ||
    fail "the installed package did not read the containers"
  case $got in "$package/__init__.py True 1.1") ;; *) fail "PYTHONPATH=$site imports '$got'" ;; esac
fi
echo "install_test: PASS"
