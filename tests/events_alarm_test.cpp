// Alarms from the daemon to a real Mosquitto broker through brakvel-events:
// the daemon polls a scripted meter and keeps its alarms' states, the reader
// comes after the alarms were raised and takes them from the state file,
// later changes come on the feed, and a subscriber that comes last of all
// gets every alarm's current state retained, with Home Assistant's binary
// sensors and the alarms' metrics beside.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "mqtt_support.h"
#include "test_support.h"

namespace {

using json = nlohmann::json;

const std::string ALARMS_TOPIC = "site/alarms";
const std::string STATUS_TOPIC = "site/status";

// Three alarms over the tank's level: "low" with a hysteresis band, "empty"
// that never holds here, and "high" that holds at 150 and clears below.
const std::string ALARM_RULES =
    "[state_low]\nname=Tank low\nmessage=Tank below 200\nreaction=log,WARNING\ncondition=lvl0 < 200\n"
    "alarm=yes\nclear=lvl0 > 220\n\n"
    "[state_empty]\nname=Tank empty\nmessage=Tank empty\nreaction=log,ERROR\ncondition=lvl0 < 10\nalarm=yes\n\n"
    "[state_high]\nname=Tank high\nmessage=Tank above 140\nreaction=log\ncondition=lvl0 > 140\nalarm=yes\n\n";

// The retained messages under filter, by topic, as a subscriber that comes
// now gets them.
std::map<std::string, std::string> retained(const test_broker& broker, const std::string& filter, size_t expected) {
    test_subscriber late(broker, filter);
    wait_until(
        [&] {
            size_t n = 0;
            for (const auto& m : late.messages()) n += m.retained ? 1 : 0;
            return n >= expected;
        },
        5000);
    usleep(200 * 1000);  // anything beyond the expected would come now
    std::map<std::string, std::string> messages;
    for (const auto& m : late.messages())
        if (m.retained) messages[m.topic] = m.payload;
    return messages;
}

// Whether the last state published on topic is state.
bool last_state_is(const test_subscriber& watcher, const std::string& topic, const std::string& state) {
    auto seen = watcher.on(topic);
    return !seen.empty() && json::parse(seen.back().payload)["state"] == state;
}

bool is_feed_time(const json& value) {
    return value.is_string() &&
           std::regex_match(value.get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"));
}

}  // namespace

TEST(EventsAlarms, ALateSubscriberGetsEveryAlarmsCurrentStateAndHomeAssistantItsBinarySensors) {
    queue_guard queue;
    test_broker broker;
    broker.start();
    std::atomic<unsigned> level{150};
    pty_pair line;
    modbus_register_device meter(line, [&](const std::string&, int) -> std::optional<std::string> {
        return registers_reply(3, {level.load()});
    });
    temp_dir dir;
    const std::string feed = dir.path() + "/feed.sock";
    daemon_run daemon(port_section("port_line", line.slave_path()) +
                          "[device_tank]\nprotocol=modbus\naddress=3\nname=tank\nport=port_line\n"
                          "register_level=10,1,lvl\n\n" +
                          ALARM_RULES + "[feed]\nsocket=" + feed + "\n\n[common]\nstate_dir=" + dir.path() +
                          "\n\n[init]\n",
                      600);
    daemon.start();
    // Low and high are raised before any reader is there.
    ASSERT_TRUE(daemon.wait_for_log("Level reached: Tank high", 5000)) << daemon.log();
    ASSERT_TRUE(daemon.wait_for_log("Level reached: Tank low", 5000)) << daemon.log();

    const std::string config = dir.path() + "/site.conf";
    const int metrics_port = unused_port();
    dir.write("site.conf", read_file(daemon.dir().path() + "/brakvel.conf"));
    background_program events({BRAKVEL_EVENTS_BIN, "--output", dir.path() + "/events.jsonl", "--spool",
                               dir.path() + "/spool", "--feed", feed, "--broker", broker.address(), "--alarms", "yes",
                               "--alarms-topic", ALARMS_TOPIC, "--availability-topic", STATUS_TOPIC, "--config",
                               config, "--discovery", "yes", "--metrics-port", std::to_string(metrics_port),
                               "--retry-min", "50", "--retry-max", "200"},
                              daemon.dir().path());
    // The two raised before it came, from the state file.
    test_subscriber watcher(broker, ALARMS_TOPIC + "/#");
    ASSERT_TRUE(wait_until([&] { return watcher.on(ALARMS_TOPIC + "/state_high").size() >= 1; }, 10000))
        << events.err();

    // High clears while the reader is there: the feed's record brings it.
    level = 130;
    ASSERT_TRUE(daemon.wait_for_log("Level cleared: Tank high on device tank", 5000)) << daemon.log();
    ASSERT_TRUE(wait_until([&] { return last_state_is(watcher, ALARMS_TOPIC + "/state_high", "normal"); }, 5000))
        << events.err();

    // The last subscriber of all.
    auto states = retained(broker, ALARMS_TOPIC + "/#", 3);
    ASSERT_EQ(states.size(), 3u);
    struct expected_state {
        const char* id;
        const char* name;
        const char* state;
        const char* message;
    };
    const expected_state expected[] = {
        {"state_low", "Tank low", "active", "Tank below 200"},
        {"state_empty", "Tank empty", "normal", ""},
        {"state_high", "Tank high", "normal", "Tank above 140"},
    };
    for (const expected_state& e : expected) {
        SCOPED_TRACE(e.id);
        json payload = json::parse(states[ALARMS_TOPIC + "/" + e.id]);
        EXPECT_EQ(payload.size(), 6u);
        EXPECT_EQ(payload["id"], e.id);
        EXPECT_EQ(payload["name"], e.name);
        EXPECT_EQ(payload["state"], e.state);
        EXPECT_TRUE(is_feed_time(payload["since"])) << payload;
        EXPECT_EQ(payload["message"], e.message);
        EXPECT_EQ(payload["device"], std::string(e.id) == "state_empty" ? "" : "tank");
    }
    // Field order as documented.
    EXPECT_EQ(states[ALARMS_TOPIC + "/state_low"].substr(0, 7), "{\"id\":\"");
    std::regex order(R"(\{"id":.*,"name":.*,"state":.*,"since":.*,"message":.*,"device":.*\})");
    for (const auto& [topic, payload] : states) EXPECT_TRUE(std::regex_match(payload, order)) << payload;

    // Home Assistant: a binary sensor per alarm, on the site's device.
    auto configs = retained(broker, "homeassistant/binary_sensor/+/+/config", 3);
    ASSERT_EQ(configs.size(), 3u);
    for (const auto& [topic, payload] : configs) {
        SCOPED_TRACE(topic);
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(topic, parts, std::regex("homeassistant/binary_sensor/([0-9A-Za-z]+)/alarm_(.+)/config")));
        std::string node = parts[1];
        json c = json::parse(payload);
        std::string id = c["state_topic"].get<std::string>().substr(ALARMS_TOPIC.size() + 1);
        EXPECT_EQ(c.size(), 10u) << payload;
        EXPECT_EQ(c["unique_id"], node + "_alarm_" + parts[2].str());
        EXPECT_EQ(c["state_topic"], ALARMS_TOPIC + "/" + id);
        EXPECT_EQ(c["json_attributes_topic"], c["state_topic"]);
        EXPECT_EQ(c["value_template"], "{{ value_json.state }}");
        EXPECT_EQ(c["payload_on"], "active");
        EXPECT_EQ(c["payload_off"], "normal");
        EXPECT_EQ(c["device_class"], "problem");
        EXPECT_EQ(c["availability"], json::array({{{"topic", STATUS_TOPIC},
                                                   {"payload_available", "online"},
                                                   {"payload_not_available", "offline"}}}));
        EXPECT_EQ(c["device"]["identifiers"], json::array({node}));
        EXPECT_EQ(c["device"]["manufacturer"], "brakvel");
        EXPECT_TRUE(states.count(c["state_topic"].get<std::string>())) << "no state for " << c["state_topic"];
        EXPECT_EQ(c["name"], json::parse(states[c["state_topic"].get<std::string>()])["name"]);
    }

