#!/usr/bin/env bash
# waveform-report's page, and the page in a real browser. Every kind of
# name the page shows (the recording's file, its recording name, channel
# names, population names, well ids, the images folder, a file in it) holds
# markup that closes an attribute and opens an element; the page must show
# it as text. Then Debian's chromium, headless, loads the page from the file
# without network, logs nothing on its console, finds one gallery per
# population in the page it parsed and no element the names would have
# made, and paints a screenshot that is not blank (the galleries' dark
# tiles are there). The page itself holds no script and loads nothing from
# elsewhere, and its images section counts what the folder holds.
# What people read, in the browser: a plate map per population whose wells
# carry the events that waveform-info counts, each plot's channel above it
# and both axes named with units, the tool's version and the date; and on a
# crowded 384-well plate with a very long population and recording name, a
# page no wider than the window and population lines whose colours stay
# apart for colour-blind readers.
#
# Usage: report_browser_test.sh WAVEFORM_EXTRACT BUILD_DIR [page]
# With "page", only the page's own checks run, without the browser.
set -euo pipefail
extract=$1 build=$2 only_page=${3:-}
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -n "$only_page" ] || command -v chromium >/dev/null ||
  fail "chromium is not installed (scripts/install-deps --full installs it)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Markup that ends a quoted attribute and opens an element: on the page it
# must stay text, wherever a name goes.
mark='"><u class=wfx-injected>'
"$build/make-recording" --events 300 --plate 96 --populations "Live:0.5,Dead:0.3,Debris$mark:0.2" --seed 4 \
  --name "recording$mark" --output "recfile$mark.wfm" >/dev/null
# Channel names and well ids as a recording may hold them: the metadata is
# the JSON text from the position at byte 80 to the end of the file.
/usr/bin/python3 - "recfile$mark.wfm" "$mark" <<'EOF'
import json, struct, sys
path, mark = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
at = struct.unpack_from("<Q", data, 80)[0]
meta = json.loads(data[at:].decode("utf-8"))
for key in meta["namesForImageChannels"]:
    meta["namesForImageChannels"][key] = "channel" + key + mark
# One well's id (in each of its entries): the others stay named like a
# plate's, so that the page still draws its plate map.
for well in meta["wells"]:
    if well["wellId"] == "A01":
        well["wellId"] += mark
open(path, "wb").write(data[:at] + json.dumps(meta).encode("utf-8"))
EOF
images="$work/images$mark"
printf 'KPX_FILE=%s\nIMAGE_DIR=%s\nNUM_EVENTS=200\n' "$work/recfile$mark.wfm" "$images" > run.properties
[ "$("$extract" --propertiesFile run.properties | tail -n 1)" = "Extraction script completed" ] || fail "the run failed"
# What a killed run leaves: a hidden temporary.
: > "$images/00000000/.wfx-000000000042.tmp"
# A file that is not a container, with a container's name: its row holds
# its name and why it cannot be read.
echo "not a container" > "$images/container${mark}_00010000.h5"

"$build/waveform-report" "recfile$mark.wfm" --images "$images" --output report.html >/dev/null
[ -s report.html ] || fail "no report written"
[ ! -e report.html.partial ] || fail "the temporary page was left"

# Self-contained: no script, nothing fetched.
! grep -qi '<script' report.html || fail "the page holds a script"
! grep -Eqi '(src|href)="(https?:)?//' report.html || fail "the page refers to another place"
# The images section, against the recording: 200 of 300 events stored.
grep -q '<th>events stored</th><td>200 of 300</td>' report.html || fail "events stored not counted"
grep -q '<th>events missing</th><td>100</td>' report.html || fail "events missing not counted"
grep -q '<th>temporaries left</th><td class="warn">1 ' report.html || fail "the temporary not counted"
# Every name as text: the markup escaped, nowhere as it was written.
! grep -qF '<u class=wfx-injected>' report.html || fail "a name's markup reached the page as markup"
for name in recfile recording channel0 channel1 Debris A01 images container; do
  grep -qF "$name&quot;&gt;&lt;u class=wfx-injected&gt;" report.html || fail "the name $name... is not on the page"
