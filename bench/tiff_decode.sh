#!/usr/bin/env bash
# TIFF decode from memory, ours against libtiff in one run: a 20-page A4 300-dpi bilevel document
# in G4, G3-2D, LZW and uncompressed, and colour pages in LZW with predictor, Deflate and JPEG.
# Both sides decode every frame whole (ours into its bitmap, libtiff each strip into a frame
# buffer). Prints MPixel/s of both, the time ratio ours / libtiff and the ratio of their CPU times
# (best of RUNS; on a loaded machine the CPU ratio is the steadier), peak memory, and with
# CALLGRIND=1 the instruction counts of both decoders on the G4 case.
#   bench/tiff_decode.sh [build dir]      (default: build; PAGES=20 RUNS=3)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
pages="${PAGES:-20}"
runs="${RUNS:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --build "$build" --target bench_tiff_decode >/dev/null
cp "$build/bench/bench_tiff_decode" "$work/tiff_decode"

echo "cores: $(nproc)"
/usr/bin/time -v "$work/tiff_decode" "$pages" "$runs" 2> "$work/time.txt"
grep -E "Maximum resident" "$work/time.txt"

if [ "${CALLGRIND:-0}" = 1 ] && command -v valgrind >/dev/null; then
  for c in "bilevel G4" "bilevel G3-2D" "bilevel LZW" "colour LZW+pred" "colour Deflate"; do
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$work/tiff_decode" 2 1 "$c" >/dev/null 2>&1
    ann=$(callgrind_annotate --inclusive=yes "$work/cg.out" 2>/dev/null)
    ours=$(grep -m1 -E '^ *[0-9,]+ .*::DecodeOurs\(' <<< "$ann" | awk '{print $1}' || true)
    lib=$(grep -m1 -E '^ *[0-9,]+ .*::DecodeLibtiff\(' <<< "$ann" | awk '{print $1}' || true)
    ratio=$(awk -v a="${ours//,/}" -v b="${lib//,/}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }')
    echo "callgrind $c (2 pages, inclusive Ir): ours $ours, libtiff $lib, ratio $ratio"
  done
fi
