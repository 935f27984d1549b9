// Termination signals: SIGTERM and SIGINT stay blocked during normal work and
// are let in only inside the one wait (core/wait.h), where ppoll swaps in
// signal_mask_inside_wait; the handler records the number and the wait then
// carries out the fatal exit.
#pragma once

#include <signal.h>

// Ignores SIGHUP and SIGPIPE (a write to a reader that has gone then fails
// with EPIPE like any failed write), sends SIGTERM and SIGINT to on_signal (no
// SA_RESTART) and blocks those two outside the waits.
void install_signal_handlers();

// Signal handler for SIGTERM and SIGINT: only records the number.
void on_signal(int signal_number);

// The termination signal recorded by on_signal, or 0.
extern volatile sig_atomic_t received_signal;

// The mask of normal work without SIGTERM and SIGINT: what a wait runs under.
extern sigset_t signal_mask_inside_wait;
