// The feed's reader of the poll: a block record for each register block
// read, the points of each device that are due after its blocks, and one
// cycle record at the end of each cycle, with each device's reads counted.
// Nothing is done while no feed is open; a configuration without [feed]
// opens none.
#pragma once

#include <stdint.h>

#include "poll/poll_report.h"

struct device_config;

// Opens the feed that [feed] names and prepares the points, before the first
// cycle. A socket that cannot be made is logged; the poll goes on without.
void poll_feed_start();
// The reader to attach to the poll's report, before the log's: a block's
// record then goes before its communication error's.
poll_reader& poll_feed_reader();
// After a device's poll: its points that are due.
void poll_feed_device_done(const device_config& device);
// The end of a cycle: the cycle record and the batch.
void poll_feed_cycle_end(int32_t poll_time);
