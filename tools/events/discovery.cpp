// The discovery payloads, field by field as Home Assistant's MQTT discovery
// documents them for sensors, event entities and binary sensors.
#include "discovery.h"

#include <stdio.h>

#include <nlohmann/json.hpp>

#include "site_alarms.h"
#include "topic_name.h"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* MANUFACTURER = "brakvel";

// The nested braces make an array holding one object, not an array of three pairs. The two payload
// words must stay equal to ONLINE and OFFLINE in broker_link.cpp, or entities would not follow the
// availability topic.
json availability(const events_settings& settings) {
    return json::array(
        {{{"topic", settings.availability_topic}, {"payload_available", "online"}, {"payload_not_available", "offline"}}});
}

// The identifier is the bare node, the same string device_object gives as via_device; if the two
// differ, Home Assistant no longer hangs the devices under the site.
json site_device_object(const events_settings& settings) {
    return {{"identifiers", json::array({discovery_node(settings)})},
            {"name", "brakvel " + settings.host},
            {"manufacturer", MANUFACTURER},
            {"model", "brakvel-events"}};
}

json device_object(const events_settings& settings, const site_device& device) {
    return {{"identifiers", json::array({discovery_node(settings) + "_" + discovery_object_id(device.name)})},
            {"name", device.name},
            {"manufacturer", MANUFACTURER},
            {"model", device.modbus ? "Modbus RTU device" : "text device"},
            {"via_device", discovery_node(settings)}};
}

// A template that turns the events topic's record for queue text into an
// event of event_type, and renders nothing for every other record (Home
// Assistant ignores an event entity's empty payload).
std::string event_template(const std::string& queue_text, const std::string& event_type) {
    // Dumped as ASCII JSON, the text becomes a quoted template literal: a"b turns into "a\"b", so
    // a quote in a name cannot end the literal early. Bad UTF-8 is replaced, where the default
    // handler would throw.
    std::string literal = json(queue_text).dump(-1, ' ', true, json::error_handler_t::replace);
    // A record without a message falls back to its text, and tojson adds the quotes and escapes
    // that keep the rendered event valid JSON.
    return "{% if value_json.text == " + literal + " %}{\"event_type\": \"" + event_type +
           "\", \"message\": {{ value_json.message | default(value_json.text) | tojson }}}{% endif %}";
}

std::string config_topic(const events_settings& settings, const char* component, const std::string& object) {
    return settings.discovery_prefix + "/" + component + "/" + discovery_node(settings) + "/" + object + "/config";
}

// Keeps UTF-8 as it is, and puts U+FFFD for bad bytes instead of throwing.
std::string dump(const json& object) { return object.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// Topics, unique ids and device identifiers are all built on this, so a changed node leaves
// configs retained under the old one outside discovery_filter.
std::string discovery_node(const events_settings& settings) { return default_client_id(settings.host); }

// The underscore is escaped too, so each one in the result starts an escape: "a b" gives a_20b,
// while "a_b" gives a_5Fb.
std::string discovery_object_id(std::string_view name) {
    std::string id;
    // Unsigned, because a negative char would be widened and print as FFFFFFxx, cut to the wrong
    // digits.
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            id += static_cast<char>(c);
        } else {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "_%02X", c);
            id += escaped;
        }
    }
    // A lone "_" stands for the empty name and matches no other, since an escape always has two
    // digits after it.
    return id.empty() ? "_" : id;
}

// Names pass through topic_level here, not discovery_object_id. Sensors listen on exactly this
// topic, so values have to be published under the same string.
std::string point_topic(const events_settings& settings, std::string_view device, std::string_view point) {
    return settings.points_topic + "/" + topic_level(device) + "/" + topic_level(point);
}

std::vector<discovery_config> discovery_configs(const site_description& site, const events_settings& settings) {
    std::vector<discovery_config> configs;
    std::string node = discovery_node(settings);
    for (const site_device& device : site.devices) {
        std::string device_id = discovery_object_id(device.name);
        for (const site_point& point : device.points) {
            std::string object = device_id + "_" + discovery_object_id(point.name);
            std::string topic = point_topic(settings, device.name, point.name);
            // One topic serves twice: the template picks the value, and the whole JSON record
            // supplies the attributes.
            json config = {{"name", point.name},
                           {"unique_id", node + "_" + object},
                           {"state_topic", topic},
                           {"value_template", "{{ value_json.value }}"},
                           {"json_attributes_topic", topic}};
            // Left out when empty, as Home Assistant takes a sensor with a unit to be numeric.
            if (!point.unit.empty()) config["unit_of_measurement"] = point.unit;
            config["availability"] = availability(settings);
            config["device"] = device_object(settings, device);
            configs.push_back({config_topic(settings, "sensor", object), dump(config)});
        }
        // Cannot clash with a point named comm_error, whose underscore is escaped: comm_5Ferror.
        std::string object = device_id + "_comm_error";
        // The template compares against the raw device name, not its escaped id, because it is
        // matched with the record's text.
        json config = {{"name", "communication error"},
                       {"unique_id", node + "_" + object},
                       {"state_topic", settings.topic},
                       {"event_types", json::array({"comm_error"})},
                       {"value_template", event_template("state_comm_error_" + device.name, "comm_error")},
                       {"availability", availability(settings)},
                       {"device", device_object(settings, device)}};
        configs.push_back({config_topic(settings, "event", object), dump(config)});
    }
    for (const site_rule& rule : site.rules) {
        std::string object = "rule_" + discovery_object_id(rule.id);
        // The level is both the only listed event type and the one the template renders; Home
        // Assistant rejects a type that is not listed.
        json config = {{"name", rule.name.empty() ? rule.id : rule.name},
                       {"unique_id", node + "_" + object},
                       {"state_topic", settings.topic},
                       {"event_types", json::array({rule.level})},
                       {"value_template", event_template(rule.id, rule.level)},
                       {"availability", availability(settings)},
                       {"device", site_device_object(settings)}};
        configs.push_back({config_topic(settings, "event", object), dump(config)});
        if (!rule.alarm || !settings.alarms) continue;
        // The alarm's state: on while active, its since, message and device
        // as attributes.
        std::string alarm_object = "alarm_" + discovery_object_id(rule.id);
        std::string topic = alarm_topic(settings, rule.id);
        // The name repeats the event entity's, but the alarm_ and rule_ prefixes keep the unique
        // ids apart.
        json alarm = {{"name", rule.name.empty() ? rule.id : rule.name},
                      {"unique_id", node + "_" + alarm_object},
                      {"state_topic", topic},
                      {"value_template", "{{ value_json.state }}"},
                      {"payload_on", "active"},
                      {"payload_off", "normal"},
                      {"device_class", "problem"},
                      {"json_attributes_topic", topic},
                      {"availability", availability(settings)},
                      {"device", site_device_object(settings)}};
        configs.push_back({config_topic(settings, "binary_sensor", alarm_object), dump(alarm)});
    }
    return configs;
}

// Must keep the shape of config_topic: the first "+" covers sensor, event and binary_sensor, the
// second any object.
std::string discovery_filter(const events_settings& settings) {
    return settings.discovery_prefix + "/+/" + discovery_node(settings) + "/+/config";
}
