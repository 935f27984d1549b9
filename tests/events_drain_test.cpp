// brakvel-events against the real event queue and a real Mosquitto broker
// on 127.0.0.1: records of every kind arrive exactly and in order, at the
// subscriber and in the JSON lines; nothing is lost when the broker goes
// away, when the reader is killed, or when the queue is made anew; with no
// broker at all the daemon keeps polling until the spool is full.
#include <arpa/inet.h>
#include <glib.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "events_harness.h"
#include "rules/queue_message.h"
#include "test_support.h"

namespace {

using namespace events_harness;

class EventsDrain : public testing::Test {
protected:
    queue_guard queue_;
    temp_dir dir_;

    std::string output() const { return dir_.path() + "/events.jsonl"; }
    std::string spool() const { return dir_.path() + "/spool"; }

    std::vector<std::string> arguments(const std::string& broker_address) const {
        std::vector<std::string> argv = {BRAKVEL_EVENTS_BIN, "--output", output(),      "--spool", spool(),
                                         "--retry-min",      "50",       "--retry-max", "200"};
        if (!broker_address.empty()) {
            for (const std::string& arg : {std::string("--broker"), broker_address, std::string("--topic"), TOPIC})
                argv.push_back(arg);
        }
        return argv;
    }
    std::unique_ptr<background_program> start(const std::string& broker_address,
                                              const std::vector<std::string>& more = {}) const {
        std::vector<std::string> argv = arguments(broker_address);
        argv.insert(argv.end(), more.begin(), more.end());
        return std::make_unique<background_program>(argv);
    }
    std::vector<json> output_records() const { return records_only(json_lines(read_file(output()))); }
    bool output_has(size_t n) const {
        return wait_until([&] { return output_records().size() >= n; }, 20000);
    }
};

struct record_case {
    std::string sent;  // what goes into the queue's 255 bytes
    std::string text;  // what the line's exact text must be
    std::string kind;
    std::string device;  // for a communication error
};

const std::vector<record_case> EVERY_KIND = {
    {"state_tank_high", "state_tank_high", "event", ""},
    {"state_comm_error_tank", "state_comm_error_tank", "comm_error", "tank"},
    {"hello", "hello", "other", ""},
    {std::string(255, 'x'), std::string(255, 'x'), "other", ""},  // fills the field, no zero byte
    {"T=\xff\xfe\x80 bad", "T=\xff\xfe\x80 bad", "other", ""},
    {"quote \" back \\ tab \t bell \x07 end", "quote \" back \\ tab \t bell \x07 end", "other", ""},
    {std::string("cut\0after", 9), "cut", "other", ""},
    {"Temp\xc3\xa9rature \xe2\x82\xac", "Temp\xc3\xa9rature \xe2\x82\xac", "other", ""},
};

}  // namespace

