// brakvel-events where it is most fragile: killed at every step of taking a
// record (strace's fault injection, deterministic) and at random moments
// with the broker restarted now and then; its spool's file system filled by
// another program while the broker is down; and every kind of damaged or
// odd file in its spool directory. Throughout: no record lost, none out of
// order, a duplicate only under its own sequence number, every JSON line
// whole and in the output exactly once, and SIGTERM obeyed at once.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "events_harness.h"
#include "rules/queue_message.h"
#include "test_support.h"

namespace {

using namespace events_harness;

const std::string STRACE_BIN = "/usr/bin/strace";

// Every record's line, parsed: the output must hold nothing but whole lines.
std::vector<json> whole_lines(const std::string& text) {
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the output ends inside a line";
    std::vector<json> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        json line = json::parse(text.substr(start, end - start), nullptr, false);
        EXPECT_FALSE(line.is_discarded()) << "not a whole line: " << text.substr(start, end - start);
        lines.push_back(line);
    }
    return lines;
}

// The output holds the stream's first n records, each exactly once, in
// order, their numbers growing: one after the other with a spool, and
// without one skipping at most the sequence file's block of 1024 numbers
// after a kill.
void expect_output_exactly_once(const std::string& text, int n, bool spooled) {
    std::vector<json> records = records_only(whole_lines(text));
    ASSERT_EQ(records.size(), static_cast<size_t>(n)) << text;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(records[i]["text"], stream_text(i)) << "at " << i;
        if (i == 0) continue;
        uint64_t step = records[i]["seq"].get<uint64_t>() - records[i - 1]["seq"].get<uint64_t>();
        if (spooled) {
            EXPECT_EQ(step, 1u) << "at " << i;
        } else {
            EXPECT_TRUE(step >= 1 && step <= 1025) << "at " << i << ": " << step;
        }
    }
}

// A record with a text of size bytes (0: an empty message).
void send_sized(const std::string& text, size_t size) {
    queue_message record{};
    record.type = QUEUE_MESSAGE_TYPE;
    memcpy(record.text, text.data(), std::min(text.size(), sizeof record.text));
    ASSERT_EQ(msgsnd(msgget(QUEUE_KEY, 0), &record, size, IPC_NOWAIT), 0);
}

// The process that strace (pid) started.
pid_t traced_child(pid_t pid) {
    std::string children = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    return static_cast<pid_t>(atoi(children.c_str()));
}

class EventsTake : public testing::Test {
protected:
    queue_guard queue_;
    temp_dir dir_;

    std::string output() const { return dir_.path() + "/events.jsonl"; }
    std::string spool() const { return spool_; }

    std::vector<std::string> arguments(const std::string& broker_address, const std::vector<std::string>& more) const {
        std::vector<std::string> argv = {BRAKVEL_EVENTS_BIN, "--output", output(),      "--spool", spool(),
                                         "--retry-min",      "20",       "--retry-max", "100"};
        if (!broker_address.empty()) {
            for (const std::string& arg : {std::string("--broker"), broker_address, std::string("--topic"), TOPIC})
                argv.push_back(arg);
        }
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }
    std::unique_ptr<background_program> start(const std::string& broker_address,
                                              const std::vector<std::string>& more = {}) const {
        return std::make_unique<background_program>(arguments(broker_address, more));
    }
    // The reader under strace, killed on entering the n-th call of syscall.
    std::unique_ptr<background_program> start_killed_at(const std::string& broker_address, const std::string& syscall,
                                                        int n) const {
        std::vector<std::string> argv = {STRACE_BIN, "-f", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                                         "inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(n), "--"};
        std::vector<std::string> reader = arguments(broker_address, {});
        argv.insert(argv.end(), reader.begin(), reader.end());
        return std::make_unique<background_program>(argv);
    }
    std::vector<json> output_records() const { return records_only(json_lines(read_file(output()))); }
    // How long the reader takes to end on SIGTERM, in ms; its status in status.
    static long long stop_time(background_program& reader, std::optional<int>& status) {
        long long before = now_ms();
        reader.signal(SIGTERM);
        status = reader.wait_exit(3000);
        return now_ms() - before;
    }

    std::string spool_ = dir_.path() + "/spool";
};

}  // namespace

