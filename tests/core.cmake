brakvel_test(core_test QUEUE core_test.cpp)
