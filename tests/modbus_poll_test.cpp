// Register polling end to end: the real daemon reads register blocks from a
// libmodbus slave or from a scripted device on a pseudo-terminal, and the
// test reads what a user sees: the log, standard error, the event queue and
// the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// CRC-16/MODBUS of frame, appended low byte first.
std::string with_crc(const std::string& frame) {
    unsigned crc = 0xFFFF;
    for (unsigned char byte : frame) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return frame + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

std::string read_request(int slave, int start, int count) {
    return with_crc(std::string{static_cast<char>(slave), 3, static_cast<char>(start >> 8),
                                static_cast<char>(start & 0xFF), static_cast<char>(count >> 8),
                                static_cast<char>(count & 0xFF)});
}

std::string registers_reply(int slave, const std::vector<unsigned>& values) {
    std::string frame{static_cast<char>(slave), 3, static_cast<char>(2 * values.size())};
    for (unsigned value : values) {
        frame += static_cast<char>(value >> 8);
        frame += static_cast<char>(value & 0xFF);
    }
    return with_crc(frame);
}

// A Modbus slave played on the master side of a pseudo-terminal: it takes
// each 8-byte request and answers what the script gives for it (nothing
// for a silent device), keeping every request it saw.
class scripted_device {
public:
    // Given the request and how many requests for the same start address
    // came before it; returns the bytes to answer, or none.
    using script = std::function<std::optional<std::string>(const std::string& request, int earlier)>;

    scripted_device(const pty_pair& line, script answer) : line_(line), answer_(std::move(answer)) {
        worker_ = std::thread([this] { serve(); });
    }
    ~scripted_device() {
        stop_ = true;
        worker_.join();
    }
    scripted_device(const scripted_device&) = delete;
    scripted_device& operator=(const scripted_device&) = delete;

    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        std::string pending;
        std::map<int, int> seen_by_start;
        while (!stop_) {
            pollfd watched{line_.master(), POLLIN, 0};
            if (poll(&watched, 1, 10) <= 0) continue;
            char buffer[512];
            ssize_t n = read(line_.master(), buffer, sizeof buffer);
            if (n <= 0) continue;
            pending.append(buffer, static_cast<size_t>(n));
            while (pending.size() >= 8) {
                std::string request = pending.substr(0, 8);
                pending.erase(0, 8);
                int start = (static_cast<unsigned char>(request[2]) << 8) | static_cast<unsigned char>(request[3]);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(request);
                }
                std::optional<std::string> reply = answer_(request, seen_by_start[start]++);
                if (reply) line_.write_master(*reply);
            }
        }
    }

    const pty_pair& line_;
    script answer_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread worker_;
};

// The entries of a log file, each as what follows "] " on its line: the
// 9-character tag, a blank and the text.
std::vector<std::string> log_entries(const std::string& log) {
    std::vector<std::string> entries;
    size_t start = 0;
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = log.substr(start, end - start);
        size_t prefix_end = line.find("] ");
        entries.push_back(prefix_end == std::string::npos ? line : line.substr(prefix_end + 2));
    }
    return entries;
}

std::string entry(const std::string& tag, const std::string& text) {
    std::string padded = tag;
    padded.resize(9, ' ');
    return padded + " " + text;
}

// Seconds of the day of a log line's "%b %d %H:%M:%S" timestamp.
int timestamp_seconds(const std::string& line) {
    return std::stoi(line.substr(7, 2)) * 3600 + std::stoi(line.substr(10, 2)) * 60 + std::stoi(line.substr(13, 2));
}