// Three records wait in the queue before the reader starts, so its calls
// come in the same order every time; the reader is killed on entering the
// n-th call of each system call a take makes (copying and taking out of the
// queue, the intake note and the spool's appends, the output's writes, the
// syncs), for every n a round reaches, then started again as it is. With a
// broker and without, across all the rounds: every record in the output
// exactly once and whole, and at the subscriber in order, a duplicate only
// under its own sequence number.
TEST_F(EventsTake, AKillAtEveryStepOfATakeLosesAndRepeatsNothing) {
    if (access(STRACE_BIN.c_str(), X_OK) != 0) GTEST_SKIP() << "no strace";
    constexpr int PER_ROUND = 3;
    struct step {
        const char* syscall;
        int calls;  // how far a round's calls of it go
    };
    // clang-format off
    const std::vector<step> steps = {
        {"msgrcv", 3 * PER_ROUND},        // copy, copy the next, take; the last through a child
        {"pwrite64", 4 * PER_ROUND + 4},  // the published number, the note's steps, the spool's append, the mark
        {"write", 3 * PER_ROUND + 9},     // standard error's lines, the output's, the broker's
        {"fdatasync", PER_ROUND + 4},     // the published number, the spool, the mark
        {"vfork", 1},                     // the child that takes the last record
        {"wait4", 1},                     // and the wait for it
    };
    // clang-format on
    for (bool with_broker : {true, false}) {
        SCOPED_TRACE(with_broker ? "with a broker" : "without a broker");
        queue_guard queue;
        spool_ = dir_.path() + (with_broker ? "/spool-broker" : "/spool-alone");
        std::filesystem::remove(output());
        broker server;
        if (with_broker) server.start();
        std::unique_ptr<subscriber> watcher = with_broker ? std::make_unique<subscriber>(server) : nullptr;
        std::string address = with_broker ? server.address() : "";
        ASSERT_GE(create_queue(), 0);
        int sent = 0;
        int kills = 0;
        std::string messages;
        for (const step& s : steps) {
            for (int n = 1; n <= s.calls; ++n) {
                SCOPED_TRACE(std::string(s.syscall) + " call " + std::to_string(n));
                for (int i = 0; i < PER_ROUND; ++i) send_record(stream_text(sent++));
                auto killed = start_killed_at(address, s.syscall, n);
                // Killed, or past its last call of that kind with every record taken.
                bool ended = wait_until([&] { return !killed->running() || queue_records_waiting() == 0; }, 10000);
                ASSERT_TRUE(ended) << killed->err();
                if (killed->running()) {
                    // Past its last call of that kind: the reader under strace ends as usual.
                    if (pid_t child = traced_child(killed->pid()); child > 0) kill(child, SIGTERM);
                    ASSERT_TRUE(killed->wait_exit(3000).has_value()) << killed->err() << queue_records_waiting();
                } else {
                    ++kills;
                }
                auto reader = start(address);
                ASSERT_TRUE(wait_until([&] { return count_of(reader->err(), "reading the event queue") > 0; }, 10000))
                    << reader->err();
                ASSERT_TRUE(wait_until([&] { return output_records().size() >= static_cast<size_t>(sent); }, 10000))
                    << reader->err();
                if (with_broker) {
                    ASSERT_TRUE(wait_until(
                        [&] { return without_duplicates(parsed(watcher->payloads())).size() >= static_cast<size_t>(sent); },
                        10000))
                        << reader->err();
                }
                reader->signal(SIGTERM);
                ASSERT_EQ(reader->wait_exit(3000), 0);
                messages += reader->err();
            }
        }
        EXPECT_GT(kills, 20);
        std::cout << (with_broker ? "with a broker: " : "without a broker: ") << kills << " kills in "
                  << sent / PER_ROUND << " rounds, " << sent << " records\n";
        expect_output_exactly_once(read_file(output()), sent, with_broker);
        if (with_broker) expect_whole_stream(without_duplicates(parsed(watcher->payloads())), sent);
        EXPECT_EQ(queue_records_waiting(), 0);
        // No kill leaves a file that looks damaged, or a line to write again.
        EXPECT_EQ(count_of(messages, spool_ + "/"), 0u) << messages;
        EXPECT_EQ(count_of(messages, "written again"), 0u) << messages;
    }
}

