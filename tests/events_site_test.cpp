// brakvel-events' site side against a real Mosquitto broker on 127.0.0.1
// and datagrams on its feed socket in the daemon's format: queue records
// with their feed records' fields and none lost when the feed drops, points
// on retained topics of their own, the availability topic and its Will, the
// client id and protocol version, jittered reconnects, TLS with client
// certificates, Home Assistant discovery, and the metrics with /healthz.
#include <arpa/inet.h>
#include <glib.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_run.h"
#include "device_script.h"
#include "mqtt_support.h"
#include "queue_reader.h"
#include "rules/queue_message.h"
#include "test_support.h"
#include "topic_name.h"

namespace {

using json = nlohmann::json;

const std::string EVENTS_TOPIC = "site/events";
const std::string POINTS_TOPIC = "site/points";
const std::string STATUS_TOPIC = "site/status";

std::string feed_time() { return "2026-12-19T00:10:00.123Z"; }

std::string point_record(const std::string& device, const std::string& name, const json& value,
                         const std::string& quality = "good", const std::string& unit = "V") {
    json r = {{"type", "point"}, {"time", feed_time()}, {"device", device}, {"name", name},
              {"value", value},  {"quality", quality},  {"unit", unit}};
    return r.dump() + "\n";
}

std::string cycle_record(double period_ms) {
    json r = {{"type", "cycle"},
              {"time", feed_time()},
              {"period_ms", period_ms},
              {"poll_time_ms", 20},
              {"devices", json::array()},
              {"dropped", 0}};
    return r.dump() + "\n";
}

void send_queue_record(const std::string& text) {
    queue_message record{};
    record.type = QUEUE_MESSAGE_TYPE;
    memcpy(record.text, text.data(), std::min<size_t>(text.size(), QUEUE_TEXT_SIZE));
    int id = msgget(QUEUE_KEY, IPC_CREAT | 0644);
    ASSERT_GE(id, 0);
    while (msgsnd(id, &record, QUEUE_TEXT_SIZE, IPC_NOWAIT) != 0) {
        ASSERT_EQ(errno, EAGAIN);
        usleep(500);
    }
}

class EventsSite : public testing::Test {
protected:
    queue_guard queue_;
    temp_dir dir_;

    std::string feed() const { return dir_.path() + "/feed.sock"; }
    std::string output() const { return dir_.path() + "/events.jsonl"; }

    std::vector<std::string> arguments(const std::string& broker, const std::vector<std::string>& more,
                                       const std::string& spool = "spool") const {
        std::vector<std::string> argv = {BRAKVEL_EVENTS_BIN, "--output",      output(),     "--spool",
                                         dir_.path() + "/" + spool,     "--feed", feed(), "--retry-min",
                                         "50",               "--retry-max",   "200"};
        if (!broker.empty()) {
            for (const std::string& a : {std::string("--broker"), broker, std::string("--topic"), EVENTS_TOPIC,
                                         std::string("--points-topic"), POINTS_TOPIC,
                                         std::string("--availability-topic"), STATUS_TOPIC})
                argv.push_back(a);
        }
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }
    std::unique_ptr<background_program> start(const std::string& broker, const std::vector<std::string>& more = {},
                                              const std::string& spool = "spool") const {
        auto program = std::make_unique<background_program>(arguments(broker, more, spool));
        EXPECT_TRUE(wait_until([&] { return access(feed().c_str(), F_OK) == 0; }, 5000)) << program->err();
        return program;
    }
};

bool connected(const background_program& program) {
    return program.err().find("connected") != std::string::npos &&
           program.err().find(": connected") != std::string::npos;
}

}  // namespace

// Each name gives a level that is a valid topic level (no separator, no
// wildcard, valid UTF-8 without blanks or control characters) and the same
// name back, byte for byte.
TEST(TopicLevels, EveryNameGivesAValidLevelAndComesBack) {
    struct level_case {
        std::string name;
        std::string level;
    };
    const std::vector<level_case> cases = {
        {"voltage", "voltage"},
        {"L1/L2", "L1%2FL2"},
        {"a+b", "a%2Bb"},
        {"#all", "%23all"},
        {"phase a", "phase%20a"},
        {"tab\there", "tab%09here"},
        {"100%", "100%25"},
        {"%2F", "%252F"},
        {"Temp\xc3\xa9rature", "Temp\xc3\xa9rature"},           // UTF-8 stays
        {"bad\xff\xfe", "bad%FF%FE"},                           // not UTF-8
        {"cut\xe2\x82", "cut%E2%82"},                           // a sequence cut short
        {std::string("nul\0in", 6), "nul%00in"},                // U+0000
        {"bell\x07", "bell%07"},                                // control
        {"c1\xc2\x85", "c1%C2%85"},                             // C1 control (NEL)
        {"nbsp\xc2\xa0", "nbsp%C2%A0"},                         // a blank beyond ASCII
        {"$SYS", "$SYS"},                                       // never the first level
        {"", "%"},
    };
    for (const auto& c : cases) {
        std::string level = topic_level(c.name);
        EXPECT_EQ(level, c.level) << c.name;
        std::string topic = "site/points/" + level;
        EXPECT_EQ(mosquitto_pub_topic_check(topic.c_str()), MOSQ_ERR_SUCCESS) << topic;
        EXPECT_EQ(mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())), MOSQ_ERR_SUCCESS) << topic;
        EXPECT_EQ(level.find_first_of(" /+#"), std::string::npos) << level;
        EXPECT_EQ(name_of_level(level), c.name) << level;
    }
    // Levels no name gives are refused, not misread.
    for (const std::string bad : {"a%2f", "a%2", "a%", "%ZZ", "a b", "%41"}) EXPECT_FALSE(name_of_level(bad)) << bad;
}

