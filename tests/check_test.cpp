// brakvel-check against a table of configurations: every trap the loader
// accepts silently gives one warning naming its section and key, a clean
// configuration gives none, and a load error ends it with the daemon's own
// message and status. The log file is never created.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// A device that exists on every machine: one that does not is warned of.
const std::string PORT = "[port_a]\ndevice=/dev/null\nspeed=9600\ndatabits=8\nstopbits=1\nparity=0\n\n";
// The block starts at register 0x10 (the address is read as hexadecimal) and holds two registers,
// which the rules and points know as v0 and v1. STATE and FEED's points rely on these names.
const std::string MODBUS = "[device_m]\nprotocol=modbus\naddress=3\nname=meter\nport=port_a\nregister_v=10,2,v\n\n";
// One complete step: what say1 sends is followed by the receive1 that takes its answer. The traps
// on steps break this pair, by a second say in between or by taking the receive away.
const std::string TEXT = "[device_t]\nprotocol=textio\nname=thermo\nport=port_a\nsay1=T?<cr>\nreceive1=T=\n\n";
// The condition needs v0, so a configuration with this rule must also have MODBUS or
// POINTS_MODBUS, or it gains a warning about a missing variable.
const std::string STATE = "[state_high]\nname=high\ncondition=v0 > 5\nmessage=high\nreaction=log,WARNING\n\n";
// Four backslashes here are two in the file, and the key file decodes those to the one that the
// expression sees: T=(\d+). Its single capture group is what makes match0 a known name in the
// condition.
const std::string MATCH =
    "[state_hot]\nname=hot\nregexp=T=(\\\\d+)\ncondition=match0 > 30\nmessage=hot match0\nreaction=log\n\n";

// A Modbus device with points, and the feed they go to.
const std::string POINTS_MODBUS =
    "[device_m]\nprotocol=modbus\naddress=3\nname=meter\nport=port_a\nregister_v=10,2,v\n"
    "point_volts=f32(v1, v0)\ndeadband_volts=0.5\nunit_volts=V\nheartbeat_volts=60\npoint_fresh=v_ok && v_age < 10\n\n";
// The points of POINTS_MODBUS are tested together with this section; a [feed] without its socket
// key is a trap of its own.
const std::string FEED = "[feed]\nsocket=feed.sock\n\n";

// Changes the first occurrence only, so the searched text must be long enough to hit the intended
// key. If it is not found the test fails, because an unchanged configuration would otherwise be
// tested in place of the trap; the text then comes back as it was.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// lstat does not follow a symbolic link, so a link whose target is missing counts as existing too.
// Any failure of the call reads as "not there".
bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// A configuration file in a temporary directory of its own, with the log path beside it. The order
// of the members matters: log_path is built from dir, so dir must be declared first. The directory
// belongs to the object, which must therefore outlive every run that reads the file.
struct checked_config {
    temp_dir dir;
    std::string log_path = dir.path() + "/brakvel.log";
    std::string path;
    // The text in common lands directly under [common], before any other section header, so it may
    // hold only keys of that section. Left at its default it supplies the two keys that the loader
    // wants beside logfile.
    checked_config(const std::string& sections, const std::string& common = "poll_time=50\nquantize=5\n") {
        path = dir.write("brakvel.conf", "[common]\nlogfile=" + log_path + "\n" + common + "\n" + sections);
    }
    run_result check() const { return run_program({BRAKVEL_CHECK_BIN, path}); }
};

// One row of a table: a base configuration with a single thing wrong, and the line it must give.
// The last two members have defaults, so most rows stop after the expected line; a row that
// changes common has to write out prefix as well.
struct trap_case {
    const char* trap;
    std::string sections;
    std::string expected;  // the one warning line
    bool prefix = false;   // the line goes on with the library's own words
    // SiteTrapsGiveTheirWarnings gives this an empty value to pick out the row with the relative
    // log path, which it then runs in another way.
    std::string common = "poll_time=50\nquantize=5\n";
};

