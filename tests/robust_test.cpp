// Hostile input and hostile surroundings: device text that is not UTF-8,
// standard error on a pipe whose reader has gone or does not read, a
// termination signal during a huge load, a FIFO as configuration, and a
// signal during a rule evaluation that has no waits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/signals.h"
#include "daemon_run.h"
#include "log/log.h"
#include "log_reader.h"
#include "queue_reader.h"
#include "rules/evaluate.h"
#include "rules/expr.h"
#include "test_support.h"

namespace {

const std::string REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// ---------------------------------------------------------------------------
// Transcripts that are not valid UTF-8, evaluated in-process under the real
// parser, matcher and log.

const GRegexCompileFlags RULE_REGEX_COMPILE =
    static_cast<GRegexCompileFlags>(G_REGEX_MULTILINE | G_REGEX_DOTALL | G_REGEX_OPTIMIZE);

class TranscriptText : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        create_expr_parser();
        register_operators();
    }
    static void TearDownTestSuite() {
        mupRelease(expr_parser);
        expr_parser = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(open_log(log_path().c_str(), "robust_test"), 1);
        settings.quantize = 1;
        settings.queue_id = QUEUE_NONE;
        device_config thermo;
        thermo.name = "thermo";
        thermo.protocol = PROTOCOL_TEXTIO;
        devices.push_back(std::move(thermo));
    }

    void TearDown() override {
        for (state_rule& rule : states)
            if (rule.regex) g_regex_unref(rule.regex);
        states.clear();
        devices.clear();
        close_log();
    }

    std::string log_path() const { return dir_.path() + "/brakvel.log"; }

    void add_rule(const std::string& id, std::optional<std::string> condition, const std::string& regexp,
                  const std::string& message) {
        state_rule& rule = states.emplace_back();
        rule.id = "state_" + id;
        rule.name = id;
        rule.condition = std::move(condition);
        rule.regex = g_regex_new(regexp.c_str(), RULE_REGEX_COMPILE, G_REGEX_MATCH_NEWLINE_ANY, nullptr);
        ASSERT_NE(rule.regex, nullptr) << regexp;
        rule.message = message;
        rule.reaction = REACTION_LOG;
        rule.level = LOG_NOTICE;
    }

    // The rule messages logged for transcript (the "Level reached" lines
    // left out), as the daemon's text evaluation produces them.
    std::vector<std::string> messages_for(const std::string& transcript) {
        for (state_rule& rule : states) rule.last_fired = 0;
        evaluate_states_textio(devices[0], transcript.c_str());
        std::vector<std::string> entries = log_entries(read_file(log_path()));
        std::vector<std::string> messages;
        for (size_t i = seen_; i < entries.size(); ++i)
            if (entries[i].find("Level reached: ") == std::string::npos) messages.push_back(entries[i].substr(10));
        seen_ = entries.size();
        return messages;
    }

    temp_dir dir_;
    size_t seen_ = 0;
};

