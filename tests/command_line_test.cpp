// Every program's --help, --version and wrong command line, with the exit
// status its page gives; the console keeps ignoring its arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Runs the installed programs with good and bad command lines and compares exit status, standard
// output and standard error with fixed expectations. The main test walks a table: a row's binary
// is started with --version, with --help and then with the row's wrong arguments, so a new program
// or a new mistake needs just a new row. Two further tests run the check and the probe on a file
// whose name begins with a dash, and the console with arguments it must not act on.
struct program_case {
    const char* program;  // as --version names it
    const char* binary;
    const char* help_words;  // stands in the help on standard output
    // One command line, one argument per element: {"a.conf", "b.conf"} is a single run with one
    // file too many, not two runs.
    std::vector<std::string> wrong;
    int wrong_status;
    const char* wrong_words;  // stands on standard error
};

const program_case PROGRAMS[] = {
    {"brakvel", BRAKVEL_BIN, "--config=filename", {"--bogus"}, 1, "error parsing command line: Unknown option --bogus"},
    {"brakvel-check", BRAKVEL_CHECK_BIN, "usage: brakvel-check FILE", {"--bogus"}, 2, "usage: brakvel-check FILE"},
    {"brakvel-check", BRAKVEL_CHECK_BIN, "usage: brakvel-check FILE", {"a.conf", "b.conf"}, 2, "usage:"},
    {"brakvel-probe", BRAKVEL_PROBE_BIN, "usage: brakvel-probe FILE [DEVICE]", {"--bogus"}, 2, "usage: brakvel-probe"},
    {"brakvel-probe", BRAKVEL_PROBE_BIN, "usage: brakvel-probe FILE [DEVICE]", {"a", "b", "c"}, 2, "usage:"},
    {"brakvel-simulator", BRAKVEL_SIMULATOR_BIN, "usage: brakvel-simulator modbus LINK", {"--bogus"}, 2, "usage:"},
    {"brakvel-queue-watch", QUEUE_WATCH_BIN, "usage: brakvel-queue-watch", {"--bogus"}, 2, "usage:"},
    {"brakvel-events", BRAKVEL_EVENTS_BIN, "--settings", {"--bogus"}, 2, "Unknown option --bogus"},
};

}  // namespace

TEST(CommandLine, HelpVersionAndAWrongCommandLineOfEveryProgram) {
    // brakvel-check and brakvel-probe have two rows each, so their --version and --help are run
    // twice, once for each wrong command line.
    for (const program_case& c : PROGRAMS) {
        SCOPED_TRACE(c.binary);
        run_result version = run_program({c.binary, "--version"});
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_EQ(version.out, std::string(c.program) + " (brakvel) " + BRAKVEL_VERSION + "\n");
        EXPECT_EQ(version.err, "");

        run_result help = run_program({c.binary, "--help"});
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_NE(help.out.find(c.help_words), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("version"), std::string::npos) << help.out;

        std::vector<std::string> argv = {c.binary};
        argv.insert(argv.end(), c.wrong.begin(), c.wrong.end());
        run_result wrong = run_program(argv);
        EXPECT_EQ(wrong.status, c.wrong_status) << wrong.out << wrong.err;
        EXPECT_NE(wrong.err.find(c.wrong_words), std::string::npos) << wrong.err;
        EXPECT_EQ(wrong.out, "");
    }
}

// The check and the probe take a file whose name begins with "-" as ./-name.
TEST(CommandLine, CheckAndProbeReadAFileNamedLikeAnOptionThroughItsPath) {
    temp_dir dir;
    dir.write("-site.conf", "[common]\nlogfile=" + dir.path() + "/brakvel.log\npoll_time=100\nquantize=5\n");
    // The path is relative, so the run depends on dir.path() being passed along as the place to
    // start in.
    run_result check = run_program({BRAKVEL_CHECK_BIN, "./-site.conf"}, "", 10000, dir.path());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    run_result probe = run_program({BRAKVEL_PROBE_BIN, "./-site.conf"}, "", 10000, dir.path());
    EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
}

// The console reads words whatever its arguments say.
TEST(CommandLine, ConsoleIgnoresItsArguments) {
    queue_guard queue;
    for (const char* argument : {"--help", "--version", "--bogus"}) {
        SCOPED_TRACE(argument);
        // The word on standard input is what should end the console with status 0; the argument
        // has no part in it.
        run_result console = run_program({BRAKVEL_CONSOLE_BIN, argument}, "quit\n");
        EXPECT_EQ(console.status, 0) << console.err;
        EXPECT_EQ(console.out.find("brakvel"), std::string::npos) << console.out;
        EXPECT_EQ(console.out.find("usage"), std::string::npos) << console.out;
    }
}
