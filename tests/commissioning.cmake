# The commissioning tools: the configuration checker, the probe, and the
# simulator's fault switches seen through the daemon.
brakvel_test(check_test check_test.cpp)
target_compile_definitions(check_test PRIVATE BRAKVEL_CHECK_BIN="$<TARGET_FILE:brakvel-check>")
add_dependencies(check_test brakvel-check)

# The probe must leave no queue behind, which is checked on the fixed key.
brakvel_test(probe_test QUEUE probe_test.cpp)
target_compile_definitions(probe_test PRIVATE BRAKVEL_PROBE_BIN="$<TARGET_FILE:brakvel-probe>")
add_dependencies(probe_test brakvel-probe)

brakvel_test(simulator_faults_test simulator_faults_test.cpp)
