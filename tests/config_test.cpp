// The configuration loader, seen as a user sees it: the real daemon run on
// small key files (exit status, standard error, log file), and the model
// that a successful load leaves behind.
#include <glib.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/loader.h"
#include "log/log.h"
#include "model_test.h"
#include "rules/expr.h"
#include "rules/model.h"

namespace {

// Tests the loading of key files from two sides. The first part starts the real daemon on a
// configuration and compares exit status, standard error and log file, with most of the fatal
// messages listed in one table that feeds a parameterised test. The second part loads a file
// inside the test process, binds the register variables and then inspects the shared tables of
// ports, devices and states, the settings and the expression parser. The fragments below are
// joined into configurations, and their order counts: a device finds a port only if the port's
// section stands before it.
const std::string COMMON = "[common]\nlogfile=brakvel.log\npoll_time=50\nquantize=1\n";
const std::string PORT = "[port1]\ndevice=/dev/null\nspeed=9600\ndatabits=8\nstopbits=1\nparity=0\n";
// Names port1, so PORT has to be put in front of it. The section is left open at its end, and
// register lines appended to it still belong to device1.
const std::string MODBUS_HEAD = "[device1]\nprotocol=modbus\naddress=3\nname=tank\nport=port1\n";
// Lacks a reaction and a condition on purpose: a case appends the lines it wants to test, or
// leaves one out.
const std::string STATE_HEAD = "[state1]\nname=high\nmessage=level high\n";

// The trailing blanks are part of the tag that is handed to is_log_entry.
const std::string ERROR_TAG = "ERROR    ";

// Index of the first line that is text, or of the first entry for it; -1 when none.
int line_index(const std::vector<std::string>& lines, const std::string& text) {
    // Whole lines are compared, and the expected messages end in a newline, so the lines must
    // still carry theirs.
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == text) return static_cast<int>(i);
    return -1;
}
int entry_index(const std::vector<std::string>& lines, const std::string& message) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (is_log_entry(lines[i], ERROR_TAG, message)) return static_cast<int>(i);
    // With -1 for "not found", a test can check presence with >= 0 and order with a plain
    // comparison of two indexes.
    return -1;
}

// The loader's messages come at once; the load of a large file may take a while.
constexpr int RUN_MS = 10000;

// ---------------------------------------------------------------------------
// Every configuration message, through the real daemon.

struct error_case {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores, as GoogleTest demands.
    const char* label;
    std::string config;
    // The complete text with its final newline, since it is compared for equality and not searched
    // for.
    std::string message;
};

