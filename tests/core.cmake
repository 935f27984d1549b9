brakvel_test(core_test QUEUE core_test.cpp)
brakvel_test(wait_test wait_test.cpp)
