// The harness of brakvel-events' tests.
#include "events_harness.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "mqtt_support.h"
#include "rules/queue_message.h"

namespace events_harness {

namespace {

const std::string MOSQUITTO_BIN = "/usr/sbin/mosquitto";

}  // namespace

const std::string TOPIC = "test/brakvel/events";

broker::broker() : port_(unused_port()) {
    config_ = dir_.write("mosquitto.conf",
                         "listener " + std::to_string(port_) +
                             " 127.0.0.1\nallow_anonymous true\npersistence true\n"
                             "persistence_location " +
                             dir_.path() + "/\nmax_queued_messages 0\nlog_type all\nlog_dest file " + dir_.path() +
                             "/mosquitto.log\n"
                             // Started as root it would become "mosquitto",
                             // who cannot write its sessions here.
                             "user " +
                             std::string(getpwuid(getuid())->pw_name) + "\n");
}

std::string broker::log() const { return read_file(dir_.path() + "/mosquitto.log"); }

void broker::start() {
    program_ = std::make_unique<background_program>(std::vector<std::string>{MOSQUITTO_BIN, "-c", config_});
    ASSERT_TRUE(wait_until([&] { return accepts_connections(port_); }, 5000)) << program_->err();
}

void broker::stop() {
    program_->signal(SIGTERM);
    ASSERT_TRUE(program_->wait_exit(5000).has_value());
    program_.reset();
    // Without its saved sessions a restart proves nothing about loss.
    ASSERT_TRUE(std::filesystem::exists(dir_.path() + "/mosquitto.db")) << log();
}

subscriber::subscriber(const broker& server) {
    mosquitto_lib_init();
    client_ = mosquitto_new("events-test-subscriber", false, this);
    mosquitto_connect_with_flags_callback_set(client_, [](mosquitto* m, void* self, int rc, int flags) {
        if (rc != 0) return;
        auto* me = static_cast<subscriber*>(self);
        ++me->connections_;
        me->session_present_ = (flags & 1) != 0;
        mosquitto_subscribe(m, nullptr, TOPIC.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int count, const int* granted) {
        if (count == 1 && granted[0] == 1) static_cast<subscriber*>(self)->subscribed_ = true;
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* message) {
        auto* me = static_cast<subscriber*>(self);
        std::lock_guard<std::mutex> lock(me->mutex_);
        me->payloads_.emplace_back(static_cast<const char*>(message->payload),
                                   static_cast<size_t>(message->payloadlen));
    });
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    mosquitto_connect(client_, "127.0.0.1", server.port(), 10);
    mosquitto_loop_start(client_);
    if (!wait_until([&] { return subscribed_.load(); }, 10000))
        ADD_FAILURE() << "the broker did not confirm the subscription";
}

subscriber::~subscriber() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
}

std::vector<std::string> subscriber::payloads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
}

std::string subscriber::connections() const {
    return std::to_string(connections_) + " connections, the last " + (session_present_ ? "with" : "without") +
           " its session";
}

// Sends text as the daemon does: type 1, 255 bytes, zero-padded. Waits
// while the queue is full.
void send_record(const std::string& text) {
    queue_message record{};
    record.type = QUEUE_MESSAGE_TYPE;
    memcpy(record.text, text.data(), std::min<size_t>(text.size(), QUEUE_TEXT_SIZE));
    int id = msgget(QUEUE_KEY, 0);
    ASSERT_GE(id, 0);
    while (msgsnd(id, &record, QUEUE_TEXT_SIZE, IPC_NOWAIT) != 0) {
        ASSERT_EQ(errno, EAGAIN);
        usleep(500);
    }
}

int create_queue() { return msgget(QUEUE_KEY, IPC_CREAT | 0644); }

// The complete lines of text as objects. A last line without its line feed
// is still being written: a write that crosses a page boundary shows its
// first part to a reader before the rest is there.
std::vector<json> json_lines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

std::vector<json> parsed(const std::vector<std::string>& payloads) {
    std::vector<json> objects;
    for (const auto& p : payloads) objects.push_back(json::parse(p));
    return objects;
}

std::vector<json> records_only(const std::vector<json>& lines) {
    std::vector<json> records;
    for (const auto& line : lines)
        if (line.contains("seq")) records.push_back(line);
    return records;
}

// The exact bytes a line carries: text_base64 when the text was not UTF-8.
std::string exact_text(const json& object) {
    if (!object.contains("text_base64")) return object["text"].get<std::string>();
    gsize size = 0;
    guchar* bytes = g_base64_decode(object["text_base64"].get<std::string>().c_str(), &size);
    std::string text(reinterpret_cast<char*>(bytes), size);
    g_free(bytes);
    return text;
}

// The objects with each sequence number's first arrival only; every later
// arrival must be the same object again.
std::vector<json> without_duplicates(const std::vector<json>& objects) {
    std::map<uint64_t, json> first;
    std::vector<json> kept;
    for (const auto& o : objects) {
        uint64_t seq = o["seq"].get<uint64_t>();
        auto [at, fresh] = first.emplace(seq, o);
        if (fresh) {
            kept.push_back(o);
        } else {
            EXPECT_EQ(at->second, o) << "a duplicate differs from its first arrival";
        }
    }
    return kept;
}

// The texts the stream of n records carries, one per record.
std::string stream_text(int i) { return "state_stream_" + std::to_string(i); }

// Checks that records holds the stream's texts from first on, in order,
// with the sequence numbers following each other.
void expect_whole_stream(const std::vector<json>& records, int n) {
    ASSERT_EQ(records.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(records[i]["text"], stream_text(i)) << "at " << i;
        EXPECT_EQ(records[i]["seq"].get<uint64_t>(), records[0]["seq"].get<uint64_t>() + i) << "at " << i;
    }
}

}  // namespace events_harness
