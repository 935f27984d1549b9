// Signal handling and the wait of brakvel-events: ppoll with the termination
// signals let in only for the time of the wait.
#include "termination.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>

namespace {

volatile sig_atomic_t termination_signal = 0;
// The mask inside the wait: everything as outside, but SIGTERM and SIGINT open.
sigset_t mask_inside_wait;

void on_termination(int signal_number) { termination_signal = signal_number; }

}  // namespace

void install_termination_handling() {
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    struct sigaction action = {};
    action.sa_handler = on_termination;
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

    // The queue is looked at in short pauses; keep them short.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

bool termination_requested() { return termination_signal != 0; }

wait_result wait_for(int fd, bool want_write, int timeout_ms) {
    wait_result result;
    if (termination_requested()) return result;
    if (timeout_ms < 0) timeout_ms = 0;
    timespec timeout = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    short events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
    pollfd watched = {fd, events, 0};
    if (ppoll(&watched, 1, &timeout, &mask_inside_wait) > 0) {
        // An error or hang-up counts as readable: the read then says what it is.
        result.readable = watched.revents & (POLLIN | POLLERR | POLLHUP);
        result.writable = watched.revents & POLLOUT;
    }
    return result;
}
