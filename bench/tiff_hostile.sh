#!/usr/bin/env bash
# Hostile TIFF files, ours against tiffcp in one run: 65,536 strips without byte counts, and
# 65,536 one-pixel frames loaded by the multi-frame object. Prints both times and the ratio, then
# the peak memory (/usr/bin/time -v) of the one-pixel frames' load beside tiffcp copying them.
#   bench/tiff_hostile.sh [build dir]      (COUNT=65536)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --build "$build" --target bench_tiff_hostile >/dev/null
cp "$build/bench/bench_tiff_hostile" "$work/tiff_hostile"
echo "cores: $(nproc)"
"$work/tiff_hostile" "$work" "${COUNT:-65536}"

# Peak memory: the multi-frame load alone, and tiffcp on the same file, each its own process.
peak() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk '/Maximum resident set size/ {print $6}'; }
ours_kb=$(peak "$work/tiff_hostile" --load "$work/frames.tif")
peer_kb=$(peak tiffcp "$work/frames.tif" "$work/out3.tif")
awk -v o="$ours_kb" -v p="$peer_kb" -v n="${COUNT:-65536}" \
  'BEGIN { printf "%-28s %9.1f MB %9.1f MB %8.2f  (peak memory, ours / tiffcp)\n", n " one-pixel frames", o / 1024, p / 1024, o / p }'
