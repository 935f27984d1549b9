# The Debian package, the units and the manual pages, checked as a site gets
# them: a /usr build packaged with cpack, lintian, the package's contents,
# systemd-analyze on the shipped units, and every page through the linters.
set(package_test_env SOURCE_DIR=${PROJECT_SOURCE_DIR} WORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/package-test
    DAEMON=$<TARGET_FILE:brakvel>)
if(TARGET brakvel-check)
  list(APPEND package_test_env CHECKER=$<TARGET_FILE:brakvel-check>)
endif()
add_test(NAME package_test COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh)
set_tests_properties(package_test PROPERTIES ENVIRONMENT "${package_test_env}" TIMEOUT 300)
