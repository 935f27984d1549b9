// Alarms: a rule with alarm=yes is active or normal. It becomes active when
// its condition has held for its on-delay, and is then reported as an event
// of today (log lines and queue record), repeated once per quantize period
// while it stays active; it becomes normal when its clear condition (or,
// without one, the end of its condition) has held for its off-delay, which
// is logged as "Level cleared" and, with clear_record=yes, queued as
// "[clear]<id>". Rule evaluation hands every alarm rule here instead of to
// raise_event.
#pragma once

#include "config/alarm_config.h"
#include "config/config.h"

// The queue text of a clear is this followed by the rule's id. A section name
// never holds "[", so no rule's id can take this form.
constexpr const char* ALARM_CLEAR_PREFIX = "[clear]";

// What an evaluation of the rules came after: the read of a register block
// (polled; null when the caller does not say which), or a text device's
// script (transcript).
struct alarm_occasion {
    const register_block* polled = nullptr;
    bool transcript = false;
};

// Decides rule's alarm after one evaluation of its condition (holds), with
// message what an event would log (null: the rule's own).
void decide_alarm(state_rule& rule, const device_config& device, bool holds, const char* message,
                  const alarm_occasion& occasion);

// The evaluation of an alarm rule: an alarm that is normal and on its way
// nowhere is not concerned by a condition that does not hold, so most
// evaluations end here at the cost of a test.
inline void alarm_evaluated(state_rule& rule, const device_config& device, bool holds, const char* message,
                            const alarm_occasion& occasion) {
    if (holds || rule.alarm_busy) decide_alarm(rule, device, holds, message, occasion);
}

// After the alarms' states were set from outside (restored from the state
// file): which are active is found anew.
void alarm_states_replaced();
// Before the rules after a register block: the clear conditions of the
// alarms that are active, evaluated together as the raise conditions are.
void alarm_evaluate_clears();
// After all rules of one evaluation: saves the alarm states when they changed.
void alarm_evaluation_done();

// Whether the configuration has an alarm rule.
bool any_alarm_rule();
