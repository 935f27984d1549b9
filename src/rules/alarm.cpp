// Alarms: the state of each rule with alarm=yes, its delays, its hold on
// stale inputs, and what it reports when it changes.
//
// A rule is evaluated after every register block of every device, so most of
// its evaluations see the same values as the one before: only the read of a
// block its conditions use brings anything new. A delay in readings counts
// those evaluations only (a text device's poll is one for a rule with a
// regexp); a delay in time counts the time through which the condition held
// at every evaluation. Both are kept here, per rule, and neither survives a
// restart: a pending change starts over.
//
// Cost: a normal alarm whose condition does not hold costs the test in
// alarm_evaluated, so 10,000 alarms cost what 10,000 plain rules do
// (bench/alarm_bench). Only an active or pending alarm is decided here; the
// clear conditions of the active ones are evaluated in one piece before the
// rules, as the raise conditions are, so with every alarm active the rules
// take some two and a half times as long: twice the conditions, and each
// alarm's state besides.
#include "rules/alarm.h"

#include <string.h>
#include <time.h>
#include <syslog.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/block_path.h"
#include "feed/feed.h"
#include "log/log.h"
#include "rules/alarm_store.h"
#include "rules/event_clock.h"
#include "rules/events.h"
#include "rules/expr.h"
#include "rules/freshness.h"
#include "rules/queue_message.h"

