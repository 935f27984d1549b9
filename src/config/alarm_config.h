// The alarm of a state rule (alarm=yes): its keys as the loader reads them and
// the state it keeps while the daemon runs. A rule without alarm=yes has none
// and behaves as a plain rule.
#pragma once

#include <glib.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

struct register_block;
struct expr_condition;
struct state_rule;

// How long the condition toward the other state must hold first.
enum class alarm_delay_kind : uint8_t {
    none,      // at once
    readings,  // at that many readings of the rule's inputs in a row
    time,      // at every evaluation for that many milliseconds
};

struct alarm_delay {
    alarm_delay_kind kind = alarm_delay_kind::none;
    int64_t amount = 0;  // readings, or milliseconds
};

// The name of the file the alarm states are kept in, under the state directory.
constexpr const char* ALARM_STATE_FILE = "alarms.state";
// The state directory when [common] names none.
constexpr const char* DEFAULT_STATE_DIR = "/var/lib/brakvel";
// The longest delay accepted: a day, in readings or milliseconds.
constexpr int64_t ALARM_DELAY_MAX_READINGS = 1000000;
constexpr int64_t ALARM_DELAY_MAX_MS = 86400LL * 1000;

struct rule_alarm {
    // From the state section.
    std::optional<std::string> clear;  // clear=: the condition that makes it normal
    alarm_delay on_delay;              // before it becomes active
    alarm_delay off_delay;             // before it becomes normal
    bool stale_hold = false;           // stale=hold: no change while an input is stale
    bool clear_record = false;         // clear_record=yes: the clear goes to the queue too

    // While the daemon runs.
    expr_condition* clear_compiled = nullptr;  // made at the first need
    // Its value when it was evaluated with the others ahead of the rules
    // after a block, and which evaluation that was.
    double clear_value = 0;
    uint64_t clear_evaluated_in = 0;
    bool active = false;
    int64_t since_ms = 0;       // wall clock (ms) of the last change of state; 0: none yet
    std::string device;         // the device polled at the last change of state
    std::string last_message;   // as logged with the last event
    bool pending = false;       // the condition toward the other state holds
    int64_t pending_since = 0;  // steady clock (ms) when it began to
    int64_t pending_readings = 0;
    // The register blocks the conditions read, found at the first evaluation.
    bool inputs_known = false;
    std::vector<const register_block*> inputs;
};

// Reads the alarm keys of a state section into rule, through the loader's
// reads (config/key_reads.h). Without alarm=yes the rule stays plain and the
// keys only an alarm reads are left alone, as they always were: unread then
// lists them, in the order an alarm reads them. False, with the message in
// error, when a key of an alarm is malformed.
bool read_alarm_keys(const char* section, state_rule& rule, std::string& error, std::vector<const char*>& unread);

// Reads a delay: a whole number of readings ("3"), or seconds with an "s"
// ("30s", "2.5s"). False when text is neither or out of range.
bool parse_alarm_delay(const char* text, alarm_delay& delay);
