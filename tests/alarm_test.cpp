// Alarms in-process, over scripted series of readings: the configuration read
// by the daemon's loader, the rules decided by the daemon's evaluation after
// each register block, the clock stopped at each reading's time, and what a
// user sees read back from the real log file and the real event queue. Each
// series predicts, per reading, the alarm rule's raises, repeats and clears
// and the events of a plain rule with the same condition; the plain rule's
// log lines and queue records are those of the same series run without any
// alarm in the configuration, byte for byte.
#include <errno.h>
#include <string.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/alarm_config.h"
#include "config/config.h"
#include "config/loader.h"
#include "feed/feed.h"
#include "log/log.h"
#include "model_test.h"
#include "rules/alarm.h"
#include "rules/alarm_store.h"
#include "rules/evaluate.h"
#include "rules/event_clock.h"
#include "rules/events.h"
#include "rules/expr.h"
#include "rules/freshness.h"
#include "rules/model.h"

namespace {

constexpr int64_t SERIES_START_MS = 1800000000000LL;  // 2027-01-15, whole seconds
constexpr int QUANTIZE = 60;

// One reading of the tank's level block at t seconds: its value, and whether
// the read succeeded (a failed one keeps the value before).
struct reading {
    int t;
    double value;
    bool ok = true;
};

// Readings every step seconds from first to last, low and high in turn.
std::vector<reading> dither(int first, int last, int step, double low, double high) {
    std::vector<reading> series;
    for (int t = first; t <= last; t += step) series.push_back({t, ((t - first) / step) % 2 == 0 ? low : high});
    return series;
}

std::vector<reading> operator+(std::vector<reading> a, const std::vector<reading>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct series_case {
    const char* what;
    std::string condition;
    std::string alarm_keys;  // lines of the alarm's section besides alarm=yes
    std::vector<reading> readings;
    // The alarm rule: "R<t>" raise, "P<t>" repeat, "C<t>" clear, in order.
    std::string alarm;
    // The plain rule: "E<t>" an event.
    std::string plain;
    int restart_before = -1;      // the daemon restarts before this reading
    bool other_block_after = false;  // a read of another block follows each reading
};

// Exactly one raise and one clear over ten minutes of dithering, where the
// plain rule has an event in every quantize period.
const std::string DITHER_PLAIN = "E0 E80 E160 E240 E320 E400 E480 E560";

std::vector<series_case> series_cases() {
    std::vector<reading> stale = {{0, 150}};
    for (int t = 10; t <= 90; t += 10) stale.push_back({t, 150, false});
    stale.push_back({100, 150});
    stale.push_back({110, 250});
    std::string flapping;
    for (int t = 0; t < 600; t += 20) flapping += "R" + std::to_string(t) + " C" + std::to_string(t + 10) + " ";
    flapping.pop_back();
    return {
        {"dither without hysteresis: a raise and a clear at every crossing", "lvl0 < 200", "", dither(0, 590, 10, 198, 202),
         flapping, DITHER_PLAIN},
        {"dither with hysteresis: one raise, repeats per quantize period, one clear", "lvl0 < 200",
         "clear=lvl0 > 220", dither(0, 590, 10, 198, 202) + std::vector<reading>{{600, 230}},
         "R0 P70 P140 P210 P280 P350 P420 P490 P560 C600", DITHER_PLAIN},
        {"dither with an off-delay: the short recoveries do not clear it", "lvl0 < 200", "off_delay=30s",
         dither(0, 590, 10, 198, 202) + std::vector<reading>{{600, 230}, {610, 230}, {620, 230}, {630, 230}},
         "R0 P70 P140 P210 P280 P350 P420 P490 P560 C620", DITHER_PLAIN},
        {"one-reading spike without an on-delay", "lvl0 < 200", "", {{0, 250}, {10, 250}, {20, 150}, {30, 250}, {40, 250}},
         "R20 C30", "E20"},
        {"one-reading spike with an on-delay of two readings", "lvl0 < 200", "on_delay=2",
         {{0, 250}, {10, 250}, {20, 150}, {30, 250}, {40, 250}}, "", "E20"},
        {"two readings in a row pass an on-delay of two readings", "lvl0 < 200", "on_delay=2",
         {{0, 250}, {10, 150}, {20, 150}, {30, 250}}, "R20 C30", "E10"},
        {"the on-delay counts readings of its own block, not evaluations after others", "lvl0 < 200", "on_delay=2",
         {{0, 250}, {10, 150}, {20, 250}, {30, 150}, {40, 150}}, "R40", "E10", -1, true},
        {"spikes shorter than an on-delay of 15 s, then a low that lasts", "lvl0 < 200", "on_delay=15s",
         {{0, 250}, {10, 150}, {20, 250}, {30, 150}, {40, 150}, {50, 150}, {60, 250}}, "R50 C60", "E10"},
        {"stale block without hold: the guarded condition clears on stale data", "lvl_ok && lvl0 < 200", "", stale,
         "R0 C10 R100 C110", "E0 E100"},
        {"stale block with stale=hold: the state holds until the block reads again", "lvl_ok && lvl0 < 200",
         "stale=hold", stale, "R0 P70 C110", "E0 E100"},
        {"restart in the middle of an active alarm: no new raise, the repeat keeps its period", "lvl0 < 200",
         "clear=lvl0 > 220", {{0, 150}, {30, 150}, {40, 150}, {70, 150}, {80, 230}}, "R0 P70 C80", "E0 E40", 2},
        {"restart after the clear: the alarm stays normal", "lvl0 < 200", "clear=lvl0 > 220",
         {{0, 150}, {10, 230}, {20, 210}, {30, 150}}, "R0 C10 R30", "E0 E30", 2},
        {"clear_record: the clear reaches the queue", "lvl0 < 200", "clear=lvl0 > 220\nclear_record=yes",
         {{0, 150}, {10, 230}}, "R0 C10", "E0"},
    };
}

// What the log and the queue hold after the series, predicted: per reading
// the plain rule's event, then the alarm's raise, repeat or clear (rules in
// file order).
struct outcome {
    std::vector<std::string> entries;
    std::vector<std::string> records;  // whole 255-byte text fields
};

std::string record_of(const std::string& text) {
    std::string record = text.substr(0, 255);
    record.resize(255, '\0');
    return record;
}

// "R0 P70" -> the letter of each reading's time.
std::map<int, char> marks_of(const std::string& marks) {
    std::map<int, char> by_time;
    std::istringstream words(marks);
    std::string word;
    while (words >> word) by_time[std::stoi(word.substr(1))] = word[0];
    return by_time;
}

outcome predicted(const series_case& c, bool with_alarm) {
    outcome expected;
    std::map<int, char> plain = marks_of(c.plain);
    std::map<int, char> alarm = marks_of(c.alarm);
    bool clear_record = c.alarm_keys.find("clear_record=yes") != std::string::npos;
    for (const reading& r : c.readings) {
        const std::string at = std::to_string(r.t) + ": ";
        if (plain.count(r.t)) {
            expected.entries.push_back(at + entry("NOTICE", "Level reached: Plain on device tank"));
            expected.entries.push_back(at + entry("WARNING", "plain low"));
            expected.records.push_back(record_of("state_plain"));
        }
        if (!with_alarm || !alarm.count(r.t)) continue;
        if (alarm[r.t] == 'C') {
            expected.entries.push_back(at + entry("NOTICE", "Level cleared: Alarm on device tank"));
            if (clear_record) expected.records.push_back(record_of("[clear]state_alarm"));
        } else {
            expected.entries.push_back(at + entry("NOTICE", "Level reached: Alarm on device tank"));
            expected.entries.push_back(at + entry("ERROR", "alarm low"));
            expected.records.push_back(record_of("state_alarm"));
        }
    }
    return expected;
}

// The feed's alarm records the series predicts: "active since <t>" at each
// raise and repeat (the time of the raise), "normal since <t>" at each clear.
std::vector<std::string> predicted_alarm_records(const series_case& c) {
    std::vector<std::string> records;
    int since = 0;
    for (const auto& [t, mark] : marks_of(c.alarm)) {
        if (mark != 'P') since = t;
        records.push_back(std::string(mark == 'C' ? "normal" : "active") + " since " + std::to_string(since));
    }
    return records;
}

// "2027-01-15T08:01:10.000Z" -> 70, the seconds after the series' start.
int series_seconds(const std::string& iso) {
    int hours = std::stoi(iso.substr(11, 2));
    int minutes = std::stoi(iso.substr(14, 2));
    int seconds = std::stoi(iso.substr(17, 2));
    return (hours - 8) * 3600 + minutes * 60 + seconds;
}

// A reader bound to the feed's socket, taking what has come.
class feed_listener {
public:
    explicit feed_listener(const std::string& path) : path_(path) {
        fd_ = bind_datagram_socket(path, SOCK_NONBLOCK);
        bound_ = fd_ >= 0;
    }
    ~feed_listener() {
        close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // The alarm records that have come, whole.
    void take(std::vector<nlohmann::ordered_json>& alarms) const {
        char datagram[FEED_DATAGRAM_BYTES];
        ssize_t n;
        while ((n = recv(fd_, datagram, sizeof datagram, 0)) > 0) {
            std::istringstream lines(std::string(datagram, static_cast<size_t>(n)));
            std::string line;
            while (std::getline(lines, line)) {
                nlohmann::ordered_json record = nlohmann::ordered_json::parse(line);
                if (record["type"] == "alarm") alarms.push_back(record);
            }
        }
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

class Alarms : public model_test {
protected:
    void SetUp() override {
        model_test::SetUp();
        echo = std::make_unique<output_capture>(dir.path() + "/stderr");
    }
    void TearDown() override {
        close_alarm_store();
        event_clock_release();
        model_test::TearDown();
        echo.reset();
    }

    std::string config(const series_case& c, bool with_alarm) const {
        std::string text = "[common]\npoll_time=50\nquantize=" + std::to_string(QUANTIZE) + "\nlogfile=" + log_path +
                           "\nstate_dir=" + state_dir +
                           "\n[port_line]\ndevice=/dev/null\nspeed=9600\ndatabits=8\nstopbits=1\n"
                           "[device_tank]\nprotocol=modbus\naddress=3\nname=tank\nport=port_line\n"
                           "register1=20,1,aux\nregister2=10,1,lvl\n"
                           "[state_plain]\nname=Plain\nmessage=plain low\nreaction=log,WARNING\ncondition=" +
                           c.condition + "\n";
        if (with_alarm)
            text += "[state_alarm]\nname=Alarm\nmessage=alarm low\nreaction=log,ERROR\ncondition=" + c.condition +
                    "\nalarm=yes\n" + c.alarm_keys + "\n";
        return text;
    }

    // Starts as the daemon starts: the loader, the operators, the saved states.
    void start(const std::string& config_path) {
        load_config("alarm_test", config_path.c_str());
        bind_register_variables();
        register_operators();
        restore_alarm_states();
        settings.queue_id = queue_id;
    }

    // Ends as the daemon ends, keeping the queue and the state directory.
    void stop() {
        close_alarm_store();
        close_log();
        release_config();
        settings = settings_record{};
        release_expr_parser();
        create_expr_parser();
    }

    device_config& tank() { return devices[0]; }

    void read_level(const reading& r, bool other_block_after) {
        event_clock_stop_at(SERIES_START_MS + r.t * 1000LL);
        register_block& aux = tank().registers[0];
        register_block& level = tank().registers[1];
        if (r.ok) level.values[0] = r.value;
        freshness_after_read(level, r.ok, r.t);
        evaluate_states_modbus(tank(), &level);
        if (other_block_after) {
            freshness_after_read(aux, true, r.t);
            evaluate_states_modbus(tank(), &aux);
        }
    }

    // Runs the series; what the log and the queue got from the rules.
    outcome run(const series_case& c, bool with_alarm) {
        std::string config_path = dir.write(with_alarm ? "alarms.conf" : "plain.conf", config(c, with_alarm));
        feed_listener feed(dir.path() + "/feed.socket");
        EXPECT_TRUE(feed.bound());
        alarm_records.clear();
        start(config_path);
        if (with_alarm) feed_open((dir.path() + "/feed.socket").c_str());
        std::vector<std::string> first = log_file.new_entries();
        if (with_alarm) {
            EXPECT_EQ(first, std::vector<std::string>{entry("WARNING", "No saved alarm states in " + state_dir +
                                                                         "/alarms.state, every alarm starts normal")});
        }
        outcome got;
        for (size_t i = 0; i < c.readings.size(); ++i) {
            if (static_cast<int>(i) == c.restart_before) {
                stop();
                start(config_path);
            }
            read_level(c.readings[i], c.other_block_after);
            if (with_alarm) feed.take(alarm_records);
            for (const std::string& logged : log_file.new_entries())
                got.entries.push_back(std::to_string(c.readings[i].t) + ": " + logged);
        }
        feed_close();
        while (std::optional<queue_record> record = receive_any_queue_record(0)) got.records.push_back(record->text);
        stop();
        return got;
    }

    // The plain rule's part of an outcome.
    static outcome plain_part(const outcome& all) {
        outcome plain;
        for (size_t i = 0; i < all.entries.size(); ++i) {
            if (all.entries[i].find(entry("NOTICE", "Level reached: Plain on device tank")) != std::string::npos) {
                plain.entries.push_back(all.entries[i]);
                plain.entries.push_back(all.entries[i + 1]);
            }
        }
        for (const std::string& record : all.records)
            if (record.compare(0, 11, "state_plain") == 0 && record[11] == '\0') plain.records.push_back(record);
        return plain;
    }

    queue_guard guard;
    std::unique_ptr<output_capture> echo;
    std::string state_dir = dir.path() + "/state";
    int queue_id = -1;
    std::vector<nlohmann::ordered_json> alarm_records;  // from the feed, in the last run
};

}  // namespace

// One alarm record field by field, in the order of the feed's format.
TEST_F(Alarms, AlarmRecordCarriesTheStateSinceItsChange) {
    series_case c = {"", "lvl0 < 200", "clear=lvl0 > 220", {{0, 250}, {70, 150}, {80, 230}}, "R70 C80", "E70"};
    ASSERT_EQ(mkdir(state_dir.c_str(), 0755), 0);
    run(c, true);
    ASSERT_EQ(alarm_records.size(), 2u);
    std::string text = alarm_records[0].dump();
    std::string time = alarm_records[0]["time"];
    EXPECT_EQ(text, "{\"type\":\"alarm\",\"time\":\"" + time +
                        "\",\"id\":\"state_alarm\",\"name\":\"Alarm\",\"state\":\"active\","
                        "\"since\":\"2027-01-15T08:01:10.000Z\",\"message\":\"alarm low\",\"device\":\"tank\"}");
    EXPECT_EQ(alarm_records[1]["state"], "normal");
    EXPECT_EQ(alarm_records[1]["since"], "2027-01-15T08:01:20.000Z");
    EXPECT_EQ(alarm_records[1]["message"], "alarm low");  // the last event's
}

TEST_F(Alarms, SeriesGiveThePredictedRaisesRepeatsAndClears) {
    queue_id = create_event_queue();
    ASSERT_GE(queue_id, 0) << strerror(errno);
    for (const series_case& c : series_cases()) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mkdir(state_dir.c_str(), 0755), 0);
        outcome with_alarm = run(c, true);
        outcome expected = predicted(c, true);
        EXPECT_EQ(with_alarm.entries, expected.entries);
        EXPECT_EQ(with_alarm.records, expected.records);
        std::vector<std::string> announced;
        for (const nlohmann::ordered_json& record : alarm_records)
            announced.push_back(record["state"].get<std::string>() + " since " +
                                std::to_string(series_seconds(record["since"].get<std::string>())));
        EXPECT_EQ(announced, predicted_alarm_records(c));

        // The plain rule, alone in a configuration of today.
        outcome today = run(c, false);
        EXPECT_EQ(today.entries, predicted(c, false).entries);
        EXPECT_EQ(today.records, predicted(c, false).records);
        outcome beside_alarm = plain_part(with_alarm);
        EXPECT_EQ(beside_alarm.entries, today.entries);
        EXPECT_EQ(beside_alarm.records, today.records);
        ASSERT_EQ(system(("rm -rf '" + state_dir + "'").c_str()), 0);
    }
}

namespace {

// A damaged state file: what is done to a good one, and the warning's reason.
struct damage_case {
    const char* what;
    std::function<void(const std::string& path, const std::string& good)> damage;
    std::string warning;  // the whole warning text after the path
};

void write_text(const std::string& path, const std::string& text) {
    unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << text;
}

std::string damaged_reason(const std::string& reason) {
    return " are damaged (" + reason + "), every alarm starts normal";
}

std::vector<damage_case> damage_cases() {
    auto cut_to = [](size_t length) {
        return [length](const std::string& path, const std::string& good) { write_text(path, good.substr(0, length)); };
    };
    auto cut_by = [](size_t length) {
        return [length](const std::string& path, const std::string& good) {
            write_text(path, good.substr(0, good.size() - length));
        };
    };
    const std::string unreadable = ", every alarm starts normal";
    return {
        {"empty", cut_to(0), damaged_reason("cut short")},
        {"cut in the header", cut_to(9), damaged_reason("cut short")},
        {"cut after the header", cut_to(23), damaged_reason("cut short")},
        {"cut in the first alarm", cut_to(40), damaged_reason("cut short")},
        {"cut before the trailer", cut_by(80), damaged_reason("cut short")},
        {"cut in the trailer's sum", cut_by(20), damaged_reason("cut short")},
        {"the last line feed missing", cut_by(1), damaged_reason("cut short")},
        {"a byte changed in an alarm",
         [](const std::string& path, const std::string& good) {
             std::string text = good;
             text[text.find("active")] = 'A';
             write_text(path, text);
         },
         damaged_reason("its checksum does not match")},
        {"another program's file",
         [](const std::string& path, const std::string&) { write_text(path, "[common]\npoll_time=50\n"); },
         damaged_reason("not an alarm state file")},
        {"binary garbage with zero bytes",
         [](const std::string& path, const std::string&) {
             std::string garbage;
             for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) % 256);
             write_text(path, garbage);
         },
         damaged_reason("not an alarm state file")},
        {"a directory in its place",
         [](const std::string& path, const std::string&) {
             unlink(path.c_str());
             mkdir(path.c_str(), 0755);
         },
         " (Invalid argument)" + unreadable},
        {"a FIFO in its place",
         [](const std::string& path, const std::string&) {
             unlink(path.c_str());
             mkfifo(path.c_str(), 0644);
         },
         " (Invalid argument)" + unreadable},
        {"a symbolic link in its place",
         [](const std::string& path, const std::string& good) {
             write_text(path + ".elsewhere", good);
             unlink(path.c_str());
             ASSERT_EQ(symlink((path + ".elsewhere").c_str(), path.c_str()), 0);
         },
         " (Too many levels of symbolic links)" + unreadable},
        {"far too large",
         [](const std::string& path, const std::string& good) {
             write_text(path, good);
             ASSERT_EQ(truncate(path.c_str(), 100LL * 1024 * 1024), 0);
         },
         " (File too large)" + unreadable},
    };
}

}  // namespace