// The checker on the case's configuration: status 1, the one warning line
// (or its beginning), and no log file.
void expect_one_warning(const trap_case& c) {
    // The expectations below do not stop at a failure, so the remaining rows still run; the trace
    // tells which row a failure belongs to.
    SCOPED_TRACE(c.trap);
    checked_config config(c.sections, c.common);
    run_result r = config.check();
    // Warnings are a result and not an error: they go to standard output with status 1, and
    // standard error stays empty. A load error is the reverse, with status 6 and its message on
    // standard error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // The rest of such a line is the wording of the expression or regexp library, so only the
    // checker's own beginning is compared.
    if (c.prefix)
        EXPECT_EQ(r.out.substr(0, c.expected.size()), c.expected) << r.out;
    else
        EXPECT_EQ(r.out, c.expected + "\n");
    // For a prefix row this is the only check that no second warning follows and that the
    // library's words brought no line break with them.
    EXPECT_EQ(count_of(r.out, "\n"), 1u) << r.out;
    EXPECT_FALSE(exists(config.log_path));
}

}  // namespace

TEST(Check, CleanConfigurationGivesNoWarning) {
    // Every section kind that the loader knows is present, [init] even without a key, so a warning
    // here means that the checker objects to ordinary use.
    checked_config config(PORT + MODBUS + TEXT + STATE + MATCH + "[init]\n");
    run_result r = config.check();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists(config.log_path));
}

