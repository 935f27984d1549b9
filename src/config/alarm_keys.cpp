// The alarm keys of a state section. They are read only after alarm=yes: a
// rule without it keeps every key it has, these included, as the ignored
// keys they always were.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "config/alarm_config.h"
#include "config/config.h"

namespace {

// The value of key, or none; the caller frees it.
struct owned_text {
    explicit owned_text(gchar* text) : text(text) {}
    ~owned_text() { g_free(text); }
    owned_text(const owned_text&) = delete;
    owned_text& operator=(const owned_text&) = delete;
    gchar* text;
};

std::string key_error(const char* what, const char* value, const char* section) {
    char message[512];
    snprintf(message, sizeof message, "Error loading ini file -- %s (%s) specified for %s\n", what, value, section);
    return message;
}

// A yes/no switch: "yes" or "no"; false for anything else.
bool read_switch(const char* text, bool& value) {
    if (strcmp(text, "yes") == 0)
        value = true;
    else if (strcmp(text, "no") == 0)
        value = false;
    else
        return false;
    return true;
}

}  // namespace

bool parse_alarm_delay(const char* text, alarm_delay& delay) {
    size_t length = strlen(text);
    if (length == 0 || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    if (text[length - 1] == 's') {
        double seconds = strtod(text, &end);
        if (errno != 0 || end != text + length - 1 || !isfinite(seconds)) return false;
        double ms = round(seconds * 1000);
        if (ms < 0 || ms > static_cast<double>(ALARM_DELAY_MAX_MS)) return false;
        delay.kind = ms == 0 ? alarm_delay_kind::none : alarm_delay_kind::time;
        delay.amount = static_cast<int64_t>(ms);
        return true;
    }
    long long readings = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || readings > ALARM_DELAY_MAX_READINGS) return false;
    // One reading in a row is the first one: no delay at all.
    delay.kind = readings <= 1 ? alarm_delay_kind::none : alarm_delay_kind::readings;
    delay.amount = readings;
    return true;
}

bool read_alarm_keys(GKeyFile* key_file, const char* section, state_rule& rule, std::string& error) {
    owned_text opt_in(g_key_file_get_string(key_file, section, "alarm", nullptr));
    if (!opt_in.text || strcmp(opt_in.text, "yes") != 0) return true;

    auto alarm = std::make_shared<rule_alarm>();
    owned_text clear(g_key_file_get_string(key_file, section, "clear", nullptr));
    if (clear.text) alarm->clear = clear.text;

    struct delay_key {
        const char* key;
        const char* error;
        alarm_delay* delay;
    };
    const delay_key delay_keys[] = {
        {"on_delay", "invalid on_delay", &alarm->on_delay},
        {"off_delay", "invalid off_delay", &alarm->off_delay},
    };
    for (const delay_key& entry : delay_keys) {
        owned_text value(g_key_file_get_string(key_file, section, entry.key, nullptr));
        if (value.text && !parse_alarm_delay(value.text, *entry.delay)) {
            error = key_error(entry.error, value.text, section);
            return false;
        }
    }

    owned_text stale(g_key_file_get_string(key_file, section, "stale", nullptr));
    if (stale.text) {
        if (strcmp(stale.text, "hold") != 0) {
            error = key_error("unknown stale", stale.text, section);
            return false;
        }
        alarm->stale_hold = true;
    }

    owned_text clear_record(g_key_file_get_string(key_file, section, "clear_record", nullptr));
    if (clear_record.text && !read_switch(clear_record.text, alarm->clear_record)) {
        error = key_error("unknown clear_record", clear_record.text, section);
        return false;
    }

    rule.alarm = std::move(alarm);
    return true;
}