done
[ -z "$only_page" ] || { echo "PASS (the page; the browser not run)"; exit 0; }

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
# No element made from a name: the parser saw each as text (a text node
# serialises its "<" as "&lt;"; an element it made would be <u class="...">).
! grep -qF '<u class="wfx-injected">' dom.html || fail "the browser made an element from a name"
for name in recfile recording channel0 channel1 Debris A01 images container; do
  grep -qF "$name\"&gt;&lt;u class=wfx-injected&gt;" dom.html || fail "the name $name... is not text in the browser's page"
done
# One gallery per population, each with its picture, as the browser parsed
# them (an attribute's value is serialised with &quot;, and with < and > as
# they are or escaped, by the browser's version).
populations=$(grep -o '<section class="gallery" data-population="[^"]*"' dom.html |
  sed 's/.*data-population="//; s/"$//; s/&quot;/"/g; s/&lt;/</g; s/&gt;/>/g; s/&amp;/\&/g' | LC_ALL=C sort | tr '\n' ' ')
[ "$populations" = "Dead Debris$mark Live " ] || fail "galleries for: '$populations', expected Dead Debris$mark Live"
[ "$(grep -o '<img class="gallery"[^>]*src="data:image/png;base64,' dom.html | wc -l)" -eq 3 ] || fail "not one picture per gallery"

# The plate map: 96 wells in each map (all events, and each population);
# a well's count as waveform-info gives it.
maps=$(grep -o '<svg class="plate"[^>]*>' dom.html | wc -l || true)
[ "$maps" -eq 4 ] || fail "$maps plate maps, expected 4 (all events and three populations)"
wells=$(grep -o '<rect class="well"' dom.html | wc -l || true)
[ "$wells" -eq $((4 * 96)) ] || fail "$wells wells drawn, expected 4 x 96"
"$build/waveform-info" "recfile$mark.wfm" --json > info.json
/usr/bin/python3 - info.json dom.html <<'EOF' || fail "the plate map's counts differ from waveform-info's"
import json, re, sys
info = json.load(open(sys.argv[1]))
dom = open(sys.argv[2]).read()
assert info["well_count"] == 96, info["well_count"]
assert re.search(r"<summary>Wells: 96 \(\d+ entries of a well and a population\)</summary>", dom), "wells not counted once"
# A text node as the browser serialises it: &, < and > escaped.
text = lambda t: t.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
for w in info["wells"][:12]:
    if w["well_id"].startswith("A01"):
        continue  # its id holds markup: not a plate's well, it is only in the table
    n = w["events"]
    title = f'<title>{text(w["well_id"])} {text(w["population_name"])}: {n} {"event" if n == 1 else "events"}</title>'
    assert title in dom, title
EOF
# Each brightness plot: its channel's name above it, both axes named with
# units; the cells measured: a histogram of the area and of at least one
# separating channel, and a dot plot for each pair of them; the image rows'
# chart too. The version and the date.
channels=$(/usr/bin/python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["image_channels"]))' info.json)
section() {  # the DOM from one section's id to the next's
  /usr/bin/python3 -c 'import sys; d = open("dom.html").read(); a = d.index(sys.argv[1]); print(d[a:d.index("<section id=", a + 1) if "<section id=" in d[a + 1:] else len(d)])' "$1"
}
plots=$(section 'id="brightness"' | grep -o '<figure class="plot"><figcaption>[^<]*</figcaption><svg' | wc -l || true)
[ "$plots" -eq "$channels" ] || fail "$plots plots with their channel's name above, expected $channels"
histograms=$(section 'id="measurements"' | grep -o '<figure class="plot"><figcaption>[^<]*</figcaption><svg' | wc -l || true)
dots=$(section 'id="measurements"' | grep -o '<figure class="plot dots">' | wc -l || true)
[ "$histograms" -ge 2 ] || fail "$histograms histograms of the cells measured, expected the area's and a channel's"
k=$((histograms > 4 ? 4 : histograms))
[ "$dots" -eq $((k * (k - 1) / 2)) ] || fail "$dots dot plots, expected $((k * (k - 1) / 2)) for $k measurements"
axes=$(grep -o '<text class="axis"[^>]*>[^<]*([^<]*)</text>' dom.html | wc -l || true)
expected=$((2 * (plots + histograms + dots) + 2))
[ "$axes" -eq "$expected" ] || fail "$axes axis names with units, expected $expected"
grep -Eq 'Written by waveform-report [0-9]+\.[0-9]+ on 20[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC' dom.html ||
  fail "no version and date"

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