// Points reach topics of their own, retained: a subscriber that comes after
// they were published gets each point's latest value and quality.
TEST_F(EventsSite, ALateSubscriberGetsEveryPointsCurrentRetainedValue) {
    test_broker broker;
    broker.start();
    auto events = start(broker.address(), {"--points", "yes"});
    ASSERT_TRUE(wait_until([&] { return connected(*events); }, 5000)) << events->err();
    struct point_case {
        std::string device, name;
        json first, last;
        std::string quality, topic;
    };
    const std::vector<point_case> points = {
        {"meter1", "voltage", 230.1, 231.5, "good", "site/points/meter1/voltage"},
        {"meter1", "energy", 1e15, 123456789.125, "good", "site/points/meter1/energy"},
        {"meter 2", "L1/L2", -0.0, 400.25, "stale", "site/points/meter%202/L1%2FL2"},
        {"tank#1", "level+", 5, 7, "good", "site/points/tank%231/level%2B"},
        {"tank#1", "nan", 1, nullptr, "stale", "site/points/tank%231/nan"},
    };
    std::string datagram;
    for (const auto& p : points) datagram += point_record(p.device, p.name, p.first);
    ASSERT_TRUE(send_feed(feed(), datagram));
    datagram.clear();
    for (const auto& p : points) datagram += point_record(p.device, p.name, p.last, p.quality);
    ASSERT_TRUE(send_feed(feed(), datagram));

    // Late: after the last values went out (the broker's retained copy is
    // what it hands a new subscriber).
    for (const auto& p : points) {
        bool latest = wait_until(
            [&] {
                test_subscriber late(broker, p.topic);
                if (!wait_until([&] { return !late.on(p.topic).empty(); }, 500)) return false;
                auto got = late.on(p.topic);
                json payload = json::parse(got.back().payload);
                return got.back().retained && payload["value"] == p.last;
            },
            10000);
        ASSERT_TRUE(latest) << p.topic << "\n" << events->err();
        test_subscriber late(broker, p.topic);
        ASSERT_TRUE(wait_until([&] { return !late.on(p.topic).empty(); }, 2000));
        json payload = json::parse(late.on(p.topic).back().payload);
        EXPECT_EQ(payload, json({{"value", p.last}, {"quality", p.quality}, {"time", feed_time()}, {"unit", "V"}}))
            << p.topic;
        // Keys in the documented order.
        EXPECT_EQ(late.on(p.topic).back().payload.rfind("{\"value\":", 0), 0u);
    }
}

// "online" while it runs, retained; "offline" from the broker (the Will)
// when the reader is killed, and from the reader itself at a clean stop.
// The client id is derived from the host and fits every broker; the protocol
// is MQTT 3.1.1 unless 5 is asked for.
TEST_F(EventsSite, AvailabilityIsOnlineThenOfflineWhenKilledOrStopped) {
    test_broker broker;
    broker.start();
    test_subscriber watcher(broker, STATUS_TOPIC);
    auto events = start(broker.address(), {"--availability", "yes"});
    ASSERT_TRUE(wait_until([&] { return watcher.on(STATUS_TOPIC).size() == 1; }, 5000)) << events->err();
    EXPECT_EQ(watcher.on(STATUS_TOPIC)[0].payload, "online");
    {
        test_subscriber late(broker, STATUS_TOPIC);
        ASSERT_TRUE(wait_until([&] { return late.on(STATUS_TOPIC).size() == 1; }, 2000));
        EXPECT_TRUE(late.on(STATUS_TOPIC)[0].retained);
    }
    events->signal(SIGKILL);
    ASSERT_TRUE(wait_until([&] { return watcher.on(STATUS_TOPIC).size() == 2; }, 5000)) << broker.log();
    EXPECT_EQ(watcher.on(STATUS_TOPIC)[1].payload, "offline");

    std::smatch id;
    std::string log = broker.log();
    ASSERT_TRUE(std::regex_search(log, id, std::regex("New client connected from \\S+ as (brakvel\\S*) \\(p(\\d)")));
    EXPECT_TRUE(std::regex_match(id[1].str(), std::regex("brakvel[0-9A-Za-z]{0,8}[0-9a-f]{8}"))) << id[1];
    EXPECT_LE(id[1].str().size(), 23u);
    EXPECT_EQ(id[2], "2") << "MQTT 3.1.1";
    // The match points into log, which is read anew below.
    const std::string client_id = id[1].str();

    auto again = start(broker.address(), {"--availability", "yes", "--mqtt-version", "5"});
    ASSERT_TRUE(wait_until([&] { return watcher.on(STATUS_TOPIC).size() == 3; }, 5000)) << again->err();
    EXPECT_EQ(watcher.on(STATUS_TOPIC)[2].payload, "online");
    log = broker.log();
    EXPECT_NE(log.find("as " + client_id + " (p5"), std::string::npos) << "MQTT 5, the same client id\n" << log;
    again->signal(SIGTERM);
    ASSERT_EQ(again->wait_exit(5000), 0);
    ASSERT_TRUE(wait_until([&] { return watcher.on(STATUS_TOPIC).size() == 4; }, 5000));
    EXPECT_EQ(watcher.on(STATUS_TOPIC)[3].payload, "offline");
}

