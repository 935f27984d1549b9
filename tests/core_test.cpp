// Start-up, command line, daemon mode, signals and the fatal exit, seen from
// outside: exit statuses, standard error, the log file and the event queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/msg.h>

#include <filesystem>
#include <regex>

#include "test_support.h"

namespace {

const std::string BASE_CONFIG =
    "[common]\n"
    "logfile=brakvel.log\n"
    "poll_time=100\n"
    "quantize=1\n";

const std::string NO_QUEUE_NOTICE = "No [init] section in config file -- message queue is disabled\n";

// "Dec 18 12:00:00 [1234] TAG text": the log sink's entry format.
std::regex entry_pattern(const std::string& tag, const std::string& text) {
    std::string escaped = std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    return std::regex("[A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d \\[\\d+\\] " + tag + " " + escaped);
}

bool log_has(const temp_dir& dir, const std::string& text) {
    return dir.read("brakvel.log").find(text) != std::string::npos;
}

// Pid of the process that wrote the first log entry.
pid_t logged_pid(const temp_dir& dir) {
    std::smatch m;
    std::string log = dir.read("brakvel.log");
    if (!std::regex_search(log, m, std::regex("\\[(\\d+)\\]"))) return -1;
    return static_cast<pid_t>(std::stol(m[1]));
}

// A detached daemon that has ended may linger as a zombie nobody reaps.
bool process_alive(pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t state = stat.rfind(')');
    return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
}

std::string link_target(const std::string& path) {
    char buf[512];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

TEST(CommandLine, HelpPrintsUsageAndExitsZero) {
    run_result r = run_program({BRAKVEL_BIN, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("- lightweight SCADA dispatcher"), std::string::npos);
    EXPECT_NE(r.out.find("--config=filename"), std::string::npos);
    EXPECT_NE(r.out.find("Path to the configuration file"), std::string::npos);
}

TEST(CommandLine, RejectedCommandLinesExitOneWithoutLog) {
    std::vector<std::vector<std::string>> rejected = {
        {"-c"}, {"-x"}, {"--foo"}, {"-d", "-x"}, {"--" + std::string(1500, 'a')}};
    for (std::vector<std::string> args : rejected) {
        temp_dir dir;
        args.insert(args.begin(), BRAKVEL_BIN);
        run_result r = run_program(args, "", 5000, dir.path());
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(r.err.rfind("error parsing command line: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
        EXPECT_NE(r.err.find(args.back()), std::string::npos) << "the parser's whole description";
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/brakvel.log"));
    }
}

TEST(CommandLine, ConfigOptionFormsAreEquivalent) {
    temp_dir dir;
    std::string path = dir.path() + "/missing.conf";
    for (std::vector<std::string> args : {std::vector<std::string>{"-c", path}, {"--config", path}, {"--config=" + path}}) {
        args.insert(args.begin(), BRAKVEL_BIN);
        run_result r = run_program(args, "", 5000, dir.path());
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err.rfind("Error loading ini file: ", 0), 0u) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/brakvel.log"));
    }
}

TEST(Signals, TerminationWhileSleepingEndsWithStatusOne) {
    for (int sig : {SIGTERM, SIGINT}) {
        temp_dir dir;
        std::string conf = dir.write("b.conf", BASE_CONFIG);
        background_program daemon({BRAKVEL_BIN, "-c", conf}, dir.path());
        ASSERT_TRUE(wait_until([&] { return log_has(dir, NO_QUEUE_NOTICE); }, 5000));
        usleep(50000);  // well inside the 400 ms cycle pause
        daemon.signal(sig);
        EXPECT_EQ(daemon.wait_exit(1000), 1);
        std::string line = "Received signal: " + std::to_string(sig) + "\n";
        EXPECT_EQ(count_of(daemon.err(), line), 2u) << daemon.err();
        EXPECT_EQ(daemon.err().find(line), daemon.err().find(NO_QUEUE_NOTICE) + NO_QUEUE_NOTICE.size());
        EXPECT_TRUE(std::regex_search(dir.read("brakvel.log"), entry_pattern("ERROR    ", line)));
        EXPECT_TRUE(std::regex_search(dir.read("brakvel.log"), entry_pattern("NOTICE   ", NO_QUEUE_NOTICE)));
    }
}

TEST(Signals, HangupChangesNothing) {
    temp_dir dir;
    std::string conf = dir.write("b.conf", BASE_CONFIG);
    background_program daemon({BRAKVEL_BIN, "-c", conf}, dir.path());
    ASSERT_TRUE(wait_until([&] { return log_has(dir, NO_QUEUE_NOTICE); }, 5000));
    daemon.signal(SIGHUP);
    EXPECT_FALSE(daemon.wait_exit(300));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(1000), 1);
    EXPECT_EQ(count_of(daemon.err(), "Received signal: 15\n"), 2u);
}

// A Modbus device with a quarter of a million register variables keeps the
// loader busy for a good fraction of a second after it has opened the log: an
// interrupt then ends the daemon as soon as the load is done, before the port
// (which does not exist) is ever opened, and also when the load then finds an
// error further down: the signal came first.
TEST(Signals, InterruptWhileTheConfigurationIsReadEndsWithStatusOne) {
    for (std::string ending : {"", "[state_broken]\nmessage=m\nreaction=log\ncondition=1\n"}) {
        SCOPED_TRACE(ending.empty() ? "valid file" : "error at its end");
        temp_dir dir;
        std::string conf = BASE_CONFIG +
                           "[port1]\ndevice=/nonexistent/tty\nspeed=9600\ndatabits=8\nstopbits=1\n"
                           "[device1]\nprotocol=modbus\naddress=1\nname=meter\nport=port1\n";
        for (int i = 0; i < 2000; ++i)
            conf += "register" + std::to_string(i) + "=0,128,v" + std::to_string(i) + "_\n";
        std::string path = dir.write("b.conf", conf + ending);
        background_program daemon({BRAKVEL_BIN, "-c", path}, dir.path());
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir.path() + "/brakvel.log"); }, 5000));
        daemon.signal(SIGINT);
        EXPECT_EQ(daemon.wait_exit(5000), 1);
        EXPECT_EQ(count_of(daemon.err(), "Received signal: 2\n"), 2u) << daemon.err();
        EXPECT_EQ(daemon.err().find("Cannot open device"), std::string::npos);
        EXPECT_EQ(daemon.err().find("Error loading ini file"), std::string::npos);
        EXPECT_FALSE(log_has(dir, NO_QUEUE_NOTICE));
    }
}

