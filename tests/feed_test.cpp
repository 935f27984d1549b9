// The feed and what it carries, end to end: the real daemon polls the
// simulator or a scripted slave, and a reader bound at [feed] socket= reads
// the datagrams as a consumer would. Freshness is seen through rules that
// read P_ok, points through the records a deadband, heartbeat and quality
// table predicts, and the sender through readers that are missing, stop
// reading or cannot keep up.
#include <math.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using json = nlohmann::json;

// A reader bound at a path: collects every record of every datagram.
class feed_reader {
public:
    explicit feed_reader(const std::string& path) : path_(path) {
        unlink(path.c_str());
        fd_ = bind_datagram_socket(path);
        bound_ = fd_ >= 0;
    }
    ~feed_reader() {
        close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // Reads what is there and what comes within wait_ms; the records so far.
    // Each time the socket is drained before anything is parsed, as a reader
    // that keeps up does.
    const std::vector<json>& take(int wait_ms) {
        long long until = now_ms() + wait_ms;
        while (readable_within(fd_, static_cast<int>(std::max(0LL, until - now_ms())))) {
            std::vector<std::string> drained;
            static char datagram[65536];
            for (ssize_t n; (n = recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT)) > 0;)
                drained.emplace_back(datagram, static_cast<size_t>(n));
            for (const std::string& text : drained) {
                ++datagrams_;
                EXPECT_LE(text.size(), 16384u);
                EXPECT_EQ(text.back(), '\n');
                size_t start = 0;
                for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
                    records_.push_back(json::parse(text.substr(start, end - start)));
            }
        }
        return records_;
    }
    // Reads until condition holds over the records (timeout_ms at most).
    bool take_until(const std::function<bool(const std::vector<json>&)>& condition, int timeout_ms) {
        long long until = now_ms() + timeout_ms;
        while (!condition(records_)) {
            if (now_ms() > until) return false;
            take(50);
        }
        return true;
    }
    size_t datagrams() const { return datagrams_; }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    size_t datagrams_ = 0;
    std::vector<json> records_;
};

std::vector<json> of_type(const std::vector<json>& records, const std::string& type) {
    std::vector<json> found;
    for (const json& record : records)
        if (record["type"] == type) found.push_back(record);
    return found;
}

size_t count_type(const std::vector<json>& records, const std::string& type) { return of_type(records, type).size(); }

// The simulator as a Modbus slave at link, with its switches.
std::unique_ptr<simulator_program> start_simulator(const std::string& link, std::vector<std::string> switches) {
    std::vector<std::string> args = {"modbus", link};
    args.insert(args.end(), switches.begin(), switches.end());
    return std::make_unique<simulator_program>(args);
}

std::string feed_section(const std::string& path) { return "[feed]\nsocket=" + path + "\n\n"; }

// A rule that logs its name when condition holds.
std::string rule(const std::string& id, const std::string& condition) {
    return "[" + id + "]\nname=" + id + "\nmessage=" + id + " holds\nreaction=log\ncondition=" + condition + "\n\n";
}

// Where each event record stands among the block records before it: the
// result of the block read that the rules were decided after.
std::vector<std::pair<std::string, std::string>> events_after_blocks(const std::vector<json>& records) {
    std::vector<std::pair<std::string, std::string>> found;
    std::string last_result;
    for (const json& record : records) {
        if (record["type"] == "block") last_result = record["result"];
        if (record["type"] == "event") found.emplace_back(record["id"], last_result);
    }
    return found;
}

