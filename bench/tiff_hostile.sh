#!/usr/bin/env bash
# Hostile TIFF files, ours against tiffcp in one run: 65,536 strips without byte counts, and
# 65,536 one-pixel frames loaded by the multi-frame object. Prints both times and the ratio.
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