// Two alarms made active and saved, the file then damaged: the next start
// gives one warning, every alarm normal, a good file again, and alarms that
// work.
// An alarm over a text device's transcript is decided over transcripts only,
// and once active only over the transcript of the device it became active
// on: another thermometer's answer, or a register block, does not clear it.
TEST_F(Alarms, TextAlarmIsDecidedOverItsOwnDevicesTranscript) {
    ASSERT_EQ(mkdir(state_dir.c_str(), 0755), 0);
    std::string config_path = dir.write(
        "text.conf", "[common]\npoll_time=50\nquantize=600\nlogfile=" + log_path + "\nstate_dir=" + state_dir +
                         "\n[port_line]\ndevice=/dev/null\nspeed=9600\ndatabits=8\nstopbits=1\n"
                         "[device_tank]\nprotocol=modbus\naddress=3\nname=tank\nport=port_line\nregister1=10,1,lvl\n"
                         "[device_one]\nprotocol=textio\nname=one\nport=port_line\n"
                         "[device_two]\nprotocol=textio\nname=two\nport=port_line\n"
                         "[state_hot]\nname=Hot\nmessage=hot match0\nreaction=log\nregexp=T=(\\\\d+)\n"
                         "condition=match0 > 30\nalarm=yes\nclear=match0 < 25\n");
    start(config_path);
    log_file.new_entries();
    struct poll_step {
        int device;  // 0 the tank's block, 1 or 2 a thermometer
        const char* transcript;
        std::vector<std::string> entries;
    };
    const std::vector<poll_step> steps = {
        {1, "T=35\n", {entry("NOTICE", "Level reached: Hot on device one"), entry("NOTICE", "hot 35")}},
        {2, "T=20\n", {}},  // another device's answer
        {0, "", {}},        // a register block: no captures
        {2, "no answer", {}},
        {1, "T=28\n", {}},  // within the band
        {1, "T=22\n", {entry("NOTICE", "Level cleared: Hot on device one")}},
        {2, "T=40\n", {entry("NOTICE", "Level reached: Hot on device two"), entry("NOTICE", "hot 40")}},
    };
    int t = 0;
    for (const poll_step& step : steps) {
        SCOPED_TRACE(step.transcript);
        event_clock_stop_at(SERIES_START_MS + (t += 10) * 1000LL);
        if (step.device == 0)
            evaluate_states_modbus(devices[0], &devices[0].registers[0]);
        else
            evaluate_states_textio(devices[static_cast<size_t>(step.device)], step.transcript);
        EXPECT_EQ(log_file.new_entries(), step.entries);
    }
}

