// Fuzz target for the transcript path: arbitrary bytes from a text device
// (up to the first NUL, as the daemon's transcript holds them) go through
// every rule's regular expression, the match variables, the conditions, the
// message substitution and the event's log line.
#include <glib.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <syslog.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "rules/evaluate.h"
#include "rules/expr.h"

namespace {

constexpr GRegexCompileFlags RULE_REGEX_COMPILE =
    static_cast<GRegexCompileFlags>(G_REGEX_MULTILINE | G_REGEX_DOTALL | G_REGEX_OPTIMIZE);

struct rule_text {
    const char* condition;  // or null
    const char* regexp;
    const char* message;
};

// The shipped examples' rules and a few that stress captures: one per
// character, optional groups, back references, Unicode classes.
constexpr rule_text RULES[] = {
    {"match0 > 30", "T=(\\d+\\.?\\d*)", "Temperature high: match0 C"},
    {nullptr, "ALARM", "The thermometer reports an alarm"},
    {"match0 >= 0 & match1 < 1e9", "(.)", "chars match0 match1 match10"},
    {nullptr, "v=([^;]*);", "v=match0 w=match1"},
    {"match0 == 5 || match1 >= 0", "T=(\\d+)?;", "opt match0 match1"},
    {nullptr, "^(\\w+)\\s*=\\s*(\\S+)$", "line match0"},
    {nullptr, "(\\p{L}+)(\\d)\\2", "letters match0"},
    {"match0 << 3 >> 1 | 7", "(0x[0-9a-fA-F]+|[-+.\\deE]+)", "number match0"},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    create_expr_parser();
    register_operators();
    open_log("/dev/null", "transcript_fuzz");
    settings.quantize = 1;
    settings.queue_id = QUEUE_NONE;
    device_config& device = devices.emplace_back();
    device.name = "fuzzed";
    device.protocol = PROTOCOL_TEXTIO;
    for (const rule_text& text : RULES) {
        state_rule& rule = states.emplace_back();
        rule.id = "state_fuzz";
        rule.name = "fuzz";
        if (text.condition) rule.condition = text.condition;
        rule.regex = g_regex_new(text.regexp, RULE_REGEX_COMPILE, G_REGEX_MATCH_NEWLINE_ANY, nullptr);
        if (!rule.regex) __builtin_trap();
        rule.message = text.message;
        rule.reaction = REACTION_LOG;
        rule.level = LOG_NOTICE;
    }
    // The regexes are released as the fatal exit releases them, before the
    // tables' own destructors forget them and the leak check runs.
    atexit(release_config);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string transcript(reinterpret_cast<const char*>(data), size);
    for (state_rule& rule : states) rule.last_fired = 0;  // every rule that holds reports
    evaluate_states_textio(devices[0], transcript.c_str());
    return 0;
}
