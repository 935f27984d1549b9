// The daemon's alarms on MQTT: every alarm rule of the configuration has a
// retained topic <alarms-topic>/<rule> holding its state, since when, the
// message of its last event and the device, so that a subscriber that comes
// late learns every alarm's current state. The states come from the
// daemon's own state file (read at the start and again whenever it
// changes) and from the feed's alarm records as they come.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "broker_link.h"
#include "settings.h"
#include "site_config.h"

// The QoS of the alarms' publications: the broker must keep them.
constexpr int ALARM_QOS = 1;

// The topic of a rule's alarm state.
std::string alarm_topic(const events_settings& settings, const std::string& rule_id);

// The state of one alarm as published.
struct alarm_state {
    std::string name;
    bool active = false;
    std::string since;  // the feed's time format; empty before any is known
    std::string message;
    std::string device;
};

// The retained payload of an alarm's state: id, name, state, since,
// message, device.
std::string alarm_payload(const std::string& rule_id, const alarm_state& state);

class site_alarms {
public:
    // link may be null (no broker): the states are then only kept.
    site_alarms(const events_settings& settings, broker_link* link);

    // The alarm rules of the site, and their states as the state file has them.
    void start(const site_description& site);
    // An alarm record of the feed.
    void take(const nlohmann::json& record);
    // Reads the state file again when it changed since the last look (the
    // feed may have dropped a record); the drain calls it with each cycle record.
    void look_at_file();
    // Everything again, for a new connection.
    void publish_all();
    // The subscription that finds the retained states on the broker.
    std::string filter() const;
    // A message on that subscription: a retained state of a rule that is no
    // alarm of the configuration any more is removed (an empty retained
    // message). False when the message is none of the alarms' topics.
    bool on_message(const broker_link::message& message);

    const std::map<std::string, alarm_state>& states() const { return states_; }

private:
    void publish(const std::string& rule_id, const alarm_state& state);
    void read_file();

    const events_settings& settings_;
    broker_link* link_;
    std::string state_path_;
    std::map<std::string, alarm_state> states_;  // by rule id: only the configuration's alarm rules
    struct stat seen_ {};
    bool seen_file_ = false;
};