std::vector<std::string> log_lines_containing(const std::string& log, const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = log.substr(start, end - start);
        if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

size_t count_of(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

// The daemon run in a temporary directory with a configuration whose
// [common] section logs to brakvel.log there.
class daemon_run {
public:
    daemon_run(const std::string& sections, int quantize) {
        std::string config = "[common]\nlogfile=" + log_path() + "\npoll_time=50\nquantize=" +
                             std::to_string(quantize) + "\n\n" + sections;
        std::string config_path = dir_.write("brakvel.conf", config);
        argv_ = {BRAKVEL_BIN, "-c", config_path};
    }
    void start() { program_ = std::make_unique<background_program>(argv_, dir_.path()); }
    run_result run_to_end() { return run_program(argv_, "", 5000, dir_.path()); }

    std::string log_path() const { return dir_.path() + "/brakvel.log"; }
    std::string log() const { return read_file(log_path()); }
    std::vector<std::string> entries() const { return log_entries(log()); }
    bool wait_for_log(const std::string& text, int timeout_ms) const {
        return wait_until([&] { return log().find(text) != std::string::npos; }, timeout_ms);
    }
    background_program& program() { return *program_; }
    const temp_dir& dir() const { return dir_; }

    // Ends the daemon the way an operator does; its exit status.
    std::optional<int> stop() {
        program_->signal(SIGTERM);
        return program_->wait_exit(5000);
    }

private:
    temp_dir dir_;
    std::vector<std::string> argv_;
    std::unique_ptr<background_program> program_;
};

std::string port_section(const std::string& name, const std::string& device) {
    return "[" + name + "]\ndevice=" + device + "\nspeed=9600\ndatabits=8\nstopbits=1\n\n";
}

// The socat binary, or empty when it is not installed.
std::string socat_path() {
    for (const char* path : {"/usr/bin/socat", "/usr/local/bin/socat", "/bin/socat"})
        if (access(path, X_OK) == 0) return path;
    return "";
}

// Two pseudo-terminals joined by socat, the daemon on the near end and the
// libmodbus slave on the far one. Both ends stay open here so that the
// daemon's close of the near end does not hang up the line and end socat.
class linked_lines {
public:
    linked_lines() : near_(dir_.path() + "/near"), far_(dir_.path() + "/far") {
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
    ~linked_lines() {
        if (hold_near_ >= 0) close(hold_near_);
        if (hold_far_ >= 0) close(hold_far_);
    }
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

TEST(RegisterPolling, ReadsALibmodbusSlaveAndRaisesTheEventOncePerQuantize) {
    if (socat_path().empty()) GTEST_SKIP() << "socat is not installed";
    queue_guard queue;
    linked_lines lines;
    ASSERT_TRUE(lines.ready());
    background_program peer({MODBUS_PEER_BIN, lines.far_end(), "3", "0x10=812"});
    ASSERT_TRUE(wait_until([&] { return peer.out().find("ready\n") != std::string::npos; }, 5000)) << peer.err();

    daemon_run daemon(port_section("port_tank", lines.near_end()) +
                          "[device_tank]\nprotocol=modbus\naddress=3\nname=tank\nport=port_tank\n"
                          "register_level=10,1,lvl\n\n"
                          "[state_high]\nname=high\nmessage=Tank level above 800\nreaction=log,WARNING\n"
                          "condition=lvl0 > 800\n\n[init]\n",
                      1);
    daemon.start();
    ASSERT_EQ(receive_queue_text(5000), "state_high") << daemon.program().err();
    std::vector<std::string> entries = daemon.entries();
    std::vector<std::string> first_event = {entry("NOTICE", "Level reached: high on device tank"),
                                             entry("WARNING", "Tank level above 800")};
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(entries.end() - 2, entries.end()), first_event);

    // The rule holds at every block, but its next event waits until more
    // than one whole second lies between the two.
    ASSERT_EQ(receive_queue_text(5000), "state_high");
    std::vector<std::string> events = log_lines_containing(daemon.log(), "Level reached: high on device tank");
    ASSERT_EQ(events.size(), 2u);
    int apart = (timestamp_seconds(events[1]) - timestamp_seconds(events[0]) + 86400) % 86400;
    EXPECT_GE(apart, 2);
    EXPECT_EQ(count_of(daemon.log(), "Tank level above 800"), 2u);
    EXPECT_EQ(daemon.stop(), 1);
}

TEST(RegisterPolling, ReportsEachFailedReadingAndReadsTheFollowingBlocks) {
    queue_guard queue;
    pty_pair line;
    const std::string long_name(300, 'n');
    // Slave 3: block 1 holds CR bytes, 2 stays silent, 3 has a broken CRC, 4
    // answers for another slave, 5 is an exception reply, 6 reads full scale.
    // Slave 9 (the long name) never answers.
    scripted_device device(line, [](const std::string& request, int) -> std::optional<std::string> {
        if (request[0] != 3) return std::nullopt;
        switch (request[3]) {
        case 1: return registers_reply(3, {0x0D0D});
        case 3: {
            std::string reply = registers_reply(3, {42});
            reply.back() ^= 0x01;
            return reply;
        }
        case 4: return registers_reply(4, {42});
        case 5: return with_crc(std::string{3, static_cast<char>(0x83), 2});
        case 6: return registers_reply(3, {0xFFFF, 7});
        default: return std::nullopt;
        }
    });

    daemon_run daemon(port_section("port_line", line.slave_path()) +
                          "[device_pump]\nprotocol=modbus\naddress=3\nname=pump\nport=port_line\n"
                          "register_1=1,1,a\nregister_2=2,1,b\nregister_3=3,1,c\nregister_4=4,1,d\n"
                          "register_5=5,1,e\nregister_6=6,2,f\n\n"
                          "[device_far]\nprotocol=modbus\naddress=9\nname=" +
                          long_name +
                          "\nport=port_line\nregister_7=7,1,g\n\n"
                          "[state_cr]\nname=cr\nmessage=Carriage returns read\nreaction=log\ncondition=a0 == 3341\n\n"
                          "[state_full]\nname=full\nmessage=Full scale read\nreaction=log\n"
                          "condition=f0 == 65535 && f1 == 7\n\n[init]\n",
                      60);
    daemon.start();
    const std::string on_line = " on " + line.slave_path();
    ASSERT_TRUE(daemon.wait_for_log("Modbus timeout from device " + long_name + on_line, 5000))
        << daemon.program().err();

    // Every block was asked for in its turn, the failed ones included.
    std::vector<std::string> expected_requests = {read_request(3, 1, 1), read_request(3, 2, 1), read_request(3, 3, 1),
                                                  read_request(3, 4, 1), read_request(3, 5, 1), read_request(3, 6, 2),
                                                  read_request(9, 7, 1)};
    std::vector<std::string> requests = device.requests();
    ASSERT_GE(requests.size(), expected_requests.size());
    for (size_t i = 0; i < expected_requests.size(); ++i) EXPECT_EQ(hex(requests[i]), hex(expected_requests[i]));

    // The rules run after every block: each event stands between the
    // readings of its neighbour blocks.
    std::vector<std::string> first_cycle = {
        entry("NOTICE", "Level reached: cr on device pump"),
        entry("NOTICE", "Carriage returns read"),
        entry("WARNING", "Modbus timeout from device pump" + on_line),
        entry("WARNING", "CRC error from device pump" + on_line),
        entry("WARNING", "Modbus response: bad slave answer from device pump" + on_line),
        entry("WARNING", "CRC error from device pump" + on_line),
        entry("NOTICE", "Level reached: full on device pump"),
        entry("NOTICE", "Full scale read"),
        entry("WARNING", "Modbus timeout from device " + long_name + on_line),
    };
    std::vector<std::string> entries = daemon.entries();
    ASSERT_GE(entries.size(), first_cycle.size());
    EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + first_cycle.size()), first_cycle);

    // The queue's reader learns of the events and of every failed block; the
    // long name is cut to fit 254 characters and a terminator.
    for (const char* text : {"state_cr", "state_comm_error_pump", "state_comm_error_pump", "state_comm_error_pump",
                             "state_comm_error_pump", "state_full"})
        EXPECT_EQ(receive_queue_text(1000), text);
    std::optional<std::string> cut = receive_queue_record(1000);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->substr(0, 254), ("state_comm_error_" + long_name).substr(0, 254));
    EXPECT_EQ((*cut)[254], '\0');
    EXPECT_EQ(daemon.stop(), 1);
}

