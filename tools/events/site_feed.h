// Everything brakvel-events builds on the daemon's feed, beside the queue's
// path: the queue records' full fields (event_pairing.h), the points on
// their own retained topics, Home Assistant's discovery, the metrics and
// /healthz, and the wake-up of the drain when an event arrives. The queue
// stays the one source of the records: nothing here holds one back.
#pragma once

#include <stdint.h>
#include <time.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker_link.h"
#include "discovery.h"
#include "event_pairing.h"
#include "feed_reader.h"
#include "metrics_server.h"
#include "site_alarms.h"
#include "settings.h"
#include "site_metrics.h"
#include "spool.h"

// Datagrams read at one time before the queue is looked at again.
constexpr size_t FEED_READ_BATCH = 64;
// How long after an event's feed record its queue record is looked for
// at a short pause: the daemon sends the queue record right after.
constexpr long long FEED_ANNOUNCED_WINDOW_MS = 20;
// That short pause.
constexpr long long FEED_ANNOUNCED_PAUSE_US = 100;
// Points whose last value is kept for a new connection, at the most.
constexpr size_t POINT_TOPIC_LIMIT = 100000;

class site_feed {
public:
    // link may be null (no broker): then only the lines and the metrics.
    site_feed(const events_settings& settings, broker_link* link);

    // Binds the feed, reads the daemon's configuration for discovery and
    // starts the metrics' server, as the settings ask. False with error set.
    bool start(std::string& error);
    // The descriptor to wait on for reading.
    int socket() const { return feed_.socket(); }

    // Reads what has come on the feed and acts on it. True when there may
    // be more to read at once.
    bool read();
    // The JSON line of a queue record, with the feed's record of the same
    // event when it came (read first, so that a record sent just before the
    // queue's is there).
    std::string record_line(uint64_t seq, const timespec& taken, const std::string& host, std::string_view text);
    // Whether an event came on the feed whose queue record has not been
    // taken yet: the queue is then looked at again after a short pause.
    bool queue_record_announced() const;
    // After the broker's service: what a new connection needs, and the
    // messages that came on the subscriptions.
    void serve_broker();
    // The drain's own state for the metrics, looked at now and then (spool
    // null without a broker).
    void note_drain(const spool* pending, bool publishing, bool connected);

private:
    void take(const nlohmann::json& record);
    void publish_point(const nlohmann::json& record);
    void publish_discovery();
    void on_message(const broker_link::message& message);

    const events_settings& settings_;
    broker_link* link_;
    feed_reader feed_;
    event_pairing pairing_;
    site_metrics metrics_;
    std::unique_ptr<metrics_server> server_;
    std::vector<discovery_config> discovery_;
    site_alarms alarms_;
    std::unordered_map<std::string, std::string> last_points_;  // topic: payload
    unsigned long long rejected_seen_ = 0;
    long long drain_noted_ms_ = -1;
};

// How often the drain's state is looked at for the metrics.
constexpr long long DRAIN_NOTE_INTERVAL_MS = 250;
