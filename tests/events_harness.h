// The harness of brakvel-events' tests: a Mosquitto broker of the test's
// own on 127.0.0.1, a subscriber with a lasting session, records sent as the
// daemon sends them, and the JSON lines and payloads read back and checked.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mqtt_support.h"
#include "test_support.h"

namespace events_harness {

using json = nlohmann::json;

// The topic every test publishes to.
extern const std::string TOPIC;

// Mosquitto on a port of its own with its own configuration. It keeps its
// sessions across a stop, as a broker in service does, so a subscriber
// misses nothing published while it was reconnecting. Its log, all of it,
// stays beside its sessions for a failure to show.
class broker {
public:
    broker();
    int port() const { return port_; }
    std::string log() const;
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void start();
    void stop();
    bool running() const { return static_cast<bool>(program_); }

private:
    temp_dir dir_;
    int port_;
    std::string config_;
    std::unique_ptr<background_program> program_;
};

// A subscriber with a lasting session (QoS 1): it gets again, after a
// broker restart, what the broker had for it. It is ready once the broker has
// confirmed the subscription: the broker drops, acknowledged, whatever is
// published to a topic before anyone subscribes to it.
class subscriber {
public:
    explicit subscriber(const broker& server);
    ~subscriber();
    std::vector<std::string> payloads() const;
    size_t count() const { return payloads().size(); }
    // What a failure shows of the subscriber's connections.
    std::string connections() const;

private:
    mosquitto* client_;
    std::atomic<bool> subscribed_{false};
    std::atomic<int> connections_{0};
    std::atomic<bool> session_present_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> payloads_;
};

// Sends text as the daemon does: type 1, 255 bytes, zero-padded. Waits
// while the queue is full.
void send_record(const std::string& text);
// Makes the queue (or finds it); its identifier.
int create_queue();
// The complete lines of text as objects. A last line without its line feed
// is still being written: a write that crosses a page boundary shows its
// first part to a reader before the rest is there.
std::vector<json> json_lines(const std::string& text);
// Each payload as an object.
std::vector<json> parsed(const std::vector<std::string>& payloads);
// The lines that are records (with a sequence number), not notices.
std::vector<json> records_only(const std::vector<json>& lines);
// The exact bytes a line carries: text_base64 when the text was not UTF-8.
std::string exact_text(const json& object);
// The objects with each sequence number's first arrival only; every later
// arrival must be the same object again.
std::vector<json> without_duplicates(const std::vector<json>& objects);
// The texts the stream of n records carries, one per record.
std::string stream_text(int i);
// Checks that records holds the stream's texts from first on, in order,
// with the sequence numbers following each other.
void expect_whole_stream(const std::vector<json>& records, int n);

}  // namespace events_harness