// Every kind of record, a full-length one without terminator and one that is
// not UTF-8 among them, reaches the subscriber and the JSON lines exactly,
// in order, with the fields a consumer relies on.
TEST_F(EventsDrain, RecordsOfEveryKindArriveExactlyAndInOrder) {
    broker server;
    server.start();
    subscriber watcher(server);
    ASSERT_GE(create_queue(), 0);
    auto reader = start(server.address());
    for (const auto& c : EVERY_KIND) send_record(c.sent);
    ASSERT_TRUE(wait_until([&] { return watcher.count() >= EVERY_KIND.size(); }, 10000)) << reader->err();
    ASSERT_TRUE(output_has(EVERY_KIND.size()));

    char host[256] = "";
    gethostname(host, sizeof host);
    std::vector<json> published = parsed(watcher.payloads());
    std::vector<json> written = output_records();
    ASSERT_EQ(published.size(), EVERY_KIND.size());
    EXPECT_EQ(published, written);
    const std::regex iso8601(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (size_t i = 0; i < EVERY_KIND.size(); ++i) {
        const json& got = published[i];
        SCOPED_TRACE(hex(EVERY_KIND[i].sent));
        EXPECT_EQ(got["seq"], i + 1);
        EXPECT_EQ(exact_text(got), EVERY_KIND[i].text);
        EXPECT_EQ(got["kind"], EVERY_KIND[i].kind);
        EXPECT_EQ(got["host"], host);
        EXPECT_TRUE(std::regex_match(got["time"].get<std::string>(), iso8601)) << got["time"];
        if (!EVERY_KIND[i].device.empty()) {
            EXPECT_EQ(got["device"], EVERY_KIND[i].device);
        }
        // Valid text stands as it is; only bad UTF-8 brings the exact copy.
        bool valid =
            g_utf8_validate(EVERY_KIND[i].text.data(), static_cast<gssize>(EVERY_KIND[i].text.size()), nullptr);
        EXPECT_EQ(got.contains("text_base64"), !valid);
    }
    // Every line of the output is one object; nothing else is written there.
    EXPECT_EQ(json_lines(read_file(output())).size(), EVERY_KIND.size());

    reader->signal(SIGTERM);
    EXPECT_EQ(reader->wait_exit(3000), 0);
    EXPECT_EQ(queue_records_waiting(), 0);
}

// Without a broker the lines go to standard output, nothing is spooled, and
// the sequence goes on after a restart.
TEST_F(EventsDrain, WithoutBrokerLinesGoToStandardOutputAndTheSequenceGoesOn) {
    ASSERT_GE(create_queue(), 0);
    for (int round = 0; round < 2; ++round) {
        background_program reader({BRAKVEL_EVENTS_BIN, "--spool", spool()});
        send_record(stream_text(round));
        ASSERT_TRUE(wait_until([&] { return !reader.out().empty(); }, 5000)) << reader.err();
        reader.signal(SIGTERM);
        EXPECT_EQ(reader.wait_exit(3000), 0);
        std::vector<json> lines = json_lines(reader.out());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["seq"], round + 1);
        EXPECT_EQ(lines[0]["text"], stream_text(round));
    }
    EXPECT_FALSE(std::filesystem::exists(spool() + "/spool"));
}

// The broker goes away in the middle of 1,000 records and comes back after
// the last: the subscriber has them all, in order, without a gap; a record
// it gets twice is the same object with the same sequence number.
TEST_F(EventsDrain, BrokerStoppedInTheMiddleLosesNothing) {
    constexpr int RECORDS = 1000;
    broker server;
    server.start();
    subscriber watcher(server);
    ASSERT_GE(create_queue(), 0);
    auto reader = start(server.address());
    std::thread sender([] {
        for (int i = 0; i < RECORDS; ++i) send_record(stream_text(i));
    });
    ASSERT_TRUE(wait_until([&] { return watcher.count() >= 200; }, 20000)) << reader->err();
    server.stop();
    sender.join();
    ASSERT_TRUE(output_has(RECORDS)) << reader->err();
    server.start();
    ASSERT_TRUE(wait_until([&] { return without_duplicates(parsed(watcher.payloads())).size() >= RECORDS; }, 20000))
        << watcher.count() << " received, " << watcher.connections() << "\n"
        << reader->err() << "the broker's log:\n"
        << server.log();
    expect_whole_stream(without_duplicates(parsed(watcher.payloads())), RECORDS);
    expect_whole_stream(output_records(), RECORDS);
    // The outage was said once, the return once.
    EXPECT_EQ(count_of(reader->err(), "not connected"), 1u) << reader->err();
    EXPECT_EQ(count_of(reader->err(), ": connected"), 2u) << reader->err();
    reader->signal(SIGTERM);
    EXPECT_EQ(reader->wait_exit(3000), 0);
}

