// The simulator's line: a pseudo-terminal whose slave side is linked at a
// path of the user's choice, the stop signals that end the simulator, its
// one wait, its whole-write and the clock the live values follow.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "core/signals.h"
#include "core/wait.h"
#include "core/write_all.h"
#include "simulator.h"

namespace {

timespec simulator_start;  // the live values follow the time since then

// True while the link still points at our terminal: a simulator started on
// the same link since then owns it now.
bool link_is_ours(const simulated_line& line) {
    char target[256];
    ssize_t n = readlink(line.link_path.c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<size_t>(n)) == line.slave_path;
}

}  // namespace

// The stop signals are blocked during work and only let in while we wait, so
// an answer is never cut in half and the link is always removed on the way out.
void install_stop_signals() { install_signal_handlers(hangup::stops); }

int wait_for_input(int fd, int timeout_ms) {
    for (;;) {
        wait_outcome seen = wait_ready(fd, false, timeout_ms < 0 ? -1 : timeout_ms * 1000LL);
        if (seen.signalled || seen.failed) return -1;
        if (seen.readable) return 1;
        if (seen.timed_out) return 0;
    }
}

void start_clock() { clock_gettime(CLOCK_MONOTONIC, &simulator_start); }

double seconds_running() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - simulator_start.tv_sec) + (now.tv_nsec - simulator_start.tv_nsec) / 1e9;
}

// 0 to 1 and back to 0 over one period, starting at 0.
double triangle(double seconds, double period) {
    double phase = fmod(seconds, period) / period;
    return phase < 0.5 ? 2 * phase : 2 * (1 - phase);
}

double wave(double seconds, double period) { return sin(2 * M_PI * seconds / period); }

void close_line(simulated_line& line) {
    if (!line.link_path.empty() && link_is_ours(line)) unlink(line.link_path.c_str());
    if (line.master >= 0) close(line.master);
    if (line.slave >= 0) close(line.slave);
}

// Opens the pseudo-terminal and links its slave at link_path. A stale link
// left by a killed simulator is replaced; any other file is left alone.
bool open_line(const char* link_path, simulated_line& line) {
    char slave_name[256];
    if (openpty(&line.master, &line.slave, slave_name, nullptr, nullptr) != 0) {
        perror("openpty");
        return false;
    }
    line.slave_path = slave_name;
    // Raw from the start: a client that saves and restores the line settings
    // then leaves a line without echo or output processing behind.
    termios raw;
    tcgetattr(line.slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(line.slave, TCSANOW, &raw);

    fcntl(line.master, F_SETFL, fcntl(line.master, F_GETFL) | O_NONBLOCK);

    struct stat existing;
    if (lstat(link_path, &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
            fprintf(stderr, "brakvel-simulator: %s exists and is not a symbolic link\n", link_path);
            return false;
        }
        // A link to a terminal that still exists may belong to a running
        // simulator; only one whose terminal is gone is stale.
        struct stat target;
        if (stat(link_path, &target) == 0) {
            fprintf(stderr, "brakvel-simulator: %s links to a terminal in use\n", link_path);
            return false;
        }
        unlink(link_path);
    }
    if (symlink(slave_name, link_path) != 0) {
        fprintf(stderr, "brakvel-simulator: cannot link %s: %s\n", link_path, strerror(errno));
        return false;
    }
    line.link_path = link_path;
    return true;
}

// The master side is non-blocking: when nobody reads the line and its buffer
// is full, the rest of an answer is dropped, as on a real line, instead of a
// write that no stop signal could end.
bool write_text(int fd, const std::string& bytes) { return write_all(fd, bytes.data(), bytes.size()); }
