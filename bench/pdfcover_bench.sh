#!/usr/bin/env bash
# The proof that a PDF shows a TIFF's pictures, per page, on two-page A4 300-dpi bilevel scans
# (text-like, G4) and on a two-page A4 150-dpi colour scan, against the conversion of the same
# pages (the proof, the viewer's checks included, at most 0.9x the conversion for bilevel pages
# and 1.1x for colour pages, whose floor is libjpeg-turbo's decode against its encode) and
# against the rule that compared sizes only (kept as
# bench/sizeonly_cover.cpp, built beside the proof). The clearing walk's handler reads per row are measured
# by bench/tif2pdf_tool_bench.sh (part 3) and, over rows of such scans with their PDFs, by
# bench/pdfcover_walk.sh.
#   bench/pdfcover_bench.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" 2>/dev/null && pwd || echo "$root/build")"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bench_pdfcover -j4 >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/cover-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

python3 "$root/bench/text_pages.py" "$work" 2
python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
# A colour page at 150 dpi: paper with noise, blue writing.
cw, ch = 1240, 1754
for p in range(2):
    rnd = random.Random(10 + p)
    px = bytearray()
    for yy in range(ch):
        ink = (yy // 25) % 2 == 0 and 60 < yy < ch - 60
        for xx in range(cw):
            n = rnd.randint(-6, 6)
            if ink and 60 < xx < cw - 60 and rnd.random() < 0.3: px += bytes((20, 30, 90))
            else: px += bytes((242 + n, 238 + n, 228 + n))
    with open(f"{work}/c{p}.ppm", "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (cw, ch) + bytes(px))
PY
for p in 0 1; do
  ppm2tiff -c g4 -R 300 "$work/p$p.pbm" "$work/p$p.tif"
  ppm2tiff -c lzw -R 150 "$work/c$p.ppm" "$work/c$p.tif"
done
tiffcp -c g4 "$work/p0.tif" "$work/p1.tif" "$work/a4.tif"
tiffcp -c lzw "$work/c0.tif" "$work/c1.tif" "$work/colour.tif"
echo "cores: $(nproc), load: $(cut -d" " -f1-3 /proc/loadavg) (shared with other work: compare the ratios)"
echo -n "bilevel A4 300 dpi, G4 -> the tool's pages: "; "$build/bench/bench_pdfcover" "$work/a4.tif" "${ROUNDS:-10}" "${BLOCKS:-5}" 0.9
echo -n "colour A4 150 dpi, LZW -> the tool's JPEG pages: "; "$build/bench/bench_pdfcover" "$work/colour.tif" "${ROUNDS:-5}" "${BLOCKS:-5}" 1.1