TEST(Check, EachSilentTrapGivesItsWarning) {
    // The base is clean by itself, as the test above shows for the same sections. Each row changes
    // one thing in it, so a second line in the output would be a side effect of that one change.
    std::string base = PORT + MODBUS + TEXT + STATE;
    // In the escape rows a single backslash reaches the file: "\\s" here is \s there, which the
    // key file turns into a blank before the expression is compiled. In the overlap row,
    // register_v covers 0x10 and 0x11 and register_w starts at 0x11, so they share one register.
    // The rows on points leave out TEXT and STATE, which they do not need.
    std::vector<trap_case> cases = {
        {"section of no kind", base + "[stat_low]\nname=low\n",
         "[stat_low]: the name holds none of port, device, state, init: the section is ignored"},
        {"key nobody reads", replaced(base, "parity=0\n", "parity=0\nbaud=9600\n"), "[port_a] baud: is read by nobody"},
        {"misspelt key of a rule", replaced(base, "message=high\n", "mesage=x\nmessage=high\n"),
         "[state_high] mesage: is read by nobody"},
        {"parity as a word", replaced(base, "parity=0", "parity=even"),
         "[port_a] parity: \"even\" is not -1 (odd), 0 (none) or 1 (even): the line runs without parity"},
        {"speed out of the table", replaced(base, "speed=9600", "speed=14400"),
         "[port_a] speed: 14400 is not a speed of the line table: the line runs at 9600"},
        {"level word in lower case", replaced(base, "log,WARNING", "log,warning"),
         "[state_high] reaction: level \"warning\" is none of NOTICE, WARNING, ERROR, INFO: the line is logged as "
         "EMERGENCY"},
        {"condition that does not compile", replaced(base, "v0 > 5", "v0 > (5"),
         "[state_high] condition: does not compile: ", true},
        {"misspelt variable", replaced(base, "v0 > 5", "vv0 > 5"),
         "[state_high] condition: names no variable that exists (vv0); the rule never holds"},
        {"match variable without a regexp", replaced(base, "v0 > 5", "match0 > 5"),
         "[state_high] condition: names no variable that exists (match0); the rule never holds"},
        {"regexp that does not compile", base + replaced(MATCH, "(\\\\d+)", "(\\\\d+"),
         "[state_hot] regexp: does not compile (", true},
        {"regexp that is not UTF-8", base + replaced(MATCH, "(\\\\d+)", "(\\\\d+)\xFF\xFE"),
         "[state_hot] regexp: cannot be read as text (not UTF-8): the rule has no regexp"},
        {"blank escape in a regexp", base + replaced(MATCH, "(\\\\d+)", "(\\\\d+)\\s"),
         "[state_hot] regexp: \\s becomes a blank before the expression sees it: write \\\\s"},
        {"tab escape in a regexp", base + replaced(MATCH, "(\\\\d+)", "\\t(\\\\d+)"),
         "[state_hot] regexp: \\t becomes a tab before the expression sees it: write \\\\t"},
        {"line feed escape in a regexp", base + replaced(MATCH, "(\\\\d+)", "(\\\\d+)\\n"),
         "[state_hot] regexp: \\n becomes a line feed before the expression sees it: write \\\\n"},
        {"carriage return escape in a regexp", base + replaced(MATCH, "(\\\\d+)", "(\\\\d+)\\r"),
         "[state_hot] regexp: \\r becomes a carriage return before the expression sees it: write \\\\r"},
        {"register block over 125", replaced(base, "register_v=10,2,v", "register_v=10,126,v"),
         "[device_m] register_v: reads 126 registers: one request may ask for at most 125"},
        {"overlapping register blocks", replaced(base, "register_v=10,2,v\n", "register_v=10,2,v\nregister_w=11,1,w\n"),
         "[device_m] register_w: overlaps register_v (registers 0x10 to 0x11)"},
        {"duplicate device names", replaced(base, "name=thermo", "name=meter"),
         "[device_t] name: \"meter\" names another device too: their log lines cannot be told apart"},
        {"say before the receive of another", replaced(base, "say1=T?<cr>\n", "say1=T?<cr>\nsay2=H?<cr>\n"),
         "[device_t] say2: comes before the receive of say1 of [device_t]: the loader passes it over"},
        {"say with no receive at all", replaced(base, "receive1=T=\n", ""),
         "[device_t] say1: no receive follows: the step is never played"},
        {"point that does not compile", PORT + replaced(POINTS_MODBUS, "f32(v1, v0)", "f32(v1, v0") + FEED,
         "[device_m] point_volts: does not compile: ", true},
        {"point over a variable that does not exist",
         PORT + replaced(POINTS_MODBUS, "f32(v1, v0)", "f32(w1, v0)") + FEED,
         "[device_m] point_volts: names no variable that exists (w1); the point is never sent"},
        {"negative deadband", PORT + replaced(POINTS_MODBUS, "deadband_volts=0.5", "deadband_volts=-0.5") + FEED,
         "[device_m] deadband_volts: -0.5 is negative: the point is sent in every cycle"},
        {"point given twice", PORT + replaced(POINTS_MODBUS, "point_fresh=", "point_volts=v0\npoint_fresh=") + FEED,
         "[device_m] point_volts: is given 2 times: the last value counts, once"},
        {"setting of no point", PORT + replaced(POINTS_MODBUS, "unit_volts=V", "unit_volt=V") + FEED,
         "[device_m] unit_volt: is read by nobody"},
        {"feed without a socket", PORT + POINTS_MODBUS + "[feed]\n\n", "[feed]: has no socket key: nothing is sent"},
        {"negative poll time", base, "[common] poll_time: -50 is not positive: every reply wait fails at once", false,
         "poll_time=-50\nquantize=5\n"},
        {"negative quantize", base,
         "[common] quantize: -1 is not positive: each rule raises one event and then never again", false,
         "poll_time=50\nquantize=-1\n"},
    };
    for (const trap_case& c : cases) expect_one_warning(c);
}

