// Start-up, command line, daemon mode, signals and the fatal exit, seen from
// outside: exit statuses, standard error, the log file and the event queue.
#include <signal.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace {

// Runs the built daemon as a separate process and judges it by what it leaves outside itself. A
// test sets up a daemon_run, then either waits for the exit with run_to_end, or starts it in the
// background, waits for a log line, the log file or the queue as proof of how far start-up has
// come, and signals it after that. BASE_CONFIG has no [init] section, so the event queue stays
// disabled until a test appends one. Tests that use the queue hold a queue_guard, because its key
// is the same for every process on the machine.
const std::string BASE_CONFIG =
    "[common]\n"
    "logfile=brakvel.log\n"
    "poll_time=100\n"
    "quantize=1\n";

// Also serves as the mark that the configuration has been loaded: tests wait for it before they
// signal the daemon.
const std::string NO_QUEUE_NOTICE = "No [init] section in config file -- message queue is disabled\n";

// A detached daemon that has ended may linger as a zombie nobody reaps.
bool process_alive(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled.
    if (kill(pid, 0) != 0) return false;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or a ')', so the search
    // runs from the end: in "42 (a) b) S 1" the last ')' is the one before the state letter, two
    // places on.
    size_t state = stat.rfind(')');
    return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
}

std::string link_target(const std::string& path) {
    char buf[512];
    // readlink adds no terminator, so its result is the only length there is; a target longer than
    // 511 bytes comes back cut.
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

TEST(CommandLine, HelpPrintsUsageAndExitsZero) {
    daemon_run daemon;
    daemon.set_arguments({"--help"});
    run_result r = daemon.run_to_end();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("- lightweight SCADA dispatcher"), std::string::npos);
    EXPECT_NE(r.out.find("--config=filename"), std::string::npos);
    EXPECT_NE(r.out.find("Path to the configuration file"), std::string::npos);
}

TEST(CommandLine, RejectedCommandLinesExitOneWithoutLog) {
    // The offending word stands last in each case, because the loop looks for args.back() in the
    // error text. The pair -d -x shows that a bad option is reported before the daemon detaches,
    // since a detaching parent would exit 0.
    std::vector<std::vector<std::string>> rejected = {
        {"-c"}, {"-x"}, {"--foo"}, {"-d", "-x"}, {"--" + std::string(1500, 'a')}};
    for (const std::vector<std::string>& args : rejected) {
        daemon_run daemon;
        daemon.set_arguments(args);
        run_result r = daemon.run_to_end();
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err.rfind("error parsing command line: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        // With the check above this means exactly one line, ended by its line feed.
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
        EXPECT_NE(r.err.find(args.back()), std::string::npos) << "the parser's whole description";
        EXPECT_FALSE(std::filesystem::exists(daemon.log_path()));
    }
}

TEST(CommandLine, ConfigOptionFormsAreEquivalent) {
    daemon_run daemon;
    // The file is never written, so an option form that delivers the path ends in the loader's
    // status 6, while one the parser rejects would give 1.
    std::string path = daemon.dir().path() + "/missing.conf";
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-c", path}, {"--config", path}, {"--config=" + path}}) {
        daemon.set_arguments(args);
        run_result r = daemon.run_to_end();
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err.rfind("Error loading ini file: ", 0), 0u) << r.err;
        EXPECT_FALSE(std::filesystem::exists(daemon.log_path()));
    }
}

TEST(Signals, TerminationWhileSleepingEndsWithStatusOne) {
    for (int sig : {SIGTERM, SIGINT}) {
        daemon_run daemon;
        daemon.configure(BASE_CONFIG, "b.conf");
        daemon.start();
        background_program& program = daemon.program();
        ASSERT_TRUE(daemon.wait_for_log(NO_QUEUE_NOTICE, 5000));
        usleep(50000);  // well inside the 400 ms cycle pause
        program.signal(sig);
        EXPECT_EQ(program.wait_exit(1000), 1);
        std::string line = "Received signal: " + std::to_string(sig) + "\n";
        // Standard error carries the line twice; the first copy must follow the notice with
        // nothing in between, which the next check computes from the two positions.
        EXPECT_EQ(count_of(program.err(), line), 2u) << program.err();
        EXPECT_EQ(program.err().find(line), program.err().find(NO_QUEUE_NOTICE) + NO_QUEUE_NOTICE.size());
        EXPECT_TRUE(has_log_entry(daemon.log(), "ERROR    ", line)) << daemon.log();
        EXPECT_TRUE(has_log_entry(daemon.log(), "NOTICE   ", NO_QUEUE_NOTICE)) << daemon.log();
    }
}

