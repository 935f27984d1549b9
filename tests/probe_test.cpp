// brakvel-probe against the simulator: the values of two slaves sharing a
// line, an exception reply decoded by its code, a silent slave, a text
// device's transcript, and the rules that would hold; no log, no queue.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// lstat does not follow links, so a symbolic link whose target is gone still counts as existing.
bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}


// A configuration with two lines: three Modbus slaves on one, a text device on the other. The
// members are initialised in order, dir first, since the paths are built from it. Neither link
// exists until a simulator is started on it, so a test that leaves one out gets a line that cannot
// be opened.
struct probe_site {
    temp_dir dir;
    std::string modbus_link = dir.path() + "/meters";
    std::string text_link = dir.path() + "/thermo";
    std::string log_path = dir.path() + "/brakvel.log";
    std::string config;

    probe_site() {
        // Register numbers are hexadecimal: register_v=20,2,north reads 0x0020 and 0x0021 into
        // north0 and north1. The text device's receive2=OK is there to fail, as the simulator
        // answers X? with ERR. The four backslashes in the regexp reach the file as two.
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
    // Extra arguments follow the configuration's path, which is where the probe takes a device
    // name.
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
    // The presets file also exercises its own syntax: a comment line, an empty line and a trailing
    // comment surround the one entry, which sets register 0x20 of slave 4 to 7. It is seen again
    // below as south0.
    std::string presets = site.dir.write("presets", "# south meter\n\n4:20=7   # level\n");
    // Each fault hits one block only. The exception covers registers 0x30 to 0x3F, so south's
    // register_x at 0x30 fails while its register_v at 0x20 answers, and slave 5, the spare
    // device, is silent.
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
    // The decimal and hexadecimal columns show the same register: 1234 is 0x04D2 and 48879 is
    // 0xBEEF. As north0 is 1234, the condition of state_north holds.
    EXPECT_NE(out.find("    north0             1234  0x04D2\n"
                       "    north1            48879  0xBEEF\n"
                       "  rules that would hold:\n"
                       "    [state_north] north set\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("    south0                7  0x0007\n"), std::string::npos) << out;
    // The elapsed time differs from run to run, so a pattern stands in for it, while the rest of
    // the line, with its brackets escaped, must match exactly.
    EXPECT_TRUE(std::regex_search(out, std::regex("  register_x: registers 0x0030 to 0x0031: exception 2 \\(illegal "
                                                  "data address\\) after [0-9]+ ms; the daemon logs it as a CRC "
                                                  "error\n")))
        << out;
    // The [^\n]* stays within the header line, so the timeout has to be the first thing under the
    // spare device and cannot be found under another one.
    EXPECT_TRUE(std::regex_search(
        out, std::regex("device spare: Modbus slave 5 on [^\n]*\n  register_v: registers 0x0020 to 0x0020: no reply "
                        "within poll_time \\(timeout\\) after [0-9]+ ms\n"
                        // The rules read every device's variables, as in the daemon.
                        "  rules that would hold:\n    \\[state_north\\] north set\n")))
        << out;
    // Control characters are printed as escapes, so "\\r" here is a backslash and an r in the
    // output. The second answer breaks the handshake, yet state_id still holds because its regexp
    // matched THERMO-1 from the first.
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

// No simulator runs on the Modbus line. The output must begin with the text device's header, so
// nothing about another device comes before it. An unknown name gives status 2 with empty standard
// output, apart from status 1 for a device that did not answer.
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
    // Register 0x20 of slave 3 is set to 1234, so state_north would hold if it were read. Its
    // absence from the first run below therefore comes from the device being left out, not from
    // the value.
    simulator_program meters({"modbus", site.modbus_link, "--slave", "3", "--slave", "4", "--set",
                      "3:20=1234"});
    simulator_program thermo({"text", site.text_link});
    run_result thermo_only = site.probe({"thermo"});
    EXPECT_NE(thermo_only.out.find("  rules that would hold:\n    [state_id] thermometer seen\n"), std::string::npos)
        << thermo_only.out;
    EXPECT_EQ(thermo_only.out.find("state_north"), std::string::npos) << thermo_only.out;
    // The reverse choice shows that the rule is listed as soon as its own device is the one read.
    run_result north_only = site.probe({"north"});
    EXPECT_NE(north_only.out.find("  rules that would hold:\n    [state_north] north set\n"), std::string::npos)
        << north_only.out;
}

// A line that cannot be opened is reported for each of its devices' blocks
// (its open's reason on standard error), and the other line is still read.
TEST(Probe, GoesOnPastALineItCannotOpen) {
    // Only the text device's simulator is started, so the Modbus link does not exist and opening
    // it fails with "No such file or directory".
    probe_site site;
    simulator_program thermo({"text", site.text_link});
    run_result r = site.probe();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The list of rules is empty here because north0 has no value and this block comes before the
    // text device is read.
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
    // Three devices with four blocks share the missing line, but the reason for the failed open
    // may appear only once.
    EXPECT_EQ(count_of(r.err, "Open device failure: No such file or directory\n"), 1u) << r.err;
    EXPECT_EQ(r.err.find("Cannot open device"), std::string::npos) << r.err;
}

// The configuration names a log file but no poll_time. The load must fail with this message and
// status 6, and without creating the log file named before the error.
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
    // One way for a slave to answer, with the words expected from each program. An empty
    // daemon_line marks the good answer: the probe then has to exit with 0, and the daemon must
    // log no warning.
    struct read_case {
        const char* what;
        std::vector<std::string> faults;  // the simulator's switches
        std::string probe_words;          // what the probe prints for the block
        std::string daemon_line;          // what the daemon logs for it, or empty
    };
    // The daemon logs an exception reply and a broken CRC with the same words, while the probe
    // tells them apart. That is why two cases share a daemon_line but differ in probe_words.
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
        // Names the case in each failure message, since all four run through the same checks.
        SCOPED_TRACE(c.what);
        temp_dir dir;
        std::string link = dir.path() + "/meter";
        std::vector<std::string> args = {"modbus", link, "--slave", "3", "--set", "20=42"};
        args.insert(args.end(), c.faults.begin(), c.faults.end());
        simulator_program meter(args);
        // The probe below reads the configuration file in this object's directory, so both
        // programs work from the same device section, and the object has to exist before the probe
        // runs.
        daemon_run daemon(port_section("port_meter", link) +
                              "[device_meter]\nprotocol=modbus\naddress=3\nname=meter\nport=port_meter\n"
                              "register_v=20,1,v\n",
                          5, 100);

        // Runs to its end before daemon.start(), so that the two programs do not poll the same
        // line at once.
        run_result probe = run_program({BRAKVEL_PROBE_BIN, daemon.dir().path() + "/brakvel.conf"}, "", 20000);
        EXPECT_NE(probe.out.find("  register_v: registers 0x0020 to 0x0020: " + c.probe_words), std::string::npos)
            << probe.out;
        EXPECT_EQ(probe.status, c.daemon_line.empty() ? 0 : 1) << probe.out;

        daemon.start();
        if (c.daemon_line.empty()) {
            // A missing warning means something only once the daemon has polled. The test
            // therefore waits for a line of the running daemon first, then lets some time pass
            // before it looks.
            ASSERT_TRUE(daemon.wait_for_log("message queue is disabled", 5000)) << daemon.program().err();
            usleep(300000);  // a cycle and more
            EXPECT_EQ(daemon.log().find("WARNING"), std::string::npos) << daemon.log();
        } else {
            // The expected line ends with the link's path, which ties the message to this line.
            EXPECT_TRUE(daemon.wait_for_log(c.daemon_line + link, 5000)) << daemon.log();
        }
        daemon.stop();
    }
}

namespace {

// A meter's registers in every typed view with --decode: a word-swapped
// float, a signed value; its points with their values and qualities.
struct meter_site {
    // The points cover each outcome: volts joins two registers with the high word v1 first, temp
    // scales a signed one, and broken names w0, which no block defines. The spare device's point
    // depends on a slave the tests keep silent, so it never gets a value.
    temp_dir dir;
    std::string link = dir.path() + "/meter";
    std::string config;
    meter_site() {
        config = dir.write("brakvel.conf",
                           "[common]\nlogfile=" + dir.path() + "/brakvel.log\npoll_time=100\nquantize=5\n\n" +
                               port_section("port_meter", link) +
                               "[device_meter]\nprotocol=modbus\naddress=3\nname=meter\nport=port_meter\n"
                               "register_v=20,3,v\npoint_volts=f32(v1, v0)\nunit_volts=V\npoint_temp=s16(v2) / 10\n"
                               "point_broken=w0 + 1\n\n"
                               "[device_spare]\nprotocol=modbus\naddress=5\nname=spare\nport=port_meter\n"
                               "register_s=20,1,s\npoint_spare=s0\n\n");
    }
    // Options go before the configuration's path and the device name after it; an empty name is
    // left out, so that all devices are probed.
    run_result probe(std::vector<std::string> options, const std::string& device = "") const {
        options.insert(options.begin(), BRAKVEL_PROBE_BIN);
        options.push_back(config);
        if (!device.empty()) options.push_back(device);
        return run_program(options, "", 20000);
    }
};

// 231.5 V as a float, 0x43678000, low word first; -12.5 degrees as 0xFF83.
const std::vector<std::string> METER_REGISTERS = {"--slave",  "3",           "--slave", "5",
                                                  "--silent", "5",           "--set",   "3:20=0x8000",
                                                  "--set",    "3:21=0x4367", "--set",   "3:22=0xFF83"};

}  // namespace

// v0 is 0x8000 and v1 is 0x4367, so each order joins the same four bytes differently: ABCD gives
// 0x80004367, CDAB 0x43678000, BADC 0x00806743 and DCBA 0x67430080. Only CDAB is the float 231.5,
// the same order that point_volts spells out as f32(v1, v0).
TEST(Probe, DecodeShowsEveryTypedViewAndThePoints) {
    meter_site site;
    std::vector<std::string> argv = {"modbus", site.link};
    argv.insert(argv.end(), METER_REGISTERS.begin(), METER_REGISTERS.end());
    simulator_program meter(argv);
    run_result r = site.probe({"--decode"});
    EXPECT_EQ(r.status, 1) << r.err;  // the spare slave is silent
    const std::string& out = r.out;
    // The signed view differs once the top bit is set: 0xFF83 is 65411 unsigned and 65411 - 65536
    // = -125 signed, while 0x4367 is 17255 in both.
    EXPECT_NE(out.find("    v0               u16 32768  s16 -32768  0x8000\n"
                       "    v1               u16 17255  s16  17255  0x4367\n"
                       "    v2               u16 65411  s16   -125  0xFF83\n"),
              std::string::npos)
        << out;
    // The pair v0, v1 in the four orders: CDAB is the meter's.
    // Checked against Python's struct module: the pair v0, v1 in the four
    // orders, CDAB the meter's.
    EXPECT_NE(out.find("    v0,v1                    ABCD  u32 2147500903  s32 -2147466393  f32 -2.4179405e-41\n"
                       "                             CDAB  u32 1130856448  s32  1130856448  f32 231.5\n"
                       "                             BADC  u32    8415043  s32     8415043  f32 1.17919868e-38\n"
                       "                             DCBA  u32 1732444288  s32  1732444288  f32 9.20870688e+23\n"
                       "    v1,v2                    ABCD  u32 1130889091  s32  1130889091  f32 231.998093\n"
                       "                             CDAB  u32 4286792551  s32    -8174745  f32 -nan\n"),
              std::string::npos)
        << out;
    // temp is -125 / 10 = -12.5 and has no unit, since the configuration gives none. A point that
    // cannot be evaluated keeps its line, with the reason in place of a value.
    EXPECT_NE(out.find("  points:\n"
                       "    volts            231.5 V (good)\n"
                       "    temp             -12.5 (good)\n"
                       "    broken           (not sent: does not compile or names a missing variable)\n"),
              std::string::npos)
        << out;
    // Unlike broken, this point is valid; it lacks a value only because its slave never answered.
    EXPECT_NE(out.find("  points:\n    spare            (never read)\n"), std::string::npos) << out;
}

TEST(Probe, JsonIsOneDocumentOfTheSame) {
    meter_site site;
    std::vector<std::string> argv = {"modbus", site.link};
    argv.insert(argv.end(), METER_REGISTERS.begin(), METER_REGISTERS.end());
    simulator_program meter(argv);
    run_result r = site.probe({"--json", "--decode"});
    EXPECT_EQ(r.status, 1) << r.err;
    // parse throws on text before or after the document, so the output has to be JSON alone.
    nlohmann::json document = nlohmann::json::parse(r.out);
    const nlohmann::json& meter_json = document["devices"][0];
    EXPECT_EQ(meter_json["device"], "meter");
    EXPECT_EQ(meter_json["slave"], 3);
    const nlohmann::json& block = meter_json["blocks"][0];
    EXPECT_EQ(block["block"], "register_v");
    EXPECT_EQ(block["result"], "ok");
    EXPECT_EQ(block["registers"][2]["s16"], -125);
    EXPECT_EQ(block["pairs"][0]["CDAB"]["f32"], 231.5);
    // The value is above the largest signed 32-bit number, 2147483647, hence the unsigned literal.
    EXPECT_EQ(block["pairs"][0]["ABCD"]["u32"], 2147500903u);
    // The pair v1, v2 in CDAB order is 0xFF834367: all exponent bits set and a fraction that is
    // not zero, so not a number. JSON has no way to write that, and null takes its place.
    EXPECT_TRUE(block["pairs"][1]["CDAB"]["f32"].is_null());  // a NaN
    // Compares the whole object, so a missing or an additional key fails as well; the order of the
    // keys does not matter.
    EXPECT_EQ(meter_json["points"][0],
              nlohmann::json::parse(R"({"name":"volts","value":231.5,"quality":"good","unit":"V"})"));
    EXPECT_EQ(meter_json["answered"], true);
    // Devices keep the configuration's order, so the spare one is second. Its silence shows at all
    // three levels: the block's result, the point's quality and the device's answered flag.
    const nlohmann::json& spare = document["devices"][1];
    EXPECT_EQ(spare["blocks"][0]["result"], "timeout");
    EXPECT_EQ(spare["points"][0]["quality"], "never read");
    EXPECT_EQ(spare["answered"], false);
}

// --count polls again and again: the reads per block, each kind counted,
// with the spread of the reply times.
TEST(Probe, CountSumsUpTheReadsOfEveryBlock) {
    meter_site site;
    // The exact split of 3 good and 2 bad reads expected below needs the simulator to spoil
    // replies in a repeatable way, not at random.
    std::vector<std::string> argv = {"modbus", site.link, "--corrupt-crc", "40"};
    argv.insert(argv.end(), METER_REGISTERS.begin(), METER_REGISTERS.end());
    simulator_program meter(argv);
    run_result r = site.probe({"--count", "5"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("  reads of 5 polls:\n    register_v: 5 reads: 3 ok, 0 timed out, 2 "
                                            "CRC errors, 0 other; reply [0-9.]+/[0-9.]+/[0-9.]+ ms "
                                            "\\(min/median/max\\)\n")))
        << r.out;
    // The check stops at the semicolon: with no reply at all there are no times whose spread could
    // be expected.
    EXPECT_NE(r.out.find("    register_s: 5 reads: 0 ok, 5 timed out, 0 CRC errors, 0 other;"), std::string::npos)
        << r.out;
    // One pass is shown: the device's header once.
    EXPECT_EQ(count_of(r.out, "device meter:"), 1u);

    // Naming the device leaves it alone in the document, so it is found at index 0, and each of
    // the three polls must count as one timeout.
    run_result json = site.probe({"--count", "3", "--json"}, "spare");
    nlohmann::json document = nlohmann::json::parse(json.out);
    EXPECT_EQ(document["devices"].size(), 1u);
    EXPECT_EQ(document["devices"][0]["blocks"][0]["reads"]["timeout"], 3);

    // Zero, text, a negative number and 100001 are all refused with status 2 and nothing on
    // standard output, so no poll's result is shown for a bad count.
    for (const char* wrong : {"0", "x", "-1", "100001"}) {
        run_result refused = site.probe({"--count", wrong});
        EXPECT_EQ(refused.status, 2) << wrong;
        EXPECT_EQ(refused.out, "");
    }
}
