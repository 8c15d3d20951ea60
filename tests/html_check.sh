#!/usr/bin/env bash
# The pages of lottery-report --html and lottery-study --html in a real
# browser: each page valid by tidy, without a warning; headless Chromium's
# DOM of it holding every section and chart and nothing fetched from
# outside; a screenshot at a laptop's width and at a phone's that is not
# blank; and a print to PDF.  Skipped where Chromium or tidy is missing,
# but in CI (CI=true), where tools/deps --browser installs them.
#
# usage: html_check.sh BIN_DIR SCRATCH_DIR
set -euo pipefail
bin=$1 scratch=$2
# A failure shows the end of Chromium's own log, where it says why.
fail() {
    echo "html: $*" >&2
    [ ! -s "$scratch/chromium.log" ] || tail -n 20 "$scratch/chromium.log" | sed 's/^/chromium: /' >&2
    exit 1
}
skip() {
    [ "${CI:-}" != true ] || fail "$* (CI installs it with tools/deps --browser)"
    echo "html: skipped: $*"
    [ -z "${LOTTERY_SKIPPED:-}" ] || echo "html: $*" >"$LOTTERY_SKIPPED/html" || true
    exit 77
}
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || skip "chromium is not installed (tools/deps --browser installs it)"
command -v tidy >/dev/null || skip "tidy is not installed (tools/deps --browser installs it)"

rm -rf "$scratch"
mkdir -p "$scratch/profile"
cd "$scratch"

# Headless, with a profile of its own; as root Chromium runs only without
# its sandbox.
chrome() {
    timeout 120 "$browser" --headless --disable-gpu --no-sandbox --hide-scrollbars --no-first-run \
        --user-data-dir="$scratch/profile" "$@" 2>>chromium.log
}

# A PNG's pixels are not all one colour: its rows inflated and the
# distinct pixels counted (the filter byte of each row left out).
not_blank() {
    python3 - "$1" <<'EOF'
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
at, idat, width, height, depth, kind = 8, b'', 0, 0, 0, 0
while at < len(data):
    size, tag = struct.unpack('>I4s', data[at:at + 8])
    body = data[at + 8:at + 8 + size]
    if tag == b'IHDR':
        width, height, depth, kind = struct.unpack('>IIBB', body[:10])
    elif tag == b'IDAT':
        idat += body
    at += 12 + size
channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[kind]
stride = width * channels * depth // 8
raw = zlib.decompress(idat)
rows = [raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)] for r in range(height)]
colours = set()
for row in rows[::7]:
    colours.update(row[i:i + channels] for i in range(0, len(row), channels * 5))
print(f'{sys.argv[1]}: {width}x{height}, {len(colours)} distinct values sampled')
sys.exit(0 if len(colours) > 20 else 1)
EOF
}

# check PAGE SECTION... CHARTS: the page and the DOM Chromium makes of it.
check() {
    local page=$1 charts=${*: -1} dom=${1%.html}.dom
    local sections=("${@:2:$#-2}")
    tidy -e -q "$page" || fail "$page: tidy found errors or warnings (status $?)"
    chrome --dump-dom "file://$scratch/$page" >"$dom" || fail "$page: chromium --dump-dom failed"
    for id in verdicts "${sections[@]}"; do
        grep -q "<section id=\"$id\"" "$dom" || fail "$page: no section $id in the DOM"
    done
    [ "$(grep -c '<li' "$dom")" -ge 3 ] || fail "$page: fewer than three verdicts"
    local drawn
    drawn=$(grep -c '<svg' "$dom" || true)
    [ "$drawn" -eq "$charts" ] || fail "$page: $drawn charts in the DOM, not $charts"
    # Nothing is fetched: no address, no source, no link, no script; a
    # chart's url() names only a gradient of its own, by its id.
    for f in "$page" "$dom"; do
        ! grep -Eiq 'https?:|src=|href=|url\([^#]|<script|<link|@import' "$f" || fail "$f: refers to something outside"
    done
    for width in 1280 390; do
        chrome --window-size=$width,2000 --screenshot="$scratch/${page%.html}-$width.png" "file://$scratch/$page" \
            >/dev/null || fail "$page: no screenshot at $width px"
        not_blank "${page%.html}-$width.png" || fail "$page: the screenshot at $width px is blank"
    done
    chrome --no-pdf-header-footer --print-to-pdf="$scratch/${page%.html}.pdf" "file://$scratch/$page" >/dev/null ||
        fail "$page: no print to PDF"
    grep -aq '/Type */Page\b' "${page%.html}.pdf" || fail "$page: the PDF has no page"
}

"$bin/lottery" 7 20000 >trace
"$bin/lottery-report" --lags 8 --html report.html trace >/dev/null
check report.html shares waits lags 3

# A pool that changed: every chart drawn for it too.
printf '500 2 10\n1000 1 0\n' >changes
"$bin/lottery-fair" --changes changes 3 5000 >changing
"$bin/lottery-report" --changing-pool --lags 4 --html changing.html changing >/dev/null
check changing.html shares waits lags 3

"$bin/lottery-study" --builtin --seeds 1-40 --lotteries 2000 --lags 4 --per-seed seeds.csv --html study.html >/dev/null
check study.html shares dispersion waits error lags 3
"$bin/lottery-study" --from seeds.csv --html from.html >/dev/null
check from.html shares dispersion waits error lags 1
echo "html: every page valid, complete and drawn"