TEST(Signals, HangupChangesNothing) {
    daemon_run daemon;
    daemon.configure(BASE_CONFIG, "b.conf");
    daemon.start();
    background_program& program = daemon.program();
    ASSERT_TRUE(daemon.wait_for_log(NO_QUEUE_NOTICE, 5000));
    program.signal(SIGHUP);
    // An empty result means the time ran out with the daemon still running; an exit with any
    // status, even 0, would fail here.
    EXPECT_FALSE(program.wait_exit(300));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(1000), 1);
    EXPECT_EQ(count_of(program.err(), "Received signal: 15\n"), 2u);
}

// A Modbus device with a quarter of a million register variables keeps the
// loader busy for a good fraction of a second after it has opened the log: an
// interrupt then ends the daemon as soon as the load is done, before the port
// (which does not exist) is ever opened, and also when the load then finds an
// error further down: the signal came first.
TEST(Signals, InterruptWhileTheConfigurationIsReadEndsWithStatusOne) {
    for (std::string ending : {"", "[state_broken]\nmessage=m\nreaction=log\ncondition=1\n"}) {
        SCOPED_TRACE(ending.empty() ? "valid file" : "error at its end");
        daemon_run daemon;
        std::string conf = BASE_CONFIG +
                           "[port1]\ndevice=/nonexistent/tty\nspeed=9600\ndatabits=8\nstopbits=1\n"
                           "[device1]\nprotocol=modbus\naddress=1\nname=meter\nport=port1\n";
        // 2000 lines of 128 registers make 256000 variables; the number in each key and name keeps
        // the lines distinct.
        for (int i = 0; i < 2000; ++i) conf += "register" + std::to_string(i) + "=0,128,v" + std::to_string(i) + "_\n";
        daemon.configure(conf + ending, "b.conf");
        daemon.start();
        background_program& program = daemon.program();
        // The log file is the only usable mark here: the notice comes after the load, when the
        // interrupt would be too late.
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(daemon.log_path()); }, 5000));
        program.signal(SIGINT);
        // The signal takes effect only once the load is done, hence a longer limit than in the
        // other signal tests.
        EXPECT_EQ(program.wait_exit(5000), 1);
        EXPECT_EQ(count_of(program.err(), "Received signal: 2\n"), 2u) << program.err();
        EXPECT_EQ(program.err().find("Cannot open device"), std::string::npos);
        // Decides the case with the broken ending: had the load error won, this text would be
        // there and the status would be 6.
        EXPECT_EQ(program.err().find("Error loading ini file"), std::string::npos);
        EXPECT_EQ(daemon.log().find(NO_QUEUE_NOTICE), std::string::npos);
    }
}

TEST(EventQueue, CreatedAtStartAndRemovedAtTermination) {
    queue_guard guard;
    daemon_run daemon;
    // An empty [init] section is enough to enable the queue.
    daemon.configure(BASE_CONFIG + "[init]\n", "b.conf");
    daemon.start();
    background_program& program = daemon.program();
    ASSERT_TRUE(wait_until([] { return existing_queue_id() >= 0; }, 5000));
    usleep(100000);
    EXPECT_EQ(daemon.log().find(NO_QUEUE_NOTICE), std::string::npos);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(1000), 1);
    EXPECT_LT(existing_queue_id(), 0);
    // The queue is gone, and its removal reported no error on the way.
    EXPECT_EQ(program.err().find("msgctl()"), std::string::npos);
}

TEST(EventQueue, ExistingQueueIsFatalAndLeftAlone) {
    queue_guard guard;
    // IPC_EXCL makes this fail if a queue is already there, so the daemon meets one this test
    // created.
    int existing = msgget(0xD9AF15, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(existing, 0);
    daemon_run daemon;
    daemon.configure(BASE_CONFIG + "[init]\n", "b.conf");
    run_result r = daemon.run_to_end();
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err.rfind("msgget(): File exists\nFile exists\n", 0), 0u) << r.err;
    EXPECT_TRUE(has_log_entry(daemon.log(), "ERROR    ", "File exists\n")) << daemon.log();
    // The same identifier shows that the daemon, on its fatal exit, did not remove or replace a
    // queue it had not created.
    EXPECT_EQ(existing_queue_id(), existing);
}

