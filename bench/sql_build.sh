#!/usr/bin/env bash
# Builds bench/sql_bench.cpp against the libraries of a build folder (BUILD_DIR, default build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
out="${1:-$build/sql_bench}"
cmake --build "$build" --target bench_sql >/dev/null
cp "$build/bench/bench_sql" "$out"
echo "$out"
