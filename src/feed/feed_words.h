// The words of the feed's records for a register block's read: its result
// ("ok", "timeout", ...) and, for a failed read, its reason.
#pragma once

// The result word of a MODBUS_* result; an exception reply (a code other
// than 0) is "exception", a lost line (poll/device_port.h) "port".
const char* feed_result_word(int result, int exception_code);
// A failed read in words for the comm_error record ("no reply within 200
// ms"); valid until the next call.
const char* feed_failure_reason(int result, int exception_code, int poll_time_ms);