// The load ends at the first fault it meets, so a row shows one message even where more is wrong:
// [transport] also lacks databits and stopbits, but the device is reported. For registers the
// limit is on bytes, two for each register: 128 gives 256 and passes, 129 gives 258 and fails, and
// -1 gives -2, which is refused with the same message. The table must stay below COMMON, PORT and
// the other fragments, because globals of one source file are initialised from top to bottom and
// the rows copy them.
const std::vector<error_case> ERROR_CASES = {
    {"poll_time_missing", "[common]\nlogfile=brakvel.log\nquantize=1\n",
     "Error loading ini file -- no poll time specified\n"},
    {"poll_time_not_a_number", "[common]\nlogfile=brakvel.log\npoll_time=fast\nquantize=1\n",
     "Error loading ini file -- no poll time specified\n"},
    {"quantize_missing", "[common]\nlogfile=brakvel.log\npoll_time=50\n",
     "Error loading ini file -- no quantize time specified\n"},
    {"port_device_missing", COMMON + "[port1]\nspeed=9600\ndatabits=8\nstopbits=1\n",
     "Error loading ini file -- no device name specified for port in section port1\n"},
    {"port_device_not_text", COMMON + "[port1]\ndevice=/dev/\xff\xfe\nspeed=9600\ndatabits=8\nstopbits=1\n",
     "Error loading ini file -- no device name specified for port in section port1\n"},
    {"speed_missing", COMMON + "[port1]\ndevice=/dev/null\ndatabits=8\nstopbits=1\n",
     "Error loading ini file -- no speed specified for port in section port1\n"},
    {"speed_not_a_number", COMMON + "[port1]\ndevice=/dev/null\nspeed=abc\ndatabits=8\nstopbits=1\n",
     "Error loading ini file -- no speed specified for port in section port1\n"},
    {"databits_missing", COMMON + "[port1]\ndevice=/dev/null\nspeed=9600\nstopbits=1\n",
     "Error loading ini file -- no data bits specified for port in section port1\n"},
    {"databits_9", COMMON + "[port1]\ndevice=/dev/null\nspeed=9600\ndatabits=9\nstopbits=1\n",
     "Error loading ini file -- data bits (9) is invalid, section port1\n"},
    {"stopbits_missing", COMMON + "[port1]\ndevice=/dev/null\nspeed=9600\ndatabits=8\n",
     "Error loading ini file -- no stop bits specified for port in section port1\n"},
    {"stopbits_negative", COMMON + "[port1]\ndevice=/dev/null\nspeed=9600\ndatabits=7\nstopbits=-1\n",
     "Error loading ini file -- stop bits (-1) is invalid, section port1\n"},
    {"parity_2", COMMON + "[port1]\ndevice=/dev/null\nspeed=9600\ndatabits=8\nstopbits=2\nparity=2\n",
     "Error loading ini file -- no parity specified for port in section port1\n"},
    {"protocol_missing", COMMON + PORT + "[device1]\nname=tank\nport=port1\n",
     "Error loading ini file -- no protocol specified for device in section device1\n"},
    {"protocol_Modbus", COMMON + PORT + "[device1]\nprotocol=Modbus\naddress=1\nname=tank\nport=port1\n",
     "Error loading ini file -- unknow protocol Modbus specified for device in section device1\n"},
    {"protocol_MODBUS", COMMON + PORT + "[device1]\nprotocol=MODBUS\naddress=1\nname=tank\nport=port1\n",
     "Error loading ini file -- unknow protocol MODBUS specified for device in section device1\n"},
    {"modbus_address_missing", COMMON + PORT + "[device1]\nprotocol=modbus\nname=tank\nport=port1\n",
     "Error loading ini file -- no address specified for device in section device1\n"},
    {"modbus_address_hex", COMMON + PORT + "[device1]\nprotocol=modbus\naddress=0x10\nname=tank\nport=port1\n",
     "Error loading ini file -- no address specified for device in section device1\n"},
    {"modbus_address_abc", COMMON + PORT + "[device1]\nprotocol=modbus\naddress=abc\nname=tank\nport=port1\n",
     "Error loading ini file -- no address specified for device in section device1\n"},
    {"device_name_missing", COMMON + PORT + "[device1]\nprotocol=textio\nport=port1\n",
     "Error loading ini file -- no name specified for device in section device1\n"},
    {"device_port_missing", COMMON + PORT + "[device1]\nprotocol=textio\nname=modem\n",
     "Error loading ini file -- no port specified for device in section device1\n"},
    {"device_port_unknown", COMMON + PORT + "[device1]\nprotocol=textio\nname=modem\nport=Port1\n",
     "Can't find port Port1 specified for device in section device1\n"},
    {"device_port_stands_later",
     COMMON + "[device1]\nprotocol=textio\nname=modem\nport=port9\n" +
         "[port9]\ndevice=/dev/null\nspeed=9600\ndatabits=8\nstopbits=1\n",
     "Can't find port port9 specified for device in section device1\n"},
    {"register_value_not_text", COMMON + PORT + MODBUS_HEAD + "my_register=10,\xff,t\n",
     "Error loading ini file -- no address specified for my_register in section device1\n"},
    {"register_count_129", COMMON + PORT + MODBUS_HEAD + "register1=10,128,a\nregister2=10,129,t\n",
     "Error loading ini file -- MODBUS register array (register2) is too large (258=2*129) to fit packet (256) "
     "is too high in section device1\n"},
    {"register_count_negative", COMMON + PORT + MODBUS_HEAD + "register1=10,-1,t\n",
     "Error loading ini file -- MODBUS register array (register1) is too large (-2=2*-1) to fit packet (256) is "
     "too high in section device1\n"},
    {"state_name_missing", COMMON + "[state1]\nmessage=m\nreaction=log\ncondition=1\n",
     "Error loading ini file -- no name specified for state1\n"},
    {"state_message_missing", COMMON + "[state1]\nname=high\nreaction=log\ncondition=1\n",
     "Error loading ini file -- no message specified for state1\n"},
    {"state_reaction_missing", COMMON + STATE_HEAD + "condition=1\n",
     "Error loading ini file -- no reaction specified for state1\n"},
    {"state_reaction_LOG", COMMON + STATE_HEAD + "reaction=LOG\ncondition=1\n",
     "Error loading ini file -- unknown reaction (LOG) specified for state1\n"},
    {"state_reaction_without_log", COMMON + STATE_HEAD + "reaction=,NOTICE\ncondition=1\n",
     "Error loading ini file -- unknown reaction (,NOTICE) specified for state1\n"},
    {"state_reaction_empty", COMMON + STATE_HEAD + "reaction=\ncondition=1\n",
     "Error loading ini file -- unknown reaction () specified for state1\n"},
    {"state_reaction_logger", COMMON + STATE_HEAD + "reaction=logger,ERROR\ncondition=1\n",
     "Error loading ini file -- unknown reaction (logger,ERROR) specified for state1\n"},
    {"state_without_condition_or_regexp", COMMON + STATE_HEAD + "reaction=log\n",
     "Error loading ini file -- no condition neither regepx is specified for state1\n"},
    // Section kinds go by substrings of the name.
    {"transport_is_a_port", COMMON + "[transport]\nspeed=9600\n",
     "Error loading ini file -- no device name specified for port in section transport\n"},
    {"state_report_is_a_port", COMMON + "[state_report]\nname=high\nmessage=m\nreaction=log\ncondition=1\n",
     "Error loading ini file -- no device name specified for port in section state_report\n"},
    {"port_state_comm_error_is_a_port", COMMON + "[port_state_comm_error]\nspeed=9600\n",
     "Error loading ini file -- no device name specified for port in section port_state_comm_error\n"},
    {"device_state_is_also_a_rule",
     COMMON + PORT + "[device_state]\nprotocol=textio\nname=modem\nport=port1\nmessage=m\nreaction=log\n",
     "Error loading ini file -- no condition neither regepx is specified for device_state\n"},
    // An init section seen before the error: no queue exists to remove.
    {"error_after_init", COMMON + "[init]\n[state1]\nmessage=m\nreaction=log\ncondition=1\n",
     "Error loading ini file -- no name specified for state1\n"},
    // Names reach the message literally, conversions included.
    {"percent_in_section_name", COMMON + "[state%s%n]\nmessage=m\nreaction=log\ncondition=1\n",
     "Error loading ini file -- no name specified for state%s%n\n"},
};

// Carries nothing but the row. Each test body makes its own daemon_run, so no log or configuration
// is left over from the row before.
class ConfigError : public testing::TestWithParam<error_case> {};

