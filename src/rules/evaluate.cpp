// Rule evaluation: after each register block every rule is decided by its
// condition; after a text device's script every rule's regular expression
// is matched against the transcript first, its captures becoming match
// variables and taking the place of "match<k>" in a copy of the message.
#include "rules/evaluate.h"

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <new>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/replace_token.h"
#include "core/block_path.h"
#include "core/wait.h"
#include "log/log.h"
#include "rules/alarm.h"
#include "rules/capture_value.h"
#include "rules/event_clock.h"
#include "rules/events.h"
#include "rules/expr.h"

namespace {

// A condition the parser cannot take yields 0: it does not hold, and
// nothing is reported. It is compiled at the rule's first evaluation.
BLOCK_PATH expr_condition* compiled_condition(state_rule& rule) {
    if (!rule.compiled) rule.compiled = expr_compile(rule.condition->c_str());
    return rule.compiled;
}

bool condition_of_rule_holds(state_rule& rule) { return condition_holds(expr_evaluate(compiled_condition(rule))); }

// The conditions of the rules after a register block, in rule order, and
// their values. Kept from block to block, so that they allocate only when
// the rules first grow.
std::vector<expr_condition*> block_conditions;
std::vector<double> block_values;

// Evaluates every rule's condition into block_values, all at once: the
// conditions change nothing but variables, and the events that follow read
// none, so the values are what deciding rule after rule would give. False
// when the lists cannot grow.
BLOCK_PATH bool evaluate_block_conditions() {
    block_conditions.clear();
    try {
        for (state_rule& rule : states) {
            check_for_signal_now_and_then();  // the first block compiles every condition
            if (rule.condition) block_conditions.push_back(compiled_condition(rule));
        }
        block_values.resize(block_conditions.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    expr_evaluate_in_order(block_conditions.data(), block_conditions.size(), block_values.data());
    return true;
}

// The values of the conditions a text device's rules can have decided
// before any matching: per rule (in rule order) the index of its value in
// block_values, or NO_VALUE_AHEAD for a rule that is decided alone.
constexpr size_t NO_VALUE_AHEAD = static_cast<size_t>(-1);

// Which of the text rules' conditions are decided before the matching, and
// whether any is: the conditions that name no match variable, since their
// values do not depend on the captures, and only when no condition writes a
// variable, so that no evaluation can see another's effect and the order is
// free (otherwise every rule is decided alone, in turn). Made at the rules'
// first evaluation, when their conditions are compiled, and kept while every
// rule keeps its compiled condition.
//
// When the order is free, the conditions that name match variables are
// decided after the matching instead, all together: each such rule is
// matched first, its message and captures kept, and its condition's value
// is known when its turn comes to be decided (rules/expr.h,
// expr_evaluate_with_matches).
struct text_plan {
    std::vector<const expr_condition*> compiled;  // per rule: its condition's compiled form, or null
    std::vector<size_t> value_of_rule;            // per rule: its index in block_values, or NO_VALUE_AHEAD
    std::vector<expr_condition*> ahead;           // the conditions decided ahead, in rule order
    bool any_ahead = false;                       // false: every rule is decided alone
    std::vector<size_t> after_of_rule;            // per rule: its index in after, or NO_VALUE_AHEAD
    std::vector<expr_condition*> after;           // the conditions decided after the matching, in rule order
    std::vector<bool> alarmed;                    // per rule: whether it is an alarm
};
text_plan text_rules_plan;

// Whether the plan was made for the rules as they are now.
bool text_plan_holds() {
    if (text_rules_plan.compiled.size() != states.size()) return false;
    for (size_t i = 0; i < states.size(); ++i) {
        const state_rule& rule = states[i];
        if (text_rules_plan.compiled[i] != (rule.condition ? rule.compiled : nullptr) ||
            (rule.condition && !rule.compiled) || text_rules_plan.alarmed[i] != static_cast<bool>(rule.alarm))
            return false;
    }
    return true;
}

void make_text_plan() {
    text_plan plan;
    plan.compiled.assign(states.size(), nullptr);
    plan.value_of_rule.assign(states.size(), NO_VALUE_AHEAD);
    plan.after_of_rule.assign(states.size(), NO_VALUE_AHEAD);
    plan.alarmed.assign(states.size(), false);
    plan.any_ahead = true;
    for (size_t i = 0; i < states.size(); ++i) {
        check_for_signal_now_and_then();  // the first evaluation compiles every condition
        state_rule& rule = states[i];
        plan.alarmed[i] = static_cast<bool>(rule.alarm);
        if (!rule.condition) continue;
        expr_condition* condition = compiled_condition(rule);
        plan.compiled[i] = condition;
        if (expr_assigns(condition)) plan.any_ahead = false;
        if (expr_names_matches(condition)) {
            // An alarm's clear condition reads the rule's match variables
            // as its alarm step runs: such a rule is decided alone.
            if (rule.alarm) continue;
            plan.after_of_rule[i] = plan.after.size();
            plan.after.push_back(condition);
            continue;
        }
        plan.value_of_rule[i] = plan.ahead.size();
        plan.ahead.push_back(condition);
    }
    if (!plan.any_ahead) {
        plan.after.clear();
        plan.after_of_rule.assign(states.size(), NO_VALUE_AHEAD);
    }
    text_rules_plan = std::move(plan);
}

// Evaluates the conditions the plan decides ahead into block_values. False
// when nothing was evaluated ahead.
bool evaluate_text_conditions_ahead() {
    try {
        if (!text_plan_holds()) make_text_plan();
        if (!text_rules_plan.any_ahead) return false;
        block_values.resize(text_rules_plan.ahead.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    expr_evaluate_in_order(text_rules_plan.ahead.data(), text_rules_plan.ahead.size(), block_values.data());
    return true;
}

// The working copy of the message of the rule being evaluated and the
// capture being taken, kept from rule to rule and from poll to poll: they
// allocate only when a message or a capture is longer than any before.
std::vector<char> working_message;
std::vector<char> substitution_scratch;
std::string capture_text;

// One rule's evaluation over a transcript.
struct text_evaluation {
    const state_rule* rule = nullptr;
    // Whether working_message holds the rule's message, rewritten by the
    // substitutions so far (up to its first NUL); it is copied at the first
    // capture, and until then the rule's own message is the message.
    bool message_copied = false;
    bool copy_failed = false;      // the copy could not be allocated
    bool defines_matches = false;  // only a rule with a condition has match variables
    int match_index = 0;           // match variables defined so far: names the next token
    bool matched = false;
    // Matched ahead of its turn, for its condition only: the message is left
    // alone (made in the rule's turn should the condition hold), and a
    // failure is not reported but ends the evaluation (failed), which is then
    // done again in its turn.
    bool quiet = false;
    bool failed = false;
    std::vector<double>* captures = nullptr;  // where a quiet evaluation keeps its captures' values
};

void start_evaluation(text_evaluation& evaluation, const state_rule& rule) {
    evaluation.rule = &rule;
    evaluation.defines_matches = rule.condition.has_value();
}

// The message the rule reports; null when its copy could not be allocated
// (the rule's own message is reported then).
const char* evaluated_message(const text_evaluation& evaluation) {
    if (evaluation.copy_failed) return nullptr;
    return evaluation.message_copied ? working_message.data() : evaluation.rule->message.c_str();
}

void report_message_growth_failure() { log_printf(LOG_ERR, "Failed to reallocate .. bytes of memory, var=message\n"); }

// A failure of the evaluation: reported, or in a quiet one kept.
bool report_growth_failure(text_evaluation& evaluation) {
    if (evaluation.quiet)
        evaluation.failed = true;
    else
        report_message_growth_failure();
    return false;
}

// The rule's message into working_message, before its first substitution.
bool copy_message(text_evaluation& evaluation) {
    const std::string& message = evaluation.rule->message;
    size_t size = message.size() + 1;
    try {
        working_message.assign(message.c_str(), message.c_str() + size);
    } catch (const std::bad_alloc&) {
        log_printf(LOG_ERR, "Failed to allocate %i bytes of memory, var=message\n", static_cast<int>(size));
        evaluation.copy_failed = true;
        return false;
    }
    evaluation.message_copied = true;
    return true;
}

// Puts the capture in place of every occurrence of token in the working
// message, enlarged first by the capture's length. False when it cannot be
// enlarged: it then keeps the text it had.
bool substitute_capture(text_evaluation& evaluation, const char* token) {
    size_t size = strlen(working_message.data()) + capture_text.size() + 1;
    try {
        working_message.resize(size);
        if (substitution_scratch.size() < size) substitution_scratch.resize(size);
    } catch (const std::bad_alloc&) {
        return report_growth_failure(evaluation);
    }
    replace_token_using(token, capture_text.c_str(), working_message.data(), size, substitution_scratch.data());
    return true;
}

// Defines the next match variable with the capture's value, which goes
// straight into the variable's cell. False when memory runs out; no
// variable is defined then.
bool define_match_variable(text_evaluation& evaluation) {
    double value = capture_value(capture_text.c_str());
    if (evaluation.captures) {
        try {
            evaluation.captures->push_back(value);
        } catch (const std::bad_alloc&) {
            evaluation.failed = true;
            return false;
        }
    }
    if (!expr_define_match(evaluation.match_index, value)) {
        if (evaluation.quiet) {
            evaluation.failed = true;
            return false;
        }
        log_printf(LOG_ERR, "Failed to allocate %i bytes of memory, var=match_vals\n",
                   static_cast<int>((evaluation.match_index + 1) * sizeof(double)));
        return false;
    }
    ++evaluation.match_index;
    return true;
}

// Handles the current match of subject; false when the matching of the
// rule must end. A match whose group 1 took no part (or that has no group
// 1) defines no variable and leaves the message as it is.
bool take_match(text_evaluation& evaluation, const GMatchInfo* info, const char* subject) {
    if (!evaluation.quiet && (evaluation.copy_failed || (!evaluation.message_copied && !copy_message(evaluation))))
        return report_growth_failure(evaluation);
    gint start = -1;
    gint end = -1;
    if (!g_match_info_fetch_pos(info, 1, &start, &end) || start == -1) return true;

    try {
        capture_text.assign(subject + start, static_cast<size_t>(end - start));
    } catch (const std::bad_alloc&) {
        return report_growth_failure(evaluation);
    }
    bool go_on = evaluation.quiet || substitute_capture(evaluation, expr_match_token(evaluation.match_index));
    if (go_on && evaluation.defines_matches) go_on = define_match_variable(evaluation);
    return go_on;
}

// Every non-overlapping match of the rule's expression, in order. A 64 KiB
// transcript can hold 65,536 matches: a termination signal is looked for
// between them.
void match_transcript(text_evaluation& evaluation, const state_rule& rule, const char* transcript) {
    GMatchInfo* info = nullptr;
    evaluation.matched = g_regex_match(rule.regex, transcript, G_REGEX_MATCH_NEWLINE_ANY, &info);
    while (g_match_info_matches(info)) {
        check_for_signal_now_and_then();
        if (!take_match(evaluation, info, transcript)) break;
        g_match_info_next(info, nullptr);
    }
    g_match_info_free(info);
}

// With a condition the condition alone decides, whether the expression
// matched or not; without one, a match does. value_ahead is the condition's
// value when it was evaluated before the matching, or null.
bool text_rule_holds(const text_evaluation& evaluation, state_rule& rule, const double* value_ahead) {
    if (!rule.condition) return evaluation.matched;
    return value_ahead ? condition_holds(*value_ahead) : condition_of_rule_holds(rule);
}

// The rule's event or alarm step, once it is decided.
void report_text_rule(state_rule& rule, const device_config& device, bool holds, const char* message) {
    if (rule.alarm)
        alarm_evaluated(rule, device, holds, message, alarm_occasion{nullptr, true});
    else if (holds)
        raise_event(rule, device, message);
}

void evaluate_text_rule(state_rule& rule, const device_config& device, const char* transcript,
                        const double* value_ahead) {
    text_evaluation evaluation;
    start_evaluation(evaluation, rule);
    if (rule.regex && transcript) match_transcript(evaluation, rule, transcript);

    // Without a working message the rule's own message is reported.
    const char* message = evaluated_message(evaluation);
    bool holds = text_rule_holds(evaluation, rule, value_ahead);
    report_text_rule(rule, device, holds, message);
    // Match variables live only while their own rule is evaluated.
    if (evaluation.defines_matches) expr_remove_matches();
}

// The rules whose conditions are decided after the matching, matched ahead
// of their turn: per rule (by its index in the plan's after list) its
// captures' values. Kept from poll to poll, so that they allocate only when
// the rules first run or the captures grow longer than before.
struct matched_ahead_rules {
    std::vector<double> captures;        // the captures' values, rule after rule
    std::vector<size_t> first_capture;   // per rule: its first capture's index in captures
    std::vector<size_t> captures_taken;  // per rule: how many
    std::vector<double> values;          // per rule: its condition's value
};
matched_ahead_rules matched_ahead;

// Sizes the lists for count rules; false when they cannot grow.
bool prepare_matched_ahead(size_t count) {
    try {
        matched_ahead.first_capture.resize(count);
        matched_ahead.captures_taken.assign(count, 0);
        matched_ahead.values.resize(count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    matched_ahead.captures.clear();
    return true;
}

// Matches the rule quietly and keeps its captures' values, as its entry at
// index. False when something failed: nothing was reported, and the rule is
// then evaluated in its turn as any other.
bool match_ahead(state_rule& rule, size_t index, const char* transcript) {
    text_evaluation evaluation;
    start_evaluation(evaluation, rule);
    evaluation.quiet = true;
    evaluation.captures = &matched_ahead.captures;
    matched_ahead.first_capture[index] = matched_ahead.captures.size();
    if (rule.regex && transcript) match_transcript(evaluation, rule, transcript);
    expr_remove_matches();
    if (evaluation.failed) return false;
    matched_ahead.captures_taken[index] = matched_ahead.captures.size() - matched_ahead.first_capture[index];
    return true;
}

// Matches the plan's after rules ahead, in rule order, and decides their
// conditions; the number of rules (from the first) that were matched ahead,
// which are decided in their turn from what was kept. Not while a register
// variable is named like a match variable: each rule's captures remove it
// as the rule is done, which later rules must see in turn.
size_t match_rules_ahead(const char* transcript) {
    const text_plan& plan = text_rules_plan;
    if (plan.after.empty() || expr_has_match_named_variables() || !prepare_matched_ahead(plan.after.size()))
        return 0;
    size_t rule = 0;
    for (; rule < states.size(); ++rule) {
        size_t index = plan.after_of_rule[rule];
        if (index == NO_VALUE_AHEAD) continue;
        check_for_signal_now_and_then();
        if (!match_ahead(states[rule], index, transcript)) break;
    }
    // Rules not matched ahead have no captures; their values are not used.
    for (size_t i = rule; i < states.size(); ++i) {
        size_t index = plan.after_of_rule[i];
        if (index == NO_VALUE_AHEAD) continue;
        matched_ahead.first_capture[index] = 0;
        matched_ahead.captures_taken[index] = 0;
    }
    expr_evaluate_with_matches(plan.after.data(), plan.after.size(), matched_ahead.first_capture.data(),
                               matched_ahead.captures_taken.data(), matched_ahead.captures.data(),
                               matched_ahead.values.data());
    return rule;
}

// A rule matched ahead, in its turn (no such rule is an alarm). Only an
// event needs its message: a condition that does not hold, or an event that
// its quantize limit holds back, ends it; otherwise the rule is evaluated as
// any other, which makes the message and decides it by its own parser.
void decide_matched_ahead(state_rule& rule, size_t index, const device_config& device, const char* transcript) {
    if (!condition_holds(matched_ahead.values[index]) || !event_due(rule, event_clock_seconds())) return;
    evaluate_text_rule(rule, device, transcript, nullptr);
}

// What the rules match: the transcript itself when it is valid UTF-8, which
// keeps every result exactly as it was; otherwise a copy in which each byte
// that does not begin a valid sequence (a lone 0xFF, each byte of a truncated
// or overlong sequence or of an encoded surrogate) is replaced by U+FFFD.
// The matcher is compiled for UTF-8 and takes its subject to be valid
// without checking it (it would read past the end of invalid text); matching
// raw bytes instead would put invalid text into captures, messages and log
// lines. The copy, when one is needed, is kept in repaired.
const char* matchable_text(const char* transcript, std::unique_ptr<gchar, decltype(&g_free)>& repaired) {
    if (!transcript || g_utf8_validate(transcript, -1, nullptr)) return transcript;
    repaired.reset(g_utf8_make_valid(transcript, -1));
    return repaired.get();
}

}  // namespace

BLOCK_PATH void evaluate_states_modbus(const device_config& device, const register_block* polled) {
    bool evaluated = evaluate_block_conditions();
    alarm_evaluate_clears();
    size_t next = 0;
    for (state_rule& rule : states) {
        check_for_signal_now_and_then();
        if (!rule.condition) continue;  // a rule with only a regexp needs a transcript
        bool holds = evaluated ? condition_holds(block_values[next++]) : condition_of_rule_holds(rule);
        if (rule.alarm)
            alarm_evaluated(rule, device, holds, nullptr, alarm_occasion{polled, false});
        else if (holds)
            raise_event(rule, device, nullptr);
    }
    alarm_evaluation_done();
}

void evaluate_states_textio(const device_config& device, const char* transcript) {
    std::unique_ptr<gchar, decltype(&g_free)> repaired(nullptr, g_free);
    const char* text = matchable_text(transcript, repaired);
    bool ahead = evaluate_text_conditions_ahead();
    size_t matched_before = ahead ? match_rules_ahead(text) : 0;
    for (size_t i = 0; i < states.size(); ++i) {
        check_for_signal_now_and_then();
        if (i < matched_before && text_rules_plan.after_of_rule[i] != NO_VALUE_AHEAD) {
            decide_matched_ahead(states[i], text_rules_plan.after_of_rule[i], device, text);
            continue;
        }
        size_t slot = ahead ? text_rules_plan.value_of_rule[i] : NO_VALUE_AHEAD;
        evaluate_text_rule(states[i], device, text, slot == NO_VALUE_AHEAD ? nullptr : &block_values[slot]);
    }
    alarm_evaluation_done();
}