// What shows only beside the rest of the site or on this machine: each trap
// gives its one line naming section and key.
TEST(Check, SiteTrapsGiveTheirWarnings) {
    // The section name serves as the device's name and as the prefix of its variables, device_n_
    // for device_n. Two meters can then differ in address or port alone, without a warning about
    // equal names.
    auto meter = [](const std::string& section, const std::string& address, const std::string& port) {
        return "[" + section + "]\nprotocol=modbus\naddress=" + address + "\nname=" + section + "\nport=" + port +
               "\nregister_v=10,2," + section + "_\n\n";
    };
    // The configurations name this terminal by its path, so it has to stay open until the last
    // check of the test, which uses it again for port_p.
    pty_pair terminal;
    // There is no Modbus device here. With one, 7 data bits would also meet the rule on RTU
    // frames, and the row would no longer show the pseudo-terminal rule alone.
    const std::string text_on_pty = replaced(PORT, "/dev/null", terminal.slave_path()) + TEXT + MATCH;
    std::string base = PORT + MODBUS + STATE;
    // The expected texts quote values as the key file decodes them, so the regexp in the comment
    // row has one backslash where the file has two. In the address row both devices answer to 3 on
    // port_a; on different ports the same address is fine, as the clean configuration at the end
    // shows.
    std::vector<trap_case> cases = {
        {"condition that assigns", replaced(base, "v0 > 5", "v0 = 4"),
         "[state_high] condition: \"v0 = 4\" assigns to a variable (= where == compares): the rule always holds and "
         "changes what the other rules read"},
        {"device that does not exist", replaced(base, "/dev/null", "/nonexistent/ttyUSB7"),
         "[port_a] device: /nonexistent/ttyUSB7 does not exist here: the daemon ends with status 4 at the line's "
         "first poll (with on_port_failure=continue its devices fail every cycle)"},
        {"comment after a regexp", base + replaced(MATCH, "(\\\\d+)", "(\\\\d+)  # the temperature"),
         "[state_hot] regexp: \"T=(\\d+)  # the temperature\" ends in \"  # the temperature\", which a key file "
         "takes as part of the value (a comment stands on a line of its own): the rule never matches what was "
         "meant"},
        {"section given twice", base + "[state_high]\nname=again\n",
         "[state_high]: given 2 times: the loader reads them as one section, a later key overriding the same key "
         "before it"},
        {"slave address twice on one line", base + meter("device_n", "3", "port_a"),
         "[device_n] address: 3 is also the address of [device_m] on the same line: both read the one meter's "
         "replies"},
        {"two ports on one device", base + replaced(PORT, "port_a", "port_b"),
         "[port_b] device: /dev/null is also the device of [port_a]: two ports drive one line, each with its own "
         "settings"},
        {"7 data bits on a Modbus line", replaced(base, "databits=8", "databits=7"),
         "[port_a] databits: 7 on the line of the Modbus device [device_m]: an RTU frame has 8 data bits, so no "
         "reply passes its CRC"},
        {"relative log path", base,
         "[common] logfile: brakvel.log is relative: the daemon takes it from its start directory (/ under the "
         "service unit, where it cannot write)",
         false, ""},
        {"parity on a text device's pseudo-terminal", replaced(text_on_pty, "parity=0", "parity=1"),
         "[port_a] parity: 1 on a pseudo-terminal that the text device [device_t] uses: the terminal keeps no "
         "parity or 7 bits, and the daemon's second open of it fails (status 4); use parity=0 and databits=8 "
         "there"},
        {"7 data bits on a text device's pseudo-terminal", replaced(text_on_pty, "databits=8", "databits=7"),
         "[port_a] databits: 7 on a pseudo-terminal that the text device [device_t] uses: the terminal keeps no "
         "parity or 7 bits, and the daemon's second open of it fails (status 4); use parity=0 and databits=8 "
         "there"},
    };
    // This loop repeats what expect_one_warning does because one row needs its own file and
    // working directory. The shared checks follow below, after either branch has filled r.
    for (const trap_case& c : cases) {
        SCOPED_TRACE(c.trap);
        run_result r;
        if (c.common.empty()) {
            // The log path as written, relative, in a directory of its own.
            temp_dir dir;
            std::string path =
                dir.write("brakvel.conf", "[common]\nlogfile=brakvel.log\npoll_time=50\nquantize=5\n\n" + c.sections);
            // The program runs inside dir, so a relative log file created by mistake would appear
            // there, which is where the next check looks.
            r = run_program({BRAKVEL_CHECK_BIN, path}, "", 10000, dir.path());
            EXPECT_FALSE(exists(dir.path() + "/brakvel.log"));
        } else {
            // Here the log path is absolute, so the directory the checker starts in has no
            // influence on the result.
            checked_config config(c.sections, c.common);
            r = config.check();
        }
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.expected + "\n");
    }
    // A "#" that belongs to the expression, parity on a pseudo-terminal that
    // only Modbus devices use, and a second slave address: nothing.
    std::string fine = base + replaced(MATCH, "T=(\\\\d+)", "Sensor #(\\\\d+)") + meter("device_n", "4", "port_a") +
                       replaced(replaced(replaced(PORT, "port_a", "port_p"), "/dev/null", terminal.slave_path()),
                                "parity=0", "parity=1") +
                       meter("device_p", "3", "port_p");
    // Near misses of the traps above, all in one file. device_n has address 4 beside the 3 of
    // device_m on port_a; device_p has 3 again, but on port_p. The parity of 1 is on a
    // pseudo-terminal without a text device, and the # stands inside the expression, although a
    // blank comes before it.
    checked_config clean(fine);
    run_result r = clean.check();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