// A slave that stops answering sets P_ok to 0 at its first failed read, and
// the first good answer after sets it back to 1; a rule guarded by it never
// fires while the block has not been read.
TEST(Freshness, FollowsASlaveThatFallsSilentAndComesBack) {
    temp_dir dir;
    std::string link = dir.path() + "/meter";
    auto simulator = start_simulator(link, {"--slave", "3", "--set", "10=100"});
    feed_reader reader(dir.path() + "/feed.sock");
    ASSERT_TRUE(reader.bound());

    daemon_run daemon(port_section("port_meter", link) + feed_section(dir.path() + "/feed.sock") +
                          "[device_meter]\nprotocol=modbus\naddress=3\nname=meter\nport=port_meter\n"
                          "register_level=10,1,lvl\n\n" +
                          rule("state_fresh", "lvl_ok == 1") + rule("state_stale", "lvl_ok == 0") +
                          rule("state_old", "lvl_age > 0.15 && lvl_age < 1000"),
                      1, 100);
    daemon.start();
    ASSERT_TRUE(reader.take_until([](const auto& r) { return count_type(r, "cycle") >= 2; }, 5000)) << daemon.log();
    simulator->program().signal(SIGSTOP);
    ASSERT_TRUE(reader.take_until([](const auto& r) { return count_type(r, "comm_error") >= 3; }, 8000))
        << daemon.log();
    simulator->program().signal(SIGCONT);
    auto recovered = [](const std::vector<json>& r) {
        auto events = events_after_blocks(r);
        return !events.empty() && events.back().first == "state_fresh" && count_type(r, "comm_error") >= 3;
    };
    ASSERT_TRUE(reader.take_until(recovered, 8000)) << daemon.log();
    EXPECT_EQ(daemon.stop(), 1);

    // Every event, with the result of the read the rules were decided after.
    auto events = events_after_blocks(reader.take(0));
    // At start-up the rule on freshness waits for the first read, which is good.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"state_fresh", "ok"}));
    bool went_stale = false;
    bool came_back = false;
    for (size_t i = 1; i < events.size(); ++i) {
        if (events[i].first == "state_stale") {
            // At the first failed read, within the cycle that failed.
            EXPECT_EQ(events[i].second, "timeout");
            went_stale = true;
        }
        if (went_stale && events[i].first == "state_fresh") {
            EXPECT_EQ(events[i].second, "ok");  // the first good answer
            came_back = true;
        }
    }
    EXPECT_TRUE(went_stale) << daemon.log();
    EXPECT_TRUE(came_back) << daemon.log();
    // The first read after the silence started sets P_ok to 0 at once: no
    // failed block record comes before the first state_stale event.
    const std::vector<json>& records = reader.take(0);
    bool failed_seen = false;
    for (const json& record : records) {
        if (record["type"] == "block" && record["result"] != "ok") failed_seen = true;
        if (record["type"] == "event" && record["id"] == "state_stale") {
            EXPECT_TRUE(failed_seen);
            break;
        }
    }
    // P_age grows while the slave is silent.
    EXPECT_TRUE(has_log_entry(daemon.log(), "NOTICE   ", "Level reached: state_old on device meter")) << daemon.log();
    simulator->program().signal(SIGTERM);
}

// Without a feed the poll reads the clock for the blocks only when an
// expression reads an age; this one does, so P_age still grows while the
// slave is silent.
TEST(Freshness, AgeGrowsWithoutAFeed) {
    temp_dir dir;
    std::string link = dir.path() + "/meter";
    auto simulator = start_simulator(link, {"--slave", "3", "--set", "10=100"});
    daemon_run daemon(port_section("port_meter", link) +
                          "[device_meter]\nprotocol=modbus\naddress=3\nname=meter\nport=port_meter\n"
                          "register_level=10,1,lvl\n\n" +
                          rule("state_fresh", "lvl_ok == 1 && lvl_age == 0") +
                          rule("state_old", "lvl_age > 0.15 && lvl_age < 1000"),
                      1, 100);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_log("Level reached: state_fresh on device meter", 3000)) << daemon.log();
    simulator->program().signal(SIGSTOP);
    EXPECT_TRUE(daemon.wait_for_log("Level reached: state_old on device meter", 5000)) << daemon.log();
    EXPECT_EQ(daemon.stop(), 1);
    simulator->program().signal(SIGCONT);
    simulator->program().signal(SIGTERM);
}

