# ctest driver: configures and builds the TSan project in its own folder and runs it.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SRC} -B ${BIN} -G Ninja -DORV_ROOT=${ROOT}
                        -DCMAKE_BUILD_TYPE=RelWithDebInfo RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BIN} -j2 RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "build failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env TSAN_OPTIONS=halt_on_error=1:exitcode=66
                        ${BIN}/tokenizer_tsan RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "tokenizer under ThreadSanitizer failed: ${rc}")
endif()
