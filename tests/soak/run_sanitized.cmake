# ctest driver of the soak tests under AddressSanitizer and UndefinedBehaviorSanitizer:
#   MODE=build  configures the whole project in a folder of its own with ORV_SANITIZE and builds
#               the soak program only (no windows);
#   MODE=run    runs it with a small number of runs per command; any report of either sanitizer
#               ends the program and fails the test.
if(MODE STREQUAL "build")
  set(_args -S ${ROOT} -B ${BIN} -G Ninja "-DORV_SANITIZE=address\\;undefined" -DORV_BUILD_GUI=OFF
            -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  if(LAUNCHER)
    list(APPEND _args -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER} -DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${_args} OUTPUT_QUIET RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "configuring the sanitized build in ${BIN} failed")
  endif()
  cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BIN} --target soak_tests -j ${_cores} RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "building the sanitized soak tests in ${BIN} failed")
  endif()
elseif(MODE STREQUAL "run")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ORV_SOAK_RUNS=${RUNS}
                          "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=66:strict_string_checks=1:detect_stack_use_after_return=1"
                          "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=67"
                          ${BIN}/tests/soak/soak_tests RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "the soak tests under ASan/UBSan failed: ${rc}")
  endif()
else()
  message(FATAL_ERROR "MODE must be build or run")
endif()