    // High again: one raise in the metrics, and two alarms active.
    level = 150;
    ASSERT_TRUE(wait_until([&] { return last_state_is(watcher, ALARMS_TOPIC + "/state_high", "active"); }, 5000))
        << events.err();
    std::string metrics;
    ASSERT_TRUE(wait_until(
        [&] {
            metrics = http_get(metrics_port, "/metrics").body;
            return metrics.find("brakvel_alarm_raises_total{rule=\"state_high\"} 1\n") != std::string::npos;
        },
        5000))
        << metrics;
    for (const char* line : {"# TYPE brakvel_alarm_active gauge\n", "brakvel_alarm_active{rule=\"state_low\"} 1\n",
                             "brakvel_alarm_active{rule=\"state_empty\"} 0\n", "brakvel_alarm_active{rule=\"state_high\"} 1\n",
                             "# TYPE brakvel_alarm_raises_total counter\n", "brakvel_alarm_raises_total{rule=\"state_low\"} 0\n",
                             "brakvel_alarm_raises_total{rule=\"state_empty\"} 0\n"})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;

    events.signal(SIGTERM);
    EXPECT_EQ(events.wait_exit(5000), 0);

    // "empty" is gone from the configuration: its retained state goes too.
    std::string site = read_file(config);
    site.erase(site.find("[state_empty]"), site.find("[state_high]") - site.find("[state_empty]"));
    dir.write("site.conf", site);
    background_program again({BRAKVEL_EVENTS_BIN, "--output", dir.path() + "/events.jsonl", "--spool",
                              dir.path() + "/spool", "--feed", feed, "--broker", broker.address(), "--alarms", "yes",
                              "--alarms-topic", ALARMS_TOPIC, "--config", config, "--retry-min", "50"},
                             daemon.dir().path());
    ASSERT_TRUE(wait_until(
        [&] {
            auto seen = watcher.on(ALARMS_TOPIC + "/state_empty");
            return !seen.empty() && seen.back().payload.empty();
        },
        10000))
        << again.err();
    states = retained(broker, ALARMS_TOPIC + "/#", 2);
    EXPECT_EQ(states.size(), 2u);
    EXPECT_EQ(states.count(ALARMS_TOPIC + "/state_empty"), 0u);
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(5000), 0);
    EXPECT_EQ(daemon.stop(), 1);
}
