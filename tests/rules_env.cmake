brakvel_test(log_test log_test.cpp)
brakvel_test(expr_test expr_test.cpp)
brakvel_test(expr_differential_test expr_differential_test.cpp)
brakvel_test(events_test QUEUE events_test.cpp)
