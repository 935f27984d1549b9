// The one way out of a program. Any unit may call fatal_exit. It knows
// nothing of what the layers above hold: the program registers its releases
// once, in its order, and the fatal exit calls them (the program's normal
// end runs the same list through run_exit_releases).
#pragma once

#include <vector>

// Exit statuses, one per cause; the first three share their value.
constexpr int EXIT_COMMAND_LINE = 1;   // the option parser refused the command line
constexpr int EXIT_DAEMON_SWITCH = 1;  // fork, setsid or chdir failed while detaching
constexpr int EXIT_SIGNAL = 1;         // SIGTERM or SIGINT
constexpr int EXIT_SERIAL_PORT = 4;    // a device's port cannot be opened
constexpr int EXIT_EVENT_QUEUE = 5;    // the event queue cannot be created
constexpr int EXIT_CONFIG = 6;         // the configuration cannot be loaded

// One thing a program holds, released on its way out.
struct exit_release {
    void (*release)();
    // Its only effect is memory handed back (a parser of 256,000 variables,
    // the model's tables): the fatal exit leaves that to the exit itself and
    // passes it over, so that a large model ends as soon as a small one. A
    // normal end runs it, and so does the fatal exit of a build with
    // AddressSanitizer (its leak check at the end).
    bool memory_only = false;
};

// The program's releases, in the order they run. Set once at start-up.
void set_exit_releases(std::vector<exit_release> releases);

// Runs every registered release in that order, once; for a normal end.
void run_exit_releases();

// Reports the message (standard error, then the log at LOG_ALERT), runs the
// registered releases that are not memory_only in their order, closes the
// log and exits with status. Runs at most once.
[[noreturn]] void fatal_exit(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