// The row's text is written as test.conf and the daemon is run until it exits by itself. The same
// message is then looked for in three places: as a bare line and as an entry on standard error,
// and as the sole entry in the log.
TEST_P(ConfigError, EndsWithStatus6OnStderrAndInLog) {
    const error_case& c = GetParam();
    daemon_run daemon;
    daemon.configure(c.config, "test.conf");
    run_result r = daemon.run_to_end(RUN_MS);
    EXPECT_EQ(r.status, 6);

    // Standard error: the message unchanged, then the same as a log entry.
    std::vector<std::string> err_lines = lines_of(r.err);
    int plain = line_index(err_lines, c.message);
    int entry = entry_index(err_lines, c.message);
    EXPECT_GE(plain, 0) << r.err;
    // Strictly greater, so the bare message has to come first. A missing entry is -1 and fails
    // here too, as plain is at least 0 in a good run.
    EXPECT_GT(entry, plain) << r.err;
    // Matters for error_after_init, where the file asks for the queue before the load fails: an
    // attempt to remove a queue that was not made would show up as a msgctl() complaint.
    EXPECT_EQ(r.err.find("msgctl()"), std::string::npos) << r.err;

    // The log holds that one entry and nothing else.
    std::vector<std::string> log_lines = lines_of(daemon.dir().read("brakvel.log"));
    // An assertion that stops the test, because the next line reads log_lines[0], which does not
    // exist when the log is empty.
    ASSERT_EQ(log_lines.size(), 1u) << daemon.dir().read("brakvel.log");
    EXPECT_TRUE(is_log_entry(log_lines[0], ERROR_TAG, c.message)) << log_lines[0];
}

// The lambda turns the label into the test name, so a row can be run alone, for example
// Messages/ConfigError.EndsWithStatus6OnStderrAndInLog/databits_9.
INSTANTIATE_TEST_SUITE_P(Messages, ConfigError, testing::ValuesIn(ERROR_CASES),
                         [](const testing::TestParamInfo<error_case>& info) { return info.param.label; });

// The library's own text for a file it cannot load, as the daemon must quote it.
std::string key_file_error(const std::string& path) {
    // Loads the same path with GLib in the test process and takes the error from there, so the
    // tests do not depend on the wording or language of the library's messages.
    GKeyFile* key_file = g_key_file_new();
    GError* error = nullptr;
    g_key_file_load_from_file(key_file, path.c_str(), G_KEY_FILE_NONE, &error);
    // A file that loads without trouble leaves error null and gives an empty string, which the
    // caller treats as a mistake in the test case.
    std::string text = error ? error->message : "";
    // Must follow the copy into text, since the message is released together with the error.
    if (error) g_error_free(error);
    g_key_file_free(key_file);
    return text;
}

// One daemon_run serves all three paths and only its arguments change. That works because none of
// the runs may create a log file, which is checked after each of them.
TEST(ConfigFile, UnloadableFileReachesStderrOnlyWithTheLibraryText) {
    daemon_run daemon;
    const temp_dir& dir = daemon.dir();
    struct unloadable {
        const char* label;
        std::string path;
    };
    // The garbage file has a line that is neither a group, a key with a value nor a comment, and
    // GLib refuses the file for it. The directory exists but cannot be read as a file.
    const std::vector<unloadable> cases = {
        {"missing file", dir.path() + "/absent.conf"},
        {"not a key file", dir.write("garbage.conf", "[common]\npoll_time=50\ngarbage\n")},
        {"a directory", dir.path()},
    };
    for (const unloadable& c : cases) {
        SCOPED_TRACE(c.label);
        std::string description = key_file_error(c.path);
        // Without a description the expected message below would be cut short, and the comparison
        // would say nothing about the library's text.
        ASSERT_FALSE(description.empty());
        daemon.set_arguments({"-c", c.path});
        run_result r = daemon.run_to_end(RUN_MS);
        EXPECT_EQ(r.status, 6);
        // The log is not open yet: just the message, and no log file.
        EXPECT_EQ(r.err, "Error loading ini file: " + description + "\n");
        EXPECT_FALSE(std::filesystem::exists(daemon.log_path()));
    }
}

// The file lacks quantize so that the daemon ends by itself with a known message. Its log name,
// found.log, differs from the default and so proves that this very file was read.
TEST(ConfigFile, SearchStartsInTheStartDirectory) {
    daemon_run daemon;  // no arguments: the file is searched for
    daemon.dir().write("brakvel.conf", "[common]\nlogfile=found.log\npoll_time=50\n");
    run_result r = daemon.run_to_end(RUN_MS);
    EXPECT_EQ(r.status, 6);
    std::string message = "Error loading ini file -- no quantize time specified\n";
    EXPECT_GE(line_index(lines_of(r.err), message), 0) << r.err;
    std::vector<std::string> log_lines = lines_of(daemon.dir().read("found.log"));
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_TRUE(is_log_entry(log_lines[0], ERROR_TAG, message)) << log_lines[0];
}

TEST(ConfigFile, NoFileInAnySearchDirectory) {
    // A file in either directory would be found by the search and the daemon would load it, so the
    // outcome would depend on the machine. The test is skipped then, not failed.
    if (std::filesystem::exists("/etc/brakvel.conf") || std::filesystem::exists("/usr/local/etc/brakvel.conf"))
        GTEST_SKIP() << "a brakvel.conf is installed on this machine";
    daemon_run daemon;
    run_result r = daemon.run_to_end(RUN_MS);
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "Error loading ini file: Valid key file could not be found in search dirs\n");
}

