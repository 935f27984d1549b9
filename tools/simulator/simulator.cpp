// brakvel-simulator: a simulated field device for trying a configuration
// without hardware. It opens a pseudo-terminal, links the slave side at a
// path of the user's choice (point a port's device key there) and plays the
// device on the master side: a Modbus RTU slave served by libmodbus, or a
// thermometer that answers text commands. Several slaves can share the line,
// registers can be preset from the command line or a file, and faults can be
// switched on (a silent slave, exception replies for an address range, a
// reply delay, a share of replies with a broken CRC) to rehearse a site. The
// link is removed again when the simulator ends on SIGTERM, SIGINT or SIGHUP.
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
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

const char* const SIMULATOR_USAGE =
    "usage: brakvel-simulator modbus LINK [--slave N]\n"
    "       brakvel-simulator modbus LINK [--slave N]... [OPTION]...\n"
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
    "        Options (REG is hexadecimal, as in a register key; VALUE decimal\n"
    "        or 0x hexadecimal):\n"
    "          --slave N             answer as slave N; repeat it for several\n"
    "                                slaves on the line\n"
    "          --set [N:]REG=VALUE   register REG of slave N (of every slave\n"
    "                                without N:) holds VALUE; it no longer\n"
    "                                follows the clock\n"
    "          --registers FILE      one --set value per line; # comments\n"
    "          --silent N            slave N is on the line but never answers\n"
    "          --exception CODE:FIRST[-LAST]\n"
    "                                a request touching registers FIRST to LAST\n"
    "                                gets exception CODE (1 to 255)\n"
    "          --delay MS            every answer goes out MS ms late\n"
    "          --corrupt-crc PERCENT this share of the answers, evenly spread,\n"
    "                                goes out with a broken CRC\n"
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

// ---- Modbus RTU slaves ----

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

struct simulated_slave {
    int address = 0;
    modbus_mapping_t* map = nullptr;
    std::set<int> pinned;  // preset registers: they do not follow the clock
};

// Values of the live registers at this moment, for both register tables.
void update_live_registers(simulated_slave& slave) {
    double now = seconds_running();
    uint16_t live[][2] = {
        {SIMULATOR_REGISTER_LEVEL, static_cast<uint16_t>(lround(1000 * triangle(now, SIMULATOR_LEVEL_PERIOD_S)))},
        {SIMULATOR_REGISTER_TEMPERATURE, static_cast<uint16_t>(lround(200 + 80 * wave(now, SIMULATOR_WATER_PERIOD_S)))},
        {SIMULATOR_REGISTER_UPTIME, static_cast<uint16_t>(static_cast<long>(now) & 0xFFFF)},
    };
    for (auto& entry : live) {
        if (slave.pinned.count(entry[0])) continue;
        slave.map->tab_registers[entry[0]] = entry[1];
        slave.map->tab_input_registers[entry[0]] = entry[1];
    }
}

// CRC-16/MODBUS, for exception replies and for telling broken requests.
uint16_t frame_crc(const uint8_t* bytes, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

bool crc_holds(const std::string& frame) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    size_t length = frame.size() - 2;
    uint16_t crc = frame_crc(bytes, length);
    return bytes[length] == (crc & 0xFF) && bytes[length + 1] == (crc >> 8);
}

// A request frame's whole length from its first bytes, as libmodbus frames
// a request; 0 while too little has come to tell, SIZE_MAX for a function
// nobody here knows (its bytes go at the next quiet gap).
size_t request_length(const std::string& bytes) {
    if (bytes.size() < 2) return 0;
    switch (static_cast<uint8_t>(bytes[1])) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 8: return 8;
        case 7:
        case 11:
        case 12:
        case 17: return 4;
        case 15:
        case 16: return bytes.size() < 7 ? 0 : 9 + static_cast<uint8_t>(bytes[6]);
        default: return SIZE_MAX;
    }
}

