// Termination signals: their dispositions, the mask that keeps them out of
// normal work, and the handler that records them. It needs nothing else of
// the daemon, so brakvel-events sets up its signals with it too.
#include "core/signals.h"

#include <sys/prctl.h>

volatile sig_atomic_t received_signal = 0;
sigset_t signal_mask_inside_wait;

void install_signal_handlers() {
    signal(SIGHUP, SIG_IGN);
    // Standard error may be a pipe whose reader has gone (a "| head" that
    // ended, a dead tee): the log line is lost, the daemon goes on.
    signal(SIGPIPE, SIG_IGN);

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
    sigprocmask(SIG_BLOCK, &termination, &signal_mask_inside_wait);
    sigdelset(&signal_mask_inside_wait, SIGTERM);
    sigdelset(&signal_mask_inside_wait, SIGINT);

    // Trims the kernel's oversleep of every short pause (5 ms would otherwise
    // take about 5.1 ms), so the cycle keeps close to its schedule.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void on_signal(int signal_number) {
    if (received_signal == 0) received_signal = signal_number;
}
