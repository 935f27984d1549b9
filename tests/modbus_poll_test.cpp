// Register polling end to end: the real daemon reads register blocks from a
// libmodbus slave or from a scripted device on a pseudo-terminal, and the
// test reads what a user sees: the log, standard error, the event queue and
// the exit status.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Slave 3's tank level, one register at 0x10, on the port section "port_line".
const std::string TANK_ON_PORT_LINE =
    "[device_tank]\nprotocol=modbus\naddress=3\nname=tank\nport=port_line\nregister_level=10,1,lvl\n\n";

TEST(RegisterPolling, ReadsALibmodbusSlaveAndRaisesTheEventOncePerQuantize) {
    if (socat_path().empty()) GTEST_SKIP() << "socat is not installed";
    queue_guard queue;
    linked_lines lines;
    ASSERT_TRUE(lines.ready());
    modbus_peer peer(lines, 3, {"0x10=812"});
    ASSERT_TRUE(peer.ready()) << peer.err();

    daemon_run daemon(port_section("port_tank", lines.near_end()) +
                          "[device_tank]\nprotocol=modbus\naddress=3\nname=tank\nport=port_tank\n"
                          "register_level=10,1,lvl\n\n"
                          "[state_high]\nname=high\nmessage=Tank level above 800\nreaction=log,WARNING\n"
                          "condition=lvl0 > 800\n\n[init]\n",
                      1, 250);
    // The first reply crosses socat twice and wakes a slave that has not
    // run yet: a loaded machine can take more than the usual 50 ms for it.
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
    modbus_register_device device(line, [](const std::string& request, int) -> std::optional<std::string> {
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
    modbus_register_device device(line, [](const std::string&, int earlier) -> std::optional<std::string> {
        std::string reply = registers_reply(3, {812});
        if (earlier > 0) reply.back() ^= 0x01;
        return reply;
    });
    daemon_run daemon(port_section("port_line", line.slave_path()) + TANK_ON_PORT_LINE +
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
        daemon_run daemon(port_section("port_line", path) + TANK_ON_PORT_LINE, 1);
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

// A termination signal while the daemon waits for a silent device's reply
// ends it at once: the wait is cut short, the port gets back the settings it
// had, the queue goes, and nothing is said about the reading it cut short.
TEST(RegisterPolling, TerminationWhileWaitingForAReplyEndsAtOnce) {
    queue_guard queue;
    pty_pair line;
    termios before;
    ASSERT_EQ(tcgetattr(line.slave(), &before), 0);
    before.c_iflag |= ICRNL | IXON;  // nothing the daemon's Modbus settings have
    before.c_cflag = (before.c_cflag & ~CBAUD) | B4800;
    ASSERT_EQ(tcsetattr(line.slave(), TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(line.slave(), &before), 0);

    daemon_run daemon(port_section("port_line", line.slave_path()) + TANK_ON_PORT_LINE + "[init]\n", 1, 3000);
    daemon.start();

    // Once the request is on the line the daemon waits up to 3 s for a reply.
    ASSERT_EQ(hex(line.read_master(50)), hex(read_request(3, 0x10, 1)));
    termios during;
    ASSERT_EQ(tcgetattr(line.slave(), &during), 0);
    EXPECT_EQ(cfgetospeed(&during), B9600);

    EXPECT_EQ(daemon.stop(), 1);
    EXPECT_LT(daemon.stop_took_ms(), 100) << "from SIGTERM to the exit";

    termios after;
    ASSERT_EQ(tcgetattr(line.slave(), &after), 0);
    EXPECT_EQ(cfgetospeed(&after), B4800);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_LT(existing_queue_id(), 0);
    std::string err = daemon.program().err();
    EXPECT_EQ(count_of(err, "Received signal: 15\n"), 2u) << err;
    EXPECT_EQ(err.find("Modbus timeout"), std::string::npos);
    EXPECT_EQ(err.find("msgctl()"), std::string::npos);
}

// A negative poll_time passes the loader. Waiting for a reply then fails at
// once, as a select with a negative time does, which leaves an all-zero
// reply; the pause after the cycle takes the magnitude, so the daemon
// neither spins nor sleeps for practically ever.
TEST(RegisterPolling, NegativePollTimePausesByItsMagnitude) {
    pty_pair line;
    daemon_run daemon(port_section("port_line", line.slave_path()) + TANK_ON_PORT_LINE, 1, -100);
    daemon.start();
    std::string request = hex(read_request(3, 0x10, 1));
    ASSERT_EQ(hex(line.read_master(50)), request);
    long long first = now_ms();
    ASSERT_EQ(hex(line.read_master(50)), request);
    long long second = now_ms();
    EXPECT_GE(second - first, 380) << "4 x 100 ms between two cycles";
    EXPECT_LT(second - first, 2000);
    std::string warning = "WARNING   Modbus response: bad slave answer from device tank on " + line.slave_path();
    EXPECT_NE(daemon.log().find(warning + "\n"), std::string::npos);
    EXPECT_EQ(daemon.stop(), 1);
}

}  // namespace