// The package's sample and every daemon configuration of the examples give
// no warning, but for devices and log paths that this machine lacks (or that
// are relative, as the demo's, which runs in a directory of its own).
TEST(Check, SampleAndExamplesGiveNoWarning) {
    for (const std::string& path :
         {std::string(TEST_SOURCE_DIR) + "/../dist/brakvel.conf", std::string(EXAMPLES_DIR) + "/brakvel.conf",
          std::string(EXAMPLES_DIR) + "/demo.conf"}) {
        SCOPED_TRACE(path);
        run_result r = run_program({BRAKVEL_CHECK_BIN, path});
        EXPECT_EQ(r.err, "");
        // Status 1 is allowed because a path that this machine lacks is a warning like any other.
        // A load error would give 6 and fail here.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
        for (const std::string& line : lines_of(r.out)) {
            // rfind with position 0 asks whether the line begins with the text. Both the key and
            // the reason must fit, so another complaint about logfile or device still fails the
            // test.
            bool machine_path =
                (line.rfind("[common] logfile: ", 0) == 0 && (line.find(" cannot be created: ") != std::string::npos ||
                                                              line.find(" is relative: ") != std::string::npos)) ||
                (line.find("] device: ") != std::string::npos &&
                 line.find(" does not exist here: ") != std::string::npos);
            EXPECT_TRUE(machine_path) << line;
        }
    }
}

// Points and the feed where nothing is wrong.
TEST(Check, CleanPointsAndFeedGiveNoWarning) {
    // Besides v0 and v1 the points use v_ok and v_age, which the block v must supply as names too.
    // The deadband, unit and heartbeat keys have to be recognised through the point whose name
    // they carry.
    checked_config clean(PORT + POINTS_MODBUS + FEED + STATE);
    run_result r = clean.check();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

// Alarms: a clean alarm gives nothing; keys of an alarm on a rule without
// one, and a clear whose form gives no hysteresis or holds with the
// condition, each give their line.
TEST(Check, AlarmTrapsGiveTheirWarnings) {
    // The alarm is raised below 200 and cleared above 220. At 210 neither condition holds, so the
    // alarm keeps its state; this gap is the hysteresis that the rows below take away. The delays
    // show both accepted forms, a bare number and one with an s.
    const std::string alarm = "[state_low]\nname=low\ncondition=v0 < 200\nmessage=low\nreaction=log\nalarm=yes\n"
                              "clear=v0 > 220\non_delay=3\noff_delay=30s\nstale=hold\nclear_record=yes\n\n";
    std::string base = PORT + MODBUS + STATE;
    // The unchanged alarm is checked first, since the rows on clear are made from it by replacing
    // one expression.
    checked_config clean(base + alarm);
    run_result r = clean.check();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    // With v0 >= 200 the clear is the exact opposite of v0 < 200: 199 raises, 200 clears, and
    // nothing lies between. With v0 > 150 both hold from just above 150 to just below 200, and the
    // expected line names 175 as a value where they do. The first four rows put alarm keys on a
    // rule that has no alarm=yes.
    std::vector<trap_case> cases = {
        {"clear on a rule without state", replaced(base, "reaction=log,WARNING\n", "reaction=log,WARNING\nclear=v0 < 3\n"),
         "[state_high] clear: a clear condition on a rule without state (no alarm=yes) is ignored"},
        {"delay on a rule without state", replaced(base, "reaction=log,WARNING\n", "reaction=log,WARNING\non_delay=30s\n"),
         "[state_high] on_delay: a delay on a rule without state (no alarm=yes) is ignored"},
        {"off-delay on a rule without state",
         replaced(base, "reaction=log,WARNING\n", "reaction=log,WARNING\noff_delay=2\n"),
         "[state_high] off_delay: a delay on a rule without state (no alarm=yes) is ignored"},
        {"alarm that is not yes", replaced(base, "reaction=log,WARNING\n", "reaction=log,WARNING\nalarm=true\n"),
         "[state_high] alarm: \"true\" is not yes: the rule stays a plain rule"},
        {"the condition reversed at the same limit", base + replaced(alarm, "v0 > 220", "v0 >= 200"),
         "[state_low] clear: is the condition reversed at the same limit (200): it can never hold while the condition "
         "holds but gives no hysteresis band, so the alarm still raises and clears at every crossing; set its limit "
         "beyond 200 or leave it out"},
        {"the same comparison reversed, operands swapped", base + replaced(alarm, "v0 > 220", "200 < v0"),
         "[state_low] clear: is the condition reversed at the same limit (200): it can never hold while the condition "
         "holds but gives no hysteresis band, so the alarm still raises and clears at every crossing; set its limit "
         "beyond 200 or leave it out"},
        {"a clear on the wrong side", base + replaced(alarm, "v0 > 220", "v0 < 220"),
         "[state_low] clear: holds whenever v0 is below 200, together with the condition (both hold at 199): the "
         "alarm clears at once and is raised again"},
        {"a clear band that overlaps", base + replaced(alarm, "v0 > 220", "(v0 > 150)"),
         "[state_low] clear: holds together with the condition (both hold at v0 = 175): the alarm clears at once "
         "and is raised again"},
        {"a clear that does not compile", base + replaced(alarm, "v0 > 220", "v0 > (220"),
         "[state_low] clear: does not compile: ", true},
        {"a clear over a missing variable", base + replaced(alarm, "v0 > 220", "w0 > 220"),
         "[state_low] clear: names no variable that exists (w0); the alarm never clears"},
    };
    for (const trap_case& c : cases) expect_one_warning(c);
    // A malformed key of an alarm is the loader's error, as the daemon's.
    checked_config bad(base + replaced(alarm, "on_delay=3", "on_delay=3x"));
    r = bad.check();
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "Error loading ini file -- invalid on_delay (3x) specified for state_low\n");
}