// 1,000 events and communication errors while the feed drops records at
// random (and sometimes brings one whose queue record never comes): every
// queue record arrives, in order, with the feed's fields where the feed had
// them and marked as from the queue alone where not.
TEST_F(EventsSite, EventsArriveInFullAndNoneIsLostWhileTheFeedDrops) {
    test_broker broker;
    broker.start();
    test_subscriber watcher(broker, EVENTS_TOPIC);
    ASSERT_GE(msgget(QUEUE_KEY, IPC_CREAT | 0644), 0);
    auto events = start(broker.address());
    ASSERT_TRUE(wait_until([&] { return connected(*events); }, 5000)) << events->err();

    constexpr int EVENTS = 1000;
    std::mt19937 random(17);
    std::vector<bool> had_feed(EVENTS);
    for (int i = 0; i < EVENTS; ++i) {
        bool comm_error = i % 5 == 0;
        std::string device = "dev" + std::to_string(i % 7);
        std::string text = comm_error ? "state_comm_error_" + device : "state_rule" + std::to_string(i % 13);
        json record = comm_error ? json{{"type", "comm_error"},
                                        {"time", feed_time()},
                                        {"device", device},
                                        {"block", "register1"},
                                        {"reason", "no reply within 200 ms"},
                                        {"queue_text", text},
                                        {"counter", i + 1},
                                        {"pid", 4242}}
                                 : json{{"type", "event"},
                                        {"time", feed_time()},
                                        {"id", text},
                                        {"name", "Rule " + std::to_string(i % 13)},
                                        {"level", "WARNING"},
                                        {"message", "level " + std::to_string(i) + " \"quoted\""},
                                        {"device", device},
                                        {"queue_text", text},
                                        {"counter", i + 1},
                                        {"pid", 4242}};
        had_feed[i] = random() % 3 != 0;
        // The test decides what the feed drops: a full socket is waited out.
        auto send = [&](const json& r) {
            ASSERT_TRUE(wait_until([&] { return send_feed(feed(), r.dump() + "\n"); }, 5000));
        };
        if (had_feed[i]) send(record);
        // Now and then a feed record whose queue record never comes (the
        // daemon's queue was full): the next pairing lets it go.
        if (random() % 10 == 0) {
            json never = record;
            never["queue_text"] = "state_never_" + std::to_string(i);
            send(never);
        }
        send_queue_record(text);
        if (i % 50 == 0) usleep(2000);
    }
    ASSERT_TRUE(wait_until([&] { return watcher.on(EVENTS_TOPIC).size() >= EVENTS; }, 30000)) << events->err();
    auto got = watcher.on(EVENTS_TOPIC);
    ASSERT_EQ(got.size(), static_cast<size_t>(EVENTS));
    int paired = 0;
    for (int i = 0; i < EVENTS; ++i) {
        json r = json::parse(got[i].payload);
        bool comm_error = i % 5 == 0;
        std::string device = "dev" + std::to_string(i % 7);
        EXPECT_EQ(r["text"], comm_error ? "state_comm_error_" + device : "state_rule" + std::to_string(i % 13));
        EXPECT_EQ(r["seq"].get<int>(), json::parse(got[0].payload)["seq"].get<int>() + i);
        if (r["source"] == "queue+feed") {
            ++paired;
            EXPECT_TRUE(had_feed[i]) << i;
            EXPECT_EQ(r["event_time"], feed_time());
            EXPECT_EQ(r["pid"], 4242);
            EXPECT_EQ(r["counter"], i + 1);
            EXPECT_EQ(r["device"], device);
            if (comm_error) {
                EXPECT_EQ(r["block"], "register1");
                EXPECT_EQ(r["reason"], "no reply within 200 ms");
            } else {
                EXPECT_EQ(r["rule"], r["text"]);
                EXPECT_EQ(r["level"], "WARNING");
                EXPECT_EQ(r["name"], "Rule " + std::to_string(i % 13));
                EXPECT_EQ(r["message"], "level " + std::to_string(i) + " \"quoted\"");
            }
        } else {
            EXPECT_EQ(r["source"], "queue") << r;
            EXPECT_FALSE(had_feed[i]) << "paired records must not be missed: " << r;
            EXPECT_FALSE(r.contains("rule"));
            EXPECT_FALSE(r.contains("reason"));
        }
    }
    EXPECT_GT(paired, EVENTS / 2);
    EXPECT_LT(paired, EVENTS);
}