TEST(FatalExit, MessagesAreNeverFormatsAndAreCutAt2047Characters) {
    daemon_run daemon;
    // A port section without a device key: its name is quoted in the message.
    std::string literal = "port%s%n%d";
    daemon.configure(BASE_CONFIG + "[" + literal + "]\n", "a.conf");
    run_result r = daemon.run_to_end();
    std::string message = "Error loading ini file -- no device name specified for port in section " + literal + "\n";
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(count_of(r.err, message), 2u) << r.err;
    EXPECT_TRUE(has_log_entry(daemon.log(), "ERROR    ", message)) << daemon.log();

    // The whole message would be 71 + 3004 + 1 = 3076 characters, so the cut falls inside the run
    // of x.
    std::string long_name = "port" + std::string(3000, 'x');
    daemon.configure(BASE_CONFIG + "[" + long_name + "]\n", "b.conf");
    r = daemon.run_to_end();
    std::string full = "Error loading ini file -- no device name specified for port in section " + long_name + "\n";
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err.substr(0, 2047), full.substr(0, 2047));
    EXPECT_EQ(r.err.find('\n'), std::string::npos);  // the line feed is cut with the rest
    // Together with the prefix check this pins the cut: the first 2047 characters are there, and
    // the 2048th does not follow them.
    EXPECT_EQ(r.err.find(full.substr(0, 2048)), std::string::npos);
}

// Daemon mode: the parent exits 0 at once; the child runs detached in "/"
// with /dev/null on 0, 1 and 2.
class DaemonMode : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(DaemonMode, DetachesAndKeepsRunning) {
    daemon_run daemon;
    // Written under the default name because the case with -d alone passes no path, and the daemon
    // must then find brakvel.conf in its working directory. CONF stands in the parameters for the
    // path, which is known only now.
    std::string conf = daemon.configure(BASE_CONFIG);
    std::vector<std::string> args;
    for (const std::string& a : GetParam()) args.push_back(a == "CONF" ? conf : a);
    daemon.set_arguments(args);
    run_result r = daemon.run_to_end();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(daemon.wait_for_log(NO_QUEUE_NOTICE, 5000));
    // run_to_end saw only the parent, so the child's process number has to come from the log.
    pid_t child = logged_pid(daemon.log());
    ASSERT_GT(child, 0);
    ASSERT_TRUE(process_alive(child));
    std::string proc = "/proc/" + std::to_string(child);
    EXPECT_EQ(link_target(proc + "/cwd"), "/");
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(link_target(proc + "/fd/" + std::to_string(fd)), "/dev/null");
    // A process whose session number is its own leads a new session, apart from the one it was
    // started in.
    EXPECT_EQ(getsid(child), child);
    kill(child, SIGTERM);
    // The child is not this process's own, so its exit status cannot be collected; the test
    // watches for its end instead and reads the cause in the log.
    EXPECT_TRUE(wait_until([&] { return !process_alive(child); }, 2000));
    EXPECT_TRUE(has_log_entry(daemon.log(), "ERROR    ", "Received signal: 15\n")) << daemon.log();
}

INSTANTIATE_TEST_SUITE_P(Switches, DaemonMode,
                         ::testing::Values(std::vector<std::string>{"-d"}, std::vector<std::string>{"-c", "CONF", "-d"},
                                           std::vector<std::string>{"-c", "CONF", "--", "-d"},
                                           std::vector<std::string>{"-d", "-c", "CONF"}));

TEST(DaemonMode, OtherWordsDoNotDetach) {
    for (std::string word : {"-dd", "d", "-D", "x"}) {
        daemon_run daemon;
        std::string conf = daemon.configure(BASE_CONFIG, "b.conf");
        // The closing -d comes second after "--" and must have no effect, whereas a -d directly
        // after "--" does detach in the cases above.
        daemon.set_arguments({"-c", conf, "--", word, "-d"});
        daemon.start();
        ASSERT_TRUE(daemon.wait_for_log(NO_QUEUE_NOTICE, 5000)) << word;
        // Equal numbers mean that the process the test started is the one writing the log, so no
        // child took over.
        EXPECT_EQ(logged_pid(daemon.log()), daemon.program().pid()) << word;
        daemon.program().signal(SIGTERM);
        EXPECT_EQ(daemon.program().wait_exit(1000), 1);
    }
}
