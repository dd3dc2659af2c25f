#!/usr/bin/env bash
# A 200-page A4 300-dpi bilevel G4 TIFF to PDF: ours (our reader, Group 3 2-D pages, the tool's
# settings) against tiff2pdf passing G4 through (a lower bound) and tiff2pdf -n -z (decode and
# recode: tiff2pdf recodes bilevel pages as G4 whatever -z says, so it is like for like).
# Prints time ratios, output-size ratios and peak memory.
#   bench/pdf_tiff2pdf.sh [build dir]   (default: build; PAGES=200 RUNS=3)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
pages="${PAGES:-200}"
runs="${RUNS:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --build "$build" --target bench_pdf_tiff2pdf >/dev/null
cp "$build/bench/bench_pdf_tiff2pdf" "$work/ours"

# Ten distinct text-like pages (2480 x 3508, 300 dpi: 76 lines of glyphs), repeated to the page count.
python3 - "$work" <<'PY'
import random, sys
w, h = 2480, 3508
rb = (w + 7) // 8
gw, gh = 22, 30                      # glyph cell: about 12-point type at 300 dpi
def glyph(rnd):
    # A letter-like shape: a few solid strokes, 3 to 4 pixels thick.
    g = [[0] * gw for _ in range(gh)]
    for _ in range(rnd.randint(2, 4)):
        if rnd.random() < 0.5:
            x = rnd.randint(2, gw - 6); y0 = rnd.randint(0, 8); y1 = rnd.randint(20, gh - 1)
            for y in range(y0, y1):
                for t in range(rnd.randint(3, 4)): g[y][x + t] = 1
        else:
            y = rnd.randint(6, gh - 5); x0 = rnd.randint(1, 6); x1 = rnd.randint(12, gw - 2)
            for x in range(x0, x1):
                for t in range(3): g[y + t][x] = 1
    return g
for p in range(10):
    rnd = random.Random(p)
    glyphs = [glyph(rnd) for _ in range(60)]
    bits = [bytearray(w) for _ in range(h)]
    y = 200
    while y + gh < h - 200:
        x = 200
        while x + gw < w - 200:
            if rnd.random() < 0.16:
                x += gw                   # a space
                continue
            g = glyphs[rnd.randrange(len(glyphs))]
            for gy in range(gh):
                row = bits[y + gy]
                grow = g[gy]
                for gx in range(gw):
                    if grow[gx]: row[x + gx] = 1
            x += gw
        y += gh + 20
    with open(f"{sys.argv[1]}/p{p}.pbm", "wb") as f:
        f.write(b"P4\n%d %d\n" % (w, h))
        for row in bits:
            packed = bytearray(rb)
            for i in range(w):
                if row[i]: packed[i >> 3] |= 0x80 >> (i & 7)
            f.write(packed)
PY
for p in 0 1 2 3 4 5 6 7 8 9; do ppm2tiff -c g4 -R 300 "$work/p$p.pbm" "$work/p$p.tif"; done
list=()
for ((i = 0; i < pages; i++)); do list+=("$work/p$((i % 10)).tif"); done
tiffcp -c g4 "${list[@]}" "$work/in.tif"
# The same pages with each page one strip, as scanners write G4 pages.
tiffcp -c g4 -r 100000 "${list[@]}" "$work/in1.tif"

measure() {  # name, command...: best wall time of $runs runs, peak RSS of the last
    local name="$1"; shift
    local best="" rss=0
    for ((r = 0; r < runs; r++)); do
        /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err"; exit 1; }
        read -r t m <"$work/time"
        if [[ -z "$best" ]] || awk "BEGIN{exit !($t < $best)}"; then best="$t"; fi
        rss="$m"
    done
    echo "$name $best $rss"
}

read -r _ t_ours m_ours < <(measure ours "$work/ours" "$work/in.tif" "$work/ours.pdf")
read -r _ t_tool m_tool < <(measure tool "$work/ours" --tool "$work/in.tif" "$work/tool.pdf")
read -r _ t_tool1 m_tool1 < <(measure tool1 "$work/ours" --tool "$work/in1.tif" "$work/tool1.pdf")
read -r _ t_nz1 m_nz1 < <(measure nz1 tiff2pdf -n -z -o "$work/nz1.pdf" "$work/in1.tif")
read -r _ t_pass m_pass < <(measure pass tiff2pdf -o "$work/pass.pdf" "$work/in.tif")
read -r _ t_nz m_nz < <(measure nz tiff2pdf -n -z -o "$work/nz.pdf" "$work/in.tif")
qpdf --check "$work/ours.pdf" >/dev/null
qpdf --check "$work/tool1.pdf" >/dev/null

s_in=$(stat -c %s "$work/in.tif"); s_ours=$(stat -c %s "$work/ours.pdf")
s_pass=$(stat -c %s "$work/pass.pdf"); s_nz=$(stat -c %s "$work/nz.pdf")
echo "pages: $pages A4 300 dpi bilevel, input G4 TIFF $s_in bytes; cores: $(nproc); best of $runs runs"
printf "%-28s %8s s  %8s KiB peak  %10s bytes\n" "ours (G3 2-D)" "$t_ours" "$m_ours" "$s_ours"
printf "%-28s %8s s  %8s KiB peak  %10s bytes\n" "tiff2pdf (G4 passthrough)" "$t_pass" "$m_pass" "$s_pass"
printf "%-28s %8s s  %8s KiB peak  %10s bytes\n" "tiff2pdf -n -z (recode)" "$t_nz" "$m_nz" "$s_nz"
awk -v a="$t_ours" -v b="$t_nz" -v c="$t_pass" -v sa="$s_ours" -v sb="$s_nz" -v sc="$s_pass" 'BEGIN{
  printf "time ratio ours / tiff2pdf -n -z: %.2fx (target <= 0.5x)\n", a / b
  printf "time ratio ours / tiff2pdf passthrough: %.2fx\n", a / c
  printf "size ratio ours / tiff2pdf -n -z: %.2f; ours / passthrough: %.2f\n", sa / sb, sa / sc }'
s_tool1=$(stat -c %s "$work/tool1.pdf"); s_nz1=$(stat -c %s "$work/nz1.pdf")
printf "%-28s %8s s  %8s KiB peak\n" "tool's conversion" "$t_tool" "$m_tool"
printf "%-28s %8s s  %8s KiB peak  %10s bytes\n" "tool, one strip a page" "$t_tool1" "$m_tool1" "$s_tool1"
printf "%-28s %8s s  %8s KiB peak  %10s bytes\n" "tiff2pdf -n -z, one strip" "$t_nz1" "$m_nz1" "$s_nz1"
awk -v a="$t_tool" -v b="$t_nz" -v c="$t_tool1" -v d="$t_nz1" -v sa="$s_tool1" -v sb="$s_nz1" 'BEGIN{
  printf "time ratio tool / tiff2pdf -n -z: %.2fx; one strip a page (G4 stored): %.2fx, size %.2f\n", a / b, c / d, sa / sb }'
