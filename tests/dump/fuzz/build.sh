#!/usr/bin/env bash
# Builds the SQL fuzz target with clang's libFuzzer (not part of the test run).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
out="${1:-/tmp/sql_fuzz}"
clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root" \
  "$root/tests/dump/fuzz/sql_fuzz.cpp" "$root"/dump/sqlparser.cpp "$root"/dump/stream.cpp \
  "$root"/dump/sqlliterals.cpp "$root"/dump/scriptprocessor.cpp "$root"/dump/dbscript.cpp \
  "$root"/platform/os/os.cpp "$root"/platform/db/*.cpp $(pkg-config --cflags --libs libsodium libmariadb) \
  -o "$out"
echo "$out"