// ---------------------------------------------------------------------------
// The log file the loader opens.

const std::string NO_POLL_TIME = "Error loading ini file -- no poll time specified\n";

// The missing poll time ends the run, but the log has been opened by then: the default name is
// chosen first, and the fatal message already lands in that file.
TEST(ConfigLog, DefaultLogFileWhenNoneIsNamed) {
    daemon_run daemon;
    daemon.configure("[common]\nquantize=1\n", "test.conf");
    run_result r = daemon.run_to_end(RUN_MS);
    EXPECT_EQ(r.status, 6);
    std::vector<std::string> err_lines = lines_of(r.err);
    ASSERT_FALSE(err_lines.empty());
    // The notice has to be the very first line, ahead of the fatal message.
    EXPECT_EQ(err_lines[0], "No logfile specified, using default brakvel.log\n");
    EXPECT_GE(entry_index(err_lines, NO_POLL_TIME), 0) << r.err;
    std::vector<std::string> log_lines = lines_of(daemon.dir().read("brakvel.log"));
    // One entry only: the notice about the default name goes to standard error and not into the
    // log.
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_TRUE(is_log_entry(log_lines[0], ERROR_TAG, NO_POLL_TIME));
}

// A log that cannot be opened is not fatal by itself. The run still ends with status 6, but
// because of the poll time that the configuration leaves out.
TEST(ConfigLog, UnopenableLogFileIsWarnedAboutAndLoadingGoesOn) {
    struct unopenable {
        const char* label;
        std::string logfile_line;
        std::string warning;
    };
    const std::vector<unopenable> cases = {
        {"missing directory", "logfile=absent-dir/x.log\n", "Warning - unable to open log file (absent-dir/x.log)\n"},
        // An empty value is a value: no default, and opening fails.
        {"empty value", "logfile=\n", "Warning - unable to open log file ()\n"},
    };
    for (const unopenable& c : cases) {
        SCOPED_TRACE(c.label);
        daemon_run daemon;
        daemon.configure("[common]\n" + c.logfile_line + "quantize=1\n", "test.conf");
        run_result r = daemon.run_to_end(RUN_MS);
        // Status 6 belongs to the missing poll time. The comparison of the whole of standard error
        // that follows fixes the order as well: first the warning, then the fatal message.
        EXPECT_EQ(r.status, 6);
        // Without a log the fatal message shows once, with no entry.
        EXPECT_EQ(r.err, c.warning + NO_POLL_TIME);
        EXPECT_FALSE(std::filesystem::exists(daemon.log_path()));
    }
}

// The name is 300 characters long and its first 255 must become the file's name. Common Linux file
// systems allow 255 bytes in a name, so the cut name can be created while the full one could not.
// The name has no directory in front, since a prefix would use up part of the 255.
TEST(ConfigLog, LongLogPathIsCutTo255Characters) {
    daemon_run daemon;
    std::string long_name(300, 'L');
    std::string cut_name(255, 'L');
    daemon.configure("[common]\nlogfile=" + long_name + "\nquantize=1\n", "test.conf");
    run_result r = daemon.run_to_end(RUN_MS);
    EXPECT_EQ(r.status, 6);
    // No warning means that the shortened name was opened, not that the long one failed and
    // loading went on.
    EXPECT_EQ(r.err.find("Warning - unable to open log file"), std::string::npos) << r.err;
    std::vector<std::string> log_lines = lines_of(daemon.dir().read(cut_name));
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_TRUE(is_log_entry(log_lines[0], ERROR_TAG, NO_POLL_TIME));
}

// ---------------------------------------------------------------------------
// A complete configuration loads and the daemon runs until it is told to stop.

TEST(ConfigFile, CompleteConfigurationRunsUntilTerminated) {
    daemon_run run;
    // The slave ends take the place of serial devices. They are terminals and accept settings such
    // as speed and parity, which /dev/null does not.
    pty_pair modbus_line;
    pty_pair text_line;
    // Joins both protocols, a rule with a condition and one with a pattern. The prefix lvl with a
    // count of 2 gives lvl0 and lvl1, and the condition uses the first. The last section holds
    // only a meaningless key, which must not disturb the load.
    std::string config = COMMON + "[port_modbus]\ndevice=" + modbus_line.slave_path() +
                         "\nspeed=9600\ndatabits=8\nstopbits=1\nparity=1\n"
                         "[port_text]\ndevice=" +
                         text_line.slave_path() +
                         "\nspeed=19200\ndatabits=7\nstopbits=2\nparity=-1\n"
                         "[device_tank]\nprotocol=modbus\naddress=0\nname=tank\nport=port_modbus\n"
                         "register_levels=10,2,lvl\nregister_flags=0x20,1\n"
                         "[device_modem]\nprotocol=textio\nname=modem\nport=port_text\n"
                         "say1=AT<cr><nl>\nreceive1=OK\n"
                         "[state_high]\nname=high\nmessage=level high\nreaction=log,WARNING\ncondition=lvl0 > 800\n"
                         "[state_ring]\nname=ring\nmessage=ringing\nreaction=log\nregexp=RING\n"
                         "[state_comm_error_tank]\nanything=at all\n";
    run.configure(config, "test.conf");
    // Unlike run_to_end, this leaves the daemon running, so that the test can watch it and send it
    // a signal.
    run.start();
    background_program& daemon = run.program();
    // Still running a while later: the load went through.
    EXPECT_FALSE(wait_until([&] { return !daemon.running(); }, 300)) << daemon.err();
    daemon.signal(SIGTERM);
    std::optional<int> status = daemon.wait_exit(5000);
    // Stops the test when the daemon has not exited within 5 seconds, as reading an empty optional
    // on the next line would be undefined.
    ASSERT_TRUE(status.has_value());
    // Ending by a signal gives 1, which keeps it apart from the 6 of a failed load.
    EXPECT_EQ(*status, 1);
    EXPECT_NE(daemon.err().find("Received signal: 15\n"), std::string::npos) << daemon.err();
    EXPECT_EQ(daemon.err().find("Error loading ini file"), std::string::npos) << daemon.err();
}