TEST(Freshness, AGuardedRuleDoesNotFireAtStartUp) {
    temp_dir dir;
    std::string link = dir.path() + "/meter";
    auto simulator = start_simulator(link, {"--slave", "3", "--silent", "3"});
    daemon_run daemon(port_section("port_meter", link) +
                          "[device_meter]\nprotocol=modbus\naddress=3\nname=meter\nport=port_meter\n"
                          "register_level=10,1,lvl\n\n" +
                          rule("state_low", "lvl0 < 200") + rule("state_guarded_low", "lvl_ok && lvl0 < 200"),
                      1, 100);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_log("Modbus timeout from device meter", 3000)) << daemon.log();
    // Two more cycles of a silent slave.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(daemon.stop(), 1);
    // The value never read is 0, so the plain rule holds; the guarded one does not.
    EXPECT_TRUE(has_log_entry(daemon.log(), "NOTICE   ", "Level reached: state_low on device meter")) << daemon.log();
    EXPECT_EQ(daemon.log().find("state_guarded_low"), std::string::npos) << daemon.log();
    simulator->program().signal(SIGTERM);
}

// One read of the scripted slave and what the table says the point of
// deadband 5 publishes after it.
struct point_row {
    std::optional<unsigned> value;  // none: the slave does not answer
    bool published;
    const char* quality;
    double published_value;
};

const point_row DEADBAND_TABLE[] = {
    {100, true, "good", 100},            // the first good read
    {102, false, "", 0},                 // 2 from 100: within the deadband
    {104, false, "", 0},                 // 4 from the last published
    {106, true, "good", 106},            // 6 > 5
    {std::nullopt, true, "stale", 106},  // the quality changed; the last good value
    {std::nullopt, false, "", 0},        // still stale
    {107, true, "good", 107},            // good again
    {107, false, "", 0},
    {113, true, "good", 113},       // 6 > 5
    {108, false, "", 0},            // exactly 5 is not more
    {107, true, "good", 107},       // 6 from 113
    {0xFFFF, true, "good", 65535},  // the point of lvl0; s16 reads it as -1
    {0xFFFF, false, "", 0},
};
constexpr size_t TABLE_ROWS = sizeof DEADBAND_TABLE / sizeof DEADBAND_TABLE[0];
constexpr unsigned TAIL_VALUE = 0xFFFF;  // after the table
constexpr double HEARTBEAT_S = 0.9;