// Twenty readers that lost their broker at the same moment come back at
// times spread over the backoff window, not in lockstep.
TEST_F(EventsSite, ReconnectTimesOfTwentyReadersSpreadOverTheBackoffWindow) {
    // A "broker" that takes each connection and closes it at once: every
    // attempt fails the same way, at a time the test sees.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    ASSERT_EQ(listen(listener, 64), 0);
    std::string broker = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    constexpr int READERS = 20;
    constexpr int RETRY_MIN_MS = 1000;
    std::vector<std::unique_ptr<background_program>> readers;
    for (int i = 0; i < READERS; ++i) {
        std::vector<std::string> argv = {BRAKVEL_EVENTS_BIN, "--output",    "/dev/null", "--spool",
                                         dir_.path() + "/spool" + std::to_string(i),
                                         "--broker",         broker,        "--client-id",
                                         "reader" + std::to_string(i),
                                         "--retry-min",      std::to_string(RETRY_MIN_MS), "--retry-max", "8000"};
        readers.push_back(std::make_unique<background_program>(argv));
    }
    long long started = now_ms();
    std::vector<long long> accepted;
    while (now_ms() - started < RETRY_MIN_MS * 3 + 1500) {
        if (!readable_within(listener, 100)) continue;
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        accepted.push_back(now_ms() - started);
        close(fd);
    }
    close(listener);
    // The first attempts come at the start; each second attempt a pause of
    // between RETRY_MIN_MS and twice that after the first.
    std::vector<long long> second;
    for (long long at : accepted)
        if (at >= RETRY_MIN_MS - 200 && at < 2 * RETRY_MIN_MS + 1000) second.push_back(at);
    ASSERT_EQ(accepted.size() - second.size() >= READERS, true) << accepted.size();
    ASSERT_GE(second.size(), static_cast<size_t>(READERS));
    std::sort(second.begin(), second.end());
    second.resize(READERS);
    long long spread = second.back() - second.front();
    std::ostringstream times;
    for (long long at : second) times << at << " ";
    EXPECT_GE(spread, RETRY_MIN_MS / 2) << "second attempts at " << times.str();
    // Spread, not bunched: a standard deviation near that of a uniform draw
    // over the window (289 ms for 1000 ms; lockstep gives a few ms), and no
    // 50 ms holding half of them.
    double mean = 0, square = 0;
    for (long long at : second) mean += at / static_cast<double>(READERS);
    for (long long at : second) square += (at - mean) * (at - mean) / READERS;
    EXPECT_GE(std::sqrt(square), RETRY_MIN_MS / 10.0) << times.str();
    for (size_t i = 0; i + READERS / 2 < second.size(); ++i)
        EXPECT_GT(second[i + READERS / 2] - second[i], 50) << times.str();
}

// TLS with a CA, a client certificate and a key, against a broker that asks
// for a client certificate: the record arrives; without the certificate the
// broker refuses the reader.
TEST_F(EventsSite, TlsWithAClientCertificateReachesABrokerThatAsksForOne) {
    test_certificates tls(dir_.path());
    ASSERT_TRUE(tls.made);
    test_broker broker(&tls);
    broker.start();
    test_subscriber watcher(broker, EVENTS_TOPIC, &tls);
    ASSERT_GE(msgget(QUEUE_KEY, IPC_CREAT | 0644), 0);
    auto events = start(broker.address(), {"--ca-file", tls.ca, "--cert-file", tls.client_cert, "--key-file", tls.client_key});
    send_queue_record("state_over_tls");
    ASSERT_TRUE(wait_until([&] { return watcher.on(EVENTS_TOPIC).size() == 1; }, 10000)) << events->err() << broker.log();
    EXPECT_EQ(json::parse(watcher.on(EVENTS_TOPIC)[0].payload)["text"], "state_over_tls");
    events->signal(SIGTERM);
    ASSERT_EQ(events->wait_exit(5000), 0);

    auto without = start(broker.address(), {"--ca-file", tls.ca}, "spool-without");
    ASSERT_TRUE(wait_until([&] { return without->err().find("not connected") != std::string::npos; }, 10000))
        << without->err();
    send_queue_record("state_refused");
    usleep(500 * 1000);
    EXPECT_EQ(watcher.on(EVENTS_TOPIC).size(), 1u);
    EXPECT_EQ(without->err().find(": connected"), std::string::npos) << without->err();
}