// SIGKILL at random moments while records stream in, now and then with the
// child that takes a record killed too (as a unit's stop kills the whole
// group), and the broker restarted every 25 kills. The suite runs 40 kills;
// bench/events_kill_soak.sh runs 500 (BRAKVEL_EVENTS_KILLS).
TEST_F(EventsTake, RandomKillsWithBrokerRestartsLoseNothing) {
    const char* wanted = getenv("BRAKVEL_EVENTS_KILLS");
    const int kills = wanted ? atoi(wanted) : 40;
    const unsigned seed = static_cast<unsigned>(now_ms());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    broker server;
    server.start();
    subscriber watcher(server);
    ASSERT_GE(create_queue(), 0);
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        while (!done) {
            send_record(stream_text(sent));
            ++sent;
            usleep(200);
        }
    });
    auto reader = start(server.address());
    std::string messages;
    for (int k = 1; k <= kills; ++k) {
        usleep(std::uniform_int_distribution<int>(0, 30000)(random));
        if (random() % 4 == 0) {
            if (pid_t child = traced_child(reader->pid()); child > 0) kill(child, SIGKILL);
        }
        reader->signal(SIGKILL);
        ASSERT_TRUE(reader->wait_exit(3000).has_value());
        messages += reader->err();
        if (k % 25 == 0) {
            server.stop();
            usleep(std::uniform_int_distribution<int>(0, 100000)(random));
            server.start();
        }
        reader = start(server.address());
    }
    done = true;
    sender.join();
    int total = sent;
    ASSERT_TRUE(wait_until([&] { return output_records().size() >= static_cast<size_t>(total); }, 60000))
        << output_records().size() << " of " << total << "\n"
        << reader->err();
    ASSERT_TRUE(wait_until(
        [&] { return without_duplicates(parsed(watcher.payloads())).size() >= static_cast<size_t>(total); }, 60000))
        << watcher.count() << " " << reader->err();
    reader->signal(SIGTERM);
    EXPECT_EQ(reader->wait_exit(3000), 0);
    messages += reader->err();
    expect_output_exactly_once(read_file(output()), total, true);
    expect_whole_stream(without_duplicates(parsed(watcher.payloads())), total);
    std::cout << kills << " kills, " << total << " records, " << watcher.count() - static_cast<size_t>(total)
              << " delivered twice under their own sequence number\n";
    // No kill leaves a file that looks damaged (a head given back
    // included), or a line to write again.
    EXPECT_EQ(count_of(messages, spool_ + "/"), 0u) << messages;
    EXPECT_EQ(count_of(messages, "written again"), 0u) << messages;
}

namespace {

// A file system of size bytes of its own (tmpfs), mounted at path in a mount
// namespace of the test's own, unmounted at the end. Root only.
class small_file_system {
public:
    small_file_system(const std::string& path, const std::string& size) : path_(path) {
        std::filesystem::create_directories(path);
        ready_ = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~small_file_system() {
        if (ready_) umount2(path_.c_str(), MNT_DETACH);
    }
    bool ready() const { return ready_; }
    long long free_bytes() const {
        struct statvfs about;
        statvfs(path_.c_str(), &about);
        return static_cast<long long>(about.f_bavail) * static_cast<long long>(about.f_frsize);
    }

private:
    std::string path_;
    bool ready_ = false;
};

}  // namespace

// The broker is down and the spool's file system (1 MiB) is filled by
// another program; the records that keep coming wait in the queue, which
// fills. The broker comes back with the disk still full: the reader, never
// having exited, delivers what it spooled, takes the waiting records as the
// acknowledgements give space back, and says the disk full once; once the
// other program's file goes, it says once that there is room.
TEST_F(EventsTake, AFullSpoolFileSystemPausesTheTakingAndNothingIsLost) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    small_file_system disk(dir_.path() + "/fs", "1m");
    if (!disk.ready()) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    spool_ = dir_.path() + "/fs/spool";
    constexpr int BEFORE = 200;
    constexpr int DURING = 600;
    broker server;
    server.start();
    subscriber watcher(server);
    server.stop();
    ASSERT_GE(create_queue(), 0);
    auto reader = start(server.address());
    for (int i = 0; i < BEFORE; ++i) send_record(stream_text(i));
    ASSERT_TRUE(wait_until([&] { return output_records().size() >= BEFORE; }, 20000)) << reader->err();

