// The daemon run for real from the tests: one way to start it, give it a
// configuration, read its log and stop it.
#include "daemon_run.h"

#include <signal.h>

// Prepares and runs the daemon in steps that depend on their order. configure writes the file and
// replaces the arguments with "-c <path>", so set_arguments has to come after it to have effect.
// start and run_to_end use the arguments as they stand at that moment, with the temporary
// directory as working directory, while stop and program() need an earlier start.
std::string port_section(const std::string& name, const std::string& device) {
    return "[" + name + "]\ndevice=" + device + "\nspeed=9600\ndatabits=8\nstopbits=1\n\n";
}

daemon_run::daemon_run() : log_(dir_.path() + "/brakvel.log") {}

daemon_run::daemon_run(const std::string& sections, int quantize, int poll_time) : daemon_run() {
    configure("[common]\nlogfile=" + log_path() + "\npoll_time=" + std::to_string(poll_time) +
              "\nquantize=" + std::to_string(quantize) + "\n\n" + sections);
}

std::string daemon_run::configure(const std::string& config, const std::string& name) {
    std::string path = dir_.write(name, config);
    arguments_ = {"-c", path};
    return path;
}

static std::vector<std::string> command_line(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {BRAKVEL_BIN};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

void daemon_run::start() { program_ = std::make_unique<background_program>(command_line(arguments_), dir_.path()); }

run_result daemon_run::run_to_end(int timeout_ms) {
    return run_program(command_line(arguments_), "", timeout_ms, dir_.path());
}

std::optional<int> daemon_run::stop() {
    long long signalled = now_ms();
    program_->signal(SIGTERM);
    // Empty if the daemon is still running after 5 seconds; the time noted below then covers that
    // whole wait.
    std::optional<int> status = program_->wait_exit(5000);
    stop_took_ms_ = now_ms() - signalled;
    return status;
}
