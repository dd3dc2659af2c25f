#!/usr/bin/env bash
# The fault soak under AddressSanitizer and UndefinedBehaviorSanitizer, in a folder of its own.
#   sanitized.sh BUILD_DIR build        configure without the windows and build only the soak
#                                       program and the libraries it links, at -O1 with line
#                                       tables only (cheap to build, still names the line)
#   sanitized.sh BUILD_DIR run RUNS     run every soak with RUNS runs per command; any report of
#                                       either sanitizer ends the program and fails the run
# The test servers' addresses come from the environment (scripts/with-servers), as for every test.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$1"; shift
cmd="$1"; shift

case "$cmd" in
  build)
    gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
    launcher=()
    if [ -n "${ORV_SANITIZED_LAUNCHER:-}" ]; then
      launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$ORV_SANITIZED_LAUNCHER" -DCMAKE_C_COMPILER_LAUNCHER="$ORV_SANITIZED_LAUNCHER")
    fi
    # A build type of its own, so the flags below are the only optimisation and debug flags.
    cmake -S "$root" -B "$build" "${gen[@]}" "${launcher[@]}" -DCMAKE_BUILD_TYPE=Sanitized \
      -DCMAKE_CXX_FLAGS_SANITIZED="-O1 -g1 -fno-sanitize-recover=all" \
      -DCMAKE_C_FLAGS_SANITIZED="-O1 -g1 -fno-sanitize-recover=all" \
      "-DORV_SANITIZE=address;undefined" -DORV_BUILD_GUI=OFF >/dev/null
    cmake --build "$build" --target soak_tests -j "${ORV_SANITIZED_JOBS:-$(nproc)}"
    ;;
  run)
    runs="$1"
    prog="$build/tests/soak/soak_tests"
    [ -x "$prog" ] || { echo "$prog was not built" >&2; exit 1; }
    log="$build/soak-sanitized.log"
    status=0
    ORV_SOAK_RUNS="$runs" \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=66:strict_string_checks=1:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=67" \
      "$prog" > "$log" 2>&1 || status=$?
    grep -E '^soak \||^soak finding|^\[  FAILED|^\[  PASSED|^soak .*replays' "$log" || true
    if [ "$status" -ne 0 ]; then
      echo "the soak under ASan/UBSan ended with $status; the end of $log:"
      tail -n 60 "$log"
    fi
    exit "$status"
    ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
