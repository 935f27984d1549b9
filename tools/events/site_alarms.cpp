// The alarms' retained topics, fed by the daemon's state file and its feed.
#include "site_alarms.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <optional>
#include <string_view>

#include "report.h"
#include "rules/alarm_store.h"
#include "topic_name.h"

namespace {

// A wall-clock time in milliseconds in the feed's format.
std::string feed_time(int64_t ms) {
    // The example 1500 ms gives 1970-01-01T00:00:01.500Z: whole seconds go through gmtime_r, the
    // remainder becomes the three digits. The text is UTC whatever the host's zone.
    time_t seconds = static_cast<time_t>(ms / 1000);
    tm utc;
    gmtime_r(&seconds, &utc);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

// Null for a missing or non-string field. The pointer leads into record, so it holds only while
// record lives unchanged.
const std::string* text_of(const nlohmann::json& record, const char* name) {
    auto found = record.find(name);
    if (found == record.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

// The name is left out: it is set in start and no update touches it.
bool same(const alarm_state& a, const alarm_state& b) {
    return a.active == b.active && a.since == b.since && a.message == b.message && a.device == b.device;
}

}  // namespace

// The rule id has to fill exactly one topic level, since filter() subscribes with "+", which
// matches a single level.
std::string alarm_topic(const events_settings& settings, const std::string& rule_id) {
    return settings.alarms_topic + "/" + topic_level(rule_id);
}

std::string alarm_payload(const std::string& rule_id, const alarm_state& state) {
    nlohmann::ordered_json payload = {{"id", rule_id},
                                      {"name", state.name},
                                      {"state", state.active ? "active" : "normal"},
                                      {"since", state.since},
                                      {"message", state.message},
                                      {"device", state.device}};
    // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw on such
    // a message or device text.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Both settings and link are borrowed and must outlive this object.
site_alarms::site_alarms(const events_settings& settings, broker_link* link) : settings_(settings), link_(link) {}

void site_alarms::start(const site_description& site) {
    state_path_ = site.alarm_state_path;
    // The rules must be entered before the file is looked at, because read_file skips ids that
    // states_ does not hold.
    for (const site_rule& rule : site.rules)
        if (rule.alarm) states_[rule.id].name = rule.name;
    look_at_file();
    report("alarm states of %zu rules under %s, from %s", states_.size(), settings_.alarms_topic.c_str(),
           state_path_.c_str());
}

void site_alarms::take(const nlohmann::json& record) {
    const std::string* id = text_of(record, "id");
    const std::string* state = text_of(record, "state");
    if (!id || !state) return;
    auto found = states_.find(*id);
    if (found == states_.end()) return;  // not an alarm of the configuration read at the start
    alarm_state next = found->second;
    // Any word other than "active" counts as normal.
    next.active = *state == "active";
    for (auto [field, target] : {std::pair{"since", &next.since}, std::pair{"message", &next.message},
                                 std::pair{"device", &next.device}}) {
        // A field the record lacks is cleared, so a text of the previous event does not stay
        // beside the new state.
        const std::string* text = text_of(record, field);
        *target = text ? *text : "";
    }
    // The feed and the state file can both bring the same change; the second to arrive ends here
    // and is not published again.
    if (same(next, found->second)) return;
    found->second = std::move(next);
    publish(found->first, found->second);
}

void site_alarms::look_at_file() {
    struct stat now {};
    bool there = !state_path_.empty() && stat(state_path_.c_str(), &now) == 0;
    // Inode, modification time and size together tell a renamed-in file from the one last seen.
    // With no file before and none now there is nothing to do.
    if (there == seen_file_ && (!there || (now.st_ino == seen_.st_ino && now.st_mtim.tv_sec == seen_.st_mtim.tv_sec &&
                                           now.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec && now.st_size == seen_.st_size)))
        return;
    // Noted before reading, so a damaged file is reported once and not at every cycle, until
    // another one replaces it.
    seen_file_ = there;
    seen_ = now;
    read_file();
}

// The daemon renames a whole new file into place, so what is read is always
// one the daemon finished; a damaged one changes nothing here.
void site_alarms::read_file() {
    std::vector<saved_alarm_state> saved;
    std::string problem;
    int error = read_alarm_state_file(state_path_, saved, problem);
    if (error != 0) {
        // A missing file is no problem and the states stay as they are. A negative error has its
        // text in problem, a positive one is an errno.
        if (error != ENOENT) report("cannot use the alarm states in %s: %s", state_path_.c_str(),
                                    error < 0 ? problem.c_str() : strerror(error));
        return;
    }
    for (const saved_alarm_state& entry : saved) {
        auto found = states_.find(entry.id);
        if (found == states_.end()) continue;
        alarm_state next = found->second;
        next.active = entry.active;
        next.since = feed_time(entry.since_ms);
        next.message = entry.message;
        next.device = entry.device;
        if (same(next, found->second)) continue;
        found->second = std::move(next);
        publish(found->first, found->second);
    }
}

void site_alarms::publish(const std::string& rule_id, const alarm_state& state) {
    // Without a connection the message is dropped here, but states_ has the change and publish_all
    // sends it on the next connection.
    if (link_ && link_->connected()) link_->publish_to(alarm_topic(settings_, rule_id), alarm_payload(rule_id, state), ALARM_QOS, true);
}

void site_alarms::publish_all() {
    // An empty since means nothing is known of the alarm yet, so no "normal" is claimed for it.
    for (const auto& [id, state] : states_)
        if (!state.since.empty()) publish(id, state);
}

std::string site_alarms::filter() const { return settings_.alarms_topic + "/+"; }

bool site_alarms::on_message(const broker_link::message& message) {
    const std::string prefix = settings_.alarms_topic + "/";
    if (message.topic.compare(0, prefix.size(), prefix) != 0) return false;
    // Live copies of our own publications come without the retained flag, and an empty payload is
    // a removal; neither needs an answer.
    if (!message.retained || message.payload.empty()) return true;
    std::optional<std::string> id = name_of_level(std::string_view(message.topic).substr(prefix.size()));
    // A level that cannot be turned back into a name is removed like an unknown rule.
    if (id && states_.count(*id)) return true;
    report("removing the alarm state %s: no longer an alarm of the configuration", message.topic.c_str());
    // serve_broker passes messages on only when there is a link, so link_ is not checked here.
    link_->publish_to(message.topic, "", ALARM_QOS, true);
    return true;
}