    run_result filler = run_program({"/bin/dd", "if=/dev/zero", "of=" + dir_.path() + "/fs/filler", "bs=4096"});
    EXPECT_NE(filler.err.find("No space left"), std::string::npos) << filler.err;
    EXPECT_LT(disk.free_bytes(), 4096);
    std::thread sender([] {
        for (int i = BEFORE; i < BEFORE + DURING; ++i) send_record(stream_text(i));
    });
    msqid_ds about;
    msgctl(msgget(QUEUE_KEY, 0), IPC_STAT, &about);
    const long capacity = static_cast<long>(about.msg_qbytes / QUEUE_TEXT_SIZE);
    ASSERT_TRUE(wait_until([&] { return queue_records_waiting() >= capacity; }, 20000)) << reader->err();
    usleep(300 * 1000);
    EXPECT_TRUE(reader->running());
    EXPECT_EQ(count_of(reader->err(), "the file system is full"), 1u) << reader->err();
    EXPECT_GE(queue_records_waiting(), capacity);

    // The broker back, the disk still full: the longest time the queue
    // stays full from then on, sampled as the records go through.
    server.start();
    long long full_since = -1;
    long long longest_full = 0;
    bool delivered = wait_until(
        [&] {
            long long now = now_ms();
            if (queue_records_waiting() >= capacity) {
                if (full_since < 0) full_since = now;
                longest_full = std::max(longest_full, now - full_since);
            } else {
                full_since = -1;
            }
            return without_duplicates(parsed(watcher.payloads())).size() >= BEFORE + DURING;
        },
        60000);
    sender.join();
    ASSERT_TRUE(delivered) << watcher.count() << "\n" << reader->err();
    std::cout << "the queue stayed full for at most " << longest_full << " ms after the broker came back\n";
    EXPECT_LT(longest_full, 5000);
    EXPECT_TRUE(reader->running());
    EXPECT_LT(disk.free_bytes(), 256 * 1024);  // the other program's file still fills it
    EXPECT_EQ(count_of(reader->err(), "the file system is full"), 1u) << reader->err();
    EXPECT_EQ(count_of(reader->err(), "has room again"), 0u) << reader->err();
    EXPECT_EQ(count_of(reader->err(), spool_ + "/"), 0u) << reader->err();

    std::filesystem::remove(dir_.path() + "/fs/filler");
    send_record(stream_text(BEFORE + DURING));
    ASSERT_TRUE(wait_until([&] { return output_records().size() >= BEFORE + DURING + 1; }, 20000)) << reader->err();
    ASSERT_TRUE(wait_until(
        [&] { return without_duplicates(parsed(watcher.payloads())).size() >= BEFORE + DURING + 1; }, 20000));
    EXPECT_EQ(count_of(reader->err(), "the file system has room again"), 1u) << reader->err();
    reader->signal(SIGTERM);
    EXPECT_EQ(reader->wait_exit(3000), 0);
    expect_output_exactly_once(read_file(output()), BEFORE + DURING + 1, true);
    expect_whole_stream(without_duplicates(parsed(watcher.payloads())), BEFORE + DURING + 1);
}

