# The fuzz targets built with clang in a sub-build and run for 30 s each (side
# by side). For a longer run: tests/fuzz/run.sh <seconds> [build dir].
add_test(NAME fuzz_smoke COMMAND sh ${PROJECT_SOURCE_DIR}/tests/fuzz/run.sh 30 ${CMAKE_BINARY_DIR}/fuzz)
set_tests_properties(fuzz_smoke PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77)
