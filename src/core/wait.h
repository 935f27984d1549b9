// The one wait primitive: every pause and every wait for serial input goes
// through it. A termination signal that arrives just before a wait is
// delivered inside it (core/signals.h), and a wait cut short by such a
// signal never returns: it carries out the fatal exit, abandoning the
// interrupted work without reporting it.
#pragma once

#include <functional>

// Waits until fd is readable or timeout_ms has passed. fd < 0 waits for the
// time alone. Returns 1 when readable, 0 on timeout, -1 on failure with errno
// set; a negative timeout fails with EINVAL, like select with a negative time.
int wait_readable(int fd, int timeout_ms);

// What a wait that does not exit saw.
struct wait_outcome {
    bool readable = false;        // input, an error or a hang-up on fd: the read says which
    bool writable = false;        // room to write on fd, when asked for
    bool other_readable = false;  // the same of other_fd
    bool signalled = false;       // a termination signal has arrived (it stays recorded)
    bool timed_out = false;       // the time passed with nothing of the above
    bool failed = false;          // the wait itself failed (errno tells why)
};

// The form that does not exit, for programs that end on a signal in their
// own way (brakvel-events, the simulator): waits until fd (ignored when
// negative) is readable, or writable when want_write, or other_fd (ignored
// when negative) is readable, or timeout_us has passed (negative: no limit),
// or a termination signal arrives. An interruption by another signal gives
// an outcome with nothing set.
wait_outcome wait_ready(int fd, bool want_write, long long timeout_us, int other_fd = -1);

// Sleeps for ms milliseconds (cut short only by a termination signal).
void pause_ms(int ms);

// Milliseconds on the monotonic clock, for limits on how long something waits.
long long monotonic_now_ms();

// Lets a termination signal that is pending in, and carries out its fatal exit.
void check_for_signal();

// Work without waits (a large load, a rule over a long transcript) calls
// check_for_signal_now_and_then at every step. A step costs a decrement; every
// SIGNAL_CHECK_STRIDE steps the coarse monotonic clock is read (vDSO, no
// system call), and only once SIGNAL_CHECK_INTERVAL_MS have passed since the
// last look does check_for_signal make its system call. A signal is thus acted
// on within the interval, the clock's 4 ms grain and a stride of steps.
constexpr unsigned SIGNAL_CHECK_STRIDE = 16;
constexpr long long SIGNAL_CHECK_INTERVAL_MS = 10;

// Steps left until the clock is read next; only for the inline function below.
extern unsigned signal_check_countdown;

// Reads the clock and, when a check is due, calls check_for_signal.
void check_for_signal_if_due();

// One step of a long stretch of work: now and then a check_for_signal.
inline void check_for_signal_now_and_then() {
    if (--signal_check_countdown == 0) check_for_signal_if_due();
}

// Runs call on a thread of its own, with every signal blocked there, while
// this thread waits for its end in the wait primitive: a termination signal
// is then acted on during one long library call that has no steps to check
// between (parsing or freeing a key file of 100,000 sections). The fatal exit
// does not wait for the call, so it must touch nothing the exit releases.
void wait_for_call(const std::function<void()>& call);
