// Termination signals and the one wait of brakvel-events. SIGTERM and SIGINT
// stay blocked while it works and are let in only inside the wait, so a
// signal is never lost between a check and a wait, and a record that has
// been taken from the queue is always written to the spool before the
// program looks at a signal.
#pragma once

// Blocks SIGTERM and SIGINT outside the wait, records them when they come,
// ignores SIGHUP, and ignores SIGPIPE so that a closed output fails a write
// instead of ending the process.
void install_termination_handling();

// Whether SIGTERM or SIGINT has arrived.
bool termination_requested();

// What a wait saw on its descriptor.
struct wait_result {
    bool readable = false;
    bool writable = false;
};

// Waits until fd (ignored when negative) is readable, or writable when
// want_write, or timeout_ms has passed, or a termination signal arrives.
wait_result wait_for(int fd, bool want_write, int timeout_ms);