// The new settings say what is wrong with them.
TEST(EventsSiteSettings, SettingsThatDoNotGoTogetherAreRefused) {
    struct refused {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<refused> cases = {
        {{"--points", "yes"}, "brakvel-events: points and discovery need both feed and broker\n"},
        {{"--points", "maybe"}, "brakvel-events: --points maybe: expected yes or no\n"},
        {{"--feed", "/tmp/x.sock", "--metrics-port", "0"},
         "brakvel-events: --metrics-port 0: must lie between 1 and 65535\n"},
        {{"--metrics-port", "9100"}, "brakvel-events: metrics need feed\n"},
        {{"--mqtt-version", "4"}, "brakvel-events: --mqtt-version 4: expected 3.1.1 or 5\n"},
        {{"--points-qos", "3"}, "brakvel-events: --points-qos 3: must lie between 0 and 2\n"},
        {{"--feed", "/tmp/x.sock", "--broker", "h", "--discovery", "yes"},
         "brakvel-events: discovery needs config (the daemon's configuration)\n"},
        {{"--feed", "/tmp/x.sock", "--broker", "h", "--alarms", "yes"},
         "brakvel-events: alarms need feed, broker and config (the daemon's configuration)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {BRAKVEL_EVENTS_BIN};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        run_result result = run_program(argv);
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_EQ(result.err, c.message);
    }
}

namespace {

const std::string SITE_CONFIG_HEAD =
    "[common]\nlogfile=brakvel.log\npoll_time=50\nquantize=1\n"
    "[port_a]\ndevice=/dev/null\nspeed=9600\ndatabits=8\nstopbits=1\n"
    "[device_tank]\nprotocol=modbus\naddress=3\nname=tank\nport=port_a\nregister_level=10,2,level\n"
    "point_level=level0 / 10\nunit_level=cm\npoint_raw=level1\n"
    "[device_thermometer]\nprotocol=textio\nname=thermo meter\nport=port_a\nsay_id=ID?<cr>\nreceive_id=T\n"
    "[state_tank_high]\nname=tank level high\ncondition=level0 > 800\nmessage=Tank above 800\nreaction=log,WARNING\n";
const std::string SITE_CONFIG_PUMP =
    "[state_pump_fault]\nname=pump fault\ncondition=level0 & 1\nmessage=Pump fault\nreaction=log,ERROR\n";

const std::string DISCOVERY = "homeassistant";

// The configs of this node on the broker, by topic (retained ones only, the
// last of each topic).
std::map<std::string, std::string> retained_configs(const test_broker& broker) {
    test_subscriber late(broker, DISCOVERY + "/+/+/+/config");
    usleep(300 * 1000);
    std::map<std::string, std::string> configs;
    for (const auto& m : late.messages())
        if (m.retained) configs[m.topic] = m.payload;
    return configs;
}

}  // namespace

// Home Assistant's discovery: a sensor per point and an event entity for
// each configured device's communication errors (on that device), an event
// entity per rule (on the site's own device), retained, with availability, unique_id, device and
// state_topic as the discovery schema has them; sent again when Home
// Assistant says "online", and removed at the next start when the rule is
// gone from the configuration.
TEST_F(EventsSite, HomeAssistantDiscoveryAnnouncesTheSiteAndFollowsItsConfiguration) {
    test_broker broker;
    broker.start();
    std::string config = dir_.write("brakvel.conf", SITE_CONFIG_HEAD + SITE_CONFIG_PUMP);
    test_subscriber watcher(broker, DISCOVERY + "/#");
    auto events = start(broker.address(), {"--discovery", "yes", "--config", config, "--points", "yes"});
    auto configs_seen = [&] {
        size_t n = 0;
        for (const auto& m : watcher.messages()) n += m.topic.ends_with("/config") ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return configs_seen() == 6; }, 10000)) << events->err();

    auto configs = retained_configs(broker);
    ASSERT_EQ(configs.size(), 6u);
    std::string node;
    for (const auto& [topic, payload] : configs) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(topic, parts,
                                     std::regex("homeassistant/(sensor|event)/([0-9A-Za-z]+)/([0-9A-Za-z_-]+)/config")))
            << topic;
        node = parts[2];
        json c = json::parse(payload);
        EXPECT_EQ(c["unique_id"], node + "_" + parts[3].str()) << topic;
        EXPECT_EQ(c["availability"], json::array({{{"topic", STATUS_TOPIC},
                                                   {"payload_available", "online"},
                                                   {"payload_not_available", "offline"}}}));
        EXPECT_EQ(c["device"]["manufacturer"], "brakvel");
        EXPECT_TRUE(c["device"]["identifiers"].is_array() && c["device"]["identifiers"].size() == 1);
        if (parts[1] == "sensor") {
            EXPECT_EQ(c["value_template"], "{{ value_json.value }}");
            EXPECT_EQ(c["json_attributes_topic"], c["state_topic"]);
            EXPECT_EQ(c["device"]["name"], "tank");
            continue;
        }
        EXPECT_EQ(c["state_topic"], EVENTS_TOPIC) << topic;
        EXPECT_TRUE(c["value_template"].is_string() && c["value_template"].get<std::string>().find("event_type") !=
                                                            std::string::npos);
        EXPECT_EQ(c["event_types"].size(), 1u);
    }
    json level = json::parse(configs["homeassistant/sensor/" + node + "/tank_level/config"]);
    EXPECT_EQ(level["name"], "level");
    EXPECT_EQ(level["state_topic"], POINTS_TOPIC + "/tank/level");
    EXPECT_EQ(level["unit_of_measurement"], "cm");
    EXPECT_EQ(level["device"]["identifiers"], json::array({node + "_tank"}));
    EXPECT_EQ(level["device"]["via_device"], node);
    json raw = json::parse(configs["homeassistant/sensor/" + node + "/tank_raw/config"]);
    EXPECT_FALSE(raw.contains("unit_of_measurement"));
    json high = json::parse(configs["homeassistant/event/" + node + "/rule_state_5Ftank_5Fhigh/config"]);
    EXPECT_EQ(high["name"], "tank level high");
    EXPECT_EQ(high["event_types"], json::array({"warning"}));
    EXPECT_EQ(high["device"]["identifiers"], json::array({node}));
    EXPECT_NE(high["value_template"].get<std::string>().find("value_json.text == \"state_tank_high\""), std::string::npos);
    json pump = json::parse(configs["homeassistant/event/" + node + "/rule_state_5Fpump_5Ffault/config"]);
    EXPECT_EQ(pump["event_types"], json::array({"error"}));
    json thermo = json::parse(configs["homeassistant/event/" + node + "/thermo_20meter_comm_error/config"]);
    EXPECT_EQ(thermo["device"]["name"], "thermo meter");
    EXPECT_EQ(thermo["device"]["model"], "text device");
    EXPECT_EQ(thermo["device"]["via_device"], node);
    EXPECT_EQ(thermo["device"]["identifiers"], json::array({node + "_thermo_20meter"}));
    EXPECT_EQ(thermo["event_types"], json::array({"comm_error"}));
    json tank = json::parse(configs["homeassistant/event/" + node + "/tank_comm_error/config"]);
    EXPECT_EQ(tank["device"]["model"], "Modbus RTU device");

    // Home Assistant starts again: every config comes again.
    watcher.publish(DISCOVERY + "/status", "online");
    ASSERT_TRUE(wait_until([&] { return configs_seen() == 12; }, 5000)) << events->err();
    events->signal(SIGTERM);
    ASSERT_EQ(events->wait_exit(5000), 0);

    // The pump rule is gone from the configuration: its config goes too.
    dir_.write("brakvel.conf", SITE_CONFIG_HEAD);
    auto again = start(broker.address(), {"--discovery", "yes", "--config", config});
    std::string pump_topic = "homeassistant/event/" + node + "/rule_state_5Fpump_5Ffault/config";
    ASSERT_TRUE(wait_until(
        [&] {
            auto seen = watcher.on(pump_topic);
            return !seen.empty() && seen.back().payload.empty();
        },
        10000))
        << again->err();
    configs = retained_configs(broker);
    EXPECT_EQ(configs.size(), 5u);
    EXPECT_EQ(configs.count(pump_topic), 0u);
}

