brakvel_test(config_test config_test.cpp)
brakvel_test(replace_token_test replace_token_test.cpp)
