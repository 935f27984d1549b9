// The simulator's fault switches as the daemon meets them: each one gives
// the WARNING line the daemon logs for that failure, and a simulator
// without faults gives none.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct fault_case {
    const char* fault;
    std::vector<std::string> switches;
    std::string warning;  // followed by " from device meter on LINK"; empty: none
};

// Long enough for a simulator that a loaded machine holds up a while to
// answer in time; the delay fault waits well beyond it.
constexpr int POLL_TIME_MS = 250;

size_t warnings_in(const std::vector<std::string>& entries) {
    size_t count = 0;
    for (const std::string& line : entries)
        if (line.rfind("WARNING", 0) == 0) ++count;
    return count;
}

}  // namespace

TEST(SimulatorFaults, EachSwitchGivesTheDaemonsWarning) {
    std::vector<fault_case> cases = {
        {"silent slave", {"--silent", "3"}, "Modbus timeout"},
        {"exception for the range", {"--exception", "4:10-1F"}, "CRC error"},
        {"reply later than poll_time", {"--delay", "700"}, "Modbus timeout"},
        {"every CRC broken", {"--corrupt-crc", "100"}, "CRC error"},
        {"a request for another slave on the line", {"--slave", "4", "--silent", "4", "--slave", "3"}, ""},
        {"no fault", {}, ""},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.fault);
        temp_dir dir;
        std::string link = dir.path() + "/meter";
        std::vector<std::string> args = {"modbus", link, "--set", "10=500"};
        if (c.switches.empty() || c.switches[0] != "--slave") args.insert(args.end(), {"--slave", "3"});
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        simulator_program simulator(args);

        daemon_run daemon(port_section("port_meter", link) +
                              "[device_meter]\nprotocol=modbus\naddress=3\nname=meter\nport=port_meter\n"
                              "register_level=10,1,level\n\n"
                              "[state_seen]\nname=seen\ncondition=level0 == 500\nmessage=read\nreaction=log\n\n",
                          60, POLL_TIME_MS);
        daemon.start();
        std::string expected = c.warning + " from device meter on " + link + "\n";
        if (c.warning.empty()) {
            // A good reading raises the rule, and a second cycle passes.
            EXPECT_TRUE(daemon.wait_for_log("Level reached: seen on device meter", 3000)) << daemon.log();
            std::this_thread::sleep_for(std::chrono::milliseconds(4 * POLL_TIME_MS + 400));
        } else {
            EXPECT_TRUE(daemon.wait_for_log(expected, 3000)) << daemon.log();
        }
        EXPECT_EQ(daemon.stop(), 1);
        std::vector<std::string> entries = daemon.entries();
        if (c.warning.empty()) {
            EXPECT_EQ(warnings_in(entries), 0u) << daemon.log();
        } else {
            EXPECT_EQ(entries[1], entry("WARNING", expected.substr(0, expected.size() - 1))) << daemon.log();
            EXPECT_EQ(daemon.log().find("Level reached"), std::string::npos) << daemon.log();
        }
        simulator.program().signal(SIGTERM);
        EXPECT_EQ(simulator.program().wait_exit(2000), 0);
    }
}

// Every second answer broken: readings fail and still go through.
TEST(SimulatorFaults, HalfTheAnswersBroken) {
    temp_dir dir;
    std::string link = dir.path() + "/meter";
    simulator_program simulator({"modbus", link, "--set", "10=500", "--corrupt-crc", "50"});
    daemon_run daemon(port_section("port_meter", link) +
                          "[device_meter]\nprotocol=modbus\naddress=1\nname=meter\nport=port_meter\n"
                          "register_level=10,1,level\n\n"
                          "[state_seen]\nname=seen\ncondition=level0 == 500\nmessage=read\nreaction=log\n\n",
                      60, 20);
    daemon.start();
    EXPECT_TRUE(wait_until([&] { return count_of(daemon.log(), "CRC error from device meter") >= 3; }, 5000));
    EXPECT_EQ(daemon.stop(), 1);
    EXPECT_NE(daemon.log().find("Level reached: seen on device meter"), std::string::npos) << daemon.log();
    simulator.program().signal(SIGTERM);
    EXPECT_EQ(simulator.program().wait_exit(2000), 0);
}
