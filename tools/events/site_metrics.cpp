// The metrics' gathering and their text format. Every family is written
// whole, with its HELP and TYPE, before the next, as the format asks.
#include "site_metrics.h"

#include <glib.h>
#include <time.h>

#include <charconv>
#include <cmath>

#include "site_alarms.h"

namespace {

// The position is the index into records_by_type_. type_index and render both count to 6, so a new
// type needs both loops and the counters extended.
constexpr const char* RECORD_TYPES[] = {"point", "block", "event", "comm_error", "cycle", "alarm"};

int type_index(std::string_view type) {
    for (int i = 0; i < 6; ++i)
        if (type == RECORD_TYPES[i]) return i;
    // A type not in the list is left uncounted by note_feed_record.
    return -1;
}

// The pointer leads into record and is null for a missing or non-string field; callers copy what
// they keep.
const std::string* text_field(const nlohmann::json& record, const char* name) {
    auto found = record.find(name);
    if (found == record.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

// Passing NAN as otherwise lets a caller tell a missing number from a real 0.
double number_field(const nlohmann::json& record, const char* name, double otherwise) {
    auto found = record.find(name);
    if (found == record.end() || !found->is_number()) return otherwise;
    return found->get<double>();
}

// A label's value: valid UTF-8 with \, " and line feeds escaped.
void append_label_value(std::string& out, std::string_view value) {
    // An allocated copy in which invalid bytes have become U+FFFD, so one bad device name cannot
    // spoil the whole page. It has to be freed with g_free.
    gchar* valid = g_utf8_make_valid(value.data(), static_cast<gssize>(value.size()));
    // Each character is escaped on its own: a"b comes out as a\"b. Bytes of multi-byte characters
    // never equal these three and pass unchanged.
    for (const char* c = valid; *c; ++c) {
        if (*c == '\\') {
            out += "\\\\";
        } else if (*c == '"') {
            out += "\\\"";
        } else if (*c == '\n') {
            out += "\\n";
        } else {
            out += *c;
        }
    }
    g_free(valid);
}

void append_number(std::string& out, double value) {
    // The text format spells these NaN, +Inf and -Inf, while to_chars would write nan and inf.
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        char text[32];
        // The shortest text that reads back as the same double, with a point whatever the locale;
        // at most 24 characters, so text is large enough.
        auto [end, error] = std::to_chars(text, text + sizeof text, value);
        out.append(text, end);
    }
}

// Counters have their own overload because a double is exact only up to 2^53. A 64-bit value has
// at most 20 digits.
void append_number(std::string& out, unsigned long long value) {
    char text[24];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    out.append(text, end);
}

// The name must be the one its samples use. The help text is written unescaped, so it must hold no
// backslash or line feed.
void family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// One sample: name{label="value",...} number. labels: name and value pairs.
template <typename Number>
void sample(std::string& out, const char* name, std::initializer_list<std::pair<const char*, std::string_view>> labels,
            Number value) {
    out += name;
    // Without labels the braces are left out: name 5 and not name{} 5.
    if (labels.size() > 0) {
        out += '{';
        bool first = true;
        for (const auto& [label, text] : labels) {
            if (!first) out += ',';
            first = false;
            out += label;
            out += "=\"";
            append_label_value(out, text);
            out += '"';
        }
        out += '}';
    }
    out += ' ';
    // Number picks the overload, so callers pass exactly double or unsigned long long; other
    // integer types would be ambiguous and are cast first.
    append_number(out, value);
    out += '\n';
}

}  // namespace

// Seconds since 1970 in UTC, or 0 for a text not in this form. note_drain takes 0 as no known
// time. The length is tested first, which makes the fixed positions readable.
double feed_time_seconds(std::string_view text) {
    // 2026-12-19T00:10:00.123Z
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.' || text[23] != 'Z')
        return 0;
    // A non-digit gives -1, which stays negative after the subtractions below, so one test
    // afterwards finds a bad field anywhere. Month 00 fails the same way, and so does a year
    // before 1900.
    auto number = [&](size_t at, size_t length) {
        int value = 0;
        for (size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    tm parts{};
    parts.tm_year = number(0, 4) - 1900;
    parts.tm_mon = number(5, 2) - 1;
    parts.tm_mday = number(8, 2);
    parts.tm_hour = number(11, 2);
    parts.tm_min = number(14, 2);
    parts.tm_sec = number(17, 2);
    int millis = number(20, 3);
    if (parts.tm_year < 0 || parts.tm_mon < 0 || parts.tm_mday < 0 || parts.tm_hour < 0 || parts.tm_min < 0 ||
        parts.tm_sec < 0 || millis < 0)
        return 0;
    // timegm reads the parts as UTC, where mktime would apply the local zone.
    // 1970-01-01T00:00:01.500Z gives 1.5.
    return static_cast<double>(timegm(&parts)) + millis / 1000.0;
}

// Finds or adds the device's figures; the caller holds mutex_. Null means no device name or no
// room.
site_metrics::device_figures* site_metrics::device(const nlohmann::json& record) {
    const std::string* name = text_field(record, "device");
    if (!name) return nullptr;
    auto found = devices_.find(*name);
    if (found != devices_.end()) return &found->second;
    // The limit bounds memory and the size of the page. Devices already entered are found above
    // and go on being updated.
    if (devices_.size() >= METRICS_DEVICE_LIMIT) {
        ++devices_left_out_;
        return nullptr;
    }
    return &devices_[*name];
}

void site_metrics::note_point(const nlohmann::json& record) {
    device_figures* figures = device(record);
    const std::string* name = text_field(record, "name");
    if (!figures || !name) return;
    auto found = figures->points.find(*name);
    if (found == figures->points.end()) {
        // Same scheme as for devices: at the limit a new point is refused, a known one still
        // updated.
        if (figures->points.size() >= METRICS_POINT_LIMIT) {
            ++points_left_out_;
            return;
        }
        found = figures->points.emplace(*name, point_value{}).first;
    }
    auto value = record.find("value");
    found->second.has_value = value != record.end() && value->is_number();
    // A null value, as publish_point also sends for a non-number, becomes NAN and is shown as NaN,
    // not as a misleading 0.
    found->second.value = found->second.has_value ? value->get<double>() : NAN;
    const std::string* quality = text_field(record, "quality");
    // Everything but "good" counts as stale in render, a missing quality too.
    found->second.good = quality && *quality == "good";
}

void site_metrics::note_block(const nlohmann::json& record) {
    device_figures* figures = device(record);
    const std::string* result = text_field(record, "result");
    if (!figures || !result) return;
    // A result not in the list raises no read counter, yet its reply time is still taken below.
    for (size_t i = 0; i < METRICS_READ_RESULT_COUNT; ++i) {
        if (*result != METRICS_READ_RESULTS[i]) continue;
        ++figures->reads[i];
        // Index 0 is treated as the successful read, so the order of METRICS_READ_RESULTS matters.
        // Without a time the earlier stamp stays.
        if (i == 0) {
            const std::string* time = text_field(record, "time");
            if (time) figures->last_good_read_s = feed_time_seconds(*time);
        }
    }
    // 250 ms becomes 0.25 s. A missing reply_ms stays NAN through the division and leaves the
    // histogram untouched.
    double reply_s = number_field(record, "reply_ms", NAN) / 1000.0;
    if (!std::isfinite(reply_s) || reply_s < 0) return;
    // The buckets are cumulative, as the format demands: a reply of 0.25 s raises every bucket
    // whose bound is 0.25 or more. One above all bounds is only in reply_count, which render
    // writes as +Inf.
    for (size_t i = 0; i < METRICS_REPLY_BOUND_COUNT; ++i)
        if (reply_s <= METRICS_REPLY_BOUNDS[i]) ++figures->reply_buckets[i];
    ++figures->reply_count;
    figures->reply_sum_s += reply_s;
}

void site_metrics::note_cycle(const nlohmann::json& record, long long now_ms) {
    ++cycles_;
    cycle_period_s_ = number_field(record, "period_ms", 0) / 1000.0;
    poll_time_s_ = number_field(record, "poll_time_ms", 0) / 1000.0;
    // Only a usable period enters the ring, where it overwrites the oldest of HEALTH_PERIODS
    // values; healthy looks for the longest.
    if (std::isfinite(cycle_period_s_) && cycle_period_s_ >= 0) {
        recent_periods_s_[next_period_] = cycle_period_s_;
        next_period_ = (next_period_ + 1) % HEALTH_PERIODS;
    }
    double dropped = number_field(record, "dropped", 0);
    // Each cycle record brings its own number of drops, so they are summed. The bounds keep the
    // conversion to an integer defined, and NaN fails both.
    if (dropped > 0 && dropped < 1e15) feed_dropped_ += static_cast<unsigned long long>(dropped);
    // healthy subtracts this from its own now_ms, so both must come from the same clock.
    last_cycle_ms_ = now_ms;
}

void site_metrics::note_feed_record(const nlohmann::json& record, long long now_ms) {
    // The record must have a string "type"; this is not checked here.
    const std::string& type = record["type"].get_ref<const std::string&>();
    // Held for the helpers below too. They must not lock mutex_ themselves, since a std::mutex
    // cannot be taken twice by one thread.
    std::lock_guard<std::mutex> lock(mutex_);
    int index = type_index(type);
    if (index >= 0) ++records_by_type_[index];
    if (type == "point") {
        note_point(record);
    } else if (type == "block") {
        note_block(record);
    } else if (type == "cycle") {
        note_cycle(record, now_ms);
    } else if (type == "comm_error") {
        // Counted per device from the feed; note_queue_record counts the queue's communication
        // errors separately, so the two figures are not to be added.
        if (device_figures* figures = device(record)) ++figures->comm_errors;
    }
}

// Gets all states after each alarm or cycle record, changed or not, so raises are found by
// comparing with what was noted last.
void site_metrics::note_alarms(const std::map<std::string, alarm_state>& alarms) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, state] : alarms) {
        auto found = alarms_.find(id);
        if (found == alarms_.end()) {
            // First seen (the state file at the start): no raise of this run.
            if (alarms_.size() >= METRICS_RULE_LIMIT) continue;
            alarms_.emplace(id, alarm_figures{state.active, state.since, 0});
            continue;
        }
        alarm_figures& figures = found->second;
        // A new since while still active means the alarm went normal and rose again between two
        // calls. Active since 10:00, then active since 10:05, is one more raise; the same since
        // again is none.
        if (state.active && (!figures.active || figures.since != state.since)) ++figures.raises;
        figures.active = state.active;
        figures.since = state.since;
    }
}