// ---------------------------------------------------------------------------
// The model a successful load leaves behind, loaded in this process.

class ConfigModel : public model_test {
protected:
    // Puts a valid [common] section in front of the given sections, so a test spells out only what
    // it is about. The log path is absolute, because the log is opened by the test process and
    // must end up in the temporary directory.
    void load(const std::string& sections) {
        std::string config = "[common]\nlogfile=" + dir.path() + "/brakvel.log\npoll_time=50\nquantize=2\n" + sections;
        // The string returned by write lives until the end of this statement, so the pointer from
        // c_str() is valid for the whole call but must not be kept beyond it.
        load_config("brakvel", dir.write("test.conf", config).c_str());
        // Has to come after the load: variables are bound to the addresses of register values, and
        // these exist only once the devices have been read.
        bind_register_variables();
    }

    // Asks the parser for its variables one by one and returns each name with the address it is
    // bound to. Tests can then compare addresses, which shows that a variable and a register share
    // memory and do not merely hold equal values.
    std::map<std::string, double*> bound_variables() const {
        std::map<std::string, double*> variables;
        int count = mupGetVarNum(expr_parser);
        for (int i = 0; i < count; ++i) {
            const char* name = nullptr;
            double* address = nullptr;
            mupGetVar(expr_parser, static_cast<unsigned>(i), &name, &address);
            // The name belongs to the parser and may be overwritten by the next mupGetVar call;
            // using it as a key copies it into a std::string.
            variables[name] = address;
        }
        return variables;
    }
};

// Shows the state that other tests build on: empty tables and no wish for a queue. The times 50
// and 2 are those written by load().
TEST_F(ConfigModel, CommonKeysAloneGiveEmptyTables) {
    load("");
    EXPECT_EQ(settings.poll_time, 50);
    EXPECT_EQ(settings.quantize, 2);
    EXPECT_EQ(std::string(settings.log_path), dir.path() + "/brakvel.log");
    EXPECT_EQ(settings.queue_id, QUEUE_NONE);
    EXPECT_EQ(port_count(), 0u);
    EXPECT_EQ(device_count(), 0u);
    EXPECT_EQ(state_count(), 0u);
}

// Calls load_config directly, because load() writes a poll_time and quantize of its own. There are
// no registers, so nothing needs binding.
TEST_F(ConfigModel, NegativeTimesPass) {
    std::string config = "[common]\nlogfile=" + dir.path() + "/brakvel.log\npoll_time=-5\nquantize=-1\n";
    load_config("brakvel", dir.write("negative.conf", config).c_str());
    EXPECT_EQ(settings.poll_time, -5);
    EXPECT_EQ(settings.quantize, -1);
}

TEST_F(ConfigModel, PortFields) {
    load(
        "[port1]\ndevice=/dev/ttyS0\nspeed=9600\ndatabits=8\nstopbits=1\n"
        "[port2]\ndevice=/dev/ttyUSB1\nspeed=-300\ndatabits=7\nstopbits=2\nparity=-1\n"
        "[port3]\ndevice=/dev/ttyUSB2\nspeed=115200\ndatabits=8\nstopbits=1\nparity=1\n");
    ASSERT_EQ(port_count(), 3u);
    const port_config& first = ports[0];
    EXPECT_EQ(first.name, "port1");
    EXPECT_EQ(first.device, "/dev/ttyS0");
    EXPECT_EQ(first.line.speed, 9600);
    EXPECT_EQ(first.line.databits, 8);
    EXPECT_EQ(first.line.stopbits, 1);
    EXPECT_EQ(first.line.parity, 0);  // absent: no parity
    // The load itself leaves 0 here, so at this stage the value does not mean that descriptor 0 is
    // in use by the port.
    EXPECT_EQ(first.fd, 0);
    EXPECT_EQ(ports[1].line.speed, -300);  // any nonzero speed passes
    EXPECT_EQ(ports[1].line.databits, 7);
    EXPECT_EQ(ports[1].line.stopbits, 2);
    EXPECT_EQ(ports[1].line.parity, -1);
    EXPECT_EQ(ports[2].line.parity, 1);
}