TEST_F(TranscriptText, InvalidBytesAreMatchedAsReplacementCharactersAndValidTextAsItIs) {
    add_rule("reading", std::nullopt, "T=(\\S*)", "reading match0");    // captures
    add_rule("hot", "match0 > 20", "T=(\\d+)", "hot match0");           // a condition over a capture
    add_rule("noise", std::nullopt, "\\x{FFFD}", "noise");              // matches what replaced the bytes
    add_rule("chars", "match2 >= 0", "(.)", "[match0|match1|match2]");  // one capture per character
    const std::string R = REPLACEMENT;
    struct {
        const char* what;
        std::string transcript;
        std::vector<std::string> messages;
    } cases[] = {
        {"valid ASCII", "T=25\n", {"reading 25", "hot 25", "[T|=|2]"}},
        {"valid multi-byte",
         "T=25\xC2\xB0"
         "C\n",
         {"reading 25\xC2\xB0"
          "C",
          "hot 25", "[T|=|2]"}},
        {"lone 0xFF", "T=\xFF\n", {"reading " + R, "noise", "[T|=|" + R + "]"}},
        {"truncated multi-byte", "T=\xE2\x82\n", {"reading " + R + R, "noise", "[T|=|" + R + "]"}},
        {"overlong slash", "T=\xC0\xAF\n", {"reading " + R + R, "noise", "[T|=|" + R + "]"}},
        {"surrogate", "T=\xED\xA0\x80\n", {"reading " + R + R + R, "noise", "[T|=|" + R + "]"}},
        {"inside a capture",
         "T=30\xFF"
         "5\n",
         {"reading 30" + R + "5", "hot 30", "noise", "[T|=|3]"}},
        {"only invalid bytes", "\xFF\xFE\xFD", {"noise", "[" + R + "|" + R + "|" + R + "]"}},
        // The transcript is text up to its first NUL: what follows never
        // reaches the rules.
        {"after a NUL", std::string("T=25\0\xFF\n", 7), {"reading 25", "hot 25", "[T|=|2]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(messages_for(c.transcript), c.messages);
    }
}

TEST_F(TranscriptText, LongInvalidTranscriptDefinesAVariablePerByte) {
    // The last byte's capture is U+FFFD, whose value is 0.
    add_rule("every_byte", "match65534 == 0", "(.)", "all bytes seen");
    EXPECT_EQ(messages_for(std::string(65535, '\xFF')), std::vector<std::string>{"all bytes seen"});
}

// A rule over a 64 KiB transcript with 65,535 match variables runs long and
// has no waits; a termination signal is still acted on during it. In a child
// that evaluates over and over without ever waiting.
TEST_F(TranscriptText, TerminationSignalEndsALongEvaluation) {
    add_rule("every_byte", "match0 >= 0", "(.)", "seen");
    std::string transcript(65535, 'x');
    settings.quantize = -1;  // no events: only the evaluation itself
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        install_signal_handlers();
        for (;;) evaluate_states_textio(devices[0], transcript.c_str());
    }
    usleep(300000);
    long long signalled = now_ms();
    kill(child, SIGTERM);
    int raw = 0;
    bool ended = wait_until([&] { return waitpid(child, &raw, WNOHANG) == child; }, 5000);
    long long took = now_ms() - signalled;
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &raw, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_LT(took, 2000);
    RecordProperty("signal_to_exit_ms", static_cast<int>(took));
    std::printf("SIGTERM during a long evaluation: exit %lld ms after the signal\n", took);
}

// ---------------------------------------------------------------------------
// The daemon and the console with standard error on a pipe.

// Sends SIGTERM to program; its exit status (or 128 + signal), and in
// took_ms how long the exit took.
std::optional<int> terminate(background_program& program, long long& took_ms) {
    long long signalled = now_ms();
    program.signal(SIGTERM);
    std::optional<int> status = program.wait_exit(10000);
    took_ms = now_ms() - signalled;
    return status;
}

// A pipe whose read end is already closed: every write fails with EPIPE (or
// raises SIGPIPE where that is not ignored).
struct gone_reader_pipe {
    gone_reader_pipe() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        close(fds[0]);
        write_end = fds[1];
    }
    ~gone_reader_pipe() { close(write_end); }
    int write_end = -1;
};

std::string daemon_config(const temp_dir& dir, const std::string& sections) {
    return dir.write("brakvel.conf",
                     "[common]\nlogfile=" + dir.path() + "/brakvel.log\npoll_time=20\nquantize=1\n\n" + sections);
}

// Nobody answers the text device, so every poll logs a broken handshake,
// each line written to standard error as well.
TEST(StandardErrorGone, DaemonGoesOnPollingAndEndsThroughTheFatalExit) {
    queue_guard queue;
    temp_dir dir;
    pty_pair line;
    std::string config = daemon_config(dir, "[init]\n\n" + port_section("port_line", line.slave_path()) +
                                                "[device_quiet]\nname=quiet\nprotocol=textio\nport=port_line\n"
                                                "say1=T?\nreceive1=T=\n\n");
    gone_reader_pipe stderr_pipe;
    background_program daemon({BRAKVEL_BIN, "-c", config}, dir.path(), program_input::pipe, stderr_pipe.write_end);
    auto handshakes = [&] {
        return count_of(read_file(dir.path() + "/brakvel.log"), "Broken handshake on device quiet");
    };
    EXPECT_TRUE(wait_until([&] { return handshakes() >= 3; }, 5000)) << read_file(dir.path() + "/brakvel.log");
    EXPECT_TRUE(daemon.running());
    EXPECT_NE(existing_queue_id(), -1);

    long long took = 0;
    EXPECT_EQ(terminate(daemon, took), 1);
    EXPECT_EQ(existing_queue_id(), -1);
    EXPECT_EQ(count_of(read_file(dir.path() + "/brakvel.log"), "Received signal: 15"), 1u);
}

