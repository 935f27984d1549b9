// brakvel-probe against the simulator: the values of two slaves sharing a
// line, an exception reply decoded by its code, a silent slave, a text
// device's transcript, and the rules that would hold; no log, no queue.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}


struct probe_site {
    temp_dir dir;
    std::string modbus_link = dir.path() + "/meters";
    std::string text_link = dir.path() + "/thermo";
    std::string log_path = dir.path() + "/brakvel.log";
    std::string config;

    probe_site() {
        config = dir.write(
            "brakvel.conf",
            "[common]\nlogfile=" + log_path + "\npoll_time=100\nquantize=5\n\n" +
                port_section("port_meters", modbus_link) + port_section("port_thermo", text_link) +
                "[device_north]\nprotocol=modbus\naddress=3\nname=north\nport=port_meters\nregister_v=20,2,north\n\n"
                "[device_south]\nprotocol=modbus\naddress=4\nname=south\nport=port_meters\nregister_v=20,1,south\n"
                "register_x=30,2,fault\n\n"
                "[device_spare]\nprotocol=modbus\naddress=5\nname=spare\nport=port_meters\nregister_v=20,1,spare\n\n"
                "[device_thermo]\nprotocol=textio\nname=thermo\nport=port_thermo\nsay1=ID?<cr>\nreceive1=THERMO-1\n"
                "say2=X?<cr>\nreceive2=OK\n\n"
                "[state_north]\nname=north set\ncondition=north0 == 1234\nmessage=north\nreaction=log\n\n"
                "[state_id]\nname=thermometer seen\nregexp=THERMO-(\\\\d)\nmessage=id match0\nreaction=log\n\n"
                "[init]\n");
    }
    run_result probe(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> argv = {BRAKVEL_PROBE_BIN, config};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv, "", 20000);
    }
};

}  // namespace

TEST(Probe, ShowsTwoSlavesAnExceptionASilentSlaveAndATranscript) {
    queue_guard queue;
    probe_site site;
    std::string presets = site.dir.write("presets", "# south meter\n\n4:20=7   # level\n");
    simulator_program meters({"modbus", site.modbus_link, "--slave", "3", "--slave", "4", "--set",
                      "3:20=1234", "--set", "3:21=0xBEEF", "--registers", presets, "--exception", "2:30-3F", "--silent",
                      "5"});
    simulator_program thermo({"text", site.text_link});

    run_result r = site.probe();
    EXPECT_EQ(r.status, 1) << r.err;  // the spare slave did not answer
    EXPECT_EQ(r.err, "");
    const std::string& out = r.out;

    EXPECT_NE(out.find("device north: Modbus slave 3 on " + site.modbus_link +
                       ", 9600 8N1\n"
                       "  register_v: registers 0x0020 to 0x0021: reply in "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("    north0             1234  0x04D2\n"
                       "    north1            48879  0xBEEF\n"
                       "  rules that would hold:\n"
                       "    [state_north] north set\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("    south0                7  0x0007\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("  register_x: registers 0x0030 to 0x0031: exception 2 \\(illegal "
                                                  "data address\\) after [0-9]+ ms; the daemon logs it as a CRC "
                                                  "error\n")))
        << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("device spare: Modbus slave 5 on [^\n]*\n  register_v: registers 0x0020 to 0x0020: no reply "
                        "within poll_time \\(timeout\\) after [0-9]+ ms\n"
                        // The rules read every device's variables, as in the daemon.
                        "  rules that would hold:\n    \\[state_north\\] north set\n")))
        << out;
    EXPECT_NE(out.find("device thermo: text device on " + site.text_link +
                       ", 9600 8N1\n"
                       "  > ID?\\r\n  < THERMO-1\\n\\n\n"
                       "  > X?\\r\n  < ERR\\n\\n\n"
                       "  broken handshake: expected OK\n"
                       "  rules that would hold:\n"
                       "    [state_north] north set\n"
                       "    [state_id] thermometer seen\n"),
              std::string::npos)
        << out;

    // It raised nothing anywhere.
    EXPECT_FALSE(exists(site.log_path));
    EXPECT_EQ(existing_queue_id(), -1);
}

