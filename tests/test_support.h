// Helpers shared by the tests: programs run for real, pseudo-terminals as
// serial lines, temporary directories, the real System V event queue, Modbus
// frames, and the daemon run against a configuration with its log read back.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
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
run_result run_program(const std::vector<std::string>& argv, const std::string& stdin_text = "",
                       int timeout_ms = 10000, const std::string& cwd = "");

// What a background program reads: nothing (/dev/null), or a pipe the test
// writes with feed() and ends with close_input().
enum class program_input { none, pipe };

// A program running in the background with its output captured in files.
class background_program {
public:
    background_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                       program_input input = program_input::none);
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

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

// Removes the queue with the daemon's fixed key, if there is one.
void remove_event_queue_if_any();

// Removes a leftover queue at construction and again at destruction.
struct queue_guard {
    queue_guard() { remove_event_queue_if_any(); }
    ~queue_guard() { remove_event_queue_if_any(); }
};

// Identifier of the queue with the fixed key, or -1.
int existing_queue_id();

// Takes the next type-1 record's text (up to its first zero byte) from the
// queue with the fixed key, waiting up to timeout_ms.
std::optional<std::string> receive_queue_text(int timeout_ms);
// The whole 255-byte text field of the next record.
std::optional<std::string> receive_queue_record(int timeout_ms);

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

// The entries of a log file, each as what follows "] " on its line: the
// 9-character tag, a blank and the text.
std::vector<std::string> log_entries(const std::string& log);
// A log entry as "TAG       text" (tag padded to 9, a blank, the text
// without its line feed), which is what follows "] " on a log line.
std::string entry(const std::string& tag, const std::string& text);
// The whole lines of log that contain text, without their line feeds.
std::vector<std::string> log_lines_containing(const std::string& log, const std::string& text);
// Seconds of the day of a log line's "%b %d %H:%M:%S" timestamp.
int timestamp_seconds(const std::string& line);
// How often piece stands in text, overlapping places included.
size_t count_of(const std::string& text, const std::string& piece);

// A serial port section at 9600 baud, 8 data bits, 1 stop bit.
std::string port_section(const std::string& name, const std::string& device);

// The daemon run in a temporary directory with a configuration whose
// [common] section logs to brakvel.log there, followed by sections.
class daemon_run {
public:
    daemon_run(const std::string& sections, int quantize, int poll_time = 50);
    // Starts it in the background.
    void start();
    // Runs it in the foreground until it exits (5 s at the most).
    run_result run_to_end();

    std::string log_path() const { return dir_.path() + "/brakvel.log"; }
    std::string log() const { return read_file(log_path()); }
    std::vector<std::string> entries() const { return log_entries(log()); }
    // Waits until text stands in the log.
    bool wait_for_log(const std::string& text, int timeout_ms) const;
    background_program& program() { return *program_; }

    // Ends the daemon the way an operator does; its exit status.
    std::optional<int> stop();
    // How long the last stop() took from the signal to the exit.
    long long stop_took_ms() const { return stop_took_ms_; }

private:
    temp_dir dir_;
    std::vector<std::string> argv_;
    std::unique_ptr<background_program> program_;
    long long stop_took_ms_ = -1;
};

// A function-3 request frame for count registers from start, with its CRC.
std::string read_request(int slave, int start, int count);
// A function-3 reply frame carrying values, with its CRC.
std::string registers_reply(int slave, const std::vector<unsigned>& values);

// A Modbus slave played on the master side of a pseudo-terminal: it takes
// each 8-byte request and answers what the script gives for it (nothing
// for a silent device), keeping every request it saw.
class modbus_register_device {
public:
    // Given the request and how many requests for the same start address
    // came before it; returns the bytes to answer, or none.
    using script = std::function<std::optional<std::string>(const std::string& request, int earlier)>;

    modbus_register_device(const pty_pair& line, script answer);
    ~modbus_register_device();
    modbus_register_device(const modbus_register_device&) = delete;
    modbus_register_device& operator=(const modbus_register_device&) = delete;

    std::vector<std::string> requests() const;
    // When the first request arrived, if one has.
    std::optional<std::chrono::steady_clock::time_point> first_request() const;

private:
    void serve();

    const pty_pair& line_;
    script answer_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::optional<std::chrono::steady_clock::time_point> first_request_;
    std::thread worker_;
};
