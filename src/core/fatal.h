// The one way out of the daemon. Any unit may call fatal_exit: it is the
// intended hub of the house, the one place whose calls run back up to the
// units that hold something to release. It calls, in this order:
// release_expr_parser (rules/expr.h), the log sink's log (log/log.h),
// remove_event_queue (rules/events.h), close_open_ports
// (poll/device_port.h), release_config (config/config.h) and close_log.
#pragma once

// Exit statuses, one per cause; the first three share their value.
constexpr int EXIT_COMMAND_LINE = 1;   // the option parser refused the command line
constexpr int EXIT_DAEMON_SWITCH = 1;  // fork, setsid or chdir failed while detaching
constexpr int EXIT_SIGNAL = 1;         // SIGTERM or SIGINT
constexpr int EXIT_SERIAL_PORT = 4;    // a device's port cannot be opened
constexpr int EXIT_EVENT_QUEUE = 5;    // the event queue cannot be created
constexpr int EXIT_CONFIG = 6;         // the configuration cannot be loaded

// Releases the parser, reports the message (standard error, then the log at
// LOG_ALERT), removes the event queue, closes open ports, releases the
// configuration, closes the log and exits with status. Runs at most once.
[[noreturn]] void fatal_exit(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