TEST_F(Alarms, DamagedStateFileMeansAllNormalAndOneWarning) {
    ASSERT_EQ(mkdir(state_dir.c_str(), 0755), 0);
    series_case c = {"", "lvl0 < 200", "clear=lvl0 > 220", {}, "", ""};
    std::string config_text = config(c, true) +
                              "[state_second]\nname=Second\nmessage=second low\nreaction=log\ncondition=lvl0 < 300\n"
                              "alarm=yes\n";
    std::string config_path = dir.write("alarms.conf", config_text);
    start(config_path);
    read_level({0, 150}, false);
    ASSERT_TRUE(states[1].alarm->active && states[2].alarm->active);
    stop();
    const std::string path = state_dir + "/alarms.state";
    const std::string good = read_file(path);
    ASSERT_NE(good.find("\tactive\t"), std::string::npos) << good;

    for (const damage_case& d : damage_cases()) {
        SCOPED_TRACE(d.what);
        ASSERT_EQ(system(("rm -rf '" + path + "' '" + path + ".damaged' '" + path + ".elsewhere'").c_str()), 0);
        d.damage(path, good);
        log_file.new_entries();
        start(config_path);
        std::vector<std::string> warned = log_file.new_entries();
        const std::string text = (d.warning.compare(0, 5, " are ") == 0 ? "Saved alarm states in " : "Couldn't read the saved alarm states in ") + path + d.warning;
        EXPECT_EQ(warned, std::vector<std::string>{entry("WARNING", text)});
        EXPECT_FALSE(states[1].alarm->active);
        EXPECT_FALSE(states[2].alarm->active);
        // The alarms work, and what they do is saved in a good file.
        read_level({100, 150}, false);
        EXPECT_TRUE(states[1].alarm->active);
        log_file.new_entries();
        stop();
        start(config_path);
        EXPECT_EQ(log_file.new_entries(), std::vector<std::string>{});
        EXPECT_TRUE(states[1].alarm->active);
        EXPECT_TRUE(states[2].alarm->active);
        stop();
    }
}

