brakvel_test(smoke_test smoke_test.cpp)