// The registers a request touches: [first, last], or false when it names none.
bool request_registers(const std::string& frame, int* first, int* last) {
    auto word = [&](size_t at) { return static_cast<uint8_t>(frame[at]) * 256 + static_cast<uint8_t>(frame[at + 1]); };
    switch (static_cast<uint8_t>(frame[1])) {
        case 3:
        case 4:
        case 16:
            *first = word(2);
            *last = *first + word(4) - 1;
            return true;
        case 6: *first = *last = word(2); return true;
        default: return false;
    }
}

std::string exception_reply(const std::string& request, int code) {
    uint8_t frame[5] = {static_cast<uint8_t>(request[0]), static_cast<uint8_t>(request[1] | 0x80),
                        static_cast<uint8_t>(code)};
    uint16_t crc = frame_crc(frame, 3);
    frame[3] = static_cast<uint8_t>(crc & 0xFF);
    frame[4] = static_cast<uint8_t>(crc >> 8);
    return std::string(reinterpret_cast<char*>(frame), sizeof frame);
}

// The line's slaves and their faults. libmodbus answers each request: its
// context takes the addressed slave's number and writes the reply into a
// socket pair, from which it is read back, so that a fault can delay or
// break it before it goes on the line. libmodbus opens a device only in
// modbus_connect, which is never called.
struct modbus_line {
    const simulated_line& line;
    std::vector<simulated_slave> slaves;
    modbus_faults faults;
    modbus_t* context = nullptr;
    int reply_pair[2] = {-1, -1};  // libmodbus writes [0], we read [1]
    long answers = 0;

    explicit modbus_line(const simulated_line& served) : line(served) {}

    simulated_slave* slave(int address) {
        for (simulated_slave& s : slaves)
            if (s.address == address) return &s;
        return nullptr;
    }

    // Every evenly spread PERCENT-th answer: answer n is broken when n x
    // percent crosses the next multiple of 100.
    bool next_answer_corrupt() {
        ++answers;
        return (answers * faults.corrupt_percent) / 100 > ((answers - 1) * faults.corrupt_percent) / 100;
    }

    std::string libmodbus_reply(const std::string& request, simulated_slave& target) {
        update_live_registers(target);
        modbus_set_slave(context, target.address);
        modbus_reply(context, reinterpret_cast<const uint8_t*>(request.data()), static_cast<int>(request.size()),
                     target.map);
        std::string reply;
        char bytes[MODBUS_RTU_MAX_ADU_LENGTH];
        ssize_t n;
        while ((n = read(reply_pair[1], bytes, sizeof bytes)) > 0) reply.append(bytes, static_cast<size_t>(n));
        return reply;
    }

    // False when a stop signal came during the delay.
    bool answer(const std::string& request) {
        if (!crc_holds(request)) return true;
        simulated_slave* target = slave(static_cast<uint8_t>(request[0]));
        if (!target || faults.silent.count(target->address)) return true;

        std::string reply;
        int first = 0;
        int last = 0;
        if (request_registers(request, &first, &last))
            for (const exception_range& range : faults.exceptions)
                if (reply.empty() && first <= range.last && range.first <= last)
                    reply = exception_reply(request, range.code);
        if (reply.empty()) reply = libmodbus_reply(request, *target);
        if (reply.empty()) return true;

        if (next_answer_corrupt()) reply.back() = static_cast<char>(reply.back() ^ 0xFF);
        if (faults.delay_ms > 0 && wait_for_input(-1, faults.delay_ms) < 0) return false;
        write_all(line.master, reply);
        return true;
    }
};

// False (after a message) when libmodbus or the socket pair cannot be had.
bool set_up_modbus(modbus_line& bus) {
    bus.context = modbus_new_rtu(bus.line.slave_path.c_str(), 9600, 'N', 8, 1);
    bool ready = bus.context && socketpair(AF_UNIX, SOCK_STREAM, 0, bus.reply_pair) == 0;
    for (simulated_slave& slave : bus.slaves) {
        if (ready) slave.map = modbus_mapping_new(0, 0, SIMULATOR_REGISTER_COUNT, SIMULATOR_REGISTER_COUNT);
        if (!slave.map) ready = false;
    }
    if (!ready) {
        fprintf(stderr, "brakvel-simulator: cannot set up the Modbus slave: %s\n", strerror(errno));
        return false;
    }
    fcntl(bus.reply_pair[1], F_SETFL, O_NONBLOCK);
    modbus_set_socket(bus.context, bus.reply_pair[0]);
    return true;
}