// A name with "port" in it makes a port, which takes precedence over "state", and "device" is
// looked for as well. So transport is a port, port_device is both port and device, and state_init
// is both a rule and a request for the queue. [settings] holds none of the words and is passed
// over.
TEST_F(ConfigModel, SectionKindsGoBySubstrings) {
    const std::string port_keys = "device=/dev/null\nspeed=9600\ndatabits=8\nstopbits=1\n";
    // The comm error section has a name that is not valid text. Read as a rule it would end the
    // load, so getting past it shows that its keys are not used.
    load("[transport]\n" + port_keys + "[port_device]\n" + port_keys +
         "protocol=textio\nname=self\nport=port_device\n" + "[port_state_comm_error]\n" + port_keys +
         "[state_comm_error_init]\nname=\xff\n" + "[state_init]\nname=queued\nmessage=m\nreaction=log\ncondition=1\n" +
         "[settings]\nname=none\n");
    ASSERT_EQ(port_count(), 3u);
    EXPECT_EQ(ports[0].name, "transport");
    EXPECT_EQ(ports[1].name, "port_device");
    EXPECT_EQ(ports[2].name, "port_state_comm_error");
    // One section as port and device; its port key names the section itself.
    ASSERT_EQ(device_count(), 1u);
    EXPECT_EQ(devices[0].name, "self");
    // Works because the section is entered as a port before its device keys are read, so the
    // search for port_device already finds it.
    EXPECT_EQ(devices[0].port, &ports[1]);
    // The state_comm_error section is neither a rule nor a queue request.
    ASSERT_EQ(state_count(), 1u);
    EXPECT_EQ(states[0].id, "state_init");
    // Only a mark that a queue is asked for, set because state_init contains "init".
    EXPECT_EQ(settings.queue_id, QUEUE_WANTED);
}

// The name contains both "state" and "init", yet neither takes effect. The unknown reaction would
// end the load if the section were read as a rule.
TEST_F(ConfigModel, CommErrorSectionDoesNotAskForTheQueue) {
    load("[state_comm_error_init]\nreaction=nonsense\n");
    EXPECT_EQ(state_count(), 0u);
    EXPECT_EQ(settings.queue_id, QUEUE_NONE);
}

// The values are ones that fail elsewhere: text that is not valid, a reaction in the wrong case
// and a port that does not exist. The section's name alone asks for the queue.
TEST_F(ConfigModel, InitSectionKeysAreNeverRead) {
    load("[init]\nname=\xff\nreaction=LOG\nport=nowhere\n");
    EXPECT_EQ(settings.queue_id, QUEUE_WANTED);
    EXPECT_EQ(state_count(), 0u);
}

TEST_F(ConfigModel, DeviceFieldsAndStablePortReference) {
    std::string later_ports;
    // Forty more ports make the table grow well after the devices have stored their pointers. A
    // container that moves its elements when it grows would leave these pointers dangling, and the
    // address checks below would catch it.
    for (int i = 0; i < 40; ++i)
        later_ports += "[port_more" + std::to_string(i) + "]\ndevice=/dev/null\nspeed=1\ndatabits=8\nstopbits=1\n";
    load(
        "[port1]\ndevice=/dev/ttyS0\nspeed=9600\ndatabits=8\nstopbits=1\n"
        "[device_a]\nprotocol=modbus\naddress=0\nname=tank\nport=port1\n"
        "[device_b]\nprotocol=textio\naddress=abc\nname=modem\nport=port1\nregister1=10,1,ignored\n" +
        later_ports);
    ASSERT_EQ(device_count(), 2u);
    const device_config& modbus = devices[0];
    EXPECT_EQ(modbus.protocol, PROTOCOL_MODBUS);
    // Zero is a real address for a modbus device; only a missing or unreadable one is an error, so
    // the loader cannot use 0 to mean "absent".
    EXPECT_EQ(modbus.address, 0);
    EXPECT_EQ(modbus.name, "tank");
    EXPECT_EQ(modbus.register_count(), 0u);
    EXPECT_EQ(modbus.step_count(), 0u);
    const device_config& text = devices[1];
    EXPECT_EQ(text.protocol, PROTOCOL_TEXTIO);
    EXPECT_EQ(text.address, 0);  // not read for a text device
    EXPECT_EQ(text.register_count(), 0u);
    // The one named port and the forty added after the devices.
    EXPECT_EQ(port_count(), 41u);
    // Ports appended later leave the references where they were.
    EXPECT_EQ(modbus.port, &ports[0]);
    EXPECT_EQ(text.port, &ports[0]);
    EXPECT_EQ(modbus.port->name, "port1");
    // A register key in a textio device makes no block, so the variable ignored0 that its prefix
    // would give must not exist either.
    EXPECT_EQ(bound_variables().count("ignored0"), 0u);
}

// A value is read as address, count and variable prefix. The address is hexadecimal with or
// without 0x, so 10 means 16 and -1A means -26. A count that is 0 or left out becomes 1. A key
// counts if "register" stands anywhere in its name, as in my_register_neg.
TEST_F(ConfigModel, RegisterKeys) {
    load(
        "[port1]\ndevice=/dev/null\nspeed=9600\ndatabits=8\nstopbits=1\n"
        "[device1]\nprotocol=modbus\naddress=7\nname=tank\nport=port1\n"
        "register_zero=10,0,t\n"
        "register_bare=10\n"
        "register_full=ff,128,big\n"
        "register_blank=0x10, 4, t\n"
        "say1=ignored\n"
        "my_register_neg=-1A,1,n\n"
        "register_commas=0X7fff,2,v,w\n");
    ASSERT_EQ(device_count(), 1u);
    const std::vector<register_block>& blocks = devices[0].registers;
    struct expected_block {
        const char* name;
        int32_t address;
        uint32_t count;
    };
    // Seven keys follow the port line but six blocks are expected, since say1 means nothing to a
    // modbus device. The order is that of the file.
    const std::vector<expected_block> expected = {
        {"register_zero", 0x10, 1},  {"register_bare", 0x10, 1},    {"register_full", 0xff, 128},
        {"register_blank", 0x10, 4}, {"my_register_neg", -0x1a, 1}, {"register_commas", 0x7fff, 2},
    };
    // Stops the test on a mismatch, so that the loop cannot index past the end of the shorter
    // list.
    ASSERT_EQ(blocks.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(blocks[i].name, expected[i].name);
        EXPECT_EQ(blocks[i].address, expected[i].address);
        EXPECT_EQ(blocks[i].count, expected[i].count);
        // Loading reads no device, so all values start at zero.
        for (uint32_t v = 0; v < blocks[i].count; ++v) EXPECT_EQ(blocks[i].values[v], 0.0);
    }
    EXPECT_EQ(devices[0].step_count(), 0u);

    std::map<std::string, double*> variables = bound_variables();
    // A count of 0 still binds one variable; a bare address binds none.
    EXPECT_EQ(variables["t0"], &blocks[0].values[0]);
    // The operator gives a null pointer for a name that is not bound, so a missing variable shows
    // up as a failed comparison. It also adds the name to the local map, which is why absent names
    // are checked with count() further down.
    EXPECT_EQ(variables["n0"], &blocks[4].values[0]);
    // A count of 128 gives big0 to big127, each bound to the value of the same index; big128 must
    // be absent.
    for (int i = 0; i < 128; ++i) EXPECT_EQ(variables["big" + std::to_string(i)], &blocks[2].values[i]) << "big" << i;
    // The prefix keeps its leading blank, so no t1..t3 appear and t0 stays
    // bound to the first block.
    for (const char* absent : {"t1", "t2", "t3", "big128", "v0", "w0"})
        EXPECT_EQ(variables.count(absent), 0u) << absent;
}

