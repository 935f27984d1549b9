# Hostile input: device text that is not UTF-8, gone and full pipes on
# standard error, signals during the load and long evaluations.
brakvel_test(robust_test QUEUE robust_test.cpp)