// The reader is there but reads nothing: the pipe is full before the daemon
// starts, and the daemon's polling writes nothing to it (a text device
// without a script), so the first write to standard error is the fatal
// exit's own. It must not hang there.
TEST(StandardErrorFull, FatalExitDoesNotWaitForTheReader) {
    queue_guard queue;
    temp_dir dir;
    pty_pair line;
    std::string config = daemon_config(dir, "[init]\n\n" + port_section("port_line", line.slave_path()) +
                                                "[device_silent]\nname=silent\nprotocol=textio\nport=port_line\n\n");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::string block(4096, 'x');
    while (write(fds[1], block.data(), block.size()) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);  // the daemon's writes block, as on any full pipe

    {
        background_program daemon({BRAKVEL_BIN, "-c", config}, dir.path(), program_input::pipe, fds[1]);
        ASSERT_TRUE(wait_until([] { return existing_queue_id() != -1; }, 5000));
        usleep(200000);
        long long took = 0;
        EXPECT_EQ(terminate(daemon, took), 1);
        EXPECT_LT(took, 2000);
        EXPECT_EQ(existing_queue_id(), -1);
        EXPECT_EQ(count_of(read_file(dir.path() + "/brakvel.log"), "Received signal: 15"), 1u);
        std::printf("SIGTERM with standard error on a full pipe: exit %lld ms after the signal\n", took);
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(StandardErrorGone, ConsoleGoesOnSendingAndRemovesItsQueue) {
    queue_guard queue;
    temp_dir dir;
    gone_reader_pipe stderr_pipe;
    background_program console({BRAKVEL_CONSOLE_BIN}, dir.path(), program_input::pipe, stderr_pipe.write_end);
    ASSERT_TRUE(wait_until([] { return existing_queue_id() != -1; }, 5000));
    console.feed("pump_on\n");
    EXPECT_EQ(receive_queue_text(3000), "pump_on");
    console.feed("valve_shut\n");
    EXPECT_EQ(receive_queue_text(3000), "valve_shut");
    EXPECT_TRUE(console.running());

    long long took = 0;
    EXPECT_EQ(terminate(console, took), 0);
    EXPECT_EQ(existing_queue_id(), -1);
    EXPECT_EQ(console.out(), "> pump_on\n> valve_shut\n> ");
}

// ---------------------------------------------------------------------------
// Termination signals during the load.

// count / 2 ports on line, each with a text device that has no script, and
// an init section: a run of it polls the line and holds the queue.
std::string many_sections(int count, const std::string& line) {
    std::string sections = "[init]\n\n";
    sections.reserve(static_cast<size_t>(count) * 120);
    for (int i = 0; i < count / 2; ++i) {
        std::string n = std::to_string(i);
        sections += port_section("port_" + n, line);
        sections += "[device_" + n + "]\nname=d" + n + "\nprotocol=textio\nport=port_" + n + "\n\n";
    }
    return sections;
}

TEST(LoadSignal, TerminationSignalDuringAHugeLoadEndsTheDaemonAtOnce) {
    queue_guard queue;
    temp_dir dir;
    pty_pair line;
    daemon_config(dir, many_sections(100000, line.slave_path()));
    background_program daemon({BRAKVEL_BIN, "-c", dir.path() + "/brakvel.conf"}, dir.path());
    usleep(300000);
    long long signalled = now_ms();
    daemon.signal(SIGTERM);
    std::optional<int> status = daemon.wait_exit(20000);
    long long took = now_ms() - signalled;
    EXPECT_EQ(status, 1) << daemon.err();
    EXPECT_EQ(daemon.err().rfind("Received signal: 15\n", 0), 0u) << daemon.err();
    // Before, the signal waited for the whole load: 16 s and more.
    EXPECT_LT(took, 3000);
    EXPECT_EQ(existing_queue_id(), -1);
    std::printf("SIGTERM 0.3 s into loading 100,000 sections: exit %lld ms after the signal\n", took);
}

TEST(LoadSignal, FifoWithoutAWriterWaitsOnlyUntilATerminationSignal) {
    temp_dir dir;
    std::string fifo = dir.path() + "/brakvel.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    background_program daemon({BRAKVEL_BIN, "-c", fifo}, dir.path());
    usleep(300000);
    EXPECT_TRUE(daemon.running());
    long long signalled = now_ms();
    daemon.signal(SIGTERM);
    std::optional<int> status = daemon.wait_exit(5000);
    long long took = now_ms() - signalled;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(daemon.err(), "Received signal: 15\n");
    EXPECT_LT(took, 2000);
    std::printf("SIGTERM while the configuration FIFO has no writer: exit %lld ms after the signal\n", took);
}

// As "-c <(generator)" gives it: a path to a pipe, written a while after the
// start; likewise a FIFO whose writer comes later.
TEST(LoadSignal, ConfigurationThroughAPipeOrFifoIsRead) {
    temp_dir dir;
    std::string config = "[common]\nlogfile=" + dir.path() + "/brakvel.log\npoll_time=20\nquantize=1\n";
    {
        background_program daemon({BRAKVEL_BIN, "-c", "/dev/stdin"}, dir.path(), program_input::pipe);
        usleep(100000);
        daemon.feed(config.substr(0, 20));
        usleep(100000);
        daemon.feed(config.substr(20));
        daemon.close_input();
        EXPECT_TRUE(wait_until([&] { return daemon.err().find("No [init] section") != std::string::npos; }, 5000))
            << daemon.err();
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_exit(5000), 1);
    }
    std::string fifo = dir.path() + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    background_program daemon({BRAKVEL_BIN, "-c", fifo}, dir.path());
    usleep(200000);
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, config.data(), config.size()), static_cast<ssize_t>(config.size()));
    close(writer);
    EXPECT_TRUE(wait_until([&] { return daemon.err().find("No [init] section") != std::string::npos; }, 5000))
        << daemon.err();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(5000), 1);
}