TEST(Points, AReaderGetsWhatTheDeadbandHeartbeatAndQualityTablePredicts) {
    pty_pair line;
    temp_dir dir;
    modbus_register_device device(line, [](const std::string& request, int earlier) -> std::optional<std::string> {
        if (request[0] != 3) return std::nullopt;
        size_t row = static_cast<size_t>(earlier);
        if (row >= TABLE_ROWS) return registers_reply(3, {TAIL_VALUE});
        if (!DEADBAND_TABLE[row].value) return std::nullopt;
        return registers_reply(3, {*DEADBAND_TABLE[row].value});
    });
    feed_reader reader(dir.path() + "/feed.sock");
    ASSERT_TRUE(reader.bound());
    daemon_run daemon(port_section("port_line", line.slave_path()) + feed_section(dir.path() + "/feed.sock") +
                          "[device_meter]\nprotocol=modbus\naddress=3\nname=meter\nport=port_line\n"
                          "register_level=10,1,lvl\n"
                          "point_level=lvl0\ndeadband_level=5\nunit_level=mm\n"
                          "point_signed=s16(lvl0)\n"
                          "point_nan=f32(lvl0, lvl0)\n"
                          "point_beat=lvl0\ndeadband_beat=1e9\nheartbeat_beat=0.9\n\n",
                      1, 60);
    daemon.start();
    const size_t reads = TABLE_ROWS + 12;  // and a steady tail for the heartbeat
    ASSERT_TRUE(reader.take_until([&](const auto& r) { return count_type(r, "cycle") >= reads; }, 20000))
        << daemon.log();
    EXPECT_EQ(daemon.stop(), 1);
    std::vector<json> records = reader.take(0);

    // Cycle by cycle: the block read, then the points it made due.
    struct cycle_points {
        json block;
        std::vector<json> points;
    };
    std::vector<cycle_points> cycles;
    for (const json& record : records) {
        if (record["type"] == "block") cycles.push_back({record, {}});
        if (record["type"] == "point") {
            ASSERT_FALSE(cycles.empty());
            cycles.back().points.push_back(record);
        }
    }
    ASSERT_GE(cycles.size(), reads);
    auto point_named = [](const cycle_points& cycle, const std::string& name) -> std::optional<json> {
        for (const json& point : cycle.points)
            if (point["name"] == name) return point;
        return std::nullopt;
    };
    for (size_t i = 0; i < reads; ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        const point_row& row = i < TABLE_ROWS ? DEADBAND_TABLE[i] : point_row{TAIL_VALUE, false, "", 0};
        EXPECT_EQ(cycles[i].block["result"], row.value ? "ok" : "timeout");
        std::optional<json> level = point_named(cycles[i], "level");
        EXPECT_EQ(level.has_value(), row.published);
        if (level && row.published) {
            EXPECT_EQ((*level)["device"], "meter");
            EXPECT_EQ((*level)["quality"], row.quality);
            EXPECT_EQ((*level)["value"], row.published_value);
            EXPECT_EQ((*level)["unit"], "mm");
        }
        // Deadband 0: every move and every change of quality.
        std::optional<json> signed_point = point_named(cycles[i], "signed");
        if (row.value && *row.value == 0xFFFF && signed_point) {
            EXPECT_EQ((*signed_point)["value"], -1);
        }
        if (signed_point) {
            EXPECT_EQ((*signed_point)["unit"], "");
        }
        // 0xFFFFFFFF as a float is a NaN: null, published once, not again.
        std::optional<json> nan_point = point_named(cycles[i], "nan");
        if (i == TABLE_ROWS - 2) {
            ASSERT_TRUE(nan_point.has_value());
            EXPECT_TRUE((*nan_point)["value"].is_null());
        }
        if (i > TABLE_ROWS - 2) {
            EXPECT_FALSE(nan_point.has_value());
        }
    }
    // The heartbeat point: at the first good read, at each change of
    // quality, and whenever 0.9 s have passed since it was last published
    // (times in the records are milliseconds; a decision within 3 ms of the
    // heartbeat may go either way).
    auto ms_of = [](const json& record) {
        std::string time = record["time"];  // 2026-12-19T00:10:00.123Z
        int h = std::stoi(time.substr(11, 2)), m = std::stoi(time.substr(14, 2)), s = std::stoi(time.substr(17, 2));
        int ms = std::stoi(time.substr(20, 3));
        return ((h * 60 + m) * 60 + s) * 1000LL + ms;
    };
    std::optional<long long> last_published;
    std::optional<bool> last_good;
    size_t beats = 0;
    for (size_t i = 0; i < reads; ++i) {
        SCOPED_TRACE("heartbeat, read " + std::to_string(i));
        bool good = cycles[i].block["result"] == "ok";
        long long at = ms_of(cycles[i].block);
        std::optional<json> beat = point_named(cycles[i], "beat");
        if (!last_good) {
            EXPECT_TRUE(beat.has_value());
        } else if (good != *last_good) {
            EXPECT_TRUE(beat.has_value());
            if (beat) {
                EXPECT_EQ((*beat)["quality"], good ? "good" : "stale");
            }
        } else {
            long long since = at - *last_published;
            if (since >= HEARTBEAT_S * 1000 + 3) {
                EXPECT_TRUE(beat.has_value()) << since;
            }
            if (since < HEARTBEAT_S * 1000 - 3) {
                EXPECT_FALSE(beat.has_value()) << since;
            }
            if (beat) ++beats;
        }
        if (beat) {
            last_published = ms_of(*beat);
            last_good = good;
        }
    }
    EXPECT_GE(beats, 2u);
    EXPECT_EQ(count_type(records, "comm_error"), 2u);
}

