// The feed's records, one by one as they come, and what a new connection to
// the broker needs: "online" (the link says it), the points' last values
// again (a broker that forgot its retained messages gets them back) and the
// discovery configs.
#include "site_feed.h"

#include <sys/msg.h>

#include <algorithm>

#include "record_json.h"
#include "report.h"
#include "rules/queue_message.h"

namespace {

long long monotonic_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// The QoS of discovery configs and their removals: the broker must keep them.
constexpr int DISCOVERY_QOS = 1;

const std::string* text_field(const nlohmann::json& record, const char* name) {
    auto found = record.find(name);
    if (found == record.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

}  // namespace

site_feed::site_feed(const events_settings& settings, broker_link* link)
    : settings_(settings), link_(link), alarms_(settings, link) {}

bool site_feed::start(std::string& error) {
    // The configuration first: one the loader refuses ends the program
    // there, before the socket is bound.
    if (settings_.discovery || settings_.alarms) {
        site_description site = load_site(settings_.config_file);
        if (settings_.alarms) {
            alarms_.start(site);
            metrics_.note_alarms(alarms_.states());
            link_->subscribe(alarms_.filter());
        }
        if (settings_.discovery) {
            discovery_ = discovery_configs(site, settings_);
            link_->subscribe(settings_.discovery_status_topic);
            link_->subscribe(discovery_filter(settings_));
        }
    }
    if (!feed_.open(settings_.feed_socket, error)) return false;
    if (settings_.metrics_port != 0) {
        server_ = std::make_unique<metrics_server>(metrics_);
        if (!server_->start(settings_.metrics_address, settings_.metrics_port, error)) return false;
    }
    report("reading the feed at %s%s%s", settings_.feed_socket.c_str(),
           settings_.points ? ("; points under " + settings_.points_topic).c_str() : "",
           server_ ? ("; metrics on " + settings_.metrics_address + ":" + std::to_string(settings_.metrics_port)).c_str()
                   : "");
    return true;
}

bool site_feed::read() {
    size_t datagrams = feed_.read([this](const nlohmann::json& record) { take(record); }, FEED_READ_BATCH);
    if (feed_.rejected() != rejected_seen_) {
        rejected_seen_ = feed_.rejected();
        metrics_.note_rejected(rejected_seen_);
    }
    return datagrams == FEED_READ_BATCH;
}

void site_feed::take(const nlohmann::json& record) {
    long long now = monotonic_ms();
    metrics_.note_feed_record(record, now);
    const std::string& type = record["type"].get_ref<const std::string&>();
    if (type == "event" || type == "comm_error") {
        pairing_.keep(record, now);
    } else if (type == "point" && settings_.points) {
        publish_point(record);
    } else if (settings_.alarms && (type == "alarm" || type == "cycle")) {
        // A cycle record: the state file may hold what a dropped record had.
        if (type == "alarm")
            alarms_.take(record);
        else
            alarms_.look_at_file();
        metrics_.note_alarms(alarms_.states());
    }
}

void site_feed::publish_point(const nlohmann::json& record) {
    const std::string* device = text_field(record, "device");
    const std::string* name = text_field(record, "name");
    if (!device || !name) return;
    nlohmann::ordered_json payload;
    auto value = record.find("value");
    payload["value"] = value != record.end() && value->is_number() ? *value : nlohmann::json();
    for (const char* field : {"quality", "time", "unit"}) {
        const std::string* text = text_field(record, field);
        payload[field] = text ? *text : "";
    }
    std::string topic = point_topic(settings_, *device, *name);
    std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (link_->connected()) link_->publish_to(topic, text, settings_.points_qos, true);
    auto kept = last_points_.find(topic);
    if (kept != last_points_.end()) {
        kept->second = std::move(text);
    } else if (last_points_.size() < POINT_TOPIC_LIMIT) {
        last_points_.emplace(std::move(topic), std::move(text));
    }
}

std::string site_feed::record_line(uint64_t seq, const timespec& taken, const std::string& host,
                                   std::string_view text) {
    // Everything the socket holds: with a backlog in the queue, this
    // record's feed record may lie behind many others.
    while (read()) {
    }
    std::optional<nlohmann::json> paired = pairing_.pair(text);
    metrics_.note_queue_record(record_kind(text), text, paired.has_value());
    return ::record_line(seq, taken, host, text, paired ? &*paired : nullptr);
}

bool site_feed::queue_record_announced() const {
    return pairing_.awaiting(monotonic_ms() - FEED_ANNOUNCED_WINDOW_MS);
}

void site_feed::publish_discovery() {
    for (const discovery_config& config : discovery_)
        link_->publish_to(config.topic, config.payload, DISCOVERY_QOS, true);
}

void site_feed::serve_broker() {
    if (!link_) return;
    if (link_->take_new_connection()) {
        if (settings_.points)
            for (const auto& [topic, payload] : last_points_) link_->publish_to(topic, payload, settings_.points_qos, true);
        publish_discovery();
        if (settings_.alarms) alarms_.publish_all();
    }
    for (const broker_link::message& message : link_->take_messages()) on_message(message);
}

void site_feed::on_message(const broker_link::message& message) {
    if (settings_.alarms && alarms_.on_message(message)) return;
    if (!settings_.discovery) return;
    if (message.topic == settings_.discovery_status_topic) {
        // Home Assistant has (re)started: it forgets what was not retained
        // and asks anew. Its retained "online", which comes with every new
        // subscription, is answered by the configs sent on connecting.
        if (message.payload == "online" && !message.retained) publish_discovery();
        return;
    }
    // A retained config of this node that the configuration no longer has:
    // an empty retained message removes it.
    if (!message.retained || message.payload.empty()) return;
    bool current = std::any_of(discovery_.begin(), discovery_.end(),
                               [&](const discovery_config& config) { return config.topic == message.topic; });
    if (!current) {
        report("removing the discovery config %s: no longer in the configuration", message.topic.c_str());
        link_->publish_to(message.topic, "", DISCOVERY_QOS, true);
    }
}

void site_feed::note_drain(const spool* pending, bool publishing, bool connected) {
    if (!server_) return;
    long long now = monotonic_ms();
    if (drain_noted_ms_ >= 0 && now - drain_noted_ms_ < DRAIN_NOTE_INTERVAL_MS) return;
    drain_noted_ms_ = now;
    drain_state state;
    state.publishing = publishing;
    state.broker_connected = connected;
    if (pending) {
        state.spool_bytes = pending->pending_bytes();
        state.spool_records = pending->pending().size();
        if (!pending->pending().empty()) {
            nlohmann::json line = nlohmann::json::parse(pending->pending().front().line, nullptr, false);
            const std::string* time = line.is_object() ? text_field(line, "time") : nullptr;
            timespec wall;
            clock_gettime(CLOCK_REALTIME, &wall);
            double taken = time ? feed_time_seconds(*time) : 0;
            if (taken > 0) state.spool_oldest_age_s = std::max(0.0, wall.tv_sec + wall.tv_nsec / 1e9 - taken);
        }
    }
    int queue = msgget(QUEUE_KEY, 0);
    msqid_ds status;
    if (queue >= 0 && msgctl(queue, IPC_STAT, &status) == 0) state.queue_backlog = static_cast<long long>(status.msg_qnum);
    metrics_.note_drain(state);
}
