// The simulator's Modbus RTU slaves: libmodbus answers each request, the
// faults (a silent slave, exception replies, a delay, broken CRCs) change
// or hold back the answer before it goes on the line.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <modbus.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "simulator.h"

namespace {

constexpr int SIMULATOR_REGISTER_LEVEL = 0x10;
constexpr int SIMULATOR_REGISTER_TEMPERATURE = 0x11;
constexpr int SIMULATOR_REGISTER_UPTIME = 0x12;

constexpr double SIMULATOR_LEVEL_PERIOD_S = 40.0;
constexpr double SIMULATOR_WATER_PERIOD_S = 60.0;

// What is left of a broken Modbus frame is dropped once the line has been
// quiet this long.
constexpr int SIMULATOR_FRAME_GAP_MS = 20;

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

// The register counts a real slave serves in one request: 1 to 125 for a
// read, 1 to 123 for function 16, whose byte count must match.
constexpr int SIMULATOR_MAX_READ_COUNT = 125;
constexpr int SIMULATOR_MAX_WRITE_COUNT = 123;
constexpr int SIMULATOR_ILLEGAL_DATA_VALUE = 3;

bool request_count_served(const std::string& frame) {
    auto word = [&](size_t at) { return static_cast<uint8_t>(frame[at]) * 256 + static_cast<uint8_t>(frame[at + 1]); };
    switch (static_cast<uint8_t>(frame[1])) {
        case 3:
        case 4: return word(4) >= 1 && word(4) <= SIMULATOR_MAX_READ_COUNT;
        case 16:
            return word(4) >= 1 && word(4) <= SIMULATOR_MAX_WRITE_COUNT &&
                   static_cast<uint8_t>(frame[6]) == 2 * word(4);
        default: return true;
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

        // A count outside what one request may carry is refused at once, as
        // a real slave does (libmodbus would answer it only after its
        // response timeout).
        std::string reply;
        if (!request_count_served(request)) reply = exception_reply(request, SIMULATOR_ILLEGAL_DATA_VALUE);
        int first = 0;
        int last = 0;
        if (reply.empty() && request_registers(request, &first, &last))
            for (const exception_range& range : faults.exceptions)
                if (reply.empty() && first <= range.last && range.first <= last)
                    reply = exception_reply(request, range.code);
        if (reply.empty()) reply = libmodbus_reply(request, *target);
        if (reply.empty()) return true;

        if (next_answer_corrupt()) reply.back() = static_cast<char>(reply.back() ^ 0xFF);
        if (faults.delay_ms > 0 && wait_for_input(-1, faults.delay_ms) < 0) return false;
        write_text(line.master, reply);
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

}  // namespace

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
