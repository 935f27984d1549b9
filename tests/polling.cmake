# Rule evaluation, register polling and the say/receive script.
brakvel_test(evaluate_test evaluate_test.cpp)
brakvel_test(modbus_poll_test QUEUE modbus_poll_test.cpp)
brakvel_test(textio_test textio_test.cpp)