// The spool's delivered head given back as a hole while more is pending,
// and the reader killed on entering its second giving back: the next start
// reads past the hole without taking it for damage and delivers the rest.
TEST_F(EventsTake, AHeadGivenBackIsReadAfterAKill) {
    if (access(STRACE_BIN.c_str(), X_OK) != 0) GTEST_SKIP() << "no strace";
    constexpr int RECORDS = 1500;  // some 250 KB: several blocks of 64 KiB to give back
    ASSERT_GE(create_queue(), 0);
    {
        auto reader = start("127.0.0.1:" + std::to_string(unused_port()));
        for (int i = 0; i < RECORDS; ++i) send_record(stream_text(i));
        ASSERT_TRUE(wait_until([&] { return output_records().size() >= RECORDS; }, 20000)) << reader->err();
        reader->signal(SIGTERM);
        ASSERT_EQ(reader->wait_exit(3000), 0);
    }
    broker server;
    server.start();
    subscriber watcher(server);
    auto killed = start_killed_at(server.address(), "fallocate", 2);
    bool ended = wait_until([&] { return !killed->running(); }, 20000);
    if (!ended) {
        if (pid_t child = traced_child(killed->pid()); child > 0) kill(child, SIGTERM);
        killed->wait_exit(3000);
    }
    // A hole at the head: the data begins further on.
    int fd = open((spool_ + "/spool").c_str(), O_RDONLY);
    bool holed = lseek(fd, 0, SEEK_DATA) >= 64 * 1024;
    close(fd);
    auto reader = start(server.address());
    ASSERT_TRUE(
        wait_until([&] { return without_duplicates(parsed(watcher.payloads())).size() >= RECORDS; }, 20000))
        << watcher.count() << "\n"
        << reader->err();
    reader->signal(SIGTERM);
    EXPECT_EQ(reader->wait_exit(3000), 0);
    EXPECT_EQ(count_of(reader->err(), spool_ + "/"), 0u) << reader->err();
    expect_whole_stream(without_duplicates(parsed(watcher.payloads())), RECORDS);
    std::cout << (ended ? "killed" : "not killed") << " at its second giving back; "
              << (holed ? "a hole at the head" : "no hole") << " when started again\n";
    EXPECT_TRUE(ended && holed);
}

namespace {

// The lines of a file, each without its line feed, and back.
std::vector<std::string> file_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = read_file(path);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

void write_whole(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void write_lines(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    write_whole(path, text);
}

// A damaged spool directory: what is done to a spool of five undelivered
// records (the stream's 0 to 4, numbers 1 to 5), what the reader must say,
// which of the five it still delivers, and what it keeps aside.
struct damage_case {
    const char* name;
    std::function<void(const std::string& dir)> damage;
    std::vector<std::string> messages;  // each on standard error; DIR stands for the spool directory
    std::vector<int> delivered;         // the stream's records from the spool
    std::string aside_file;             // a file kept aside, holding aside_text
    std::string aside_text;
    bool takes_new = true;  // whether new records are taken afterwards
};

std::string with_dir(std::string text, const std::string& dir) {
    for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir);
    return text;
}

}  // namespace