// Receives requests until a stop signal: a frame is complete when its
// function's length has come; a broken one, and whatever follows it, is
// dropped once the line has been quiet for SIMULATOR_FRAME_GAP_MS.
void receive_requests(modbus_line& bus) {
    std::string pending;
    bool dropping = false;
    char received[512];
    for (;;) {
        int ready = wait_for_input(bus.line.master, pending.empty() && !dropping ? -1 : SIMULATOR_FRAME_GAP_MS);
        if (ready < 0) return;
        if (ready == 0) {
            pending.clear();
            dropping = false;
            continue;
        }
        ssize_t n = read(bus.line.master, received, sizeof received);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        if (dropping) continue;
        pending.append(received, static_cast<size_t>(n));
        for (;;) {
            size_t length = request_length(pending);
            if (length == 0 || length == SIZE_MAX || pending.size() < length) break;
            std::string request = pending.substr(0, length);
            pending.erase(0, length);
            if (!crc_holds(request)) {
                pending.clear();
                dropping = true;
                break;
            }
            if (!bus.answer(request)) return;
        }
    }
}

void apply_presets(modbus_line& bus, const std::vector<register_preset>& presets) {
    for (const register_preset& preset : presets)
        for (simulated_slave& slave : bus.slaves) {
            if (preset.slave != 0 && preset.slave != slave.address) continue;
            slave.map->tab_registers[preset.address] = preset.value;
            slave.map->tab_input_registers[preset.address] = preset.value;
            slave.pinned.insert(preset.address);
        }
}

void release_modbus(modbus_line& bus) {
    for (simulated_slave& slave : bus.slaves)
        if (slave.map) modbus_mapping_free(slave.map);
    if (bus.context) modbus_free(bus.context);
    for (int fd : bus.reply_pair)
        if (fd >= 0) close(fd);
}

int serve_modbus(const simulated_line& line, const std::vector<int>& addresses,
                 const std::vector<register_preset>& presets, const modbus_faults& faults) {
    modbus_line bus{line};
    for (int address : addresses) bus.slaves.emplace_back().address = address;
    bus.faults = faults;
    int status = SIMULATOR_EXIT_SETUP;
    if (set_up_modbus(bus)) {
        apply_presets(bus, presets);
        receive_requests(bus);
        status = 0;
    }
    release_modbus(bus);
    return status;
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
    std::vector<int> slaves;  // in the order given; slave 1 when none is
    std::vector<register_preset> presets;
    modbus_faults faults;
};

// A whole word as a number in [low, high]; base as strtol takes it.
bool parse_number(const char* text, int base, long low, long high, int* number) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, base);
    if (errno || end == text || *end != '\0' || value < low || value > high) return false;
    *number = static_cast<int>(value);
    return true;
}

bool parse_slave_address(const char* text, int* address) { return parse_number(text, 10, 1, 247, address); }

bool parse_register(const std::string& text, int* address) {
    return parse_number(text.c_str(), 16, 0, SIMULATOR_REGISTER_COUNT - 1, address);
}

// "[N:]REG=VALUE"
bool parse_preset(const std::string& text, register_preset& preset) {
    size_t equals = text.find('=');
    if (equals == std::string::npos) return false;
    std::string target = text.substr(0, equals);
    size_t colon = target.find(':');
    preset.slave = 0;
    if (colon != std::string::npos && !parse_slave_address(target.substr(0, colon).c_str(), &preset.slave))
        return false;
    int value = 0;
    if (!parse_register(colon == std::string::npos ? target : target.substr(colon + 1), &preset.address) ||
        !parse_number(text.c_str() + equals + 1, 0, 0, 0xFFFF, &value))
        return false;
    preset.value = static_cast<uint16_t>(value);
    return true;
}

