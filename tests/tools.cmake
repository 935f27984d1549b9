# The queue console, the queue reader and the device simulator.
brakvel_test(console_test QUEUE console_test.cpp)
target_compile_definitions(console_test PRIVATE QUEUE_WATCH_BIN="$<TARGET_FILE:brakvel-queue-watch>")
add_dependencies(console_test brakvel-queue-watch)

# Also runs the daemon with the shipped example configurations, which open
# the event queue.
brakvel_test(simulator_test QUEUE simulator_test.cpp)
target_link_libraries(simulator_test PRIVATE PkgConfig::LIBMODBUS)
target_compile_definitions(simulator_test PRIVATE EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
