#!/usr/bin/env bash
# Hostile TIFF files, ours against tiffcp in one run: 65,536 strips without byte counts, and
# 65,536 one-pixel frames loaded by the multi-frame object. Prints both times and the ratio.
#   bench/tiff_hostile.sh [build dir]      (COUNT=65536)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target orv_imaging orv_platform_image orv_platform_os >/dev/null
g++ -O2 -g -std=c++20 -I"$here" "$here/bench/tiff_hostile_main.cpp" \
    "$build/imaging/liborv_imaging.a" "$build/platform/image/liborv_platform_image.a" \
    "$build/platform/os/liborv_platform_os.a" \
    $(pkg-config --libs libqpdf libdeflate) -lz -ljpeg -o "$work/tiff_hostile"
echo "cores: $(nproc)"
"$work/tiff_hostile" "$work" "${COUNT:-65536}"