// The metrics: clean for promtool, at most 50 series per device however
// many points it has, and /healthz 200 while cycle records come on time,
// 503 within two periods once they stop.
TEST_F(EventsSite, MetricsAreCleanBoundedAndHealthFollowsTheCycles) {
    int port = unused_port();
    auto events = start("", {"--metrics-port", std::to_string(port)});
    ASSERT_TRUE(wait_until([&] { return http_get(port, "/healthz").status != 0; }, 5000)) << events->err();
    EXPECT_EQ(http_get(port, "/healthz").status, 503) << "no cycle yet";
    EXPECT_EQ(http_get(port, "/nothing").status, 404);

    const std::vector<std::string> devices = {"meter1", "we\"ird\\name\nx", "Temp\xc3\xa9rature"};
    std::string datagram;
    for (const auto& device : devices) {
        for (int i = 0; i < 40; ++i) datagram += point_record(device, "p" + std::to_string(i), i * 1.5);
        for (const char* result : {"ok", "timeout", "crc", "exception", "slave", "function", "port", "ok"}) {
            json block = {{"type", "block"},    {"time", feed_time()}, {"device", device}, {"block", "register1"},
                          {"result", result},   {"exception", 0},      {"reply_ms", 12.5}};
            datagram += block.dump() + "\n";
        }
        ASSERT_TRUE(send_feed(feed(), datagram));
        datagram.clear();
    }
    constexpr int PERIOD_MS = 200;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(send_feed(feed(), cycle_record(PERIOD_MS)));
        ASSERT_TRUE(wait_until([&] { return http_get(port, "/healthz").status == 200; }, PERIOD_MS / 2)) << i;
        usleep(PERIOD_MS * 1000);
    }
    long long stopped = now_ms();
    ASSERT_TRUE(wait_until([&] { return http_get(port, "/healthz").status == 503; }, 5000));
    EXPECT_LE(now_ms() - stopped, 2 * PERIOD_MS);

    http_answer metrics = http_get(port, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    run_result promtool = run_program({PROMTOOL_BIN, "check", "metrics"}, metrics.body);
    EXPECT_EQ(promtool.status, 0) << promtool.out << promtool.err;
    EXPECT_EQ(promtool.out + promtool.err, "");
    std::istringstream lines(metrics.body);
    size_t meter1 = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find("device=\"meter1\"") != std::string::npos) ++meter1;
    EXPECT_EQ(meter1, 50u);
    EXPECT_NE(metrics.body.find("brakvel_reads_total{device=\"meter1\",result=\"ok\"} 2\n"), std::string::npos);
    EXPECT_NE(metrics.body.find("brakvel_reads_total{device=\"we\\\"ird\\\\name\\nx\",result=\"crc\"} 1\n"),
              std::string::npos);
    EXPECT_NE(metrics.body.find("brakvel_point_value{device=\"meter1\",point=\"p1\"} 1.5\n"), std::string::npos);
    EXPECT_NE(metrics.body.find("brakvel_cycle_period_seconds 0.2\n"), std::string::npos);
    EXPECT_NE(metrics.body.find("brakvel_series_left_out_total{what=\"point\"} 33\n"), std::string::npos);
}

