# brakvel-events against the real queue and a real Mosquitto broker.
pkg_check_modules(LIBMOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
find_package(nlohmann_json 3 REQUIRED)
brakvel_test(events_drain_test QUEUE events_drain_test.cpp)
target_link_libraries(events_drain_test PRIVATE PkgConfig::LIBMOSQUITTO nlohmann_json::nlohmann_json)
target_compile_definitions(events_drain_test PRIVATE BRAKVEL_EVENTS_BIN="$<TARGET_FILE:brakvel-events>")
add_dependencies(events_drain_test brakvel-events)
