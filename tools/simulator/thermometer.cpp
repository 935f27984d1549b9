// The simulator's thermometer: text commands ending in CR or LF, each
// answered in CR LF.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "simulator.h"

namespace {

constexpr double SIMULATOR_AIR_PERIOD_S = 40.0;
constexpr double SIMULATOR_HUMIDITY_PERIOD_S = 90.0;

// A text command longer than this is refused with ERR.
constexpr size_t SIMULATOR_COMMAND_LIMIT = 256;

std::string answer_text_command(const std::string& command) {
    double now = seconds_running();
    char answer[64];
    if (command == "ID?") {
        snprintf(answer, sizeof answer, "THERMO-1\r\n");
    } else if (command == "T?") {
        snprintf(answer, sizeof answer, "T=%.1f\r\n", 24.0 + 2.5 * wave(now, SIMULATOR_AIR_PERIOD_S));
    } else if (command == "H?") {
        snprintf(answer, sizeof answer, "H=%ld\r\n", lround(50 + 10 * wave(now, SIMULATOR_HUMIDITY_PERIOD_S)));
    } else {
        snprintf(answer, sizeof answer, "ERR\r\n");
    }
    return answer;
}

}  // namespace

int serve_text(const simulated_line& line) {
    std::string command;
    bool overlong = false;  // the command grew past the limit: answer ERR at its end
    char received[512];
    while (wait_for_input(line.master, -1) == 1) {
        ssize_t n = read(line.master, received, sizeof received);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the line is gone; nothing more will come
        for (ssize_t i = 0; i < n; ++i) {
            char c = received[i];
            if (c == '\r' || c == '\n') {
                // CR LF from a terminal program gives one command, not two.
                if (overlong)
                    write_text(line.master, "ERR\r\n");
                else if (!command.empty())
                    write_text(line.master, answer_text_command(command));
                command.clear();
                overlong = false;
            } else if (command.size() < SIMULATOR_COMMAND_LIMIT) {
                command += c;
            } else {
                overlong = true;
            }
        }
    }
    return 0;
}
