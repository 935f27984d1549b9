// Turns a queue record's text into the JSON line of brakvel-events. The JSON
// library does the escaping; this unit only decides the fields.
#include "record_json.h"

#include <glib.h>

#include <nlohmann/json.hpp>

namespace {

// Keys in the order written: a person reading the lines sees seq first.
using json = nlohmann::ordered_json;

json header(const timespec& when, const std::string& host) {
    json object;
    object["time"] = iso8601_utc(when);
    object["host"] = host;
    return object;
}

}  // namespace

const char* record_kind(std::string_view text) {
    if (text.starts_with(COMM_ERROR_PREFIX)) return "comm_error";
    if (text.find(RULE_ID_MARK) != std::string_view::npos) return "event";
    return "other";
}

std::string iso8601_utc(const timespec& when) {
    tm parts{};
    gmtime_r(&when.tv_sec, &parts);
    char text[40];
    size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    snprintf(text + length, sizeof text - length, ".%03ldZ", when.tv_nsec / 1000000);
    return text;
}

namespace {

json record_object(uint64_t seq, const timespec& taken, const std::string& host, std::string_view text) {
    json object;
    object["seq"] = seq;
    object.update(header(taken, host));
    object["kind"] = record_kind(text);
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        object["text"] = text;
    } else {
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        object["text"] = valid;
        g_free(valid);
        gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
        object["text_base64"] = encoded;
        g_free(encoded);
    }
    if (text.starts_with(COMM_ERROR_PREFIX)) {
        // The device's name came from the configuration and may be bad UTF-8 too.
        std::string_view device = text.substr(COMM_ERROR_PREFIX.size());
        gchar* valid = g_utf8_make_valid(device.data(), static_cast<gssize>(device.size()));
        object["device"] = valid;
        g_free(valid);
    }
    return object;
}

// The feed's fields a line takes over, by the feed record's type, under the
// names the line gives them.
struct carried_field {
    const char* feed_name;
    const char* line_name;
};
const carried_field EVENT_FIELDS[] = {{"id", "rule"},         {"name", "name"},       {"level", "level"},
                                      {"message", "message"}, {"device", "device"},   {"time", "event_time"},
                                      {"counter", "counter"}, {"pid", "pid"}};
const carried_field COMM_ERROR_FIELDS[] = {{"device", "device"},    {"block", "block"},     {"reason", "reason"},
                                           {"time", "event_time"}, {"counter", "counter"}, {"pid", "pid"}};

template <size_t N>
void carry(json& object, const nlohmann::json& record, const carried_field (&fields)[N]) {
    for (const carried_field& field : fields) {
        auto found = record.find(field.feed_name);
        if (found != record.end() && (found->is_string() || found->is_number())) object[field.line_name] = *found;
    }
}

}  // namespace

std::string record_line(uint64_t seq, const timespec& taken, const std::string& host, std::string_view text) {
    return record_object(seq, taken, host, text).dump();
}

std::string record_line(uint64_t seq, const timespec& taken, const std::string& host, std::string_view text,
                        const nlohmann::json* feed_record) {
    json object = record_object(seq, taken, host, text);
    object["source"] = feed_record ? "queue+feed" : "queue";
    if (feed_record) {
        if ((*feed_record)["type"] == "event") carry(object, *feed_record, EVENT_FIELDS);
        if ((*feed_record)["type"] == "comm_error") carry(object, *feed_record, COMM_ERROR_FIELDS);
    }
    // Text from a socket anyone on the machine may write to: dump() replaces
    // what is not UTF-8 instead of failing.
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string notice_line(const timespec& when, const std::string& host, const std::string& text) {
    json object = header(when, host);
    object["kind"] = "notice";
    object["text"] = text;
    return object.dump();
}