namespace {

// The clock, read once per evaluation of all rules at the first alarm that
// needs it.
bool pass_time_known = false;
event_time pass_time;
// An alarm's state or last event changed in this evaluation of all rules.
bool states_changed = false;

// The clear conditions of the active alarms, for evaluate_states_modbus to
// have them evaluated in one piece: made anew after a change of state (or of
// the tables), so the expression environment's plan of them is kept while
// the set of active alarms stays. Alarms over transcripts and clears that
// assign are decided alone, in their turn.
struct active_clears {
    const state_rule* table = nullptr;  // states.data() and size it was made from
    size_t table_size = 0;
    bool stale = true;
    std::vector<state_rule*> rules;
    std::vector<expr_condition*> conditions;
    std::vector<double> values;
    uint64_t evaluation = 0;  // counts the evaluations after a block
    bool ahead = false;       // the values are this evaluation's
};
active_clears clears;

void find_active_clears() {
    clears.rules.clear();
    clears.conditions.clear();
    for (state_rule& rule : states) {
        if (!rule.alarm || !rule.alarm->active || !rule.alarm->clear || rule.regex) continue;
        rule_alarm& alarm = *rule.alarm;
        if (!alarm.clear_compiled) alarm.clear_compiled = expr_compile(alarm.clear->c_str());
        if (expr_assigns(alarm.clear_compiled)) continue;
        clears.rules.push_back(&rule);
        clears.conditions.push_back(alarm.clear_compiled);
    }
    clears.values.resize(clears.conditions.size());
    clears.table = states.data();
    clears.table_size = states.size();
    clears.stale = false;
}

const event_time& now() {
    if (!pass_time_known) {
        pass_time = event_clock_now();
        pass_time_known = true;
    }
    return pass_time;
}

// Where a block's variables live: its values, and its freshness cells
// (P_ok, P_age), which a condition reads as much as its registers.
struct block_range {
    const double* begin;
    const double* end;
    const register_block* block;
};

// The register block whose variable lives at address, from ranges sorted by
// their beginning.
const register_block* block_of(const std::vector<block_range>& ranges, const double* address) {
    auto after = std::upper_bound(ranges.begin(), ranges.end(), address,
                                  [](const double* a, const block_range& r) { return a < r.begin; });
    if (after == ranges.begin()) return nullptr;
    --after;
    return address < after->end ? after->block : nullptr;
}

// The blocks whose variables text names, added to inputs once each.
void add_inputs(const std::vector<block_range>& ranges, const std::string& text,
                std::vector<const register_block*>& inputs) {
    std::string error;
    std::vector<std::string> unknown;
    std::vector<const double*> bound;
    if (!expr_examine(text.c_str(), error, unknown, &bound)) return;
    for (const double* address : bound) {
        const register_block* block = block_of(ranges, address);
        if (block && std::find(inputs.begin(), inputs.end(), block) == inputs.end()) inputs.push_back(block);
    }
}

// The inputs of every alarm rule at once: the blocks are sorted once, and the
// variables never move, so what is found holds for the whole run.
void find_all_inputs() {
    std::vector<block_range> ranges;
    for (const device_config& device : devices) {
        for (const register_block& block : device.registers) {
            ranges.push_back({block.values.get(), block.values.get() + block.count, &block});
            if (block.freshness) ranges.push_back({block.freshness.get(), block.freshness.get() + 2, &block});
        }
    }
    std::sort(ranges.begin(), ranges.end(), [](const block_range& a, const block_range& b) { return a.begin < b.begin; });
    for (state_rule& rule : states) {
        if (!rule.alarm || rule.alarm->inputs_known) continue;
        rule_alarm& alarm = *rule.alarm;
        if (expr_parser) {
            if (rule.condition) add_inputs(ranges, *rule.condition, alarm.inputs);
            if (alarm.clear) add_inputs(ranges, *alarm.clear, alarm.inputs);
        }
        alarm.inputs_known = true;
    }
}

bool inputs_stale(const rule_alarm& alarm) {
    for (const register_block* block : alarm.inputs)
        if (!freshness_last_read_good(*block)) return true;
    return false;
}

// Whether this evaluation brings the rule something new: after the read of a
// block its conditions use, after a text poll for a rule with a regexp, and
// always for a rule that reads no register at all.
bool is_reading(const state_rule& rule, const rule_alarm& alarm, const alarm_occasion& occasion) {
    if (alarm.inputs.empty()) return true;
    if (occasion.transcript) return rule.regex != nullptr;
    return std::find(alarm.inputs.begin(), alarm.inputs.end(), occasion.polled) != alarm.inputs.end();
}

// Whether this evaluation may change the alarm. A rule with a regexp is
// decided over transcripts only (after a register block its captures do not
// exist); once active, only over the transcript of the device it became
// active on, so that another device's answer does not clear it.
bool decides_here(const state_rule& rule, const rule_alarm& alarm, const device_config& device,
                  const alarm_occasion& occasion) {
    if (!rule.regex) return true;
    if (!occasion.transcript) return false;
    return !alarm.active || alarm.device == device.name;
}

bool clear_holds(rule_alarm& alarm) {
    if (clears.ahead && alarm.clear_evaluated_in == clears.evaluation) return condition_holds(alarm.clear_value);
    if (!alarm.clear_compiled) alarm.clear_compiled = expr_compile(alarm.clear->c_str());
    return condition_holds(expr_evaluate(alarm.clear_compiled));
}

bool delay_over(const alarm_delay& delay, const rule_alarm& alarm, const event_time& time) {
    switch (delay.kind) {
        case alarm_delay_kind::none:
            return true;
        case alarm_delay_kind::readings:
            return alarm.pending_readings >= delay.amount;
        case alarm_delay_kind::time:
            return time.steady_ms - alarm.pending_since >= delay.amount;
    }
    return true;
}

const char* message_of(const state_rule& rule, const char* message) { return message ? message : rule.message.c_str(); }

// The alarm's state on the feed, after every change and every repeat, so
// that a reader that missed one learns the state again with the next.
void announce(const state_rule& rule, const rule_alarm& alarm) {
    if (!feed_enabled()) return;
    int64_t since_ms = alarm.since_ms != 0 ? alarm.since_ms : now().wall_ms;
    timespec since = {static_cast<time_t>(since_ms / 1000), static_cast<long>(since_ms % 1000) * 1000000};
    feed_alarm(rule.id.c_str(), rule.name.c_str(), alarm.active, since, alarm.last_message.c_str(),
               alarm.device.c_str());
}

void change_state(rule_alarm& alarm, const device_config& device, const event_time& time) {
    alarm.active = !alarm.active;
    alarm.pending = false;
    alarm.since_ms = time.wall_ms;
    alarm.device = device.name;
    states_changed = true;
    clears.stale = true;
}

void become_active(state_rule& rule, rule_alarm& alarm, const device_config& device, const char* message,
                   const event_time& time) {
    change_state(alarm, device, time);
    const char* text = message_of(rule, message);
    // The message is kept before the event's records go out, so that the
    // alarm record after them carries it.
    alarm.last_message = text;
    report_event(rule, device, text, time.seconds);
    announce(rule, alarm);
}

void become_normal(state_rule& rule, rule_alarm& alarm, const device_config& device, const event_time& time) {
    change_state(alarm, device, time);
    log_printf(LOG_NOTICE, "Level cleared: %s on device %s\n", rule.name.c_str(), device.name.c_str());
    announce(rule, alarm);
    if (alarm.clear_record) queue_send((ALARM_CLEAR_PREFIX + rule.id).c_str());
}

// One step toward the other state, or back to where it stands. True when the
// state changed.
bool step(state_rule& rule, rule_alarm& alarm, const device_config& device, bool holds, const char* message,
          bool reading) {
    bool toward = !alarm.active ? holds : alarm.clear ? clear_holds(alarm) : !holds;
    if (!toward) {
        alarm.pending = false;
        return false;
    }
    const event_time& time = now();
    if (!alarm.pending) {
        alarm.pending = true;
        alarm.pending_since = time.steady_ms;
        alarm.pending_readings = 0;
    }
    if (reading) ++alarm.pending_readings;
    if (!delay_over(alarm.active ? alarm.off_delay : alarm.on_delay, alarm, time)) return false;
    if (alarm.active)
        become_normal(rule, alarm, device, time);
    else
        become_active(rule, alarm, device, message, time);
    return true;
}

// While active, today's event again once per quantize period.
void repeat_if_due(state_rule& rule, rule_alarm& alarm, const device_config& device, const char* message) {
    int32_t before = rule.last_fired;
    raise_event_at(rule, device, message, now().seconds);
    if (rule.last_fired == before) return;
    alarm.last_message = message_of(rule, message);
    states_changed = true;
    announce(rule, alarm);
}

}  // namespace