// Other kinds of file are refused as before, without waiting.
TEST(LoadSignal, OtherNonRegularPathsAreRefused) {
    temp_dir dir;
    for (const std::string& path : {std::string("/dev/zero"), dir.path()}) {
        SCOPED_TRACE(path);
        run_result r = run_program({BRAKVEL_BIN, "-c", path}, "", 5000, dir.path());
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err, "Error loading ini file: Not a regular file\n");
    }
}

// ---------------------------------------------------------------------------
// The example rule over an answer with 0xFF, end to end: the daemon used to
// die within a few polls and leave its queue behind.

TEST(DeviceNoise, DaemonSurvivesAnswersThatAreNotText) {
    queue_guard queue;
    temp_dir dir;
    pty_pair line;
    std::string config =
        daemon_config(dir, "[init]\n\n" + port_section("port_line", line.slave_path()) +
                               "[device_thermo]\nname=thermo\nprotocol=textio\nport=port_line\nsay1=T?\nreceive1=T=\n\n"
                               "[state_hot]\nname=hot\nmessage=Temp match0\nreaction=log\nregexp=T=(\\\\d+)\n"
                               "condition=match0 > 20\n\n[state_raw]\nname=raw\nmessage=raw match0\nreaction=log\n"
                               "regexp=T=(\\\\S+)\n\n");
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    const std::string answers[] = {"T=\xFF\n", "T=25\xFF\xFE\n", std::string("T=30\0\xFF\n", 7), "T=\xC0\xAF\n"};
    std::thread device([&] {
        while (!stop) {
            pollfd watched{line.master(), POLLIN, 0};
            if (poll(&watched, 1, 10) <= 0) continue;
            line.read_master(5, 200);
            line.write_master(answers[answered % 4]);
            ++answered;
        }
    });
    background_program daemon({BRAKVEL_BIN, "-c", config}, dir.path());
    EXPECT_TRUE(wait_until([&] { return answered >= 12; }, 10000));
    EXPECT_TRUE(daemon.running());
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(5000), 1);
    stop = true;
    device.join();
    EXPECT_EQ(existing_queue_id(), -1);
    std::string log = read_file(dir.path() + "/brakvel.log");
    EXPECT_NE(log.find("raw " + REPLACEMENT + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Temp 25\n"), std::string::npos) << log;
}

}  // namespace