TEST(Probe, OneDeviceByName) {
    probe_site site;
    simulator_program thermo({"text", site.text_link});
    run_result r = site.probe({"thermo"});
    EXPECT_EQ(r.out.rfind("device thermo: ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("device north"), std::string::npos);

    run_result unknown = site.probe({"nowhere"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "brakvel-probe: no device named nowhere in " + site.config + "\n");
}

// A rule over registers of a device the probe did not read decides on
// values never read: it is not listed.
TEST(Probe, OneDeviceListsOnlyTheRulesOverWhatItRead) {
    probe_site site;
    simulator_program meters({"modbus", site.modbus_link, "--slave", "3", "--slave", "4", "--set",
                      "3:20=1234"});
    simulator_program thermo({"text", site.text_link});
    run_result thermo_only = site.probe({"thermo"});
    EXPECT_NE(thermo_only.out.find("  rules that would hold:\n    [state_id] thermometer seen\n"), std::string::npos)
        << thermo_only.out;
    EXPECT_EQ(thermo_only.out.find("state_north"), std::string::npos) << thermo_only.out;
    run_result north_only = site.probe({"north"});
    EXPECT_NE(north_only.out.find("  rules that would hold:\n    [state_north] north set\n"), std::string::npos)
        << north_only.out;
}

// A line that cannot be opened is reported for each of its devices' blocks
// (its open's reason on standard error), and the other line is still read.
TEST(Probe, GoesOnPastALineItCannotOpen) {
    probe_site site;
    simulator_program thermo({"text", site.text_link});
    run_result r = site.probe();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("device north: Modbus slave 3 on " + site.modbus_link +
                         ", 9600 8N1\n"
                         "  register_v: registers 0x0020 to 0x0021: the line cannot be opened\n"
                         "  rules that would hold: none\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  register_x: registers 0x0030 to 0x0031: the line cannot be opened\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("device thermo: text device on " + site.text_link + ", 9600 8N1\n  > ID?\\r\n  < THERMO-1"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(count_of(r.err, "Open device failure: No such file or directory\n"), 1u) << r.err;
    EXPECT_EQ(r.err.find("Cannot open device"), std::string::npos) << r.err;
}

TEST(Probe, LoadErrorIsTheDaemonsOwn) {
    temp_dir dir;
    std::string path = dir.write("brakvel.conf", "[common]\nlogfile=" + dir.path() + "/log\nquantize=5\n");
    run_result r = run_program({BRAKVEL_PROBE_BIN, path});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "Error loading ini file -- no poll time specified\n");
    EXPECT_FALSE(exists(dir.path() + "/log"));
}

// The probe shows a block read as the daemon's poll made it: for each way a
// slave answers, the probe's words and the daemon's log line come from the
// one reading, so a change to the reading shows in both without a change to
// the probe.
TEST(Probe, ShowsEachBlockReadAsTheDaemonsPollMakesIt) {
    struct read_case {
        const char* what;
        std::vector<std::string> faults;  // the simulator's switches
        std::string probe_words;          // what the probe prints for the block
        std::string daemon_line;          // what the daemon logs for it, or empty
    };
    const std::vector<read_case> cases = {
        {"an answer", {}, "reply in ", ""},
        {"an exception reply", {"--exception", "2:20"}, "exception 2 (illegal data address) after ",
         "CRC error from device meter on "},
        {"a silent slave", {"--silent", "3"}, "no reply within poll_time (timeout) after ",
         "Modbus timeout from device meter on "},
        {"a broken CRC", {"--corrupt-crc", "100"}, "a reply with a bad CRC or another function (CRC error) after ",
         "CRC error from device meter on "},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        std::string link = dir.path() + "/meter";
        std::vector<std::string> args = {"modbus", link, "--slave", "3", "--set", "20=42"};
        args.insert(args.end(), c.faults.begin(), c.faults.end());
        simulator_program meter(args);
        daemon_run daemon(port_section("port_meter", link) +
                              "[device_meter]\nprotocol=modbus\naddress=3\nname=meter\nport=port_meter\n"
                              "register_v=20,1,v\n",
                          5, 100);

        run_result probe = run_program({BRAKVEL_PROBE_BIN, daemon.dir().path() + "/brakvel.conf"}, "", 20000);
        EXPECT_NE(probe.out.find("  register_v: registers 0x0020 to 0x0020: " + c.probe_words), std::string::npos)
            << probe.out;
        EXPECT_EQ(probe.status, c.daemon_line.empty() ? 0 : 1) << probe.out;

        daemon.start();
        if (c.daemon_line.empty()) {
            ASSERT_TRUE(daemon.wait_for_log("message queue is disabled", 5000)) << daemon.program().err();
            usleep(300000);  // a cycle and more
            EXPECT_EQ(daemon.log().find("WARNING"), std::string::npos) << daemon.log();
        } else {
            EXPECT_TRUE(daemon.wait_for_log(c.daemon_line + link, 5000)) << daemon.log();
        }
        daemon.stop();
    }
}