// A daemon's cycles go on whatever the reader does, and what it could not
// send is counted and logged once when dropping starts and once when it ends.
TEST(Feed, DropsAreCountedAndTheCycleGoesOnWhateverTheReaderDoes) {
    pty_pair line;
    temp_dir dir;
    modbus_register_device device(line, [](const std::string& request, int earlier) -> std::optional<std::string> {
        if (request[0] != 3) return std::nullopt;
        return registers_reply(3, {static_cast<unsigned>(earlier)});
    });
    // 1,000 points that all move every cycle: about 8 datagrams a cycle.
    std::string points;
    for (int i = 0; i < 1000; ++i) points += "point_p" + std::to_string(i) + "=lvl0 + " + std::to_string(i) + "\n";
    std::string socket_path = dir.path() + "/feed.sock";
    daemon_run daemon(port_section("port_line", line.slave_path()) + feed_section(socket_path) +
                          "[device_meter]\nprotocol=modbus\naddress=3\nname=meter\nport=port_line\n"
                          "register_level=10,1,lvl\n" +
                          points + "\n",
                      1, 50);
    daemon.start();
    // No reader: a drop logged once.
    ASSERT_TRUE(daemon.wait_for_log("Feed: cannot send to " + socket_path, 3000)) << daemon.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(count_of(daemon.log(), "Feed: cannot send"), 1u) << daemon.log();
    {
        // A reader that keeps up gets every point of every cycle, once the
        // drops of the time without it are reported.
        feed_reader reader(socket_path);
        ASSERT_TRUE(reader.bound());
        ASSERT_TRUE(reader.take_until([](const auto& r) { return count_type(r, "cycle") >= 6; }, 10000));
        EXPECT_TRUE(daemon.wait_for_log("takes records again", 2000)) << daemon.log();
        std::vector<json> cycles = of_type(reader.take(0), "cycle");
        EXPECT_GT(cycles[0]["dropped"].get<long long>(), 0);
        for (size_t i = 1; i < cycles.size(); ++i) EXPECT_EQ(cycles[i]["dropped"], 0) << i;
        // Between two cycle records: 1,000 points.
        size_t cycle_records = 0;
        size_t points_since = 0;
        for (const json& record : reader.take(0)) {
            if (record["type"] == "point") ++points_since;
            if (record["type"] != "cycle") continue;
            if (cycle_records++ > 0) {
                EXPECT_EQ(points_since, 1000u) << cycle_records;
            }
            points_since = 0;
        }
        // The reader stops reading: its queue fills, and the cycles go on.
        size_t had = reader.take(0).size();
        size_t before = count_of(daemon.log(), "Feed: cannot send");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(count_of(daemon.log(), "Feed: cannot send"), before + 1) << daemon.log();
        long long read_before = static_cast<long long>(device.requests().size());
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_GE(static_cast<long long>(device.requests().size()) - read_before, 3) << daemon.log();
        // Reading again: the first cycle record that gets through counts the drops.
        ASSERT_TRUE(reader.take_until(
            [&](const auto& r) {
                for (size_t i = had; i < r.size(); ++i)
                    if (r[i]["type"] == "cycle" && r[i]["dropped"].template get<long long>() > 0) return true;
                return false;
            },
            5000))
            << daemon.log();
    }
    EXPECT_EQ(daemon.stop(), 1);
}

