// The alarm keys of a state section. They are read only after alarm=yes: a
// rule without it keeps every key it has, these included, as the ignored
// keys they always were.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "config/alarm_config.h"
#include "config/config.h"
#include "config/key_reads.h"

namespace {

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

// The keys only an alarm reads, in the order it reads them, each with its
// reader (false: malformed) and the words of its error.
struct alarm_key {
    const char* key;
    const char* malformed;
    bool (*read)(const char* value, rule_alarm& alarm);
};
const alarm_key ALARM_ONLY_KEYS[] = {
    {"clear", nullptr,
     [](const char* value, rule_alarm& alarm) {
         alarm.clear = value;
         return true;
     }},
    {"on_delay", "invalid on_delay",
     [](const char* value, rule_alarm& alarm) { return parse_alarm_delay(value, alarm.on_delay); }},
    {"off_delay", "invalid off_delay",
     [](const char* value, rule_alarm& alarm) { return parse_alarm_delay(value, alarm.off_delay); }},
    {"stale", "unknown stale",
     [](const char* value, rule_alarm& alarm) {
         alarm.stale_hold = strcmp(value, "hold") == 0;
         return alarm.stale_hold;
     }},
    {"clear_record", "unknown clear_record",
     [](const char* value, rule_alarm& alarm) { return read_switch(value, alarm.clear_record); }},
};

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

bool read_alarm_keys(const char* section, state_rule& rule, std::string& error, std::vector<const char*>& unread) {
    const char* opt_in = read_text(section, "alarm");
    if (!opt_in || strcmp(opt_in, "yes") != 0) {
        for (const alarm_key& entry : ALARM_ONLY_KEYS) unread.push_back(entry.key);
        return true;
    }

    auto alarm = std::make_shared<rule_alarm>();
    for (const alarm_key& entry : ALARM_ONLY_KEYS) {
        const char* value = read_text(section, entry.key);
        if (value && !entry.read(value, *alarm)) {
            error = key_error(entry.malformed, value, section);
            return false;
        }
    }
    rule.alarm = std::move(alarm);
    return true;
}