// The daemon would log nowhere; the checker says so and creates nothing on
// the way, neither the file nor its directory.
TEST(Check, LogFileTheDaemonCannotOpen) {
    // The directory of the log is missing, not just the file. Opening the log for appending could
    // not create it, so the daemon would fail in the same way.
    temp_dir dir;
    std::string log_path = dir.path() + "/missing/brakvel.log";
    std::string path =
        dir.write("brakvel.conf", "[common]\nlogfile=" + log_path + "\npoll_time=50\nquantize=5\n\n" + PORT);
    run_result r = run_program({BRAKVEL_CHECK_BIN, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[common] logfile: " + log_path +
                         " cannot be created: No such file or directory: the daemon could not open it for appending "
                         "and would log nowhere but the queue\n");
    // Looks for the directory and not the file, because a checker that created the path on its way
    // would leave this behind.
    EXPECT_FALSE(exists(dir.path() + "/missing"));

    // Here the path exists but is of the wrong kind, so the reason differs from the one above. The
    // file has no section besides [common], and that alone draws no further line.
    std::string directory_as_log =
        dir.write("dir.conf", "[common]\nlogfile=" + dir.path() + "\npoll_time=50\nquantize=5\n");
    r = run_program({BRAKVEL_CHECK_BIN, directory_as_log});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[common] logfile: " + dir.path() +
                         " is a directory: the daemon could not open it for appending and would log nowhere but the "
                         "queue\n");
}

