// brakvel-simulator: a simulated field device for trying a configuration
// without hardware. It opens a pseudo-terminal, links the slave side at a
// path of the user's choice (point a port's device key there) and plays the
// device on the master side: a Modbus RTU slave served by libmodbus, or a
// thermometer that answers text commands. The link is removed again when the
// simulator ends on SIGTERM, SIGINT or SIGHUP.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

const char* const SIMULATOR_USAGE =
    "usage: brakvel-simulator modbus LINK [--slave N]\n"
    "       brakvel-simulator text LINK\n"
    "\n"
    "Plays a field device on a pseudo-terminal whose slave side is linked at\n"
    "LINK (a symbolic link, removed again on SIGTERM, SIGINT or SIGHUP). Point\n"
    "a port's device key at LINK; the line speed and framing do not matter.\n"
    "\n"
    "modbus  Modbus RTU slave N (1 to 247, default 1). Functions 3 and 4 read\n"
    "        registers 0x00 to 0xFF, functions 6 and 16 write them:\n"
    "          0x10  tank level, rises and falls between 0 and 1000 (40 s)\n"
    "          0x11  water temperature in tenths of a degree, 120 to 280 (60 s)\n"
    "          0x12  seconds since the simulator started\n"
    "          others read 0 until written; 0x10 to 0x12 follow the clock\n"
    "\n"
    "text    thermometer; a command ends in CR or LF, each answer in CR LF:\n"
    "          ID?   THERMO-1\n"
    "          T?    T=<degrees Celsius>, e.g. T=24.7 (21.5 to 26.5, 40 s)\n"
    "          H?    H=<relative humidity in percent>, e.g. H=47\n"
    "          else  ERR\n";

constexpr int SIMULATOR_EXIT_USAGE = 2;
constexpr int SIMULATOR_EXIT_SETUP = 1;

constexpr int SIMULATOR_REGISTER_COUNT = 0x100;
constexpr int SIMULATOR_REGISTER_LEVEL = 0x10;
constexpr int SIMULATOR_REGISTER_TEMPERATURE = 0x11;
constexpr int SIMULATOR_REGISTER_UPTIME = 0x12;

constexpr double SIMULATOR_LEVEL_PERIOD_S = 40.0;
constexpr double SIMULATOR_WATER_PERIOD_S = 60.0;
constexpr double SIMULATOR_AIR_PERIOD_S = 40.0;
constexpr double SIMULATOR_HUMIDITY_PERIOD_S = 90.0;

// A text command longer than this is refused with ERR.
constexpr size_t SIMULATOR_COMMAND_LIMIT = 256;
// What is left of a broken Modbus frame is dropped once the line has been
// quiet this long.
constexpr int SIMULATOR_FRAME_GAP_MS = 20;

volatile sig_atomic_t stop_signal = 0;
sigset_t wait_mask;  // the mask inside waits: the stop signals let in

void on_stop_signal(int signal_number) { stop_signal = signal_number; }

// The stop signals are blocked during work and only let in while we wait, so
// an answer is never cut in half and the link is always removed on the way out.
void install_stop_signals() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signal_number, &action, nullptr);
        sigaddset(&stops, signal_number);
    }
    sigprocmask(SIG_BLOCK, &stops, &wait_mask);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&wait_mask, signal_number);
}

