// brakvel-simulator as its users see it: the link it makes, a Modbus master
// (libmodbus) and a terminal talking to it, its end on a signal, and the
// daemon running the shipped example configurations against it.
#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string USAGE_FIRST_LINE = "usage: brakvel-simulator modbus LINK [--slave N]\n";

// lstat looks at the link itself, so a link whose target is gone still counts; stat would follow
// it and fail.
bool is_symlink(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// True for a dangling link as well, so a false result shows that the name itself is gone, not just
// the terminal behind it.
bool path_exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// readlink adds no terminating null, so the length it returns sets the end of the string. A
// missing path or one that is not a link gives an empty string, which lets callers poll through
// the moment when a link is being replaced.
std::string link_target(const std::string& path) {
    char target[256] = {};
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Starts the simulator and waits for its link to appear.
struct running_simulator {
    background_program program;
    running_simulator(const std::vector<std::string>& args, const std::string& link) : program(with_binary(args)) {
        // A constructor cannot use ASSERT, so a failed start is reported here with the program's
        // errors and the test goes on. If a link is already in place, this wait ends at once and
        // says nothing about the new one.
        EXPECT_TRUE(wait_until([&] { return is_symlink(link); }, 3000)) << program.err();
    }
    // Takes the list by value, so the caller's arguments stay as they were when the program's path
    // goes in front as argv[0].
    static std::vector<std::string> with_binary(std::vector<std::string> args) {
        args.insert(args.begin(), BRAKVEL_SIMULATOR_BIN);
        return args;
    }
};

// Opens a simulator link the way a serial client does, raw.
int open_client(const std::string& link) {
    // O_NOCTTY keeps the line from becoming the test's controlling terminal, where a hang-up or a
    // control character could signal the test.
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return fd;
    termios line;
    tcgetattr(fd, &line);
    // In the default mode the terminal would echo the simulator's answers back to it, turn CR into
    // LF and hold input until a line end, which spoils binary frames and the exact CR LF checks.
    cfmakeraw(&line);
    tcsetattr(fd, TCSANOW, &line);
    return fd;
}

void write_bytes(int fd, const std::string& bytes) {
    // A short write counts as a failure. The ASSERT leaves only this helper, so the calling test
    // carries on after it.
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Owns the libmodbus context from construction to destruction. A copy would close and free the
// same context twice, so keep it to one object in one scope.
struct modbus_master {
    modbus_t* context;
    explicit modbus_master(const std::string& link, int slave) {
        context = modbus_new_rtu(link.c_str(), 19200, 'N', 8, 1);
        modbus_set_slave(context, slave);
        // Zero seconds plus 300000 microseconds: a request that nobody answers costs 300 ms and
        // then fails.
        modbus_set_response_timeout(context, 0, 300000);
        EXPECT_EQ(modbus_connect(context), 0) << modbus_strerror(errno);
    }
    ~modbus_master() {
        modbus_close(context);
        modbus_free(context);
    }
    // The registers read, or an empty list when the read failed.
    std::vector<uint16_t> read(int address, int count) {
        std::vector<uint16_t> values(static_cast<size_t>(count));
        // libmodbus returns the number of registers read, or -1 on a timeout or an exception
        // reply, so anything but count becomes the empty list.
        if (modbus_read_registers(context, address, count, values.data()) != count) return {};
        return values;
    }
};

}  // namespace

TEST(SimulatorCommandLine, BadArgumentsPrintUsageAndCreateNoLink) {
    temp_dir dir;
    std::string link = dir.path() + "/line";
    // Slave numbers 0 and 248 sit just outside the Modbus range 1 to 247, and "3x" catches a
    // parser that stops at the first character that is no digit. The two text cases show that this
    // mode takes neither --slave nor a second operand.
    std::vector<std::vector<std::string>> cases = {
        {},
        {"modbus"},
        {"serial", link},
        {"modbus", ""},
        {"modbus", link, "--slave"},
        {"modbus", link, "--slave", "0"},
        {"modbus", link, "--slave", "248"},
        {"modbus", link, "--slave", "3x"},
        {"modbus", link, "--unit", "3"},
        {"text", link, "--slave", "3"},
        {"text", link, "extra"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = running_simulator::with_binary(args);
        run_result r = run_program(argv);
        std::string shown;
        // The brackets make an empty argument visible in a failure: the fourth case prints as
        // [modbus][].
        for (const auto& a : args) shown += "[" + a + "]";
        EXPECT_EQ(r.status, 2) << shown;
        // Only the first line is compared. When the output is shorter than that, substr returns
        // what there is and the comparison fails without an exception.
        EXPECT_EQ(r.err.substr(0, USAGE_FIRST_LINE.size()), USAGE_FIRST_LINE) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_FALSE(path_exists(link)) << shown;
    }
}

TEST(SimulatorCommandLine, HelpGoesToStandardOutput) {
    run_result r = run_program({BRAKVEL_SIMULATOR_BIN, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, USAGE_FIRST_LINE.size()), USAGE_FIRST_LINE);
    EXPECT_NE(r.out.find("T=<degrees Celsius>"), std::string::npos);
}

TEST(SimulatorLink, LeavesAFileThatIsNotALinkAlone) {
    temp_dir dir;
    std::string file = dir.write("line", "precious");
    run_result r = run_program({BRAKVEL_SIMULATOR_BIN, "text", file});
    // Status 1 marks a refusal at run time, as against 2 for arguments that make no sense.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "brakvel-simulator: " + file + " exists and is not a symbolic link\n");
    // The content is checked too, since a file opened for writing and cut to nothing would still
    // exist.
    EXPECT_EQ(read_file(file), "precious");
}

TEST(SimulatorLink, ReplacesAStaleLink) {
    temp_dir dir;
    std::string link = dir.path() + "/line";
    // symlink does not check its target, so this makes a dangling link like one left behind by a
    // simulator that was killed.
    ASSERT_EQ(symlink("/dev/pts/does-not-exist", link.c_str()), 0);
    running_simulator simulator({"text", link}, link);
    // The constructor's wait is already met by the stale link, so the new target has to be awaited
    // here. While the name is missing, link_target gives an empty string, the prefix test fails
    // and the poll goes on.
    EXPECT_TRUE(wait_until(
        [&] { return link_target(link).rfind("/dev/pts/", 0) == 0 && link_target(link) != "/dev/pts/does-not-exist"; },
        3000));
    simulator.program.signal(SIGTERM);
    // Status 0 means that the simulator caught the signal and ended by itself; death by SIGTERM
    // would show as 128 + 15 = 143.
    EXPECT_EQ(simulator.program.wait_exit(2000), 0);
}

TEST(SimulatorLink, LeavesALiveSimulatorsLinkAlone) {
    temp_dir dir;
    std::string link = dir.path() + "/line";
    running_simulator first({"text", link}, link);
    // Remembered so that a replaced link shows: a second simulator's terminal would have another
    // name while the first still holds its own.
    std::string target = link_target(link);
    run_result second = run_program({BRAKVEL_SIMULATOR_BIN, "text", link});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "brakvel-simulator: " + link + " links to a terminal in use\n");
    EXPECT_EQ(link_target(link), target);
    first.program.signal(SIGTERM);
    EXPECT_EQ(first.program.wait_exit(2000), 0);
    EXPECT_FALSE(path_exists(link));
}

// Stop signals end the simulator also right after it has dropped a broken
// frame, and while nobody reads its answers and the line's buffer is full.
TEST(SimulatorStop, EndsWhateverTheLineIsDoing) {
    struct stop_case {
        const char* mode;
        std::string sent;
    };
    // A request to slave 1 for one register at 0x0010. Inverting every bit of the last byte, the
    // high half of the CRC, makes sure that the checksum no longer matches.
    std::string bad_frame = with_crc({1, 3, 0, 0x10, 0, 1});
    bad_frame.back() = static_cast<char>(bad_frame.back() ^ 0xFF);
    std::string unread_queries;
    // 3000 queries of 3 bytes are 9000 bytes, and answers such as "T=24.0\r\n" would come to
    // 24000. The test reads none of them, so they pile up in the terminal's buffer.
    for (int i = 0; i < 3000; ++i) unread_queries += "T?\r";
    for (const stop_case& c : {stop_case{"modbus", bad_frame}, stop_case{"text", unread_queries}}) {
        SCOPED_TRACE(c.mode);
        temp_dir dir;
        std::string link = dir.path() + "/line";
        running_simulator simulator({c.mode, link}, link);
        int fd = open_client(link);
        ASSERT_GE(fd, 0);
        // With a blocking descriptor, a write to a full line would hang the test; now it returns
        // and the loop below can pause.
        fcntl(fd, F_SETFL, O_NONBLOCK);
        for (size_t done = 0; done < c.sent.size();) {
            // A partial write moves done forward by what was taken, and a refused one sleeps 1 ms
            // and tries again from the same offset.
            ssize_t n = write(fd, c.sent.data() + done, c.sent.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else
                usleep(1000);
        }
        // A short pause so that the simulator can get to work on the last bytes before the signal
        // comes.
        usleep(5000);
        simulator.program.signal(SIGTERM);
        // The time limit matters as much as the status: a simulator stuck writing its answers
        // gives nullopt here, which is not equal to 0.
        EXPECT_EQ(simulator.program.wait_exit(2000), 0);
        EXPECT_FALSE(path_exists(link));
        // Closed only after the exit has been seen, so that a hang-up of the line cannot be what
        // ended the simulator.
        close(fd);
    }
}

TEST(SimulatorModbus, ServesLiveRegistersAndEndsOnSigterm) {
    temp_dir dir;
    std::string link = dir.path() + "/tank";
    running_simulator simulator({"modbus", link, "--slave", "3"}, link);
    EXPECT_EQ(link_target(link).rfind("/dev/pts/", 0), 0u);
    // The constructor waits for the link only, so the announcement on standard output needs a wait
    // of its own before it is compared.
    EXPECT_TRUE(wait_until([&] { return simulator.program.out().find("\n") != std::string::npos; }, 2000));
    EXPECT_EQ(simulator.program.out(),
              "brakvel-simulator: Modbus RTU slave 3 on " + link + " (" + link_target(link) + ")\n");
    {
        // Lives in a block of its own, so the line is closed before the simulator is told to stop.
        modbus_master master(link, 3);
        std::vector<uint16_t> first = master.read(0x10, 3);
        // Must be an ASSERT: a failed read gives an empty list, and the lines below index into it.
        ASSERT_EQ(first.size(), 3u);
        EXPECT_LE(first[0], 1000);                                    // tank level
        // In degrees the range is 12.0 to 28.1.
        EXPECT_TRUE(first[1] >= 120 && first[1] <= 281) << first[1];  // tenths of a degree
        EXPECT_LE(first[2], 5);                                       // seconds running

        // The level follows the clock.
        EXPECT_TRUE(wait_until(
            [&] {
                std::vector<uint16_t> now = master.read(0x10, 1);
                // A failed read counts as no change yet and is simply tried again until the 3
                // seconds are over.
                return now.size() == 1 && now[0] != first[0];
            },
            3000));

        // Written registers keep their value.
        ASSERT_EQ(modbus_write_register(master.context, 0x20, 4711), 1);
        EXPECT_EQ(master.read(0x20, 1), std::vector<uint16_t>{4711});

        // Requests for another slave go unanswered, and do not cost the
        // next request for ours its answer.
        modbus_set_slave(master.context, 4);
        // This read runs into the master's 300 ms timeout, which read() turns into the empty list.
        EXPECT_TRUE(master.read(0x10, 1).empty());
        modbus_set_slave(master.context, 3);
        EXPECT_EQ(master.read(0x10, 1).size(), 1u);
    }
    simulator.program.signal(SIGTERM);
    EXPECT_EQ(simulator.program.wait_exit(2000), 0);
    EXPECT_FALSE(path_exists(link));
    EXPECT_EQ(simulator.program.err(), "");
}

TEST(SimulatorModbus, BrokenFrameIsDroppedAndTheNextRequestAnswered) {
    temp_dir dir;
    std::string link = dir.path() + "/tank";
    // Started without --slave, the simulator is expected to answer as slave 1, the address in the
    // frames below.
    running_simulator simulator({"modbus", link}, link);
    int fd = open_client(link);
    ASSERT_GE(fd, 0);
    std::string bad = with_crc({1, 3, 0, 0x10, 0, 1});
    // The request fills bytes 0 to 5, so byte 6 is the low half of the CRC.
    bad[6] = static_cast<char>(bad[6] ^ 0xFF);
    // The three extra bytes look like the start of another request to slave 1 and follow without a
    // pause, 11 bytes in one write. A simulator that took them as a new frame would still be
    // waiting for its rest when the good request arrives.
    write_bytes(fd, bad + "\x01\x03\x07");
    // Checks that nothing is answered and also gives the line the silence that ends an RTU frame,
    // so the next request starts afresh.
    EXPECT_EQ(read_bytes(fd, 1, 300), "");
    write_bytes(fd, with_crc({1, 3, 0, 0x12, 0, 1}));
    std::string reply = read_bytes(fd, 7, 500);
    // The seven bytes are slave, function, byte count, two of data and two of CRC. Only the first
    // three are compared, because the register's value changes with time.
    EXPECT_EQ(hex(reply.substr(0, 3)), "01 03 02");
    close(fd);
}

// A count that no request may carry gets exception 3 at once, as from a
// real slave; the largest read is served.
TEST(SimulatorModbus, CountBeyondOneRequestGetsIllegalDataValueAtOnce) {
    struct count_case {
        const char* what;
        std::vector<uint8_t> request;
        std::string reply_head;  // the first three bytes
        size_t reply_length;
    };
    // An exception reply is five bytes: slave, function with its top bit set (3 gives 83, 4 gives
    // 84), code and a two-byte CRC. For 125 registers the data is 250 bytes, FA in hex, and the
    // reply 3 + 250 + 2 = 255. One register more would make 257, beyond the 256 bytes of an RTU
    // frame.
    const count_case cases[] = {
        {"126 holding registers", {1, 3, 0, 0, 0, 126}, "01 83 03", 5},
        {"128 input registers", {1, 4, 0, 0, 0, 128}, "01 84 03", 5},
        {"no register", {1, 3, 0, 0x10, 0, 0}, "01 83 03", 5},
        {"125 holding registers", {1, 3, 0, 0, 0, 125}, "01 03 FA", 255},
    };
    temp_dir dir;
    std::string link = dir.path() + "/tank";
    running_simulator simulator({"modbus", link}, link);
    int fd = open_client(link);
    ASSERT_GE(fd, 0);
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.what);
        long long start = now_ms();
        // Built from iterators because the requests contain zero bytes, at which a string made
        // from a C pointer would end.
        write_bytes(fd, with_crc(std::string(c.request.begin(), c.request.end())));
        // Returns as soon as the expected number of bytes is there, so the time measured below
        // holds no quiet period. The first byte may take up to 2 seconds, so a late reply fails on
        // its time and not as a missing one.
        std::string reply = read_bytes(fd, c.reply_length, 150, 2000, true);
        EXPECT_LT(now_ms() - start, 400);
        // Must stop the test on a short reply: the size less 2 below would wrap around for an
        // empty one.
        ASSERT_EQ(reply.size(), c.reply_length);
        EXPECT_EQ(hex(reply.substr(0, 3)), c.reply_head);
        EXPECT_EQ(reply, with_crc(reply.substr(0, reply.size() - 2)));
    }
    close(fd);
}

TEST(SimulatorText, AnswersLikeAThermometerAndEndsOnSigint) {
    temp_dir dir;
    std::string link = dir.path() + "/thermo";
    running_simulator simulator({"text", link}, link);
    int fd = open_client(link);
    ASSERT_GE(fd, 0);
    struct exchange {
        std::string command;
        std::string answer_pattern;
    };
    // Each pattern has to match the whole answer, so one reply too many fails as well. Empty lines
    // are expected to give no answer, and 300 characters of rubbish a single ERR, with the command
    // after them still served.
    std::vector<exchange> exchanges = {
        {"ID?\r", "THERMO-1\r\n"},
        {"T?\r", "T=2[1-6]\\.\\d\r\n"},
        {"H?\n", "H=\\d\\d\r\n"},
        {"ID?\r\n", "THERMO-1\r\n"},  // CR LF ends one command
        {"id?\r", "ERR\r\n"},
        {"\r\n\r", ""},
        {std::string(300, 'x') + "\rT?\r", "ERR\r\nT=2[1-6]\\.\\d\r\n"},
    };
    for (const auto& e : exchanges) {
        write_bytes(fd, e.command);
        // No answer comes near 1000 bytes, so the read ends after 150 ms of silence. That silence
        // counts from the start, so the case without an answer takes no longer.
        std::string answer = read_bytes(fd, 1000, 150);
        EXPECT_TRUE(std::regex_match(answer, std::regex(e.answer_pattern))) << hex(e.command) << " -> " << hex(answer);
    }
    // Values are within the documented range.
    write_bytes(fd, "T?\r");
    // substr(2) skips "T=" and stod stops at the CR, so "T=24.0\r\n" gives 24.0. The pattern above
    // would let 21.0 or 26.9 pass; the range below is tighter.
    double degrees = std::stod(read_bytes(fd, 1000, 150).substr(2));
    EXPECT_TRUE(degrees >= 21.5 && degrees <= 26.5) << degrees;
    close(fd);

    simulator.program.signal(SIGINT);
    EXPECT_EQ(simulator.program.wait_exit(2000), 0);
    EXPECT_FALSE(path_exists(link));
    EXPECT_EQ(simulator.program.err(), "");
}

namespace {

// Every line on the daemon's standard error when it ran without a complaint
// until SIGTERM: the fatal exit's message and its log entry.
bool only_the_signal_was_reported(const std::string& err) {
    const std::string message = "Received signal: 15\n";
    std::vector<std::string> lines = lines_of(err);
    // Each line must take one of the two forms and there must be exactly two, so silence fails
    // just as an extra complaint does.
    for (const std::string& line : lines)
        if (line != message && !is_log_entry(line, "ERROR    ", message)) return false;
    return lines.size() == 2;
}

// The example file with its log and serial paths replaced, in order, by the
// ones given.
std::string with_paths(const std::string& config, const std::string& log_path,
                       const std::vector<std::string>& device_paths) {
    std::istringstream in(config);
    std::string out, line;
    size_t next_device = 0;
    while (std::getline(in, line)) {
        // rfind from position 0 tests for a prefix, so a setting that is commented out or indented
        // is left as it is.
        if (line.rfind("logfile=", 0) == 0) line = "logfile=" + log_path;
        // The first device line gets the first path, the second the next, and further ones keep
        // their own once the paths are used up.
        if (line.rfind("device=", 0) == 0 && next_device < device_paths.size())
            line = "device=" + device_paths[next_device++];
        out += line + "\n";
    }
    // Fails when the example has fewer device lines than paths, which would leave a simulator that
    // the daemon never opens.
    EXPECT_EQ(next_device, device_paths.size());
    return out;
}

}  // namespace

// The demo's configuration against the two simulators: the level starts low
// and the air temperature just above 24, so both rules fire in the first
// cycle, with the capture quoted in the message, and nothing fails.
TEST(SimulatorWithDaemon, DemoConfigurationRaisesEventsWithoutFailures) {
    // Declared first and so destroyed last, after the daemon and the simulators below.
    queue_guard guard;
    daemon_run daemon;  // the demo's paths are relative to its directory
    const std::string& dir = daemon.dir().path();
    // Both simulators start before the daemon, so their links exist when it opens its devices.
    running_simulator tank({"modbus", dir + "/tank-line", "--slave", "3"}, dir + "/tank-line");
    running_simulator thermo({"text", dir + "/thermo-line"}, dir + "/thermo-line");
    daemon.set_arguments({"-c", EXAMPLES_DIR "/demo.conf"});
    daemon.start();

    std::vector<std::string> texts = receive_queue_texts_for(2500);
    daemon.program().signal(SIGTERM);
    // The daemon treats SIGTERM as a fatal exit and ends with 1, unlike the simulators, which end
    // with 0.
    EXPECT_EQ(daemon.program().wait_exit(3000), 1);
    // No event queue may be left once the daemon has gone.
    EXPECT_EQ(existing_queue_id(), -1);

    // Compares order and number too: each event must come exactly once in the 2.5 seconds, however
    // many cycles ran in them.
    EXPECT_EQ(texts, (std::vector<std::string>{"state_tank_low", "state_air_hot"}));
    std::string log = daemon.log();
    EXPECT_NE(log.find("NOTICE    Level reached: tank level low on device tank\n"), std::string::npos) << log;
    // The simulated temperature moves, so any value from 24.0 to 25.9 is accepted.
    EXPECT_TRUE(std::regex_search(log, std::regex("WARNING   Temperature high: 2[45]\\.\\d C\n"))) << log;
    for (const char* trouble : {"timeout", "CRC", "bad slave", "Broken handshake"})
        EXPECT_EQ(log.find(trouble), std::string::npos) << log;
    // A list of pointers, because running_simulator holds a background_program, which cannot be
    // copied.
    for (running_simulator* simulator : {&tank, &thermo}) {
        simulator->program.signal(SIGTERM);
        EXPECT_EQ(simulator->program.wait_exit(2000), 0);
        EXPECT_EQ(simulator->program.err(), "");
    }
}

// The annotated example, pointed at the simulators, loads and polls its
// devices without a single complaint until it is stopped.
TEST(SimulatorWithDaemon, AnnotatedExampleRunsCleanly) {
    queue_guard guard;
    daemon_run daemon;
    const std::string& dir = daemon.dir().path();
    running_simulator tank({"modbus", dir + "/tank", "--slave", "3"}, dir + "/tank");
    running_simulator thermo({"text", dir + "/thermo"}, dir + "/thermo");
    // The paths are given in the order of the example's device lines, the Modbus tank first and
    // the text thermometer second.
    daemon.configure(
        with_paths(read_file(EXAMPLES_DIR "/brakvel.conf"), daemon.log_path(), {dir + "/tank", dir + "/thermo"}));
    daemon.start();

    std::vector<std::string> texts = receive_queue_texts_for(1500);
    daemon.program().signal(SIGTERM);
    EXPECT_EQ(daemon.program().wait_exit(3000), 1);
    EXPECT_TRUE(only_the_signal_was_reported(daemon.program().err())) << daemon.program().err();
    EXPECT_EQ(texts, std::vector<std::string>{});  // no rule of the example holds on these values
}