void decide_alarm(state_rule& rule, const device_config& device, bool holds, const char* message,
                  const alarm_occasion& occasion) {
    rule_alarm& alarm = *rule.alarm;
    if (!alarm.inputs_known) find_all_inputs();
    bool changed = false;
    if (decides_here(rule, alarm, device, occasion)) {
        if (alarm.stale_hold && inputs_stale(alarm))
            alarm.pending = false;  // held: what the stale values say does not count
        else
            changed = step(rule, alarm, device, holds, message, is_reading(rule, alarm, occasion));
    }
    if (alarm.active && !changed) repeat_if_due(rule, alarm, device, message);
    rule.alarm_busy = alarm.active || alarm.pending;
}

namespace {

// Whether the set still stands for the tables as they are: each of its
// rules in the states table, active, with the clear it was found with. A
// table loaded anew can take the place of the old one.
BLOCK_PATH bool active_clears_hold() {
    if (clears.stale || clears.table != states.data() || clears.table_size != states.size()) return false;
    for (size_t i = 0; i < clears.rules.size(); ++i) {
        const state_rule& rule = *clears.rules[i];
        if (!rule.alarm || !rule.alarm->active || rule.alarm->clear_compiled != clears.conditions[i]) return false;
    }
    return true;
}

}  // namespace

void alarm_states_replaced() { clears.stale = true; }

BLOCK_PATH void alarm_evaluate_clears() {
    ++clears.evaluation;
    if (!active_clears_hold()) {
        try {
            find_active_clears();
        } catch (const std::bad_alloc&) {
            clears.stale = true;  // decided alone, in their turn
            return;
        }
    }
    if (clears.conditions.empty()) return;
    expr_evaluate_in_order(clears.conditions.data(), clears.conditions.size(), clears.values.data());
    for (size_t i = 0; i < clears.rules.size(); ++i) {
        rule_alarm& alarm = *clears.rules[i]->alarm;
        alarm.clear_value = clears.values[i];
        alarm.clear_evaluated_in = clears.evaluation;
    }
    clears.ahead = true;
}

BLOCK_PATH void alarm_evaluation_done() {
    clears.ahead = false;
    pass_time_known = false;
    if (!states_changed) return;
    states_changed = false;
    save_alarm_states();
}

bool any_alarm_rule() {
    for (const state_rule& rule : states)
        if (rule.alarm) return true;
    return false;
}