// SIGKILL in the middle of a stream: the restarted reader sends what its
// spool holds and goes on with the next sequence number; the records that
// came meanwhile waited in the queue.
TEST_F(EventsDrain, ReaderKilledInTheMiddleLosesNothing) {
    constexpr int RECORDS = 600;
    broker server;
    server.start();
    subscriber watcher(server);
    ASSERT_GE(create_queue(), 0);
    auto reader = start(server.address());
    std::thread sender([] {
        for (int i = 0; i < RECORDS; ++i) send_record(stream_text(i));
    });
    ASSERT_TRUE(wait_until([&] { return watcher.count() >= 200; }, 20000)) << reader->err();
    reader->signal(SIGKILL);
    EXPECT_EQ(reader->wait_exit(3000), 128 + SIGKILL);
    reader = start(server.address());
    // A SIGTERM before its handlers are installed would end it by default:
    // it is running once it says where it publishes.
    ASSERT_TRUE(wait_until([&] { return reader->err().find("publishing to") != std::string::npos; }, 5000))
        << reader->err();
    sender.join();
    ASSERT_TRUE(wait_until([&] { return without_duplicates(parsed(watcher.payloads())).size() >= RECORDS; }, 20000))
        << watcher.count() << " " << reader->err();
    expect_whole_stream(without_duplicates(parsed(watcher.payloads())), RECORDS);
    EXPECT_EQ(without_duplicates(parsed(watcher.payloads()))[0]["seq"], 1);
    reader->signal(SIGTERM);
    EXPECT_EQ(reader->wait_exit(3000), 0);
}

// A record goes to the broker while the spool syncs it, so a crash of the
// machine can leave the broker with numbers that the spool lost. The file
// "published" keeps a number ahead of them with its boot: a start in
// another boot goes on after it, a start in the same boot (a kill leaves
// the spool's writes) after the spool; a damaged file is said.
TEST_F(EventsDrain, NumbersThatMayHaveGoneOutBeforeACrashAreNotHandedOutAgain) {
    const std::string boot = [] {
        std::string id = read_file("/proc/sys/kernel/random/boot_id");
        return id.substr(0, id.find('\n'));
    }();
    ASSERT_FALSE(boot.empty());
    struct published_case {
        std::string name;
        std::optional<std::string> file;  // the published file before the start
        int first_seq;
        std::string file_after;  // its number afterwards
        bool said;
    };
    const std::vector<published_case> cases = {
        {"none", std::nullopt, 1, "00000000000000001025", false},
        {"another boot", "00000000000000005000 0b8a77e2-0000-4000-8000-000000000000\n", 5001,
         "00000000000000006025", false},
        {"this boot", "00000000000000005000 " + boot + "\n", 1, "00000000000000005000", false},
        {"damaged", "5000\n", 1, "00000000000000001025", true},
    };
    broker server;
    server.start();
    ASSERT_GE(create_queue(), 0);
    for (const published_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string spool_dir = dir_.path() + "/spool-" + std::to_string(&c - cases.data());
        std::string out = spool_dir + ".jsonl";
        std::filesystem::create_directory(spool_dir);
        if (c.file) std::ofstream(spool_dir + "/published") << *c.file;
        background_program reader({BRAKVEL_EVENTS_BIN, "--output", out, "--spool", spool_dir, "--broker",
                                   server.address(), "--topic", TOPIC});
        ASSERT_TRUE(wait_until([&] { return reader.err().find("publishing to") != std::string::npos; }, 5000))
            << reader.err();
        send_record("state_" + std::to_string(c.first_seq));
        ASSERT_TRUE(wait_until([&] { return !records_only(json_lines(read_file(out))).empty(); }, 10000))
            << reader.err();
        EXPECT_EQ(records_only(json_lines(read_file(out)))[0]["seq"], c.first_seq);
        EXPECT_EQ(read_file(spool_dir + "/published"), c.file_after + " " + boot + "\n");
        reader.signal(SIGTERM);
        EXPECT_EQ(reader.wait_exit(3000), 0);
        EXPECT_EQ(reader.err().find("published:1: not a sequence number") != std::string::npos, c.said)
            << reader.err();
    }
}

