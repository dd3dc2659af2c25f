# The libFuzzer targets as ordinary tests: built by clang-14 in a folder of their own (fuzz.sh),
# each run for a bounded time, then the corpus (tests/corpus/*) replayed under ASan and UBSan.
set(_orv_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz.sh)
set(_orv_fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)
add_test(NAME fuzz.build COMMAND ${_orv_fuzz} ${_orv_fuzz_dir} build)
set_tests_properties(fuzz.build PROPERTIES FIXTURES_SETUP orv_fuzz TIMEOUT 1200)
foreach(_t fuzz_ccitt fuzz_lzw fuzz_inflate fuzz_tiffread fuzz_pdfcover)
  add_test(NAME fuzz.run.${_t} COMMAND ${_orv_fuzz} ${_orv_fuzz_dir} run ${_t} 20)
  set_tests_properties(fuzz.run.${_t} PROPERTIES FIXTURES_REQUIRED orv_fuzz TIMEOUT 180)
endforeach()
add_test(NAME fuzz.replay COMMAND ${_orv_fuzz} ${_orv_fuzz_dir} replay)
set_tests_properties(fuzz.replay PROPERTIES FIXTURES_REQUIRED orv_fuzz TIMEOUT 300)
