// The one way out of the daemon, and the hand-over of termination signals.
#pragma once

#include <signal.h>

// Releases the parser, reports the message (standard error, then the log at
// level 1), removes the event queue, closes open ports, releases the
// configuration, closes the log and exits with status. Runs at most once.
[[noreturn]] void fatal_exit(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Signal handler for SIGTERM and SIGINT: only records the number.
void on_signal(int signal_number);

// The termination signal recorded by on_signal, or 0.
extern volatile sig_atomic_t received_signal;

// Carries out the fatal exit for a recorded termination signal, if any.
void exit_if_signalled();
