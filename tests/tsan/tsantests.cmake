# The window tests under ThreadSanitizer as ordinary tests: built in a folder of their own
# (tsan.sh), then run in two parts (the stall tests, the rest) that ctest may run side by side.
set(_orv_tsan ${CMAKE_CURRENT_LIST_DIR}/tsan.sh)
set(_orv_tsan_dir ${CMAKE_BINARY_DIR}/tsan)
add_test(NAME tsan.build COMMAND ${_orv_tsan} ${_orv_tsan_dir} build)
set_tests_properties(tsan.build PROPERTIES FIXTURES_SETUP orv_tsan TIMEOUT 1800)
add_test(NAME tsan.run.stall COMMAND ${_orv_tsan} ${_orv_tsan_dir} run "StallWindow.*:CommandRunner.*")
add_test(NAME tsan.run.windows COMMAND ${_orv_tsan} ${_orv_tsan_dir} run "-StallWindow.*:CommandRunner.*")
set_tests_properties(tsan.run.stall tsan.run.windows PROPERTIES FIXTURES_REQUIRED orv_tsan TIMEOUT 1200)
