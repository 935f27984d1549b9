// One line, two masters: brakvel-probe run again and again against a meter
// that the daemon polls at the same time. Each takes the line's lock for its
// exchange, so neither sees a frame of the other's: the daemon logs no
// failed reading and every probe reads every block.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Eight blocks of one register each, register 0x20 + i holding 100 + i.
constexpr int BLOCKS = 8;

std::string meter_device() {
    std::string device = "[device_meter]\nprotocol=modbus\naddress=7\nname=meter\nport=port_shared\n";
    for (int i = 0; i < BLOCKS; ++i) {
        char block[64];
        snprintf(block, sizeof block, "register_%d=%X,1,r%d_\n", i, 0x20 + i, i);
        device += block;
    }
    return device + "\n";
}

}  // namespace

TEST(SharedLine, ProbeInALoopBesideThePollingDaemonGarblesNoFrame) {
    temp_dir dir;
    std::string link = dir.path() + "/meter";
    std::vector<std::string> args = {"modbus", link, "--slave", "7"};
    for (int i = 0; i < BLOCKS; ++i) {
        char preset[32];
        snprintf(preset, sizeof preset, "%X=%d", 0x20 + i, 100 + i);  // the register in hexadecimal
        args.insert(args.end(), {"--set", preset});
    }
    simulator_program simulator(args);

    // A short cycle, so that the daemon is in an exchange for a good share
    // of the time the probes run.
    daemon_run daemon(port_section("port_shared", link) + meter_device(), 60, 60);
    daemon.start();
    ASSERT_TRUE(wait_until([&] { return !daemon.entries().empty(); }, 3000));

    std::string config = daemon.dir().path() + "/brakvel.conf";
    const int probes = 15;
    for (int run = 0; run < probes; ++run) {
        SCOPED_TRACE("probe run " + std::to_string(run));
        run_result probe = run_program({BRAKVEL_PROBE_BIN, config}, "", 20000);
        EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
        for (int i = 0; i < BLOCKS; ++i) {
            char value[64];
            snprintf(value, sizeof value, "r%d_0", i);
            std::string shown = value;
            snprintf(value, sizeof value, "%6d  0x%04X", 100 + i, 100 + i);
            EXPECT_NE(probe.out.find(shown), std::string::npos) << probe.out;
            EXPECT_NE(probe.out.find(shown + std::string(16 - shown.size() + 1, ' ') + value), std::string::npos)
                << probe.out;
        }
        EXPECT_EQ(count_of(probe.out, "reply in"), static_cast<size_t>(BLOCKS)) << probe.out;
    }
    EXPECT_EQ(daemon.stop(), 1);
    // The daemon read every block of every cycle.
    std::string log = daemon.log();
    EXPECT_EQ(count_of(log, "WARNING"), 0u) << log;
    EXPECT_EQ(daemon.program().err().find("Modbus"), std::string::npos) << daemon.program().err();
    simulator.program().signal(SIGTERM);
    EXPECT_EQ(simulator.program().wait_exit(2000), 0);
}
