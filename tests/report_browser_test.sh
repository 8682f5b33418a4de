#!/usr/bin/env bash
# waveform-report's page in a real browser: Debian's chromium, headless,
# loads it from the file without network, logs nothing on its console,
# finds one gallery per population in the page it parsed, and paints a
# screenshot that is not blank (the galleries' dark tiles are there). The
# page itself holds no script and loads nothing from elsewhere, and its
# images section counts what the folder holds.
#
# Usage: report_browser_test.sh WAVEFORM_EXTRACT BUILD_DIR
set -euo pipefail
extract=$1 build=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v chromium >/dev/null || fail "chromium is not installed (scripts/install-deps installs it)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/make-recording" --events 300 --plate 96 --populations "Live:0.5,Dead:0.3,Debris:0.2" --seed 4 \
  --output rec.wfm >/dev/null
printf 'KPX_FILE=%s\nIMAGE_DIR=%s\nNUM_EVENTS=200\n' "$work/rec.wfm" "$work/images" > run.properties
[ "$("$extract" --propertiesFile run.properties | tail -n 1)" = "Extraction script completed" ] || fail "the run failed"
# What a killed run leaves: a hidden temporary.
: > images/00000000/.wfx-000000000042.tmp

"$build/waveform-report" rec.wfm --images images --output report.html >/dev/null
[ -s report.html ] || fail "no report written"
[ ! -e report.html.partial ] || fail "the temporary page was left"

# Self-contained: no script, nothing fetched.
! grep -qi '<script' report.html || fail "the page holds a script"
! grep -Eqi '(src|href)="(https?:)?//' report.html || fail "the page refers to another place"
# The images section, against the recording: 200 of 300 events stored.
grep -q '<th>events stored</th><td>200 of 300</td>' report.html || fail "events stored not counted"
grep -q '<th>events missing</th><td>100</td>' report.html || fail "events missing not counted"
grep -q '<th>temporaries left</th><td class="warn">1 ' report.html || fail "the temporary not counted"

browser() {
  local profile
  profile=$(mktemp -d "$work/profile.XXXXXX")
  timeout 180 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --user-data-dir="$profile" \
    --enable-logging=stderr --v=0 "$@" "file://$work/report.html"
}

browser --dump-dom > dom.html 2> dom.log || fail "chromium could not load the page: $(tail -n 5 dom.log)"
if grep -q 'CONSOLE' dom.log; then
  grep 'CONSOLE' dom.log >&2
  fail "messages on the browser's console"
fi
# One gallery per population, each with its picture, as the browser parsed them.
populations=$(grep -o '<section class="gallery" data-population="[^"]*"' dom.html | sed 's/.*data-population="//; s/"$//' | sort | tr '\n' ' ')
[ "$populations" = "Dead Debris Live " ] || fail "galleries for: '$populations', expected Dead Debris Live"
[ "$(grep -o '<img class="gallery"[^>]*src="data:image/png;base64,' dom.html | wc -l)" -eq 3 ] || fail "not one picture per gallery"

browser --window-size=1200,2400 --hide-scrollbars --screenshot="$work/shot.png" > shot.log 2>&1 ||
  fail "no screenshot: $(tail -n 5 shot.log)"
[ -s shot.png ] || fail "no screenshot"
# The screenshot's pixels: a blank page is all white; the galleries are
# mostly dark tiles.
/usr/bin/python3 - shot.png <<'EOF' || fail "the screenshot is blank"
import struct, sys, zlib

def pixels(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height, kind = 8, b"", 0, 0, 0
    while pos < len(data):
        n, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if tag == b"IHDR":
            width, height, depth, kind, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and interlace == 0 and kind in (2, 6)
        elif tag == b"IDAT":
            idat += body
        pos += 12 + n
    bpp = 3 if kind == 2 else 4
    raw, stride = zlib.decompress(idat), width * bpp
    prev, out = bytearray(stride), []
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out.append(line)
        prev = line
    return width, height, bpp, out

w, h, bpp, rows = pixels(sys.argv[1])
dark = white = 0
for line in rows[::4]:
    for x in range(0, w * bpp, 4 * bpp):
        v = line[x] + line[x + 1] + line[x + 2]
        dark += v < 3 * 40
        white += v > 3 * 245
seen = len(rows[::4]) * len(range(0, w * bpp, 4 * bpp))
print(f"screenshot {w}x{h}: {100 * dark / seen:.1f}% dark, {100 * white / seen:.1f}% white")
sys.exit(0 if dark > 0.05 * seen and white > 0.05 * seen else 1)
EOF
if [ -n "${WFX_REPORT_SCREENSHOT:-}" ]; then cp shot.png "$WFX_REPORT_SCREENSHOT"; fi
echo "PASS"
