// The daemon as a user runs it: in a temporary directory of its own, with a
// command line, a configuration file written there, its log read back, and
// stopped the way an operator does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_reader.h"
#include "test_support.h"

// A serial port section at 9600 baud, 8 data bits, 1 stop bit.
std::string port_section(const std::string& name, const std::string& device);

// The daemon run in a temporary directory, which is also its working
// directory; its log is brakvel.log there unless the configuration says
// otherwise.
class daemon_run {
public:
    // Nothing written yet, no arguments: see configure() and set_arguments().
    daemon_run();
    // With a configuration whose [common] section logs to brakvel.log there,
    // followed by sections.
    daemon_run(const std::string& sections, int quantize, int poll_time = 50);
    daemon_run(const daemon_run&) = delete;
    daemon_run& operator=(const daemon_run&) = delete;

    // Writes config as the file name in the directory and makes the command
    // line "-c <that path>"; the path.
    std::string configure(const std::string& config, const std::string& name = "brakvel.conf");
    // The command line after the program's name.
    void set_arguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
    const temp_dir& dir() const { return dir_; }

    // Starts it in the background.
    void start();
    // Runs it in the foreground until it exits (timeout_ms at the most).
    run_result run_to_end(int timeout_ms = 5000);

    std::string log_path() const { return log_.path(); }
    std::string log() const { return log_.text(); }
    // The whole entries of the log (see log_entries).
    std::vector<std::string> entries() const { return log_.entries(); }
    // The whole entries written since the last call.
    std::vector<std::string> new_entries() { return log_.new_entries(); }
    // Waits until text stands in the log.
    bool wait_for_log(const std::string& text, int timeout_ms) const { return log_.wait_for(text, timeout_ms); }
    background_program& program() { return *program_; }

    // Ends the daemon the way an operator does; its exit status.
    std::optional<int> stop();
    // How long the last stop() took from the signal to the exit.
    long long stop_took_ms() const { return stop_took_ms_; }

private:
    temp_dir dir_;
    log_reader log_;
    std::vector<std::string> arguments_;
    std::unique_ptr<background_program> program_;
    long long stop_took_ms_ = -1;
};
