// The feed: records of the poll sent as Unix datagrams to the socket that
// [feed] socket= names, one JSON object per line. Point, block and cycle
// records are gathered in a reused buffer and sent at the end of each cycle;
// event and comm_error records go at once. A send never waits: one that
// fails drops its records, which are counted, reported in the next cycle
// record that gets through, and logged once when dropping starts and once
// when it ends. Closed until feed_open; then nothing here allocates once the
// buffer has grown to a cycle's records.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

constexpr size_t FEED_DATAGRAM_BYTES = 16384;  // at most this much per datagram

// Opens the sending socket for the reader at path (absolute, shorter than a
// socket address holds). False, with errno, when no socket can be made.
bool feed_open(const char* path);
// Whether a feed is open.
bool feed_enabled();
// Closes it; records are dropped silently afterwards.
void feed_close();

// A point's record, for the batch. Non-finite values are null.
void feed_point(const timespec& when, const char* device, const char* name, double value, bool good, const char* unit);
// One register block read, for the batch: result is one of ok, timeout,
// crc, exception, slave, function, port; exception the slave's code.
void feed_block(const timespec& when, const char* device, const char* block, const char* result, int exception,
                double reply_ms);

// An event record, sent at once after what the batch holds. message is the
// text as logged, without its line feed.
void feed_event(const char* id, const char* name, const char* level, const char* message, const char* device,
                const char* queue_text, unsigned long long counter);
// A communication error record, sent at once after what the batch holds.
void feed_comm_error(const char* device, const char* block, const char* reason, const char* queue_text,
                     unsigned long long counter);

// An alarm's state record, sent at once after what the batch holds: active
// or normal since since, with the message of its last event and the device
// polled at its last change.
void feed_alarm(const char* id, const char* name, bool active, const timespec& since, const char* message,
                const char* device);

// One device's reads in the cycle record.
struct feed_device_reads {
    const char* device;
    uint32_t ok;
    uint32_t failed;
};
// Ends a cycle: adds its record (devices cut at what fits a datagram) and
// sends the batch.
void feed_cycle(double period_ms, int poll_time_ms, const feed_device_reads* devices, size_t count);

// Records dropped since the feed was opened.
unsigned long long feed_dropped_total();
