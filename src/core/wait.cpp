#include "core/wait.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>

#include "core/fatal.h"

namespace {

// The mask of normal work: SIGTERM and SIGINT blocked. ppoll swaps in
// mask_inside_wait, which lets them through, atomically with the wait.
sigset_t mask_inside_wait;

}  // namespace

void install_signal_handlers() {
    signal(SIGHUP, SIG_IGN);

    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking call returns with EINTR
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    sigprocmask(SIG_BLOCK, &termination, &mask_inside_wait);
    sigdelset(&mask_inside_wait, SIGTERM);
    sigdelset(&mask_inside_wait, SIGINT);

    // Trims the kernel's oversleep of every short pause (5 ms would otherwise
    // take about 5.1 ms), so the cycle keeps close to its schedule.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

int wait_readable(int fd, int timeout_ms) {
    if (timeout_ms < 0) {
        errno = EINVAL;
        return -1;
    }
    timespec timeout = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    pollfd watched = {fd, POLLIN, 0};
    // ppoll ignores a negative fd, which makes the same call a plain sleep.
    int result = ppoll(&watched, 1, &timeout, &mask_inside_wait);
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

void pause_ms(int ms) {
    if (ms > 0) wait_readable(-1, ms);
}

void check_for_signal() { wait_readable(-1, 0); }
