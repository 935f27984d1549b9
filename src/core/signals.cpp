// Termination signals: their dispositions, the mask that keeps them out of
// normal work, and the handler that records them. It needs nothing else of
// the daemon, so brakvel-events sets up its signals with it too.
#include "core/signals.h"

#include <sys/prctl.h>

#include <initializer_list>

volatile sig_atomic_t received_signal = 0;
sigset_t signal_mask_inside_wait;

void install_signal_handlers(hangup on_hangup) {
    // Standard error may be a pipe whose reader has gone (a "| head" that
    // ended, a dead tee): the log line is lost, the daemon goes on.
    signal(SIGPIPE, SIG_IGN);

    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking call returns with EINTR
    sigset_t termination;
    sigemptyset(&termination);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        if (signal_number == SIGHUP && on_hangup == hangup::ignored) {
            signal(SIGHUP, SIG_IGN);
            continue;
        }
        sigaction(signal_number, &action, nullptr);
        sigaddset(&termination, signal_number);
    }
    sigprocmask(SIG_BLOCK, &termination, &signal_mask_inside_wait);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
        if (sigismember(&termination, signal_number)) sigdelset(&signal_mask_inside_wait, signal_number);

    // Trims the kernel's oversleep of every short pause (5 ms would otherwise
    // take about 5.1 ms), so the cycle keeps close to its schedule.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void on_signal(int signal_number) {
    if (received_signal == 0) received_signal = signal_number;
}