// The daemon itself: a cut state file at start gives its warning and the
// daemon runs; an alarm raised in one run is neither raised again nor
// forgotten by the next, while a plain rule fires again at once as it always
// did.
TEST(AlarmDaemon, StateSurvivesARestartAndACutFileDoesNotStopTheStart) {
    queue_guard queue;
    pty_pair line;
    modbus_register_device device(line, [](const std::string&, int) -> std::optional<std::string> {
        return registers_reply(3, {150});
    });
    const std::string sections =
        port_section("port_line", line.slave_path()) +
        "[device_tank]\nprotocol=modbus\naddress=3\nname=tank\nport=port_line\nregister_level=10,1,lvl\n\n"
        "[state_plain]\nname=Plain\nmessage=plain low\nreaction=log,WARNING\ncondition=lvl0 < 200\n\n"
        "[state_alarm]\nname=Alarm\nmessage=alarm low\nreaction=log,ERROR\ncondition=lvl0 < 200\nalarm=yes\n"
        "clear=lvl0 > 220\n\n[common]\nstate_dir=.\n\n[init]\n";
    daemon_run first(sections, 600);
    const std::string state_path = first.dir().path() + "/alarms.state";
    first.dir().write("alarms.state", "brakvel alarm states 1\nalarm\tstate_alarm\tact");
    first.start();
    ASSERT_TRUE(first.wait_for_log("Level reached: Alarm on device tank", 5000)) << first.log();
    EXPECT_TRUE(is_log_entry(lines_of(first.log())[0], "WARNING  ",
                             "Saved alarm states in " + state_path +
                                 " are damaged (cut short), every alarm starts normal\n"))
        << first.log();
    EXPECT_EQ(receive_queue_text(2000), "state_plain");
    EXPECT_EQ(receive_queue_text(2000), "state_alarm");
    EXPECT_NE(first.program().err().find("are damaged (cut short)"), std::string::npos);
    EXPECT_EQ(first.stop(), 1);
    const std::string saved = read_file(state_path);
    EXPECT_NE(saved.find("alarm\tstate_alarm\tactive\t"), std::string::npos) << saved;
    EXPECT_EQ(read_file(state_path + ".damaged"), "brakvel alarm states 1\nalarm\tstate_alarm\tact");

    // A new process where the first ran: the same configuration, log and
    // state directory.
    size_t before = lines_of(first.log()).size();
    background_program again({BRAKVEL_BIN, "-c", first.dir().path() + "/brakvel.conf"}, first.dir().path());
    ASSERT_TRUE(wait_until([&] { return count_of(first.log(), "Level reached: Plain on device tank") == 2; }, 5000))
        << first.log();
    // Several blocks later, still no second raise of the alarm.
    size_t polled = device.requests().size();
    ASSERT_TRUE(wait_until([&] { return device.requests().size() >= polled + 3; }, 5000));
    EXPECT_EQ(receive_queue_texts_for(200), std::vector<std::string>{"state_plain"});
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(5000), 1);
    std::vector<std::string> lines = lines_of(first.log());
    std::string second_run;
    for (size_t i = before; i < lines.size(); ++i) second_run += lines[i];
    EXPECT_EQ(count_of(second_run, "Level reached: Alarm"), 0u) << second_run;
    EXPECT_EQ(count_of(second_run, "alarm states"), 0u) << second_run;
}