// The queue's owner ends and a new one makes the queue again (as the daemon
// does when it restarts): the reader, still running, reads the new queue.
TEST_F(EventsDrain, ReadsTheNextQueueAfterTheOwnerRestarts) {
    auto reader = start("");
    for (const std::string word : {"first", "second"}) {
        background_program console({BRAKVEL_CONSOLE_BIN}, "", program_input::pipe);
        ASSERT_TRUE(wait_until([] { return existing_queue_id() >= 0; }, 3000));
        console.feed(word + "\n");
        ASSERT_TRUE(wait_until([&] { return read_file(output()).find(word) != std::string::npos; }, 5000))
            << reader->err();
        console.close_input();
        ASSERT_EQ(console.wait_exit(3000), 0);
        ASSERT_EQ(existing_queue_id(), -1);
    }
    std::vector<json> records = output_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["text"], "first");
    EXPECT_EQ(records[1]["text"], "second");
    EXPECT_EQ(records[1]["seq"], 2);
    EXPECT_TRUE(reader->running());
    EXPECT_EQ(count_of(reader->err(), "reading the event queue"), 2u) << reader->err();
    reader->signal(SIGINT);
    EXPECT_EQ(reader->wait_exit(3000), 0);
}

// No broker answers for the whole test: the daemon keeps polling (its
// failures go on well past what its queue could hold) because the records
// go into the spool; at the spool's limit the reader stops taking records,
// the queue fills as it would without a reader, and the reader says so once.
TEST_F(EventsDrain, WithNoBrokerTheDaemonKeepsPollingUntilTheSpoolIsFull) {
    constexpr long LIMIT = 32 * 1024;
    pty_pair line;
    modbus_register_device silent(line, [](const std::string&, int) { return std::nullopt; });
    daemon_run daemon(port_section("port_a", line.slave_path()) +
                          "[device_meter]\nprotocol=modbus\naddress=1\nname=meter\nport=port_a\n"
                          "register_a=10,1,a\nregister_b=20,1,b\n\n[init]\n",
                      1, 5);
    auto reader = start("127.0.0.1:" + std::to_string(unused_port()), {"--spool-limit", std::to_string(LIMIT)});
    daemon.start();

    // More failures than the queue holds, and the queue never near full.
    long most_waiting = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            most_waiting = std::max(most_waiting, queue_records_waiting());
            return count_of(daemon.log(), "Modbus timeout") >= 150;
        },
        20000))
        << daemon.log();
    EXPECT_LT(most_waiting, 32);
    // Each record is synced to the spool before it is written out: on a
    // loaded disk the lines may trail the daemon's log by a few records.
    EXPECT_TRUE(wait_until([&] { return output_records().size() >= 140u; }, 10000)) << output_records().size();
    EXPECT_EQ(count_of(reader->err(), "not connected"), 1u) << reader->err();

    // Now the spool's limit: records keep coming (a send waits while the
    // queue is full, as the daemon's does) until the reader says its spool
    // is full; from then on the queue fills and stays full. On a loaded
    // machine the reader may lag behind for a while: that is no limit yet.
    std::atomic<bool> spool_full{false};
    std::thread flood([&spool_full] {
        for (int i = 0; !spool_full && queue_records_waiting() >= 0; ++i) {
            queue_message record{};
            record.type = QUEUE_MESSAGE_TYPE;
            snprintf(record.text, sizeof record.text, "%s", stream_text(i).c_str());
            while (!spool_full && msgsnd(msgget(QUEUE_KEY, 0), &record, QUEUE_TEXT_SIZE, IPC_NOWAIT) != 0) usleep(1000);
            usleep(1000);
        }
    });
    bool said = wait_until([&] { return reader->err().find("the spool is full") != std::string::npos; }, 30000);
    spool_full = true;
    flood.join();
    ASSERT_TRUE(said) << reader->err();
    // What the reader had in hand when it stopped is written out by now;
    // the records the flood sent after that wait in the queue.
    for (int i = 0; i < 64; ++i) {
        queue_message record{};
        record.type = QUEUE_MESSAGE_TYPE;
        snprintf(record.text, sizeof record.text, "state_after_full_%d", i);
        msgsnd(msgget(QUEUE_KEY, 0), &record, QUEUE_TEXT_SIZE, IPC_NOWAIT);
    }
    ASSERT_TRUE(wait_until([&] { return queue_records_waiting() >= 60; }, 10000)) << queue_records_waiting();
    size_t taken = output_records().size();
    usleep(500 * 1000);
    EXPECT_EQ(output_records().size(), taken);
    EXPECT_GE(queue_records_waiting(), 60);
    EXPECT_EQ(count_of(reader->err(), "the spool is full"), 1u) << reader->err();
    EXPECT_EQ(count_of(read_file(output()), "the spool is full"), 1u);
    long long spooled = static_cast<long long>(std::filesystem::file_size(spool() + "/spool"));
    EXPECT_GE(spooled, LIMIT);
    EXPECT_LT(spooled, LIMIT + 1024);
    EXPECT_EQ(count_of(read_file(spool() + "/spool"), "\n"), taken);

    EXPECT_EQ(daemon.stop(), 1);
    reader->signal(SIGTERM);
    EXPECT_EQ(reader->wait_exit(3000), 0);
}

