// What brakvel-events knows of the site, as Prometheus metrics: gathered
// from the feed's records and from the drain's own state by the drain's
// thread, rendered in Prometheus' text format by the HTTP server's thread.
// Labels carry only names from the configuration (device, point, rule) and
// fixed words, and their number is bounded: at most METRICS_DEVICE_LIMIT
// devices, METRICS_POINT_LIMIT points per device and METRICS_RULE_LIMIT
// rules; what is beyond is counted, not shown.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

struct alarm_state;  // site_alarms.h

constexpr size_t METRICS_DEVICE_LIMIT = 1000;
// Per device 21 series of its own and at most this many points: 50 in all.
constexpr size_t METRICS_POINT_LIMIT = 29;
constexpr size_t METRICS_RULE_LIMIT = 500;
// The results a block read may have, as the feed names them.
constexpr const char* METRICS_READ_RESULTS[] = {"ok", "timeout", "crc", "exception", "slave", "function", "port"};
constexpr size_t METRICS_READ_RESULT_COUNT = sizeof METRICS_READ_RESULTS / sizeof METRICS_READ_RESULTS[0];
// The reply-time histogram's upper bounds in seconds (and +Inf).
constexpr double METRICS_REPLY_BOUNDS[] = {0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0};
constexpr size_t METRICS_REPLY_BOUND_COUNT = sizeof METRICS_REPLY_BOUNDS / sizeof METRICS_REPLY_BOUNDS[0];

// The drain's own state, handed over now and then.
struct drain_state {
    long long spool_bytes = 0;
    size_t spool_records = 0;
    double spool_oldest_age_s = 0;  // 0 when the spool holds nothing
    bool broker_connected = false;
    bool publishing = false;        // a broker is configured at all
    long long queue_backlog = -1;   // records in the event queue; -1 without a queue
};

class site_metrics {
public:
    // A record from the feed; now_ms is a monotonic time in milliseconds.
    void note_feed_record(const nlohmann::json& record, long long now_ms);
    // A feed line that was not a record.
    void note_rejected(unsigned long long total);
    // A record taken from the queue: its kind, its text and whether the
    // feed's record of it was there.
    void note_queue_record(std::string_view kind, std::string_view text, bool paired);
    void note_drain(const drain_state& state);
    // The alarms' states (site_alarms.h) after a change: an alarm that turns
    // active, or active again since a later time, counts one raise.
    void note_alarms(const std::map<std::string, alarm_state>& alarms);

    // Everything in Prometheus' text format.
    std::string render() const;
    // Whether the daemon's cycle records come on time: the last came within
    // one and a half of the expected period (at least HEALTH_MIN_MS): the
    // longest of the last HEALTH_PERIODS periods, and never less than the
    // cycle's pause (four times poll_time). why says what is wrong when not.
    bool healthy(long long now_ms, std::string& why) const;

    // The shortest time a cycle record may be late before the site counts
    // as down.
    static constexpr long long HEALTH_MIN_MS = 50;
    static constexpr size_t HEALTH_PERIODS = 8;

private:
    struct point_value {
        double value;
        bool has_value;
        bool good;
    };
    struct device_figures {
        unsigned long long reads[METRICS_READ_RESULT_COUNT] = {};
        double last_good_read_s = 0;  // since the epoch; 0 before the first
        unsigned long long reply_buckets[METRICS_REPLY_BOUND_COUNT] = {};
        unsigned long long reply_count = 0;
        double reply_sum_s = 0;
        unsigned long long comm_errors = 0;
        std::map<std::string, point_value> points;
    };
    device_figures* device(const nlohmann::json& record);
    void note_point(const nlohmann::json& record);
    void note_block(const nlohmann::json& record);
    void note_cycle(const nlohmann::json& record, long long now_ms);

    mutable std::mutex mutex_;
    std::map<std::string, device_figures> devices_;
    unsigned long long devices_left_out_ = 0;
    unsigned long long points_left_out_ = 0;
    std::map<std::string, unsigned long long> events_by_rule_;
    struct alarm_figures {
        bool active = false;
        std::string since;
        unsigned long long raises = 0;
    };
    std::map<std::string, alarm_figures> alarms_;  // by rule id
    unsigned long long rules_left_out_ = 0;
    unsigned long long events_total_ = 0;
    unsigned long long events_unpaired_ = 0;
    unsigned long long comm_errors_total_ = 0;
    unsigned long long records_by_type_[6] = {};
    unsigned long long rejected_ = 0;
    unsigned long long cycles_ = 0;
    unsigned long long feed_dropped_ = 0;
    double cycle_period_s_ = 0;
    double poll_time_s_ = 0;
    long long last_cycle_ms_ = -1;
    double recent_periods_s_[HEALTH_PERIODS] = {};
    size_t next_period_ = 0;
    drain_state drain_;
};

// Seconds since the epoch of a time written as the feed writes it
// ("2026-12-19T00:10:00.123Z"); 0 when it is not such a time.
double feed_time_seconds(std::string_view text);
