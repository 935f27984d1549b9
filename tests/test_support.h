// Helpers shared by the tests: programs run for real, pseudo-terminals as
// serial lines, temporary directories and the real System V event queue.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// A program running in the background with its output captured in files.
class background_program {
public:
    background_program(const std::vector<std::string>& argv, const std::string& cwd = "");
    ~background_program();  // kills it if it still runs
    background_program(const background_program&) = delete;
    background_program& operator=(const background_program&) = delete;
    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    void signal(int signal_number) const;
    // Waits for the exit; the status (or 128 + signal), or nullopt on timeout.
    std::optional<int> wait_exit(int timeout_ms);
    bool running();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    temp_dir files_;
};

// Polls condition every few ms until it holds or timeout_ms has passed.
bool wait_until(const std::function<bool()>& condition, int timeout_ms);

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