// Every kind of damage to the files of the spool directory, and an empty
// message in the queue: each said with its file and line, what can still be
// delivered delivered, what cannot kept aside, new records taken as before,
// and SIGTERM obeyed at once (the figure is printed; the table's worst case
// stays well inside 100 ms here).
TEST_F(EventsTake, DamagedFilesAreSaidWithTheirLineAndNothingIsDroppedSilently) {
    const std::string limit = std::to_string((1ULL << 53) - 1);
    // clang-format off
    const std::vector<damage_case> cases = {
        {"a garbled line", [](const std::string& dir) {
             auto lines = file_lines(dir + "/spool"); lines[2] = "garbled{"; write_lines(dir + "/spool", lines); },
         {"DIR/spool:3: not a record (8 bytes); kept in DIR/spool.damaged",
          "DIR/spool:4: records 3 to 3 are missing before this line"},
         {0, 1, 3, 4}, "spool.damaged", "garbled{\n"},
        {"a zeroed line", [](const std::string& dir) {
             auto lines = file_lines(dir + "/spool"); lines[2] = std::string(lines[2].size(), '\0');
             write_lines(dir + "/spool", lines); },
         {"DIR/spool:3: not a record", "DIR/spool:4: records 3 to 3 are missing before this line"},
         {0, 1, 3, 4}, "spool.damaged", std::string(4, '\0')},
        {"a removed line", [](const std::string& dir) {
             auto lines = file_lines(dir + "/spool"); lines.erase(lines.begin() + 2); write_lines(dir + "/spool", lines); },
         {"DIR/spool:3: records 3 to 3 are missing before this line"},
         {0, 1, 3, 4}, "", ""},
        {"a spool cut inside a line", [](const std::string& dir) {
             std::string text = read_file(dir + "/spool");
             size_t fourth = 0;
             for (int i = 0; i < 3; ++i) fourth = text.find('\n', fourth) + 1;
             write_whole(dir + "/spool", text.substr(0, fourth + 10)); },
         {"DIR/spool:4: the last line is cut short (10 bytes without a line feed); kept in DIR/spool.damaged",
          "DIR/spool: records 4 to 5 were stored but are not in it (the spool was cut)"},
         {0, 1, 2}, "spool.damaged", "{\"seq\":4,"},
        {"an emptied spool", [](const std::string& dir) { write_whole(dir + "/spool", ""); },
         {"DIR/spool: records 1 to 5 were stored but are not in it (the spool was cut)"},
         {}, "", ""},
        {"a mark past the end", [](const std::string& dir) { write_whole(dir + "/delivered", "00000000000000000099\n"); },
         {"DIR/delivered:1: the mark 99 lies past the last record 5; every record in the spool goes to the broker again"},
         {0, 1, 2, 3, 4}, "delivered.damaged", "00000000000000000099\n"},
        {"a garbled mark", [](const std::string& dir) { write_whole(dir + "/delivered", "3x\n"); },
         {"DIR/delivered:1: not a delivery mark; every record in the spool goes to the broker again; kept as DIR/delivered.damaged"},
         {0, 1, 2, 3, 4}, "delivered.damaged", "3x\n"},
        {"a sequence at 99...9", [](const std::string& dir) { write_whole(dir + "/sequence", "99999999999999999999\n"); },
         {"DIR/sequence:1: not a sequence number up to " + limit +
          "; going on after the spool's and the intake's numbers; kept as DIR/sequence.damaged"},
         {0, 1, 2, 3, 4}, "sequence.damaged", "99999999999999999999\n"},
        {"a sequence used up", [limit](const std::string& dir) {
             write_whole(dir + "/sequence", std::to_string((1ULL << 53)) + "\n"); },
         {"the sequence number has reached its limit (" + limit + "): taking no more records"},
         {0, 1, 2, 3, 4}, "", "", false},
        {"a garbled intake note", [](const std::string& dir) { write_whole(dir + "/intake", "garbage\n"); },
         {"DIR/intake:1: the note of the last take does not add up; kept as DIR/intake.damaged"},
         {0, 1, 2, 3, 4}, "intake.damaged", "garbage\n"},
    };
    // clang-format on
    long long slowest_stop = 0;
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.name);
        queue_guard queue;
        ASSERT_GE(create_queue(), 0);
        spool_ = dir_.path() + "/" + std::to_string(&c - cases.data());
        std::filesystem::remove(output());
        {
            // Five records spooled while no broker answers.
            auto reader = start("127.0.0.1:" + std::to_string(unused_port()));
            for (int i = 0; i < 5; ++i) send_record(stream_text(i));
            ASSERT_TRUE(wait_until([&] { return output_records().size() >= 5; }, 10000)) << reader->err();
            reader->signal(SIGTERM);
            ASSERT_EQ(reader->wait_exit(3000), 0);
        }
        c.damage(spool_);
        broker server;
        server.start();
        subscriber watcher(server);
        auto reader = start(server.address());
        // A new record, and an empty message (no text at all) after it.
        send_record(stream_text(5));
        send_sized("", 0);
        for (const std::string& message : c.messages) {
            std::string expected = with_dir(message, spool_);
            EXPECT_TRUE(wait_until([&] { return reader->err().find(expected) != std::string::npos; }, 5000))
                << expected << "\nin:\n"
                << reader->err();
        }
        size_t expected_count = c.delivered.size() + (c.takes_new ? 2 : 0);
        ASSERT_TRUE(wait_until([&] { return without_duplicates(parsed(watcher.payloads())).size() >= expected_count; },
                               10000))
            << watcher.count() << "\n"
            << reader->err();
        usleep(100 * 1000);
        std::vector<json> got = without_duplicates(parsed(watcher.payloads()));
        ASSERT_EQ(got.size(), expected_count) << reader->err();
        for (size_t i = 0; i < c.delivered.size(); ++i) EXPECT_EQ(got[i]["text"], stream_text(c.delivered[i]));
        if (c.takes_new) {
            EXPECT_EQ(got[c.delivered.size()]["text"], stream_text(5));
            EXPECT_EQ(got[c.delivered.size() + 1]["text"], "");
            EXPECT_EQ(got[c.delivered.size() + 1]["kind"], "other");
            // Never a number handed out before.
            EXPECT_GT(got[c.delivered.size()]["seq"].get<uint64_t>(), 5u);
        } else {
            EXPECT_EQ(queue_records_waiting(), 2);
            EXPECT_TRUE(reader->running());
        }
        if (!c.aside_file.empty()) {
            EXPECT_NE(read_file(spool_ + "/" + c.aside_file).find(c.aside_text), std::string::npos) << c.aside_file;
        }
        std::optional<int> status;
        slowest_stop = std::max(slowest_stop, stop_time(*reader, status));
        EXPECT_EQ(status, 0) << reader->err();
        // Said once: a second start finds nothing more to say.
        auto again = start(server.address());
        ASSERT_TRUE(wait_until([&] { return count_of(again->err(), "reading the event queue") > 0; }, 5000));
        usleep(50 * 1000);
        again->signal(SIGTERM);
        EXPECT_EQ(again->wait_exit(3000), 0);
        for (const std::string& message : c.messages) {
            // A used-up sequence stays used up; everything else was put right.
            if (message.find("limit") != std::string::npos) continue;
            EXPECT_EQ(count_of(again->err(), with_dir(message, spool_)), 0u) << again->err();
        }
    }
    std::cout << "SIGTERM ended the reader within " << slowest_stop << " ms in every case\n";
    EXPECT_LT(slowest_stop, 1000);
}

