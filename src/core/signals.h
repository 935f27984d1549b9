// Termination signals: SIGTERM and SIGINT stay blocked during normal work and
// are let in only inside the one wait (core/wait.h), where ppoll swaps in
// signal_mask_inside_wait; the handler records the number and the wait then
// carries out the fatal exit.
#pragma once

#include <signal.h>

// What SIGHUP does to a program: nothing (the daemon, its tools), or what a
// termination signal does (the simulator, which a closed terminal ends).
enum class hangup { ignored, stops };

// Ignores SIGPIPE (a write to a reader that has gone then fails with EPIPE
// like any failed write) and SIGHUP unless it stops, sends SIGTERM and
// SIGINT (and a stopping SIGHUP) to on_signal (no SA_RESTART) and blocks
// them outside the waits.
void install_signal_handlers(hangup on_hangup = hangup::ignored);

// Signal handler for SIGTERM and SIGINT: only records the number.
void on_signal(int signal_number);

// The termination signal recorded by on_signal, or 0.
extern volatile sig_atomic_t received_signal;

// The mask of normal work without SIGTERM and SIGINT: what a wait runs under.
extern sigset_t signal_mask_inside_wait;
