// The one wait primitive: every pause and every wait for serial input goes
// through it. A termination signal that arrives just before a wait is
// delivered inside it (core/signals.h), and a wait cut short by such a
// signal never returns: it carries out the fatal exit, abandoning the
// interrupted work without reporting it.
#pragma once

// Waits until fd is readable or timeout_ms has passed. fd < 0 waits for the
// time alone. Returns 1 when readable, 0 on timeout, -1 on failure with errno
// set; a negative timeout fails with EINVAL, like select with a negative time.
int wait_readable(int fd, int timeout_ms);

// Sleeps for ms milliseconds (cut short only by a termination signal).
void pause_ms(int ms);

// Lets a termination signal that is pending in, and carries out its fatal exit.
void check_for_signal();