// A load error is the daemon's own: the same message on standard error and
// the same status as the daemon gives for the same file.
TEST(Check, LoadErrorIsTheDaemonsOwn) {
    // Four ways to fail: quantize is missing, databits is out of range, the device names a port
    // that has no section, and the text is no key file at all. LOG stands for a path that is known
    // only once a run has its directory.
    std::vector<std::string> broken = {
        "[common]\nlogfile=LOG\npoll_time=50\n",
        "[common]\nlogfile=LOG\npoll_time=50\nquantize=5\n\n" + replaced(PORT, "databits=8", "databits=9"),
        "[common]\nlogfile=LOG\npoll_time=50\nquantize=5\n\n" + replaced(MODBUS, "port=port_a", "port=port_b"),
        "not a key file\x01\n",
    };
    for (const std::string& text : broken) {
        SCOPED_TRACE(text);
        daemon_run run;
        std::string log_path = run.log_path();
        // The last text has no LOG in it, and replaced would report that as a failure, so it is
        // asked for first.
        std::string path =
            run.configure(text.find("LOG") != std::string::npos ? replaced(text, "LOG", log_path) : text);
        // The checker must run before the daemon. The daemon may create the log for the same file,
        // and the check for its absence would then prove nothing about the checker.
        run_result checked = run_program({BRAKVEL_CHECK_BIN, path});
        EXPECT_EQ(checked.status, 6);
        EXPECT_EQ(checked.out, "");
        EXPECT_FALSE(exists(log_path));

        run_result daemon = run.run_to_end();
        // The daemon repeats the message in its log, which goes to standard
        // error too; the checker has no log.
        EXPECT_EQ(daemon.status, 6);
        // An empty message would be the beginning of any text, and the comparison on the next line
        // would pass without comparing anything.
        EXPECT_NE(checked.err, "");
        EXPECT_EQ(daemon.err.substr(0, checked.err.size()), checked.err);
        // If the log file exists, the daemon got as far as opening it and wrote the message a
        // second time; if not, it failed earlier and wrote it once.
        EXPECT_EQ(count_of(daemon.err, "\n"), exists(log_path) ? 2u : 1u) << daemon.err;
    }
}

TEST(Check, WrongCommandLineGivesUsage) {
    // One argument too few and one too many. The file names are never opened, and status 2 keeps a
    // wrong call apart from warnings (1) and load errors (6). The first list spells out its type
    // so that the compiler can deduce that of the whole.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{BRAKVEL_CHECK_BIN}, {BRAKVEL_CHECK_BIN, "a", "b"}}) {
        run_result r = run_program(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "usage: brakvel-check FILE\n");
    }
}

// The checker and the daemon agree on what a rule's condition can name: the
// checker warns exactly where the daemon can never hold the rule. A
// thermometer answers two readings, so a regexp of one capture group matches
// twice and defines match0 and match1; match01 is no name a capture gets.
TEST(Check, AgreesWithTheDaemonOnWhatAConditionCanName) {
    // The two flags are opposites in every row, which is the agreement under test. They are kept
    // apart because each is compared with the output of a different program.
    struct agreement_case {
        const char* what;
        const char* condition;
        bool warned;        // the checker warns about the condition
        bool daemon_holds;  // the daemon raises the rule's event
    };
    // The answer "T=25 T=31" gives match0 = 25 and match1 = 31, so match1 > 30 holds. The name
    // match01 is a different one, in spite of its equal number, and stays undefined.
    const agreement_case cases[] = {
        {"match1 over a regexp matched twice", "match1 > 30", false, true},
        {"match01, a name the captures never get", "match01 > 30", true, false},
        {"a variable no block defines", "north0 > 0", true, false},
    };
    for (const agreement_case& c : cases) {
        SCOPED_TRACE(c.what);
        pty_pair line;
        // The request is what say1 sends once <cr> has become a carriage return. Both readings
        // come in one answer, which is what makes a single group match twice.
        scripted_device thermometer(line, request_until_quiet(10, 500), answers_from({{"T?\r", "T=25 T=31\r\n"}}));
        std::string sections = port_section("port_t", line.slave_path()) +
                               "[device_t]\nprotocol=textio\nname=thermo\nport=port_t\nsay1=T?<cr>\nreceive1=T=\n\n"
                               "[state_case]\nname=case\nregexp=T=(\\\\d+)\ncondition=" +
                               std::string(c.condition) +
                               "\nmessage=case held\nreaction=log\n\n"
                               // Decided after the case's rule: once it is logged, so would the case's be.
                               "[state_seen]\nname=seen\nregexp=T=\nmessage=answer seen\nreaction=log\n";
        daemon_run daemon(sections, 60);
        // The checker reads the very file that the daemon is started with below, so a difference
        // between the two cannot come from their input.
        run_result checked = run_program({BRAKVEL_CHECK_BIN, daemon.dir().path() + "/brakvel.conf"});
        std::string warning = "[state_case] condition: names no variable that exists (";
        EXPECT_EQ(checked.out.find(warning) != std::string::npos, c.warned) << checked.out;
        // Where no warning is due, status 0 also shows that nothing else in the configuration
        // draws one.
        EXPECT_EQ(checked.status, c.warned ? 1 : 0) << checked.out;

        daemon.start();
        // That "case held" is missing means something only after the answer has been judged.
        // Without this wait, a daemon that had not yet polled would pass as one whose rule does
        // not hold.
        ASSERT_TRUE(daemon.wait_for_log("answer seen", 10000)) << daemon.program().err();
        EXPECT_EQ(daemon.log().find("case held") != std::string::npos, c.daemon_holds) << daemon.log();
        daemon.stop();
    }
}