// The value is written straight into the register after the binding, and the parser must see it
// without being told. lvl0 is still 0, so the sum is 0 + 812 = 812.
TEST_F(ConfigModel, RegisterValuesAreSeenByExpressions) {
    load(
        "[port1]\ndevice=/dev/null\nspeed=9600\ndatabits=8\nstopbits=1\n"
        "[device1]\nprotocol=modbus\naddress=3\nname=tank\nport=port1\nregister1=10,2,lvl\n");
    devices[0].registers[0].values[1] = 812.0;
    mupSetExpr(expr_parser, "lvl0 + lvl1");
    EXPECT_EQ(mupEval(expr_parser), 812.0);
    // Asked after mupEval, because the expression is parsed only when it is evaluated, and an
    // unknown name would be reported at that point.
    EXPECT_FALSE(mupError(expr_parser));
}

using step_list = std::vector<std::pair<std::string, std::string>>;

// Turns the steps into plain pairs, so that one comparison covers their number, their order and
// both texts.
step_list steps_of(const device_config& device) {
    step_list steps;
    for (const script_step& step : device.steps) steps.emplace_back(step.say, step.receive);
    return steps;
}

// A say waits until a receive completes it. While one waits, further says are dropped, and a
// receive with nothing waiting is dropped too. In the first device "one" waits, "two" is dropped,
// r1 completes the pair and r2 finds nothing. The order in the file decides, not the digits in the
// keys. A key with both words serves as whichever is due, so first is said and second received.
TEST_F(ConfigModel, SayReceivePairingWithinOneDevice) {
    load(
        "[port1]\ndevice=/dev/null\nspeed=9600\ndatabits=8\nstopbits=1\n"
        "[device_first_wins]\nprotocol=textio\nname=a\nport=port1\n"
        "say1=one\nsay2=two\nreceive1=r1\nreceive2=r2\n"
        "[device_early_receive]\nprotocol=textio\nname=b\nport=port1\n"
        "receive0=lost\nsay1=AT<cr><nl>\nreceive1=OK\nsay2=plain <text>\nreceive2=<nl>kept\n"
        "[device_both_words]\nprotocol=textio\nname=c\nport=port1\n"
        "say_or_receive=first\nsay_or_receive_again=second\n"
        "[device_unreadable]\nprotocol=textio\nname=d\nport=port1\n"
        "say1=\xff\nsay2=hello\nreceive1=\xfe\nreceive2=ok\n"
        "[device_none]\nprotocol=textio\nname=e\nport=port1\nreceive1=alone\n");
    // Each of the first four devices ends with its say completed, so nothing is carried into the
    // next one and the cases stay independent.
    ASSERT_EQ(device_count(), 5u);
    EXPECT_EQ(steps_of(devices[0]), (step_list{{"one", "r1"}}));
    // Marks such as <cr> and <nl> are replaced in a say only. An unknown mark like <text> stays as
    // it is, and a receive keeps <nl> literally.
    EXPECT_EQ(steps_of(devices[1]), (step_list{{"AT\r\n", "OK"}, {"plain <text>", "<nl>kept"}}));
    EXPECT_EQ(steps_of(devices[2]), (step_list{{"first", "second"}}));
    // Values that are not text are skipped without touching the pairing.
    EXPECT_EQ(steps_of(devices[3]), (step_list{{"hello", "ok"}}));
    EXPECT_EQ(devices[4].step_count(), 0u);
}