// Bad settings: a clear message on standard error and status 2.
TEST(EventsSettings, BadSettingsAreRefusedWithAMessage) {
    temp_dir dir;
    std::string settings = dir.write("events.conf", "[events]\nbroker=127.0.0.1:99999\n");
    std::string password = dir.write("password.conf", "[events]\npassword=secret\n");
    std::string unknown = dir.write("unknown.conf", "[events]\ncolour=blue\n");
    struct bad_case {
        std::vector<std::string> args;
        std::string message;
    };
    // clang-format off
    const std::vector<bad_case> cases = {
        {{"--broker", ":1883"}, "brakvel-events: --broker :1883: no host\n"},
        {{"--broker", "host:0"}, "brakvel-events: --broker host:0: the port must lie between 1 and 65535\n"},
        {{"--spool-limit", "12"}, "brakvel-events: --spool-limit 12: must lie between 4096 and 1099511627776\n"},
        {{"--spool-limit", "lots"}, "brakvel-events: --spool-limit lots: not a number\n"},
        {{"--password", "secret"}, "brakvel-events: Unknown option --password (try --help)\n"},
        {{"--settings", settings}, "brakvel-events: " + settings + ": broker=127.0.0.1:99999: the port must lie between 1 and 65535\n"},
        {{"--settings", password}, "brakvel-events: password: unknown key in " + password + " (use password-file or the environment)\n"},
        {{"--settings", unknown}, "brakvel-events: colour: unknown key in " + unknown + "\n"},
        {{"--settings", dir.path() + "/none"}, ""},
        {{"--retry-min", "500", "--retry-max", "100"}, "brakvel-events: retry-max (100 ms) is shorter than retry-min (500 ms)\n"},
        {{"stray"}, "brakvel-events: unexpected argument stray (try --help)\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        std::vector<std::string> argv = {BRAKVEL_EVENTS_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result result = run_program(argv);
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        EXPECT_EQ(result.status, 2);
        if (!c.message.empty()) {
            EXPECT_EQ(result.err, c.message);
        }
        EXPECT_NE(result.err, "");
        EXPECT_EQ(result.out, "");
    }
    run_result help = run_program({BRAKVEL_EVENTS_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* name : {"--output", "--spool", "--spool-limit", "--broker", "--topic", "--settings"})
        EXPECT_NE(help.out.find(name), std::string::npos) << name;
}