TEST(RegisterPolling, FailedReadingsKeepTheLastValues) {
    pty_pair line;
    // The first reading succeeds; every later one has a broken CRC.
    scripted_device device(line, [](const std::string&, int earlier) -> std::optional<std::string> {
        std::string reply = registers_reply(3, {812});
        if (earlier > 0) reply.back() ^= 0x01;
        return reply;
    });
    daemon_run daemon(port_section("port_line", line.slave_path()) +
                          "[device_tank]\nprotocol=modbus\naddress=3\nname=tank\nport=port_line\n"
                          "register_level=10,1,lvl\n\n"
                          "[state_high]\nname=high\nmessage=Tank level above 800\nreaction=log\n"
                          "condition=lvl0 > 800\n",
                      1);
    daemon.start();
    // The second event can only come from an evaluation after a failed
    // reading, over the value of the one that succeeded.
    ASSERT_TRUE(wait_until([&] { return count_of(daemon.log(), "Tank level above 800\n") == 2; }, 5000))
        << daemon.program().err();
    std::vector<std::string> entries = daemon.entries();
    const std::string crc_error = entry("WARNING", "CRC error from device tank on " + line.slave_path());
    std::vector<std::string> expected_start = {
        entry("NOTICE", "No [init] section in config file -- message queue is disabled"),
        entry("NOTICE", "Level reached: high on device tank"), entry("NOTICE", "Tank level above 800"), crc_error};
    ASSERT_GE(entries.size(), expected_start.size());
    EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + expected_start.size()), expected_start);
    std::vector<std::string> tail(entries.end() - 2, entries.end());
    EXPECT_EQ(tail, (std::vector<std::string>{entry("NOTICE", "Level reached: high on device tank"),
                                              entry("NOTICE", "Tank level above 800")}));
    for (size_t i = 3; i + 2 < entries.size(); ++i) EXPECT_EQ(entries[i], crc_error);
    EXPECT_EQ(daemon.stop(), 1);
}