// The real daemon with its feed: a meter on a pseudo-terminal that answers
// every other read. Its queue records arrive with the feed's fields (the
// rule's name, level and message; the failed read's block and reason), its
// point on a retained topic, and /healthz follows the daemon: 200 while it
// polls, 503 within two cycle periods of its stop.
TEST_F(EventsSite, TheDaemonsFeedCompletesItsEventsAndTellsItsHealth) {
    test_broker broker;
    broker.start();
    test_subscriber watcher(broker, "site/#");
    int port = unused_port();
    auto events = start(broker.address(), {"--points", "yes", "--metrics-port", std::to_string(port)});
    ASSERT_TRUE(wait_until([&] { return connected(*events); }, 5000)) << events->err();

    pty_pair line;
    modbus_register_device meter(line, [](const std::string& request, int earlier) -> std::optional<std::string> {
        if (request[0] != 3 || earlier % 2 == 1) return std::nullopt;
        return registers_reply(3, {900});
    });
    daemon_run daemon(port_section("port_line", line.slave_path()) + "[feed]\nsocket=" + feed() + "\n\n" +
                          "[device_meter]\nprotocol=modbus\naddress=3\nname=meter\nport=port_line\n"
                          "register_level=10,1,lvl\npoint_level=lvl0 / 10\nunit_level=cm\n\n"
                          "[state_high]\nname=level high\ncondition=lvl_ok && lvl0 > 800\n"
                          "message=Level above 800\nreaction=log,WARNING\n\n[init]\n",
                      1, 50);
    daemon.start();
    auto full = [&](const std::string& kind) {
        for (const auto& m : watcher.on(EVENTS_TOPIC)) {
            json r = json::parse(m.payload);
            if (r["kind"] == kind && r["source"] == "queue+feed") return std::optional<json>(r);
        }
        return std::optional<json>();
    };
    ASSERT_TRUE(wait_until([&] { return full("event") && full("comm_error"); }, 15000))
        << daemon.log() << events->err();
    json event = *full("event");
    EXPECT_EQ(event["text"], "state_high");
    EXPECT_EQ(event["rule"], "state_high");
    EXPECT_EQ(event["name"], "level high");
    EXPECT_EQ(event["level"], "WARNING");
    EXPECT_EQ(event["message"], "Level above 800");
    EXPECT_EQ(event["device"], "meter");
    EXPECT_TRUE(event["counter"].is_number() && event["pid"] == daemon.program().pid()) << event;
    json error = *full("comm_error");
    EXPECT_EQ(error["text"], "state_comm_error_meter");
    EXPECT_EQ(error["block"], "register_level");
    EXPECT_TRUE(error["reason"].is_string() && !error["reason"].get<std::string>().empty()) << error;
    ASSERT_TRUE(wait_until([&] { return !watcher.on(POINTS_TOPIC + "/meter/level").empty(); }, 5000));
    auto point = watcher.on(POINTS_TOPIC + "/meter/level").front();
    EXPECT_EQ(json::parse(point.payload)["value"], 90);
    EXPECT_EQ(json::parse(point.payload)["unit"], "cm");

    // Health: the cycle records come on time, until the daemon stops.
    EXPECT_EQ(http_get(port, "/healthz").status, 200) << http_get(port, "/healthz").body;
    // The cycle's period: the longest seen over a few cycles (a cycle with
    // a timeout takes poll_time longer).
    http_answer metrics;
    double period_ms = 0;
    for (int i = 0; i < 6; ++i) {
        usleep(150 * 1000);
        metrics = http_get(port, "/metrics");
        std::smatch period;
        ASSERT_TRUE(
            std::regex_search(metrics.body, period, std::regex("\\nbrakvel_cycle_period_seconds ([0-9.e-]+)\\n")))
            << metrics.body;
        period_ms = std::max(period_ms, std::stod(period[1]) * 1000);
    }
    EXPECT_NE(metrics.body.find("brakvel_events_total{rule=\"state_high\"}"), std::string::npos);
    EXPECT_NE(metrics.body.find("brakvel_reads_total{device=\"meter\",result=\"timeout\"}"), std::string::npos);
    daemon.stop();
    long long stopped = now_ms();
    ASSERT_TRUE(wait_until([&] { return http_get(port, "/healthz").status == 503; }, 5000));
    EXPECT_LE(now_ms() - stopped, 2 * period_ms) << "period " << period_ms << " ms";
}

