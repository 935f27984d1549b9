// The one wait of brakvel-events, and the look at a termination signal. The
// signals are set up as the daemon's (core/signals.h): SIGTERM and SIGINT
// stay blocked while it works and are let in only inside the wait, so a
// signal is never lost between a check and a wait, and a record that has
// been taken from the queue is always written to the spool before the
// program looks at a signal. Unlike the daemon's wait, this one watches for
// writability too and returns on a signal instead of exiting.
#pragma once

// Whether SIGTERM or SIGINT has arrived.
bool termination_requested();

// What a wait saw on its descriptor.
struct wait_result {
    bool readable = false;
    bool writable = false;
    bool other_readable = false;  // other_fd of wait_for_us
};

// Waits until fd (ignored when negative) is readable, or writable when
// want_write, or timeout_ms has passed, or a termination signal arrives.
wait_result wait_for(int fd, bool want_write, int timeout_ms);
// The same, with a second descriptor watched for reading (ignored when
// negative) and the time limit in microseconds.
wait_result wait_for_us(int fd, bool want_write, int other_fd, long long timeout_us);
