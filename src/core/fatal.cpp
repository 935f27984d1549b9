// The fatal exit: reports why a program ends and releases what the program
// registered, in the program's order, which never leaves a pointer to
// something freed.
#include "core/fatal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <utility>

#include "log/log.h"

namespace {

bool exiting = false;

std::vector<exit_release> releases;  // in the program's order
bool released = false;

// The exit itself must not hang: standard error may be a full pipe whose
// reader does not read, the syslog socket may be full. From
// FATAL_EXIT_GRACE_MS after the exit's first write a timer interrupts every
// blocking call each FATAL_EXIT_TICK_MS (the handler has no SA_RESTART), and
// when standard error has no room, points it at /dev/null so that no later
// write waits on it either. An exit that is only slow (freeing a large
// configuration) loses nothing: its standard error has room.
constexpr long FATAL_EXIT_GRACE_MS = 40;
constexpr long FATAL_EXIT_TICK_MS = 10;

int exit_null_fd = -1;  // /dev/null, opened when the exit starts

void on_exit_deadline(int) {
    pollfd standard_error = {STDERR_FILENO, POLLOUT, 0};
    if (exit_null_fd >= 0 && poll(&standard_error, 1, 0) == 0) dup2(exit_null_fd, STDERR_FILENO);
}

void arm_exit_deadline() {
    exit_null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    struct sigaction action = {};
    action.sa_handler = on_exit_deadline;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, nullptr);
    itimerval timer = {{0, FATAL_EXIT_TICK_MS * 1000}, {0, FATAL_EXIT_GRACE_MS * 1000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// Before exit(): its own clean-up (a leak check under the sanitizers) must
// not be interrupted.
void disarm_exit_deadline() {
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
}

// A build with AddressSanitizer frees everything and ends with exit(), for
// its leak check at the end; any other build leaves memory to the end of the
// process.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool LEAK_CHECKED = true;
#else
constexpr bool LEAK_CHECKED = false;
#endif

// The last step. exit() would run the static destructors, which free the
// whole model after all (for 256,000 register variables that took most of
// the exit's time): the buffered output is flushed and the process ends
// without them, unless the leak check wants them.
[[noreturn]] void finish(int status) {
    if (LEAK_CHECKED) exit(status);
    fflush(nullptr);
    _exit(status);
}

}  // namespace

void set_exit_releases(std::vector<exit_release> program_releases) { releases = std::move(program_releases); }

void run_exit_releases() {
    if (released) return;
    released = true;
    for (const exit_release& entry : releases) entry.release();
}

void fatal_exit(int status, const char* format, ...) {
    if (exiting) _exit(status);  // an error met while already ending
    exiting = true;

    char message[LOG_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    // From here on calls may block.
    arm_exit_deadline();
    fputs(message, stderr);
    log(LOG_ALERT, message);

    // What only hands memory back is left to the exit: freeing a large
    // model took longer than the rest of the exit together.
    if (!released)
        for (const exit_release& entry : releases)
            if (!entry.memory_only || LEAK_CHECKED) entry.release();
    released = true;
    close_log();
    disarm_exit_deadline();
    finish(status);
}