// Whatever lands on the feed socket (anyone the socket's mode lets in may
// write to it): lines that are not records are counted and left out, fields
// of the wrong type are ignored, and the reader goes on with the next good
// record. A path taken by another kind of file is refused.
TEST_F(EventsSite, HostileDatagramsOnTheFeedAreLeftOut) {
    test_broker broker;
    broker.start();
    int port = unused_port();
    auto events = start(broker.address(), {"--points", "yes", "--metrics-port", std::to_string(port)});
    ASSERT_TRUE(wait_until([&] { return connected(*events); }, 5000)) << events->err();
    const std::vector<std::string> hostile = {
        "not json at all\n",
        std::string("\xff\xfe\x00\x01 binary\n", 10),
        "{\"type\":\"point\",\"device\":\"bad\xff\",\"name\":\"x\",\"value\":1}\n",  // not UTF-8: no JSON
        "[1,2,3]\n",
        "{\"type\":5}\n",
        "{\"no_type\":true}\n",
        "{\"type\":\"point\",\"device\":5,\"name\":[],\"value\":\"high\"}\n",
        "{\"type\":\"point\",\"device\":\"d\",\"name\":\"n\",\"value\":\"high\",\"quality\":7}\n",
        "{\"type\":\"block\",\"device\":\"d\",\"result\":{},\"reply_ms\":\"slow\"}\n",
        "{\"type\":\"cycle\",\"period_ms\":\"x\",\"dropped\":-5}\n",
        "{\"type\":\"event\",\"queue_text\":42}\n",
        "{\"type\":\"mystery\"}\n",
        std::string(60000, '{') + "\n",
        "\n\n\n",
    };
    for (const auto& datagram : hostile)
        ASSERT_TRUE(wait_until([&] { return send_feed(feed(), datagram); }, 5000)) << datagram.substr(0, 40);
    test_subscriber watcher(broker, POINTS_TOPIC + "/#");
    ASSERT_TRUE(send_feed(feed(), point_record("meter", "good", 1.5)));
    ASSERT_TRUE(wait_until([&] { return !watcher.on(POINTS_TOPIC + "/meter/good").empty(); }, 5000)) << events->err();
    // The point with a word for a value is published with null, not dropped.
    ASSERT_TRUE(wait_until([&] { return !watcher.on(POINTS_TOPIC + "/d/n").empty(); }, 5000));
    EXPECT_EQ(json::parse(watcher.on(POINTS_TOPIC + "/d/n").back().payload)["value"], nullptr);
    http_answer metrics = http_get(port, "/metrics");
    EXPECT_NE(metrics.body.find("brakvel_feed_rejected_total 7\n"), std::string::npos) << metrics.body;
    run_result promtool = run_program({PROMTOOL_BIN, "check", "metrics"}, metrics.body);
    EXPECT_EQ(promtool.status, 0) << promtool.out << promtool.err;
    EXPECT_TRUE(events->running());
    events->signal(SIGTERM);
    ASSERT_EQ(events->wait_exit(5000), 0);
    EXPECT_NE(access(feed().c_str(), F_OK), 0) << "the socket file goes with the reader";

    dir_.write("feed.sock", "a file, not a socket\n");
    run_result refused = run_program(arguments("", {}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("brakvel-events: the feed socket path " + feed() +
                               " is taken by a file that is not a socket\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(dir_.read("feed.sock"), "a file, not a socket\n");
}

// A configuration the daemon would refuse ends brakvel-events as it ends the
// daemon (its loader's message, status 6) before the feed is bound.
TEST_F(EventsSite, ARefusedConfigurationEndsItBeforeTheFeedIsBound) {
    std::string config = dir_.write("brakvel.conf", "[common]\npoll_time=50\n");
    run_result refused = run_program(arguments("127.0.0.1:1", {"--discovery", "yes", "--config", config}));
    EXPECT_EQ(refused.status, 6) << refused.err;
    EXPECT_NE(refused.err.find("no quantize time specified"), std::string::npos) << refused.err;
    EXPECT_NE(access(feed().c_str(), F_OK), 0);
}

// The real daemon's feed dropping records: brakvel-events is stopped
// (SIGSTOP) while a silent meter's communication errors go on, so the
// feed's few datagrams of room overflow and the daemon drops the rest while
// its queue holds every record. After SIGCONT every queue record arrives in
// order, none missing: the n-th the daemon sent carries counter n where the
// feed had it, and is marked as from the queue alone where it had not.
TEST_F(EventsSite, TheDaemonsDroppedFeedRecordsLoseNoEvent) {
    test_broker broker;
    broker.start();
    test_subscriber watcher(broker, EVENTS_TOPIC);
    auto events = start(broker.address());
    ASSERT_TRUE(wait_until([&] { return connected(*events); }, 5000)) << events->err();
    pty_pair line;
    modbus_register_device silent(line, [](const std::string&, int) { return std::nullopt; });
    daemon_run daemon(port_section("port_line", line.slave_path()) + "[feed]\nsocket=" + feed() + "\n\n" +
                          "[device_meter]\nprotocol=modbus\naddress=3\nname=meter\nport=port_line\n"
                          "register_a=10,1,a\nregister_b=20,1,b\n\n[init]\n",
                      1, 5);
    daemon.start();
    ASSERT_TRUE(wait_until([&] { return watcher.on(EVENTS_TOPIC).size() >= 5; }, 10000)) << daemon.log();
    events->signal(SIGSTOP);
    // The queue holds some 64 records; stay well below.
    ASSERT_TRUE(wait_until([&] { return count_of(daemon.log(), "Modbus timeout") >= 45; }, 10000));
    usleep(300 * 1000);
    events->signal(SIGCONT);
    // Caught up: a record the feed had again after those it dropped. The
    // counter of such a record is the daemon's count of queue records.
    auto caught_up = [&] {
        auto so_far = watcher.on(EVENTS_TOPIC);
        bool dropped = false;
        for (const auto& m : so_far) {
            json r = json::parse(m.payload);
            if (r["source"] == "queue") dropped = true;
            if (dropped && r["source"] == "queue+feed") return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_until(caught_up, 10000)) << daemon.log() << events->err();
    EXPECT_EQ(daemon.stop(), 1);
    usleep(300 * 1000);
    auto got = watcher.on(EVENTS_TOPIC);
    ASSERT_GE(got.size(), 45u);
    size_t paired = 0, alone = 0, paired_after_alone = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        json r = json::parse(got[i].payload);
        EXPECT_EQ(r["text"], "state_comm_error_meter");
        if (r["source"] == "queue+feed") {
            ++paired;
            if (alone > 0) ++paired_after_alone;
            EXPECT_EQ(r["counter"], i + 1) << "the n-th queue record pairs with the daemon's n-th";
            EXPECT_EQ(r["pid"], daemon.program().pid());
            EXPECT_TRUE(r["block"] == "register_a" || r["block"] == "register_b") << r;
        } else {
            ++alone;
            EXPECT_EQ(r["source"], "queue") << r;
        }
    }
    EXPECT_GT(alone, 0u) << "the feed dropped nothing";
    EXPECT_GT(paired_after_alone, 0u) << "the pairing did not come back after the drops";
    EXPECT_NE(daemon.log().find("Feed"), std::string::npos) << "the daemon says it dropped";
}