// Waits until fd has input or timeout_ms has passed (negative: no limit).
// 1 readable, 0 timed out, -1 a stop signal arrived.
int wait_for_input(int fd, int timeout_ms) {
    pollfd line{fd, POLLIN, 0};
    timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    for (;;) {
        int ready = ppoll(&line, 1, timeout_ms < 0 ? nullptr : &limit, &wait_mask);
        if (stop_signal) return -1;
        if (ready > 0) return 1;
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

timespec simulator_start;  // the live values follow the time since then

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

struct simulated_line {
    int master = -1;
    int slave = -1;  // kept open so that a client's close never hangs up the line
    std::string slave_path;
    std::string link_path;
};

// True while the link still points at our terminal: a simulator started on
// the same link since then owns it now.
bool link_is_ours(const simulated_line& line) {
    char target[256];
    ssize_t n = readlink(line.link_path.c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<size_t>(n)) == line.slave_path;
}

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
bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// ---- Modbus RTU slave ----

// Values of the live registers at this moment, for both register tables.
void update_live_registers(modbus_mapping_t* map) {
    double now = seconds_running();
    uint16_t live[][2] = {
        {SIMULATOR_REGISTER_LEVEL, static_cast<uint16_t>(lround(1000 * triangle(now, SIMULATOR_LEVEL_PERIOD_S)))},
        {SIMULATOR_REGISTER_TEMPERATURE, static_cast<uint16_t>(lround(200 + 80 * wave(now, SIMULATOR_WATER_PERIOD_S)))},
        {SIMULATOR_REGISTER_UPTIME, static_cast<uint16_t>(static_cast<long>(now) & 0xFFFF)},
    };
    for (auto& entry : live) {
        map->tab_registers[entry[0]] = entry[1];
        map->tab_input_registers[entry[0]] = entry[1];
    }
}

// A libmodbus server context on the master descriptor. libmodbus opens a
// device only in modbus_connect, which is never called: it works on the
// descriptor given, and modbus_close is never called on it either.
modbus_t* new_modbus_context(const simulated_line& line, int slave_address) {
    modbus_t* context = modbus_new_rtu(line.slave_path.c_str(), 9600, 'N', 8, 1);
    if (!context) return nullptr;
    modbus_set_slave(context, slave_address);
    modbus_set_socket(context, line.master);
    return context;
}

// Drops the rest of a frame that libmodbus could not take. False when a stop
// signal came meanwhile: the caller must end, the signal is used up.
bool drain_line(int fd) {
    char junk[512];
    int ready;
    while ((ready = wait_for_input(fd, SIMULATOR_FRAME_GAP_MS)) == 1)
        if (read(fd, junk, sizeof junk) <= 0) return true;
    return ready == 0;
}

int serve_modbus(const simulated_line& line, int slave_address) {
    modbus_mapping_t* map = modbus_mapping_new(0, 0, SIMULATOR_REGISTER_COUNT, SIMULATOR_REGISTER_COUNT);
    modbus_t* context = new_modbus_context(line, slave_address);
    if (!map || !context) {
        fprintf(stderr, "brakvel-simulator: cannot set up the Modbus slave: %s\n", modbus_strerror(errno));
        if (map) modbus_mapping_free(map);
        return SIMULATOR_EXIT_SETUP;
    }
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    while (wait_for_input(line.master, -1) == 1) {
        int length = modbus_receive(context, request);
        if (length > 0) {
            update_live_registers(map);
            modbus_reply(context, request, length, map);
        } else if (length == 0) {
            // A request for another slave: libmodbus now expects that slave's
            // answer to pass by, which never comes on a line of our own, and
            // would swallow the next request as that answer. A new context
            // forgets it.
            modbus_free(context);
            context = new_modbus_context(line, slave_address);
            if (!context) break;
        } else if (!drain_line(line.master)) {
            break;
        }
    }
    if (context) modbus_free(context);
    modbus_mapping_free(map);
    return 0;
}

// ---- Text thermometer ----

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
                    write_all(line.master, "ERR\r\n");
                else if (!command.empty())
                    write_all(line.master, answer_text_command(command));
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

// ---- Command line ----

struct simulator_options {
    bool modbus = false;
    const char* link_path = nullptr;
    int slave_address = 1;
};

bool parse_slave_address(const char* text, int* address) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno || end == text || *end != '\0' || value < 1 || value > 247) return false;
    *address = static_cast<int>(value);
    return true;
}

bool parse_options(int argc, char** argv, simulator_options& options) {
    if (argc < 3) return false;
    std::string mode = argv[1];
    if (mode != "modbus" && mode != "text") return false;
    options.modbus = mode == "modbus";
    options.link_path = argv[2];
    if (options.link_path[0] == '\0') return false;
    if (argc == 3) return true;
    return options.modbus && argc == 5 && strcmp(argv[3], "--slave") == 0 &&
           parse_slave_address(argv[4], &options.slave_address);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(SIMULATOR_USAGE, stdout);
        return 0;
    }
    simulator_options options;
    if (!parse_options(argc, argv, options)) {
        fputs(SIMULATOR_USAGE, stderr);
        return SIMULATOR_EXIT_USAGE;
    }
    install_stop_signals();
    start_clock();

    simulated_line line;
    if (!open_line(options.link_path, line)) {
        close_line(line);
        return SIMULATOR_EXIT_SETUP;
    }
    if (options.modbus)
        printf("brakvel-simulator: Modbus RTU slave %d on %s (%s)\n", options.slave_address, line.link_path.c_str(),
               line.slave_path.c_str());
    else
        printf("brakvel-simulator: thermometer on %s (%s)\n", line.link_path.c_str(), line.slave_path.c_str());
    fflush(stdout);

    int status = options.modbus ? serve_modbus(line, options.slave_address) : serve_text(line);
    close_line(line);
    return status;
}