// "CODE:FIRST[-LAST]"
bool parse_exception(const std::string& text, exception_range& range) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || !parse_number(text.substr(0, colon).c_str(), 0, 1, 255, &range.code))
        return false;
    std::string span = text.substr(colon + 1);
    size_t dash = span.find('-');
    if (!parse_register(span.substr(0, dash), &range.first)) return false;
    range.last = range.first;
    return dash == std::string::npos ||
           (parse_register(span.substr(dash + 1), &range.last) && range.last >= range.first);
}

// One preset a line; blank lines and "#" comments are skipped.
bool read_register_file(const char* path, std::vector<register_preset>& presets) {
    FILE* file = fopen(path, "r");
    if (!file) {
        fprintf(stderr, "brakvel-simulator: cannot read %s: %s\n", path, strerror(errno));
        return false;
    }
    char text[512];
    int line_number = 0;
    bool good = true;
    while (good && fgets(text, sizeof text, file)) {
        ++line_number;
        std::string line = text;
        size_t comment = line.find('#');
        if (comment != std::string::npos) line.erase(comment);
        line.erase(0, line.find_first_not_of(" \t\r\n"));
        line.erase(line.find_last_not_of(" \t\r\n") + 1);
        if (line.empty()) continue;
        register_preset preset;
        good = parse_preset(line, preset);
        if (good)
            presets.push_back(preset);
        else
            fprintf(stderr, "brakvel-simulator: %s:%d: not [N:]REG=VALUE: %s\n", path, line_number, line.c_str());
    }
    fclose(file);
    return good;
}

// One Modbus option and its value; false when either is not understood.
bool parse_modbus_option(const std::string& option, const char* value, simulator_options& options) {
    int number = 0;
    if (option == "--slave") {
        if (!parse_slave_address(value, &number)) return false;
        for (int known : options.slaves)
            if (known == number) return true;
        options.slaves.push_back(number);
        return true;
    }
    if (option == "--set") {
        register_preset preset;
        if (!parse_preset(value, preset)) return false;
        options.presets.push_back(preset);
        return true;
    }
    if (option == "--registers") return read_register_file(value, options.presets);
    if (option == "--silent") {
        if (!parse_slave_address(value, &number)) return false;
        options.faults.silent.insert(number);
        return true;
    }
    if (option == "--exception") {
        exception_range range;
        if (!parse_exception(value, range)) return false;
        options.faults.exceptions.push_back(range);
        return true;
    }
    if (option == "--delay") return parse_number(value, 10, 0, 60000, &options.faults.delay_ms);
    if (option == "--corrupt-crc") return parse_number(value, 10, 0, 100, &options.faults.corrupt_percent);
    return false;
}

bool parse_options(int argc, char** argv, simulator_options& options) {
    if (argc < 3) return false;
    std::string mode = argv[1];
    if (mode != "modbus" && mode != "text") return false;
    options.modbus = mode == "modbus";
    options.link_path = argv[2];
    if (options.link_path[0] == '\0') return false;
    if (!options.modbus) return argc == 3;  // the thermometer takes no options
    for (int i = 3; i < argc; i += 2)
        if (i + 1 >= argc || !parse_modbus_option(argv[i], argv[i + 1], options)) return false;
    if (options.slaves.empty()) options.slaves.push_back(1);
    return true;
}

// "slave 3" or "slaves 3, 4"
std::string slave_list(const std::vector<int>& slaves) {
    std::string text = slaves.size() == 1 ? "slave " : "slaves ";
    for (size_t i = 0; i < slaves.size(); ++i) text += (i ? ", " : "") + std::to_string(slaves[i]);
    return text;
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
        printf("brakvel-simulator: Modbus RTU %s on %s (%s)\n", slave_list(options.slaves).c_str(),
               line.link_path.c_str(), line.slave_path.c_str());
    else
        printf("brakvel-simulator: thermometer on %s (%s)\n", line.link_path.c_str(), line.slave_path.c_str());
    fflush(stdout);

    int status =
        options.modbus ? serve_modbus(line, options.slaves, options.presets, options.faults) : serve_text(line);
    close_line(line);
    return status;
}
