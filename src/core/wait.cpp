// The one wait primitive: ppoll with the termination signals let in for the
// wait's duration only. One system call per wait, rebuilt each time; ppoll
// has no descriptor-number limit and takes the timeout as a timespec. Also
// the occasional look for a termination signal during long work that has no
// waits, and the wait for a long library call.
#include "core/wait.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "core/block_path.h"
#include "core/direct_call.h"
#include "core/fatal.h"
#include "core/signals.h"

namespace {

// When check_for_signal_if_due next makes its system call, in ms on the
// coarse monotonic clock; 0 makes the first look a check.
long long next_signal_check_ms = 0;

// How long wait_for_call waits at a time for the end of its call.
constexpr int CALL_WAIT_MS = 1000;

// Carries out the fatal exit for a recorded termination signal, if any.
BLOCK_PATH void exit_if_signalled() {
    if (received_signal != 0) fatal_exit(EXIT_SIGNAL, "Received signal: %i\n", static_cast<int>(received_signal));
}

long long coarse_now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

}  // namespace

unsigned signal_check_countdown = SIGNAL_CHECK_STRIDE;

long long monotonic_now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

namespace {

// One ppoll on watched, with the termination signals let in for its
// duration; timeout null waits without limit. ppoll ignores a negative fd,
// which makes the same call a plain sleep.
BLOCK_PATH int poll_once(pollfd* watched, nfds_t count, const timespec* timeout) {
    int result = direct_ppoll(watched, count, timeout, &signal_mask_inside_wait);
    // Each wait lets a pending signal in: the steps of work between two
    // waits (a register block's few rules) then need no look of their own.
    signal_check_countdown = SIGNAL_CHECK_STRIDE;
    return result;
}

}  // namespace

BLOCK_PATH int wait_readable(int fd, int timeout_ms) {
    if (timeout_ms < 0) {
        errno = EINVAL;
        return -1;
    }
    timespec timeout = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    pollfd watched = {fd, POLLIN, 0};
    int result = poll_once(&watched, 1, &timeout);
    int saved_errno = errno;
    exit_if_signalled();
    if (result < 0) {
        errno = saved_errno;
        return -1;
    }
    if (result == 0) return 0;
    // A descriptor that is not open fails, as it does with select.
    if (watched.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    // POLLHUP or POLLERR count as readable: the read then reports what is wrong.
    return 1;
}

wait_outcome wait_ready(int fd, bool want_write, long long timeout_us, int other_fd) {
    timespec timeout = {static_cast<time_t>(timeout_us / 1000000), static_cast<long>(timeout_us % 1000000) * 1000L};
    short events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
    pollfd watched[2] = {{fd, events, 0}, {other_fd, POLLIN, 0}};
    int result = poll_once(watched, 2, timeout_us < 0 ? nullptr : &timeout);
    wait_outcome seen;
    seen.signalled = received_signal != 0;
    if (result > 0) {
        // An error or hang-up counts as readable: the read then says what it is.
        seen.readable = watched[0].revents & (POLLIN | POLLERR | POLLHUP);
        seen.writable = watched[0].revents & POLLOUT;
        seen.other_readable = watched[1].revents & (POLLIN | POLLERR | POLLHUP);
    } else if (result == 0) {
        seen.timed_out = true;
    } else if (errno != EINTR) {
        seen.failed = true;
    }
    return seen;
}

BLOCK_PATH void pause_ms(int ms) {
    if (ms > 0) wait_readable(-1, ms);
}

void check_for_signal() { wait_readable(-1, 0); }

void check_for_signal_if_due() {
    signal_check_countdown = SIGNAL_CHECK_STRIDE;
    long long now = coarse_now_ms();
    if (now < next_signal_check_ms) return;
    next_signal_check_ms = now + SIGNAL_CHECK_INTERVAL_MS;
    check_for_signal();
}

void wait_for_call(const std::function<void()>& call) {
    int done[2];
    if (pipe2(done, O_CLOEXEC) != 0) {
        call();  // without a pipe to wait on, the call runs here
        return;
    }
    // The thread starts with every signal blocked, so that SIGTERM and SIGINT
    // reach the waiting thread and the fatal exit's timer the exiting one.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread worker;
    try {
        worker = std::thread([&call, &done] {
            call();
            close(done[1]);  // the end of the pipe makes it readable
        });
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (worker.joinable()) {
        while (wait_readable(done[0], CALL_WAIT_MS) == 0) {
        }
        worker.join();
    } else {
        call();
        close(done[1]);
    }
    close(done[0]);
}