# A crowded 384-well plate: eight populations, one with a name of 3000
# letters, and a recording name as long. The page wraps them: no wider than
# the window. A copy of the page gets a script that writes the page's
# width into the DOM that chromium dumps (the page itself runs none).
long=$(printf 'Gated%.0s' $(seq 600))
"$build/make-recording" --events 2400 --plate 384 --channels 4 --image-channels 3 --window 64 --windows 10:20 \
  --populations "Live:3,Dead:2,Debris:1,Doublets:1,Beads:1,Apoptotic:1,Necrotic:1,$long:1" --name "$long" \
  --seed 8 --output crowded.wfm >/dev/null
"$build/waveform-report" crowded.wfm --gallery 3 --brightness 40 --output crowded.html >/dev/null
sed 's#</body>#<script>document.body.setAttribute("data-page-width", document.documentElement.scrollWidth)</script></body>#' \
  crowded.html > report.html
browser --window-size=1200,2400 --dump-dom > crowded-dom.html 2> crowded.log || fail "chromium could not load the crowded page"
width=$(grep -o 'data-page-width="[0-9]*"' crowded-dom.html | grep -o '[0-9][0-9]*' || true)
[ -n "$width" ] || fail "the page's width was not measured"
[ "$width" -le 1200 ] || fail "the crowded page is $width px wide in a window of 1200"
[ "$(grep -o '<rect class="well"' crowded-dom.html | wc -l)" -eq $((9 * 384)) ] || fail "not 9 maps of 384 wells"
# The population lines' colours, as readers with each kind of colour
# blindness see them (the simulation of Machado, Oliveira and Fernandes,
# full severity): every two at least 12 apart in CIELAB.
/usr/bin/python3 - crowded-dom.html <<'EOF' || fail "population colours that colour-blind readers cannot tell apart"
import itertools, re, sys
dom = open(sys.argv[1]).read()
colours = []
for c in re.findall(r'<polyline[^>]*stroke="(#[0-9A-Fa-f]{6})"', dom):
    if c not in colours:
        colours.append(c)
assert len(colours) == 8, colours
def linear(h):
    out = []
    for i in (1, 3, 5):
        c = int(h[i:i + 2], 16) / 255
        out.append(c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4)
    return out
SIMULATIONS = {
    "normal": [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
    "protan": [[0.152286, 1.052583, -0.204868], [0.114503, 0.786281, 0.099216], [-0.003882, -0.048116, 1.051998]],
    "deutan": [[0.367322, 0.860646, -0.227968], [0.280085, 0.672501, 0.047413], [-0.011820, 0.042940, 0.968881]],
    "tritan": [[1.255528, -0.076749, -0.178779], [-0.078411, 0.930809, 0.147602], [0.004733, 0.691367, 0.303900]],
}
def lab(v):
    x = (0.4124 * v[0] + 0.3576 * v[1] + 0.1805 * v[2]) / 0.95047
    y = 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2]
    z = (0.0193 * v[0] + 0.1192 * v[1] + 0.9505 * v[2]) / 1.08883
    f = lambda t: t ** (1 / 3) if t > 0.008856 else 7.787 * t + 16 / 116
    return 116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))
for name, m in SIMULATIONS.items():
    seen = [lab([min(1, max(0, sum(m[i][j] * v[j] for j in range(3)))) for i in range(3)]) for v in map(linear, colours)]
    for (a, p), (b, q) in itertools.combinations(zip(colours, seen), 2):
        d = sum((s - t) ** 2 for s, t in zip(p, q)) ** 0.5
        assert d >= 12, f"{name}: {a} and {b} are {d:.1f} apart"
EOF
if [ -n "${WFX_REPORT_SCREENSHOT_384:-}" ]; then
  cp crowded.html report.html
  browser --window-size=1200,3000 --hide-scrollbars --screenshot="$WFX_REPORT_SCREENSHOT_384" > shot384.log 2>&1 ||
    fail "no screenshot of the crowded page"
fi
echo "PASS"