TEST(RegisterPolling, APortThatCannotBeOpenedEndsTheDaemon) {
    temp_dir paths;
    std::string regular_file = paths.write("not-a-tty", "");
    for (const std::string& path : {std::string("/nonexistent/ttyS9"), std::string("/dev/null"), regular_file}) {
        SCOPED_TRACE(path);
        daemon_run daemon(port_section("port_line", path) +
                              "[device_tank]\nprotocol=modbus\naddress=3\nname=tank\nport=port_line\n"
                              "register_level=10,1,lvl\n",
                          1);
        run_result result = daemon.run_to_end();
        EXPECT_EQ(result.status, 4);
        EXPECT_NE(result.err.find("Cannot open device " + path + "\n"), std::string::npos) << result.err;
        std::vector<std::string> entries = daemon.entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back(), entry("ERROR", "Cannot open device " + path));
    }
}

TEST(RegisterPolling, ADeviceWithoutRegisterBlocksLeavesItsPortAlone) {
    daemon_run daemon(port_section("port_line", "/nonexistent/ttyS9") +
                          "[device_tank]\nprotocol=modbus\naddress=3\nname=tank\nport=port_line\n\n"
                          "[state_always]\nname=always\nmessage=evaluated\nreaction=log\ncondition=1\n",
                      1);
    daemon.start();
    // Several cycles of 4 x 50 ms pass without an open or an evaluation.
    ASSERT_TRUE(daemon.wait_for_log("message queue is disabled", 5000));
    usleep(600 * 1000);
    EXPECT_TRUE(daemon.program().running());
    EXPECT_EQ(daemon.log().find("Cannot open device"), std::string::npos);
    EXPECT_EQ(daemon.log().find("Level reached"), std::string::npos);
    EXPECT_EQ(daemon.stop(), 1);
}

}  // namespace