void site_metrics::note_rejected(unsigned long long total) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The reader's running total replaces the old value; adding it would count earlier lines
    // again.
    rejected_ = total;
}

void site_metrics::note_queue_record(std::string_view kind, std::string_view text, bool paired) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts every kind of queue record, hence before the return for those that are not events.
    if (!paired) ++events_unpaired_;
    if (kind == "comm_error") ++comm_errors_total_;
    if (kind != "event") return;
    ++events_total_;
    // The text of an event is the key, so each distinct text makes one series, up to
    // METRICS_RULE_LIMIT.
    auto found = events_by_rule_.find(std::string(text));
    if (found != events_by_rule_.end()) {
        ++found->second;
    } else if (events_by_rule_.size() < METRICS_RULE_LIMIT) {
        events_by_rule_.emplace(std::string(text), 1);
    } else {
        ++rules_left_out_;
    }
}

void site_metrics::note_drain(const drain_state& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    drain_ = state;
}

// True when the last cycle record is recent enough; why is written only when the answer is false.
bool site_metrics::healthy(long long now_ms, std::string& why) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_cycle_ms_ < 0) {
        why = "no cycle record from the daemon yet";
        return false;
    }
    // The pause between cycles is four times poll_time. A slow site takes longer, so the longest
    // recent period wins if it is greater.
    double expected_s = 4 * poll_time_s_;
    for (double period : recent_periods_s_) expected_s = std::max(expected_s, period);
    // Half as long again as expected, in milliseconds: poll_time 0.5 s gives 2 s, a recent period
    // of 3 s raises that to 3 s, and the limit is 4500 ms unless HEALTH_MIN_MS is greater.
    long long limit = std::max<long long>(HEALTH_MIN_MS, static_cast<long long>(expected_s * 1500));
    long long late = now_ms - last_cycle_ms_;
    if (late <= limit) return true;
    why = "the last cycle record came " + std::to_string(late) + " ms ago, the cycle takes " +
          std::to_string(static_cast<long long>(expected_s * 1000)) + " ms";
    return false;
}