TEST(EventQueue, CreatedAtStartAndRemovedAtTermination) {
    queue_guard guard;
    temp_dir dir;
    std::string conf = dir.write("b.conf", BASE_CONFIG + "[init]\n");
    background_program daemon({BRAKVEL_BIN, "-c", conf}, dir.path());
    ASSERT_TRUE(wait_until([] { return existing_queue_id() >= 0; }, 5000));
    usleep(100000);
    EXPECT_FALSE(log_has(dir, NO_QUEUE_NOTICE));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(1000), 1);
    EXPECT_LT(existing_queue_id(), 0);
    EXPECT_EQ(daemon.err().find("msgctl()"), std::string::npos);
}

TEST(EventQueue, ExistingQueueIsFatalAndLeftAlone) {
    queue_guard guard;
    int existing = msgget(0xD9AF15, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(existing, 0);
    temp_dir dir;
    std::string conf = dir.write("b.conf", BASE_CONFIG + "[init]\n");
    run_result r = run_program({BRAKVEL_BIN, "-c", conf}, "", 5000, dir.path());
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err.rfind("msgget(): File exists\nFile exists\n", 0), 0u) << r.err;
    EXPECT_TRUE(std::regex_search(dir.read("brakvel.log"), entry_pattern("ERROR    ", "File exists\n")));
    EXPECT_EQ(existing_queue_id(), existing);
}

TEST(FatalExit, MessagesAreNeverFormatsAndAreCutAt2047Characters) {
    temp_dir dir;
    // A port section without a device key: its name is quoted in the message.
    std::string literal = "port%s%n%d";
    run_result r = run_program({BRAKVEL_BIN, "-c", dir.write("a.conf", BASE_CONFIG + "[" + literal + "]\n")}, "",
                               5000, dir.path());
    std::string message = "Error loading ini file -- no device name specified for port in section " + literal + "\n";
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(count_of(r.err, message), 2u) << r.err;
    EXPECT_TRUE(std::regex_search(dir.read("brakvel.log"), entry_pattern("ERROR    ", message)));

    std::string long_name = "port" + std::string(3000, 'x');
    r = run_program({BRAKVEL_BIN, "-c", dir.write("b.conf", BASE_CONFIG + "[" + long_name + "]\n")}, "", 5000,
                    dir.path());
    std::string full = "Error loading ini file -- no device name specified for port in section " + long_name + "\n";
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err.substr(0, 2047), full.substr(0, 2047));
    EXPECT_EQ(r.err.find('\n'), std::string::npos);  // the line feed is cut with the rest
    EXPECT_EQ(r.err.find(full.substr(0, 2048)), std::string::npos);
}

// Daemon mode: the parent exits 0 at once; the child runs detached in "/"
// with /dev/null on 0, 1 and 2.
class DaemonMode : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(DaemonMode, DetachesAndKeepsRunning) {
    temp_dir dir;
    dir.write("brakvel.conf", BASE_CONFIG);
    std::vector<std::string> args = {BRAKVEL_BIN};
    for (const std::string& a : GetParam()) args.push_back(a == "CONF" ? dir.path() + "/brakvel.conf" : a);
    run_result r = run_program(args, "", 5000, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_until([&] { return log_has(dir, NO_QUEUE_NOTICE); }, 5000));
    pid_t child = logged_pid(dir);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(process_alive(child));
    std::string proc = "/proc/" + std::to_string(child);
    EXPECT_EQ(link_target(proc + "/cwd"), "/");
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(link_target(proc + "/fd/" + std::to_string(fd)), "/dev/null");
    EXPECT_EQ(getsid(child), child);
    kill(child, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return !process_alive(child); }, 2000));
    EXPECT_TRUE(std::regex_search(dir.read("brakvel.log"), entry_pattern("ERROR    ", "Received signal: 15\n")));
}

INSTANTIATE_TEST_SUITE_P(Switches, DaemonMode,
                         ::testing::Values(std::vector<std::string>{"-d"}, std::vector<std::string>{"-c", "CONF", "-d"},
                                           std::vector<std::string>{"-c", "CONF", "--", "-d"},
                                           std::vector<std::string>{"-d", "-c", "CONF"}));

TEST(DaemonMode, OtherWordsDoNotDetach) {
    for (std::string word : {"-dd", "d", "-D", "x"}) {
        temp_dir dir;
        std::string conf = dir.write("b.conf", BASE_CONFIG);
        std::vector<std::string> args = {BRAKVEL_BIN, "-c", conf, "--", word, "-d"};
        background_program daemon(args, dir.path());
        ASSERT_TRUE(wait_until([&] { return log_has(dir, NO_QUEUE_NOTICE); }, 5000)) << word;
        EXPECT_EQ(logged_pid(dir), daemon.pid()) << word;
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_exit(1000), 1);
    }
}
