// The parts of brakvel-simulator: the line (a pseudo-terminal linked at a
// path, the stop signals, the wait and the clock), the Modbus slaves, the
// thermometer and the command line. Private to the simulator.
#pragma once

#include <signal.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

constexpr int SIMULATOR_EXIT_USAGE = 2;
constexpr int SIMULATOR_EXIT_SETUP = 1;

constexpr int SIMULATOR_REGISTER_COUNT = 0x100;  // registers 0x00 to 0xFF of each slave

// ---- The line ----

struct simulated_line {
    int master = -1;
    int slave = -1;  // kept open so that a client's close never hangs up the line
    std::string slave_path;
    std::string link_path;
};

// SIGTERM, SIGINT and SIGHUP stop the simulator; they are blocked outside the waits.
void install_stop_signals();
// Waits until fd has input or timeout_ms has passed (negative: no limit).
// 1 readable, 0 timed out, -1 a stop signal arrived.
int wait_for_input(int fd, int timeout_ms);
// Writes all of bytes; false when the line takes no more.
bool write_text(int fd, const std::string& bytes);
// Opens the pseudo-terminal and links its slave at link_path; false after a message.
bool open_line(const char* link_path, simulated_line& line);
// Removes the link (while it is still ours) and closes the terminal.
void close_line(simulated_line& line);

// Starts the clock the live values follow.
void start_clock();
// Seconds since start_clock.
double seconds_running();
// 0 to 1 and back to 0 over one period, starting at 0.
double triangle(double seconds, double period);
// A sine of the given period.
double wave(double seconds, double period);

// ---- The Modbus slaves ----

struct register_preset {
    int slave;  // 0: every slave of the line
    int address;
    uint16_t value;
};

struct exception_range {
    int code;
    int first;
    int last;
};

struct modbus_faults {
    std::set<int> silent;  // slave addresses that never answer
    std::vector<exception_range> exceptions;
    int delay_ms = 0;
    int corrupt_percent = 0;
};

// Serves the slaves at addresses on line until a stop signal; the exit status.
int serve_modbus(const simulated_line& line, const std::vector<int>& addresses,
                 const std::vector<register_preset>& presets, const modbus_faults& faults);

// ---- The thermometer ----

// Answers text commands on line until a stop signal or its end; the exit status.
int serve_text(const simulated_line& line);
