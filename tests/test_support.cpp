// The general part of the harness: processes, files, captured output,
// pseudo-terminals and socat line pairs, Modbus bytes.
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Folds waitpid's status into one number as a shell does: an exit code stays as it is, and death
// by SIGKILL gives 128 + 9 = 137.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Starts argv with stdin from stdin_fd and output to the given files;
// standard error goes to stderr_fd instead when that is not -1.
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, const std::string& out_path,
            const std::string& err_path, const std::string& cwd, int stderr_fd = -1) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The daemon blocks its termination signals itself; start it clean.
        sigset_t none;
        sigemptyset(&none);
        // A blocked signal stays blocked across exec, so without this the program could inherit a
        // mask from the test.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals also survive exec, and the pipe constructor of background_program sets
        // SIGPIPE to ignored in the test itself.
        signal(SIGPIPE, SIG_DFL);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = stderr_fd >= 0 ? stderr_fd : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(stdin_fd, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The output files are open by now, so cwd does not affect their paths, but a relative
        // argv[0] is looked up from the new directory.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        // Has to follow the dup2 calls, since it closes their sources too. A leftover copy of an
        // input pipe's write end would keep a program from ever seeing the end of its input.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv searches no PATH, so argv[0] must be a path; it returns only on failure, which the
        // parent then sees as status 127.
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 2 s and 345678901 ns give 2345.
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

output_capture::output_capture(const std::string& path, bool with_stdout)
    : path_(path), first_stream_(with_stdout ? 1 : 2) {
    // Text still buffered from before the capture must go to the old stream, not into the file.
    fflush(stdout);
    fflush(stderr);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Stream 1 is kept in saved_[0] and stream 2 in saved_[1]; without standard output the loop
    // runs for stream 2 alone.
    for (int stream = first_stream_; stream <= 2; ++stream) {
        saved_[stream - 1] = dup(stream);
        dup2(fd, stream);
    }
    close(fd);
}

output_capture::~output_capture() { restore(); }

std::string output_capture::text() {
    restore();
    return read_file(path_);
}

void output_capture::restore() {
    // Standard error is captured in both modes, so its slot also tells whether the capture is
    // still on. That lets text() and then the destructor call this one after the other.
    if (saved_[1] < 0) return;
    // Flushed while the streams still point at the file; later the rest of the captured text would
    // come out on the test's own output.
    fflush(stdout);
    fflush(stderr);
    for (int stream = first_stream_; stream <= 2; ++stream) {
        dup2(saved_[stream - 1], stream);
        close(saved_[stream - 1]);
        saved_[stream - 1] = -1;
    }
}

std::string output_capture::so_far() const {
    fflush(stdout);
    fflush(stderr);
    return read_file(path_);
}

std::string captured_stderr(const std::function<void()>& body) {
    temp_dir dir;
    // Declared after dir, so even when body throws, the streams are restored before the directory
    // is removed.
    output_capture capture(dir.path() + "/stderr");
    body();
    return capture.text();
}

temp_dir::temp_dir() {
    // Must be a writable array, because mkdtemp puts the name it chose in place of the X's.
    char pattern[] = "/tmp/brakvel-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The form with an error code does not throw on a failed removal, as a destructor must not.
    std::filesystem::remove_all(path_, ec);
}

std::string temp_dir::write(const std::string& name, const std::string& content) const {
    std::string full = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the caller gets its path.
    std::ofstream(full, std::ios::binary) << content;
    return full;
}

std::string temp_dir::read(const std::string& name) const { return read_file(path_ + "/" + name); }

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as empty. The waits on a program's output rely on this,
    // as they may look before the child has made its files.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

run_result run_program(const std::vector<std::string>& argv, const std::string& stdin_text, int timeout_ms,
                       const std::string& cwd) {
    temp_dir files;
    // Input comes from a file and not a pipe, so a long text cannot block the test and the program
    // meets the end of file by itself.
    std::string in_path = files.write("stdin", stdin_text);
    int in = open(in_path.c_str(), O_RDONLY);
    pid_t pid = spawn(argv, in, files.path() + "/stdout", files.path() + "/stderr", cwd);
    close(in);
    run_result result;
    long long deadline = now_ms() + timeout_ms;
    int raw = 0;
    for (;;) {
        // WNOHANG keeps the loop turning, so that the deadline below is checked while the program
        // runs.
        pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            result.status = decode_status(raw);
            break;
        }
        if (now_ms() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child. The status stays -1 and not 137, which tells a timeout from
            // a program that was killed by something else.
            waitpid(pid, &raw, 0);
            result.status = -1;
            break;
        }
        usleep(2000);
    }
    result.out = files.read("stdout");
    result.err = files.read("stderr");
    return result;
}