// The waiting say is not reset at the end of a section. "carried" passes through the modbus device
// and the state, whose receive keys do not complete it, and is still waiting in device_b. There
// say1 is dropped and RB completes the pair, so the first step of device_b starts with text from
// device_a.
TEST_F(ConfigModel, PendingSayCarriesIntoTheNextTextDevice) {
    load(
        "[port1]\ndevice=/dev/null\nspeed=9600\ndatabits=8\nstopbits=1\n"
        "[device_a]\nprotocol=textio\nname=a\nport=port1\nsay1=A1\nreceive1=R1\nsay2=carried<nl>\n"
        "[device_m]\nprotocol=modbus\naddress=1\nname=m\nport=port1\nreceive=not text\nregister1=1,1,x\n"
        "[state_between]\nname=s\nmessage=m\nreaction=log\ncondition=1\nreceive=state key\n"
        "[device_b]\nprotocol=textio\nname=b\nport=port1\nsay1=ignored\nreceive1=RB\nsay2=B2\nreceive2=RB2\n"
        "[device_c]\nprotocol=textio\nname=c\nport=port1\nsay1=left pending\n");
    ASSERT_EQ(device_count(), 4u);
    EXPECT_EQ(steps_of(devices[0]), (step_list{{"A1", "R1"}}));
    EXPECT_EQ(devices[1].step_count(), 0u);
    EXPECT_EQ(steps_of(devices[2]), (step_list{{"carried\n", "RB"}, {"B2", "RB2"}}));
    // A say that is never completed makes no step, and the load does not report it.
    EXPECT_EQ(devices[3].step_count(), 0u);
}

// The part after "log," must match a level exactly. Blanks, lower case, an empty level, a second
// level or an unlisted one such as DEBUG do not fail the load but give LOG_EMERG. Plain "log"
// means LOG_NOTICE.
TEST_F(ConfigModel, ReactionLevels) {
    struct level_case {
        const char* reaction;
        int32_t level;
    };
    // clang-format off
    const std::vector<level_case> cases = {
        {"log", LOG_NOTICE},       {"log,NOTICE", LOG_NOTICE}, {"log,WARNING", LOG_WARNING},
        {"log,ERROR", LOG_ERR},    {"log,INFO", LOG_INFO},     {"log, WARNING", LOG_EMERG},
        {"log,warning", LOG_EMERG}, {"log,", LOG_EMERG},       {"log,ERROR,INFO", LOG_EMERG},
        {"log,DEBUG", LOG_EMERG},
    };
    // clang-format on
    std::string sections;
    // The index keeps the section names apart, state0 to state9. GLib merges groups of the same
    // name, which would leave fewer rules than cases.
    for (size_t i = 0; i < cases.size(); ++i)
        sections +=
            "[state" + std::to_string(i) + "]\nname=n\nmessage=m\nreaction=" + cases[i].reaction + "\ncondition=1\n";
    load(sections);
    ASSERT_EQ(state_count(), cases.size());
    // Rules stand in the order of their sections, so one index serves both lists.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reaction);
        EXPECT_EQ(states[i].reaction, REACTION_LOG);
        EXPECT_EQ(states[i].level, cases[i].level);
    }
}

TEST_F(ConfigModel, StateRuleFields) {
    // The backslashes are undone twice: the compiler turns four into two, and the key file's
    // escaping turns two into one, so the pattern that reaches the regex is ^RING (\d+)$.
    load(
        "[state_level]\nname=high\nmessage=level %s high\nreaction=log,ERROR\ncondition=lvl0 > 800\n"
        "[state_text]\nname=ring\nmessage=got match1\nreaction=log\nregexp=^RING (\\\\d+)$\n"
        "[state_bad_pattern]\nname=bad\nmessage=m\nreaction=log\nregexp=(unclosed\n"
        "[state_both]\nname=both\nmessage=m\nreaction=log\ncondition=1\nregexp=x\n");
    ASSERT_EQ(state_count(), 4u);

    const state_rule& level = states[0];
    EXPECT_EQ(level.id, "state_level");
    EXPECT_EQ(level.name, "high");
    // The conversion is kept as plain text.
    EXPECT_EQ(level.message, "level %s high");
    EXPECT_EQ(level.reaction, REACTION_LOG);
    EXPECT_EQ(level.level, LOG_ERR);
    // Kept as text and not evaluated by the load: no device here binds lvl0, and the rule is
    // accepted all the same.
    EXPECT_EQ(level.condition, std::optional<std::string>("lvl0 > 800"));
    EXPECT_EQ(level.regex, nullptr);
    EXPECT_EQ(level.last_fired, 0);

    const state_rule& text = states[1];
    EXPECT_FALSE(text.condition.has_value());
    ASSERT_NE(text.regex, nullptr);
    EXPECT_EQ(std::string(g_regex_get_pattern(text.regex)), "^RING (\\d+)$");
    // Masked, because GLib may report further flags of its own; the check asks only that these
    // three are set.
    EXPECT_EQ(g_regex_get_compile_flags(text.regex) & (G_REGEX_MULTILINE | G_REGEX_DOTALL | G_REGEX_OPTIMIZE),
              G_REGEX_MULTILINE | G_REGEX_DOTALL | G_REGEX_OPTIMIZE);
    EXPECT_EQ(g_regex_get_match_flags(text.regex) & G_REGEX_MATCH_NEWLINE_ANY, G_REGEX_MATCH_NEWLINE_ANY);
    // Multi-line: the pattern's anchors hold at line ends within a transcript.
    EXPECT_TRUE(g_regex_match(text.regex, "OK\r\nRING 42\r\n", G_REGEX_MATCH_DEFAULT, nullptr));

    // An uncompilable pattern loads the rule with neither condition nor regex.
    EXPECT_EQ(states[2].id, "state_bad_pattern");
    EXPECT_FALSE(states[2].condition.has_value());
    // The load goes on here, although a rule whose file gives neither key is a fatal error. Code
    // that uses the rules must therefore expect one with neither.
    EXPECT_EQ(states[2].regex, nullptr);

    // Giving both keys is allowed, and neither one displaces the other.
    EXPECT_TRUE(states[3].condition.has_value());
    EXPECT_NE(states[3].regex, nullptr);
}

}  // namespace
