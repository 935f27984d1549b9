// What the poll reports to the feed: each register block read, each device
// done (its points), each cycle's end. Nothing is done while no feed is
// open; a configuration without [feed] opens none.
#pragma once

struct device_config;
struct register_block;

// At the start of polling: opens the feed that [feed] names and prepares the
// points. A socket that cannot be made is logged; the poll goes on without.
void feed_report_start();

// One read of block: its MODBUS_* result, the slave's exception code (0 when
// none) and the time from the request to the reply or giving up.
void feed_report_block_read(const device_config& device, const register_block& block, int result, int exception_code,
                            double reply_ms);
// A text device's script: whether it ran to its end.
void feed_report_script(const device_config& device, bool completed);
// After device's blocks were read: its points that are due.
void feed_report_device_done(const device_config& device);
// The end of a cycle: the cycle record and the batch.
void feed_report_cycle_end();

// The words of a MODBUS_* result for the block record; an exception reply
// (a code other than 0) is "exception".
const char* feed_result_word(int result, int exception_code);
// A failed read in words for the comm_error record ("no reply within 200
// ms"); valid until the next call.
const char* feed_failure_reason(int result, int exception_code);