background_program::background_program(const std::vector<std::string>& argv, const std::string& cwd,
                                       program_input input, int stderr_fd) {
    int in = -1;
    if (input == program_input::pipe) {
        ::signal(SIGPIPE, SIG_IGN);  // a program that has ended must not end the test
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
        in = pipe_fds[0];
        input_ = pipe_fds[1];
    } else {
        in = open("/dev/null", O_RDONLY);
    }
    pid_ = spawn(argv, in, files_.path() + "/stdout", files_.path() + "/stderr", cwd, stderr_fd);
    // The child has its own copy. If the test kept the read end of a pipe, feed() to a program
    // that has ended would fill the pipe instead of failing.
    close(in);
}

background_program::background_program(const std::function<void()>& body) {
    // fork copies unflushed buffers, and the child could then write the test's pending text a
    // second time.
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open((files_.path() + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((files_.path() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A body whose output went elsewhere would be judged on nothing.
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        body();
        // _exit runs no destructors, so the child does not remove files_, from which the parent
        // still reads the output.
        _exit(0);
    }
}

background_program::~background_program() {
    close_input();
    if (running()) {
        kill(pid_, SIGKILL);
        // Reaps the child before files_ is destroyed, so its directory is removed when nothing
        // writes there any more.
        wait_exit(5000);
    }
}

std::string background_program::out() const { return files_.read("stdout"); }
std::string background_program::err() const { return files_.read("stderr"); }
void background_program::signal(int signal_number) const { kill(pid_, signal_number); }

void background_program::feed(const std::string& text) const {
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void background_program::close_input() {
    if (input_ >= 0) close(input_);
    // Makes a second call, such as the destructor's after a test's own, do nothing; the number may
    // by then belong to another descriptor.
    input_ = -1;
}

bool background_program::shows(const std::string& expected, int timeout_ms) const {
    return wait_until([&] { return out() == expected; }, timeout_ms);
}

// A child can be reaped only once, so the first call that finds it ended keeps the status and
// later calls answer from that.
bool background_program::running() {
    if (status_) return false;
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = decode_status(raw);
        return false;
    }
    return true;
}

std::optional<int> background_program::wait_exit(int timeout_ms) {
    // running() stores the status as a side effect, so status_ is still empty only when the wait
    // timed out.
    wait_until([this] { return !running(); }, timeout_ms);
    return status_;
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        // Tested before the clock, so the condition is tried at least once even with a timeout of
        // 0, and once more after the last sleep.
        if (condition()) return true;
        if (now_ms() > deadline) return false;
        usleep(2000);
    }
}

pty_pair::pty_pair() {
    char name[256];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    slave_path_ = name;
    termios raw;
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    // The settings belong to the terminal and not to the descriptor, so they also hold for a
    // program that opens slave_path() later.
    tcsetattr(slave_, TCSANOW, &raw);
}

pty_pair::~pty_pair() {
    close(master_);
    close(slave_);
}

void pty_pair::write_master(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

std::string pty_pair::read_master(int quiet_ms, int max_ms) const {
    return read_bytes(master_, std::string::npos, quiet_ms, max_ms, true);
}

bool readable_within(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    // poll also reports a hang-up or an error as an event; the read that follows then returns at
    // once with nothing.
    return poll(&p, 1, wait_ms) > 0;
}

int bind_datagram_socket(const std::string& path, int flags) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // bind creates a file at path and fails when one is already there, even if the socket that
    // made it is closed.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_bytes(int fd, size_t limit, int quiet_ms, int max_ms, bool wait_for_first) {
    std::string got;
    long long deadline = now_ms() + max_ms;
    while (got.size() < limit) {
        long long left = deadline - now_ms();
        if (left <= 0) break;
        bool whole_time = got.empty() && wait_for_first;
        // With quiet_ms 150, max_ms 2000 and wait_for_first, the first wait may last 2000 ms and
        // each later one 150 ms, or what is left until the deadline if that is less.
        int wait = whole_time ? static_cast<int>(left) : std::min<int>(quiet_ms, static_cast<int>(left));
        if (!readable_within(fd, wait)) break;
        char buf[4096];
        // Never takes more than limit, so bytes beyond it stay on the line for the next call.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - got.size()));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::string hex(const std::string& bytes) {
    std::string out;
    char piece[4];
    // Must be unsigned: a negative char would widen to FFFFFF80 and the like, and the small buffer
    // would keep the wrong digits.
    for (unsigned char c : bytes) {
        snprintf(piece, sizeof piece, "%02X", c);
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

// Reverses hex: "01 0A" gives two bytes. Pieces are split at white space, and one that does not
// start as a hex number makes std::stoi throw.
std::string unhex(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    std::string piece;
    while (in >> piece) out += static_cast<char>(std::stoi(piece, nullptr, 16));
    return out;
}

uint16_t crc16_modbus(const std::string& bytes) {
    // Built once, at the first call. Entry n is what eight shifts make of n, each one that drops a
    // 1 bit adding the reversed polynomial 0xA001: entry 1 goes from A001 over F001 and on to
    // C0C1.
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned n = 0; n < 256; ++n) {
            uint16_t c = static_cast<uint16_t>(n);
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
            t[n] = c;
        }
        return t;
    }();
    uint16_t crc = 0xFFFF;
    // One lookup does the eight shifts for a whole byte. With no bytes at all the start value
    // 0xFFFF comes back.
    for (unsigned char b : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ b) & 0xFF]);
    return crc;
}

std::string with_crc(const std::string& frame) {
    uint16_t crc = crc16_modbus(frame);
    // The frame 01 03 00 00 00 0A has the CRC 0xCDC5, so C5 and then CD are appended.
    return frame + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

std::string socat_path() {
    for (const char* path : {"/usr/bin/socat", "/usr/local/bin/socat", "/bin/socat"})
        if (access(path, X_OK) == 0) return path;
    return "";
}

linked_lines::linked_lines() : near_(dir_.path() + "/near"), far_(dir_.path() + "/far") {
    // The two -d options make socat print its notices, one of which the wait below looks for on
    // standard error.
    socat_ = std::make_unique<background_program>(std::vector<std::string>{
        socat_path(), "-d", "-d", "pty,raw,echo=0,link=" + near_, "pty,raw,echo=0,link=" + far_});
    ready_ = wait_until(
        [&] {
            return socat_->err().find("starting data transfer loop") != std::string::npos &&
                   access(near_.c_str(), F_OK) == 0 && access(far_.c_str(), F_OK) == 0;
        },
        5000);
    if (ready_) {
        hold_near_ = open(near_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        hold_far_ = open(far_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    }
}

// The members go in reverse order afterwards, so socat is ended before the directory with its
// links is removed.
linked_lines::~linked_lines() {
    if (hold_near_ >= 0) close(hold_near_);
    if (hold_far_ >= 0) close(hold_far_);
}

modbus_peer::modbus_peer(const linked_lines& lines, int slave, const std::vector<std::string>& presets) {
    std::vector<std::string> argv = {MODBUS_PEER_BIN, lines.far_end(), std::to_string(slave)};
    argv.insert(argv.end(), presets.begin(), presets.end());
    program_ = std::make_unique<background_program>(argv);
    // Stops waiting early when the peer has died, so a failed start does not cost the full 5
    // seconds; the second running() then makes ready_ false.
    ready_ = wait_until([&] { return program_->out().starts_with("ready\n") || !program_->running(); }, 5000) &&
             program_->running();
}

namespace {

std::vector<std::string> simulator_argv(std::vector<std::string> args) {
    args.insert(args.begin(), BRAKVEL_SIMULATOR_BIN);
    return args;
}

}  // namespace

simulator_program::simulator_program(std::vector<std::string> args)
    : program_(std::make_unique<background_program>(simulator_argv(std::move(args)))) {
    EXPECT_TRUE(wait_until([&] { return program_->out().find('\n') != std::string::npos; }, 3000)) << program_->err();
}

simulator_program::~simulator_program() {
    // A test may have stopped the program itself, and the pid of a reaped child can already belong
    // to another process.
    if (!program_->running()) return;
    program_->signal(SIGTERM);
    // If it does not end within 2 seconds, the destructor of background_program kills it.
    program_->wait_exit(2000);
}