// The checker reads its file once, as the daemon does: a pipe and a FIFO
// give the same warnings and status as the file itself.
TEST(Check, ReadsAFileAPipeAndAFifoAlike) {
    std::string base = PORT + MODBUS + TEXT + STATE;
    // Five traps in one file, from the innermost call outwards: an unknown key, a speed out of the
    // table, a level in lower case, a misspelt variable and a say without its receive. Each adds
    // one line, hence the five expected below, and the comparison covers their order too.
    checked_config config(replaced(
        replaced(replaced(replaced(replaced(base, "parity=0\n", "parity=0\nbaud=9600\n"), "speed=9600", "speed=14400"),
                          "log,WARNING", "log,warning"),
                 "v0 > 5", "vv0 > 5"),
        "receive1=T=\n", ""));
    run_result from_file = config.check();
    EXPECT_EQ(from_file.status, 1);
    EXPECT_EQ(count_of(from_file.out, "\n"), 5u) << from_file.out;

    // Process substitution needs bash; a plain sh need not have it. The checker is given the path
    // of a pipe, which cannot be read from the start again, so a second pass over the file would
    // find nothing.
    run_result from_pipe =
        run_program({"/bin/bash", "-c", std::string(BRAKVEL_CHECK_BIN) + " <(cat " + config.path + ")"});
    EXPECT_EQ(from_pipe.out, from_file.out);
    EXPECT_EQ(from_pipe.err, from_file.err);
    EXPECT_EQ(from_pipe.status, from_file.status);

    std::string fifo = config.dir.path() + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing waits until somebody opens it for reading, so the writer has to
    // run beside the checker. It sends the text once; a checker that opened the path again would
    // find no writer and hang.
    background_program writer({"/bin/sh", "-c", "cat " + config.path + " > " + fifo});
    run_result from_fifo = run_program({BRAKVEL_CHECK_BIN, fifo}, "", 10000);
    EXPECT_EQ(from_fifo.out, from_file.out);
    EXPECT_EQ(from_fifo.err, from_file.err);
    EXPECT_EQ(from_fifo.status, from_file.status);
    writer.wait_exit(2000);
}

// One line per warning whatever its message holds: a regexp whose compile
// error quotes a line feed the key file decoded.
TEST(Check, AWarningStaysOnItsLine) {
    // The group is left open and the file has a single backslash before the n. The key file
    // decodes this to a real line feed, so the expression both fails to compile and holds a line
    // break that the error message quotes.
    checked_config config(PORT + MODBUS + TEXT + STATE + replaced(MATCH, "(\\\\d+)", "(\\\\d+\\n"));
    run_result r = config.check();
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines;
    // Cuts the output at each line feed. A raw line feed inside the second message would make
    // three pieces, and the ASSERT below stops the test before the lines are compared one by one.
    for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(r.out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "[state_hot] regexp: \\n becomes a line feed before the expression sees it: write \\\\n");
    EXPECT_EQ(lines[1].rfind("[state_hot] regexp: does not compile (", 0), 0u) << lines[1];
    // This looks for a backslash followed by the letter n, the visible form in which the line feed
    // must appear in the warning.
    EXPECT_NE(lines[1].find("\\n"), std::string::npos) << lines[1];
}
