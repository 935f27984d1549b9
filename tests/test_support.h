// The test harness: programs run for real, pseudo-terminals as serial lines,
// temporary directories, captured output and Modbus frames. It includes the
// rest of the harness, so a test includes this header alone:
//   daemon_run.h     the daemon run in a directory of its own
//   log_reader.h     log files and their entries, read since the last read
//   queue_reader.h   records of the real System V event queue
//   device_script.h  devices played on a pseudo-terminal on a timed schedule
// The fixture that gives each in-process test a fresh model is model_test.h,
// included by the tests that link the daemon's units.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Standard error, and standard output too when asked, goes to the file at
// path from construction until text() or destruction.
class output_capture {
public:
    explicit output_capture(const std::string& path, bool with_stdout = false);
    ~output_capture();
    output_capture(const output_capture&) = delete;
    output_capture& operator=(const output_capture&) = delete;
    // Ends the capture and returns what was written.
    std::string text();
    // What was written so far; the capture goes on.
    std::string so_far() const;

private:
    void restore();
    std::string path_;
    int first_stream_;
    int saved_[2] = {-1, -1};  // standard output, standard error
};

// Runs body with standard error going to a file; what it wrote there.
std::string captured_stderr(const std::function<void()>& body);

// A temporary directory, removed with everything in it at destruction.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    // Writes content to path()/name and returns the full path.
    std::string write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);

struct run_result {
    int status = -1;  // exit status, or 128 + signal, or -1 when killed on timeout
    std::string out;
    std::string err;
};

// Runs argv[0] with argv to its end, feeding stdin_text; kills it after timeout_ms.
run_result run_program(const std::vector<std::string>& argv, const std::string& stdin_text = "", int timeout_ms = 10000,
                       const std::string& cwd = "");

// What a background program reads: nothing (/dev/null), or a pipe the test
// writes with feed() and ends with close_input().
enum class program_input { none, pipe };

// A program running in the background with its output captured in files.
class background_program {
public:
    // stderr_fd, when not -1, is given to the program as its standard error
    // (a pipe the test holds) instead of a file; err() is then empty.
    background_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                       program_input input = program_input::none, int stderr_fd = -1);
    // body run in a forked child of the test (which keeps the test's
    // descriptors and signal settings); the child ends with status 0 when
    // body returns.
    explicit background_program(const std::function<void()>& body);
    ~background_program();  // ends its input, and kills it if it still runs
    background_program(const background_program&) = delete;
    background_program& operator=(const background_program&) = delete;
    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    void signal(int signal_number) const;
    // Writes text to its standard input pipe.
    void feed(const std::string& text) const;
    // Ends its input, as end of file.
    void close_input();
    // Waits until the standard output is exactly expected.
    bool shows(const std::string& expected, int timeout_ms = 3000) const;
    // Waits for the exit; the status (or 128 + signal), or nullopt on timeout.
    std::optional<int> wait_exit(int timeout_ms);
    bool running();

private:
    pid_t pid_ = -1;
    int input_ = -1;  // the write end of the input pipe
    std::optional<int> status_;
    temp_dir files_;
};

// Polls condition every few ms until it holds or timeout_ms has passed.
bool wait_until(const std::function<bool()>& condition, int timeout_ms);

// Milliseconds on the monotonic clock, for deadlines and measured pauses.
long long now_ms();

// Whether fd has bytes to read, or gets them within wait_ms.
bool readable_within(int fd, int wait_ms);

// A Unix datagram socket bound at path, as a reader of the daemon's feed
// binds one (socket flags such as SOCK_NONBLOCK in flags); -1 when it cannot
// be made or bound.
int bind_datagram_socket(const std::string& path, int flags = 0);

// What can be read from fd until limit bytes have come, or nothing came for
// quiet_ms, or max_ms in all have passed. The quiet period counts from the
// start too unless wait_for_first, when the first byte may take until max_ms.
std::string read_bytes(int fd, size_t limit, int quiet_ms, int max_ms = 10000, bool wait_for_first = false);

// A pseudo-terminal: the daemon opens slave_path(); the test plays the device
// on master(). The slave descriptor stays open so the daemon's close does not
// hang up the line.
class pty_pair {
public:
    pty_pair();
    ~pty_pair();
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;
    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string& slave_path() const { return slave_path_; }
    void write_master(const std::string& bytes) const;
    // Reads what arrives on the master until it has been quiet for quiet_ms
    // (or max_ms in all has passed).
    std::string read_master(int quiet_ms, int max_ms = 5000) const;
    // Whether bytes wait on the master, or come within wait_ms.
    bool master_has_input(int wait_ms) const { return readable_within(master_, wait_ms); }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

// Hex dump "01 03 00 0A" of bytes, for readable assertions.
std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);

// CRC-16/MODBUS of bytes, table-driven so that it does not share its shape
// with the daemon's own code, which the tests check against it; it is itself
// checked against known frames in ModbusCrc.MatchesTheKnownFrames.
uint16_t crc16_modbus(const std::string& bytes);
// frame with its CRC-16/MODBUS appended, low byte first, as it goes on the line.
std::string with_crc(const std::string& frame);

// The socat binary, or empty when it is not installed.
std::string socat_path();

// Two pseudo-terminals joined by socat: what is written on one end comes out
// of the other. Both ends are held open here so that a close by the code
// under test does not hang up the line and end socat.
class linked_lines {
public:
    linked_lines();
    ~linked_lines();
    linked_lines(const linked_lines&) = delete;
    linked_lines& operator=(const linked_lines&) = delete;

    bool ready() const { return ready_ && hold_near_ >= 0 && hold_far_ >= 0; }
    const std::string& near_end() const { return near_; }
    const std::string& far_end() const { return far_; }

private:
    temp_dir dir_;
    std::string near_;
    std::string far_;
    std::unique_ptr<background_program> socat_;
    bool ready_ = false;
    int hold_near_ = -1;
    int hold_far_ = -1;
};

// brakvel-simulator started with args (those after the program's name) and
// awaited until it has announced its line; stopped with SIGTERM at the end.
class simulator_program {
public:
    explicit simulator_program(std::vector<std::string> args);
    ~simulator_program();
    simulator_program(const simulator_program&) = delete;
    simulator_program& operator=(const simulator_program&) = delete;
    background_program& program() { return *program_; }

private:
    std::unique_ptr<background_program> program_;
};

// The libmodbus slave on the far end of lines, started with the presets
// ("<address>=<value>", "i<address>=<value>") and listening when ready().
class modbus_peer {
public:
    modbus_peer(const linked_lines& lines, int slave, const std::vector<std::string>& presets);
    bool ready() const { return ready_; }
    std::string err() const { return program_->err(); }

private:
    std::unique_ptr<background_program> program_;
    bool ready_ = false;
};

#include "daemon_run.h"
#include "device_script.h"
#include "log_reader.h"
#include "queue_reader.h"