// Files that are not regular files where the spool directory's files, the
// settings file or the password file belong, and a password file too long:
// refused at once with the file named, never waited on.
TEST_F(EventsTake, FifosAndDevicesInPlaceOfFilesAreRefusedAtOnce) {
    const std::string dir = dir_.path() + "/odd";
    std::filesystem::create_directories(dir);
    auto fifo = [&](const std::string& name) {
        std::string path = dir + "/" + name;
        mkfifo(path.c_str(), 0600);
        return path;
    };
    struct refusal_case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    std::string long_password = dir_.write("long-password", std::string(5000, 'p'));
    std::string broker_address = "127.0.0.1:" + std::to_string(unused_port());
    // clang-format off
    const std::vector<refusal_case> cases = {
        {"the spool a FIFO", {"--broker", broker_address, "--spool", dir + "/s1"}, 1, "cannot open DIR/s1/spool: not a regular file"},
        {"the mark a FIFO", {"--broker", broker_address, "--spool", dir + "/s2"}, 1, "cannot open DIR/s2/delivered: not a regular file"},
        {"the intake a FIFO", {"--spool", dir + "/s3"}, 1, "cannot open DIR/s3/intake: not a regular file"},
        {"the sequence a FIFO", {"--spool", dir + "/s4"}, 1, "cannot open DIR/s4/sequence: not a regular file"},
        {"the published number a FIFO", {"--broker", broker_address, "--spool", dir + "/s5"}, 1, "cannot open DIR/s5/published: not a regular file"},
        {"the settings a FIFO", {"--settings", dir + "/settings"}, 2, "cannot read the settings file DIR/settings: not a regular file"},
        {"the password a FIFO", {"--username", "u", "--password-file", dir + "/password"}, 2, "--password-file DIR/password: not a regular file"},
        {"the password /dev/zero", {"--username", "u", "--password-file", "/dev/zero"}, 2, "--password-file /dev/zero: not a regular file"},
        {"the password too long", {"--username", "u", "--password-file", long_password}, 2, "--password-file " + long_password + ": longer than 4096 bytes"},
    };
    // clang-format on
    for (const char* sub : {"s1", "s2", "s3", "s4", "s5"}) std::filesystem::create_directories(dir + "/" + sub);
    fifo("s1/spool");
    fifo("s2/delivered");
    fifo("s3/intake");
    fifo("s4/sequence");
    fifo("s5/published");
    fifo("settings");
    fifo("password");
    long long slowest = 0;
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {BRAKVEL_EVENTS_BIN, "--output", output()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        long long before = now_ms();
        run_result result = run_program(argv, "", 3000);
        slowest = std::max(slowest, now_ms() - before);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.err, "brakvel-events: " + with_dir(c.message, dir) + "\n");
    }
    std::cout << "each refused within " << slowest << " ms\n";
    EXPECT_LT(slowest, 1000);
}