// Each queue record's feed record is already waiting when the queue record
// is taken; paired by queue_text in order, counted one by one.
TEST(Feed, EventAndCommErrorRecordsArriveBeforeTheirQueueRecords) {
    queue_guard queue;
    pty_pair line;
    temp_dir dir;
    modbus_register_device device(line, [](const std::string& request, int earlier) -> std::optional<std::string> {
        if (request[0] != 3 || earlier >= 3) return std::nullopt;  // silent from the fourth read on
        return registers_reply(3, {900});
    });
    const std::string long_name(300, 'n');  // its queue text is cut to 254 bytes
    feed_reader reader(dir.path() + "/feed.sock");
    ASSERT_TRUE(reader.bound());
    daemon_run daemon(port_section("port_line", line.slave_path()) + feed_section(dir.path() + "/feed.sock") +
                          "[device_meter]\nprotocol=modbus\naddress=3\nname=" + long_name +
                          "\nport=port_line\nregister_level=10,1,lvl\n\n" +
                          "[state_high]\nname=high\nmessage=Level high: \xC3\xA9\nreaction=log,WARNING\n"
                          "condition=lvl0 > 800\n\n[init]\n",
                      1, 50);
    daemon.start();
    std::vector<json> unmatched;
    size_t taken = 0;
    long long last_counter = 0;
    for (int i = 0; i < 5; ++i) {
        std::optional<std::string> text = receive_queue_text(5000);
        ASSERT_TRUE(text.has_value()) << daemon.log();
        // Nothing is waited for: the feed's record is there already.
        const std::vector<json>& records = reader.take(0);
        for (; taken < records.size(); ++taken)
            if (records[taken]["type"] == "event" || records[taken]["type"] == "comm_error")
                unmatched.push_back(records[taken]);
        ASSERT_FALSE(unmatched.empty()) << *text;
        json record = unmatched.front();
        unmatched.erase(unmatched.begin());
        EXPECT_EQ(record["queue_text"], *text);
        EXPECT_EQ(record["counter"].get<long long>(), last_counter + 1);
        last_counter = record["counter"];
        EXPECT_EQ(record["pid"], daemon.program().pid());
        EXPECT_EQ(record["device"], long_name);
        if (record["type"] == "event") {
            EXPECT_EQ(*text, "state_high");
            EXPECT_EQ(record["id"], "state_high");
            EXPECT_EQ(record["name"], "high");
            EXPECT_EQ(record["level"], "WARNING");
            EXPECT_EQ(record["message"], "Level high: \xC3\xA9");
        } else {
            EXPECT_EQ(*text, ("state_comm_error_" + long_name).substr(0, 254));
            EXPECT_EQ(record["block"], "register_level");
            EXPECT_EQ(record["reason"], "no reply within 50 ms");
        }
    }
    EXPECT_EQ(daemon.stop(), 1);
    EXPECT_GE(count_type(reader.take(0), "comm_error"), 1u);
}

// A configuration without [feed] opens no socket and sends nothing, and a
// point there changes nothing the daemon did before.
TEST(Feed, WithoutTheSectionNothingIsOpenedOrSent) {
    pty_pair line;
    temp_dir dir;
    modbus_register_device device(line, [](const std::string& request, int) -> std::optional<std::string> {
        if (request[0] != 3) return std::nullopt;
        return registers_reply(3, {5});
    });
    daemon_run daemon(port_section("port_line", line.slave_path()) +
                          "[device_meter]\nprotocol=modbus\naddress=3\nname=meter\nport=port_line\n"
                          "register_level=10,1,lvl\npoint_level=lvl0\n\n",
                      1, 50);
    daemon.start();
    ASSERT_TRUE(wait_until([&] { return device.requests().size() >= 3; }, 3000));
    std::string fds = run_program({"ls", "-l", "/proc/" + std::to_string(daemon.program().pid()) + "/fd"}).out;
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(daemon.stop(), 1);
    EXPECT_EQ(daemon.log().find("Feed"), std::string::npos) << daemon.log();
}

}  // namespace
