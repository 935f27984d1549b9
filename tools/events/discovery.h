// Home Assistant's MQTT discovery for the site: a retained config for every
// point (a sensor), for every rule (an event entity that fires on the rule's
// events) and for every device's communication errors (an event entity),
// under <discovery-prefix>/<component>/<node>/<object>/config. Each
// configured device is a device in Home Assistant; the rules belong to a
// device that stands for the site itself, and with alarms published every
// alarm rule is also a binary sensor there (on while active). Every entity
// goes unavailable with the availability topic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings.h"
#include "site_config.h"

// A discovery config: its topic and its JSON payload.
struct discovery_config {
    std::string topic;
    std::string payload;
};

// The node of every discovery topic of this host: letters and digits only.
std::string discovery_node(const events_settings& settings);
// A name as an object id: letters, digits and "-" as they are, every other
// byte "_XX" (hex), so that two names never give one id.
std::string discovery_object_id(std::string_view name);
// The topic a point is published to: <points-topic>/<device>/<point>, each
// level made safe (topic_name.h).
std::string point_topic(const events_settings& settings, std::string_view device, std::string_view point);

// The configs the site asks for.
std::vector<discovery_config> discovery_configs(const site_description& site, const events_settings& settings);
// The subscription that finds this node's configs on the broker.
std::string discovery_filter(const events_settings& settings);
