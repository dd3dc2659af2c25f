#!/usr/bin/env bash
# Builds and runs the window tests under ThreadSanitizer, in a build folder of their own.
#   tsan.sh BUILD_DIR build           configure (-fsanitize=thread -O1 -g1) and build window_tests
#   tsan.sh BUILD_DIR run [FILTER]    run window_tests (a gtest filter may pick some of them);
#                                     any report fails the run
# Only the allocator calls made from inside Qt and glib are left unchecked (tests/tsan/qt.supp says why).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$1"; shift
cmd="$1"; shift

case "$cmd" in
  build)
    gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
    # shellcheck disable=SC2086
    cmake -S "$root" -B "$build" "${gen[@]}" ${ORV_CMAKE_ARGS:-} -DCMAKE_BUILD_TYPE=None \
      -DORV_SANITIZE=thread -DORV_WINDOW_TESTS=ON \
      -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1" >/dev/null
    cmake --build "$build" --target window_tests -j"${ORV_TSAN_JOBS:-$(nproc)}"
    ;;
  run)
    filter="${1:-*}"
    [ -x "$build/tests/window_tests" ] || { echo "$build/tests/window_tests was not built" >&2; exit 1; }
    log="$build/tsan-$(echo "$filter" | tr -c 'A-Za-z0-9\n' '_').log"
    # exitcode: a run with a report fails even when every test passed.
    export TSAN_OPTIONS="suppressions=$here/qt.supp exitcode=66 halt_on_error=0 second_deadlock_stack=1 history_size=4 log_path=$log.report"
    export QT_QPA_PLATFORM=offscreen
    rm -f "$log".report.*
    status=0
    "$build/tests/window_tests" --gtest_filter="$filter" >"$log" 2>&1 || status=$?
    tail -n 30 "$log"
    reports=$(cat "$log".report.* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)
    echo "== ThreadSanitizer reports: $reports (exit status $status)"
    if [ "$reports" != 0 ]; then cat "$log".report.* | head -n 400 || true; fi
    [ "$status" = 0 ] && [ "$reports" = 0 ]
    ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