std::string site_metrics::render() const {
    // Held for the whole page, so its figures belong to one moment; the note_ methods wait
    // meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    // Only an estimate to spare reallocations; the string grows past it if needed.
    out.reserve(512 + devices_.size() * 3000);

    family(out, "brakvel_reads_total", "counter", "Register block reads and text scripts by device and result.");
    // Results that have not occurred are written as 0, so each device has its full set of series
    // from its first record.
    for (const auto& [name, figures] : devices_)
        for (size_t i = 0; i < METRICS_READ_RESULT_COUNT; ++i)
            sample(out, "brakvel_reads_total", {{"device", name}, {"result", METRICS_READ_RESULTS[i]}},
                   figures.reads[i]);
    family(out, "brakvel_last_good_read_timestamp_seconds", "gauge",
           "When a read of the device last succeeded (0: not yet).");
    for (const auto& [name, figures] : devices_)
        sample(out, "brakvel_last_good_read_timestamp_seconds", {{"device", name}}, figures.last_good_read_s);
    family(out, "brakvel_reply_seconds", "histogram", "Time from a request to its reply or to giving up.");
    for (const auto& [name, figures] : devices_) {
        for (size_t i = 0; i < METRICS_REPLY_BOUND_COUNT; ++i) {
            char bound[16];
            auto [end, error] = std::to_chars(bound, bound + sizeof bound, METRICS_REPLY_BOUNDS[i]);
            // to_chars writes no terminating NUL, so the length comes from end. The view is used
            // only during this call, while bound still exists.
            sample(out, "brakvel_reply_seconds_bucket", {{"device", name}, {"le", std::string_view(bound, end - bound)}},
                   figures.reply_buckets[i]);
        }
        // The +Inf bucket must equal the count, so both are written from reply_count.
        sample(out, "brakvel_reply_seconds_bucket", {{"device", name}, {"le", "+Inf"}}, figures.reply_count);
        sample(out, "brakvel_reply_seconds_sum", {{"device", name}}, figures.reply_sum_s);
        sample(out, "brakvel_reply_seconds_count", {{"device", name}}, figures.reply_count);
    }
    family(out, "brakvel_device_comm_errors_total", "counter", "Communication errors the daemon reported per device.");
    for (const auto& [name, figures] : devices_)
        sample(out, "brakvel_device_comm_errors_total", {{"device", name}}, figures.comm_errors);
    family(out, "brakvel_device_points_stale", "gauge", "Points of the device whose quality is stale.");
    for (const auto& [name, figures] : devices_) {
        unsigned long long stale = 0;
        // Counted afresh on each call from the points' last quality, so there is no separate
        // counter to keep in step.
        for (const auto& [point, value] : figures.points) stale += value.good ? 0 : 1;
        sample(out, "brakvel_device_points_stale", {{"device", name}}, stale);
    }
    family(out, "brakvel_point_value", "gauge", "The last value of each point (stale ones keep their last good value).");
    for (const auto& [name, figures] : devices_)
        for (const auto& [point, value] : figures.points)
            sample(out, "brakvel_point_value", {{"device", name}, {"point", point}}, value.value);

    family(out, "brakvel_cycle_period_seconds", "gauge", "The last poll cycle's period.");
    sample(out, "brakvel_cycle_period_seconds", {}, cycle_period_s_);
    family(out, "brakvel_poll_time_seconds", "gauge", "The configured poll_time (the cycle pause is four times it).");
    sample(out, "brakvel_poll_time_seconds", {}, poll_time_s_);
    family(out, "brakvel_cycles_total", "counter", "Cycle records received from the daemon.");
    sample(out, "brakvel_cycles_total", {}, cycles_);
    family(out, "brakvel_feed_records_total", "counter", "Records received on the feed by type.");
    // Every type is shown, those still at 0 too; the index ties each name to its counter.
    for (int i = 0; i < 6; ++i) sample(out, "brakvel_feed_records_total", {{"type", RECORD_TYPES[i]}}, records_by_type_[i]);
    family(out, "brakvel_feed_rejected_total", "counter", "Lines on the feed socket that were not records.");
    sample(out, "brakvel_feed_rejected_total", {}, rejected_);
    family(out, "brakvel_feed_dropped_total", "counter", "Records the daemon could not send on the feed.");
    sample(out, "brakvel_feed_dropped_total", {}, feed_dropped_);
    family(out, "brakvel_events_total", "counter", "Events taken from the queue by rule.");
    for (const auto& [rule, count] : events_by_rule_) sample(out, "brakvel_events_total", {{"rule", rule}}, count);
    family(out, "brakvel_alarm_active", "gauge", "1 while the rule's alarm is active, 0 while it is normal.");
    // 1ULL and 0ULL select the integer overload of append_number; a plain bool or int would be
    // ambiguous.
    for (const auto& [rule, figures] : alarms_)
        sample(out, "brakvel_alarm_active", {{"rule", rule}}, figures.active ? 1ULL : 0ULL);
    family(out, "brakvel_alarm_raises_total", "counter", "Alarms raised per rule since brakvel-events started.");
    for (const auto& [rule, figures] : alarms_) sample(out, "brakvel_alarm_raises_total", {{"rule", rule}}, figures.raises);
    family(out, "brakvel_queue_comm_errors_total", "counter", "Communication errors taken from the queue.");
    sample(out, "brakvel_queue_comm_errors_total", {}, comm_errors_total_);
    family(out, "brakvel_queue_records_unpaired_total", "counter",
           "Queue records published without the feed's record of them.");
    sample(out, "brakvel_queue_records_unpaired_total", {}, events_unpaired_);
    family(out, "brakvel_series_left_out_total", "counter", "Devices, points and rules beyond the limits, not shown.");
    // One family with three series, told apart by the label "what".
    sample(out, "brakvel_series_left_out_total", {{"what", "device"}}, devices_left_out_);
    sample(out, "brakvel_series_left_out_total", {{"what", "point"}}, points_left_out_);
    sample(out, "brakvel_series_left_out_total", {{"what", "rule"}}, rules_left_out_);
    family(out, "brakvel_spool_bytes", "gauge", "Bytes of records in the spool not yet acknowledged by the broker.");
    // The cast selects the exact integer overload, whatever the type of the field.
    sample(out, "brakvel_spool_bytes", {}, static_cast<unsigned long long>(drain_.spool_bytes));
    family(out, "brakvel_spool_records", "gauge", "Records in the spool not yet acknowledged by the broker.");
    sample(out, "brakvel_spool_records", {}, static_cast<unsigned long long>(drain_.spool_records));
    family(out, "brakvel_spool_oldest_age_seconds", "gauge", "Age of the oldest record in the spool (0: none).");
    sample(out, "brakvel_spool_oldest_age_seconds", {}, drain_.spool_oldest_age_s);
    family(out, "brakvel_broker_connected", "gauge", "1 while the broker has accepted the connection.");
    sample(out, "brakvel_broker_connected", {}, drain_.broker_connected ? 1ULL : 0ULL);
    family(out, "brakvel_queue_backlog_records", "gauge", "Records waiting in the event queue (-1: no queue).");
    // Written as a double because -1 stands for no queue, which the unsigned overload could not
    // show.
    sample(out, "brakvel_queue_backlog_records", {}, static_cast<double>(drain_.queue_backlog));
    return out;
}
