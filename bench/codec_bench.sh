#!/usr/bin/env bash
# Our CCITT, LZW and inflate codecs against libtiff's, from memory, in one run: 20 A4 300-dpi
# bilevel text pages in G4, G3 2-D and LZW, colour pages (A4 150 dpi RGB) in LZW and Deflate with
# the horizontal predictor; decoding, and our G4 / G3 / LZW encoders. Prints MPixel/s, the time
# ratio ours / libtiff (best of 3), peak memory, and callgrind instruction counts of the G4 paths.
#   bench/codec_bench.sh            (PAGES=20 COLOUR=6 CALLGRIND=1)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
pages="${PAGES:-20}"
colour="${COLOUR:-6}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target bench_codec >/dev/null

cp "$build/bench/bench_codec" "$work/codec_bench"

echo "cores: $(nproc)"
/usr/bin/time -v "$work/codec_bench" "$pages" "$colour" 2> "$work/time.txt"
grep "Maximum resident" "$work/time.txt"

if [ "${CALLGRIND:-1}" = 1 ] && command -v valgrind >/dev/null; then
  echo "callgrind instructions (2 pages):"
  for c in g4-decode g3-2d-decode g4-encode lzw-rgb-pred-decode; do
    for side in ours libtiff; do
      n=$(valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=/dev/null \
            "$work/codec_bench" 2 2 "$c" "$side" 2>&1 | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
      eval "ir_$side=$n"
    done
    awk -v c="$c" -v o="$ir_ours" -v t="$ir_libtiff" \
      'BEGIN { printf "  %-22s ours %14d  libtiff %14d  ratio %.2f\n", c, o, t, o / t }'
  done
fi
