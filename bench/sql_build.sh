#!/usr/bin/env bash
# Builds bench/sql_bench.cpp against the libraries of a build folder (BUILD_DIR, default build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake --build "$build" --target orv_dump orv_platform_db orv_platform_os -j3 >/dev/null
out="${1:-$build/sql_bench}"
g++ -std=c++20 -O2 -I"$root" "$root/bench/sql_bench.cpp" "$build/dump/liborv_dump.a" \
  "$build/platform/db/liborv_platform_db.a" "$build/platform/os/liborv_platform_os.a" \
  $(pkg-config --libs libmariadb libsodium) -lpthread -o "$out"
echo "$out"
