#!/usr/bin/env bash
# Builds and runs the libFuzzer targets.
#   fuzz.sh BUILD_DIR build              configure and build with clang-14
#   fuzz.sh BUILD_DIR run NAME SECONDS   fuzz one target for a bounded time (corpus seeded from
#                                        tests/corpus/<dir>; new inputs stay in BUILD_DIR)
#   fuzz.sh BUILD_DIR replay             run every file of tests/corpus/<dir> once through its target
# Memory is capped for every run: one allocation at most 512 MiB (the TIFF reader: 1.2 GiB, its
# own block cap is 1 GiB), the whole process at most 2.5 GiB.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$1"; shift
cmd="$1"; shift

corpus_dir() {  # target -> corpus folder name
  case "$1" in
    fuzz_ccitt) echo ccitt ;;
    fuzz_lzw) echo lzw ;;
    fuzz_inflate) echo inflate ;;
    fuzz_tiffread) echo tiff ;;
    fuzz_pdfcover) echo pdfcover ;;
  esac
}
limits() {
  if [ "$1" = fuzz_tiffread ] || [ "$1" = fuzz_pdfcover ]; then echo "-malloc_limit_mb=1230 -rss_limit_mb=2560"
  else echo "-malloc_limit_mb=512 -rss_limit_mb=2560"; fi
}
targets() {
  for t in fuzz_ccitt fuzz_lzw fuzz_inflate fuzz_tiffread fuzz_pdfcover; do
    [ -x "$build/$t" ] && echo "$t"
  done
  return 0
}

case "$cmd" in
  build)
    command -v clang++-14 >/dev/null || { echo "clang++-14 is missing" >&2; exit 1; }
    gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
    cmake -S "$here" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
    cmake --build "$build" -j3
    ;;
  run)
    name="$1"; seconds="$2"
    if [ ! -x "$build/$name" ]; then
      if [ "$name" = fuzz_tiffread ] && [ ! -f "$here/fuzz_tiffread.cpp" ]; then
        echo "fuzz_tiffread.cpp not there yet: nothing to run"; exit 0
      fi
      echo "$build/$name was not built" >&2; exit 1
    fi
    work="$build/corpus-$name"
    mkdir -p "$work" "$build/artifacts"
    seed="$root/tests/corpus/$(corpus_dir "$name")"
    # shellcheck disable=SC2046
    "$build/$name" $(limits "$name") -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" "$work" $( [ -d "$seed" ] && echo "$seed" ) 2>&1 | tail -n 25
    exit "${PIPESTATUS[0]}"
    ;;
  replay)
    status=0
    for t in $(targets); do
      dir="$root/tests/corpus/$(corpus_dir "$t")"
      [ -d "$dir" ] || continue
      files=$(find "$dir" -type f ! -name '*.md' | sort)
      [ -n "$files" ] || continue
      echo "== $t: $(echo "$files" | wc -l) files of $dir"
      # shellcheck disable=SC2046,SC2086
      if ! "$build/$t" $(limits "$t") -timeout=10 $files > "$build/replay-$t.log" 2>&1; then
        tail -n 40 "$build/replay-$t.log"; status=1
      fi
    done
    exit $status
    ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
