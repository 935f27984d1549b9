// The one wait primitive. SIGTERM and SIGINT stay blocked during normal work
// and are unblocked only inside wait_readable's ppoll, so a signal that
// arrives just before a wait is delivered inside it and no wait can miss it.
// A wait cut short by such a signal never returns: it carries out the fatal
// exit, abandoning the interrupted work without reporting it.
#pragma once

// Ignores SIGHUP, sends SIGTERM and SIGINT to on_signal (no SA_RESTART) and
// blocks those two outside the waits.
void install_signal_handlers();

// Waits until fd is readable or timeout_ms has passed. fd < 0 waits for the
// time alone. Returns 1 when readable, 0 on timeout, -1 on failure with errno
// set; a negative timeout fails with EINVAL, like select with a negative time.
int wait_readable(int fd, int timeout_ms);

// Sleeps for ms milliseconds (cut short only by a termination signal).
void pause_ms(int ms);

// Lets a termination signal that is pending in, and carries out its fatal exit.
void check_for_signal();
