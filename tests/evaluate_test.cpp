// Rule evaluation in-process: the tables are built by hand, the real
// expression parser, event step and log sink run underneath, and what a
// user sees is read back from the log file.
#include <locale.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "model_test.h"
#include "rules/evaluate.h"
#include "rules/expr.h"

namespace {

// Builds the two log entries one raised event leaves, in the order they are written: a NOTICE
// naming rule and device, whatever the rule's own level, then the rule's message under the tag of
// its level.
std::vector<std::string> event_entries(const std::string& rule, const std::string& device, const std::string& tag,
                                       const std::string& message) {
    return {entry("NOTICE", "Level reached: " + rule + " on device " + device), entry(tag, message)};
}

// The tests share the model's global tables: devices[0] is the text device, devices[1] the Modbus
// one, and states holds the rules in the order add_rule was called, which is also the order their
// entries are expected in.
class RuleEvaluation : public model_test {
protected:
    void SetUp() override {
        model_test::SetUp();
        register_operators();
        ASSERT_EQ(open_log(log_path.c_str(), "evaluate_test"), 1);
        settings.quantize = 1;
        settings.queue_id = QUEUE_NONE;

        port_config port;
        port.name = "port_line";
        port.device = "/dev/null";
        ports.push_back(std::move(port));

        device_config thermo;
        thermo.name = "thermo";
        thermo.protocol = PROTOCOL_TEXTIO;
        // The device points at the element inside ports, so the port is added before both devices
        // and no other port follows.
        thermo.port = &ports.back();
        devices.push_back(std::move(thermo));

        device_config tank;
        tank.name = "tank";
        tank.address = 3;
        tank.protocol = PROTOCOL_MODBUS;
        tank.port = &ports.back();
        devices.push_back(std::move(tank));
    }

    // Adds a rule the way the loader does: regexp compiled with the same
    // options, level as a syslog priority.
    void add_rule(const std::string& id, std::optional<std::string> condition, std::optional<std::string> regexp,
                  const std::string& message, int level = 5) {
        state_rule rule;
        rule.id = "state_" + id;
        rule.name = id;
        rule.condition = std::move(condition);
        // Without a regexp the rule's regex is left unset. Patterns given here must compile:
        // g_regex_new returns null for a bad one, and with no GError requested the rule would
        // silently look like one without a regexp.
        if (regexp)
            rule.regex = g_regex_new(
                regexp->c_str(), static_cast<GRegexCompileFlags>(G_REGEX_MULTILINE | G_REGEX_DOTALL | G_REGEX_OPTIMIZE),
                G_REGEX_MATCH_NEWLINE_ANY, nullptr);
        rule.message = message;
        rule.reaction = REACTION_LOG;
        rule.level = level;
        states.push_back(std::move(rule));
    }

    // Every rule may raise its event again at once.
    void forget_events() {
        // A zero last_fired lifts the quantize limit, so evaluations in quick succession don't
        // hide each other's events.
        for (state_rule& rule : states) rule.last_fired = 0;
    }

    // Returns just what this poll logged, provided earlier entries were already read. A test of
    // the quantize limit must call evaluate_states_textio directly, because this helper resets the
    // limit first.
    std::vector<std::string> evaluate_text(const char* transcript) {
        forget_events();
        evaluate_states_textio(devices[0], transcript);
        return log_file.new_entries();
    }

    // Takes no transcript: conditions see whatever register variables are bound at the time of the
    // call.
    std::vector<std::string> evaluate_modbus() {
        forget_events();
        evaluate_states_modbus(devices[1]);
        return log_file.new_entries();
    }
};

const std::vector<std::string> NOTHING;

TEST_F(RuleEvaluation, ConditionOverACaptureDecidesAndTheCaptureFillsTheMessage) {
    // Level 4 is the syslog priority for warnings, hence the WARNING tag below; the default 5
    // gives NOTICE.
    add_rule("hot", "match0 > 20", "T=(\\d+)", "Temp match0", 4);
    struct {
        const char* transcript;
        std::vector<std::string> logged;
    } cases[] = {
        {"T=25\n", event_entries("hot", "thermo", "WARNING", "Temp 25")},
        {"T=15\n", NOTHING},
        {"no reading\n", NOTHING},
        {nullptr, NOTHING},  // the transcript was lost
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transcript ? c.transcript : "(no transcript)");
        EXPECT_EQ(evaluate_text(c.transcript), c.logged);
    }
}

TEST_F(RuleEvaluation, WithoutConditionAMatchDecidesAndOnlyTheFirstCaptureIsQuoted) {
    add_rule("hot", std::nullopt, "T=(\\d+)", "Temp match0");
    // Both 25 and 30 match, but match0 stands for the first capture alone.
    EXPECT_EQ(evaluate_text("T=25\nT=30\n"), event_entries("hot", "thermo", "NOTICE", "Temp 25"));
    EXPECT_EQ(evaluate_text("T=\n"), NOTHING);
    EXPECT_EQ(evaluate_text(""), NOTHING);
    EXPECT_EQ(evaluate_text(nullptr), NOTHING);
}

TEST_F(RuleEvaluation, LaterCapturesFillTokensThatShareTheirPrefix) {
    // "match1" is also the first six characters of "match10".
    add_rule("pair", "match0 == 1 && match1 == 2", "v=(\\d+)", "a=match1 b=match10");
    // The captures are 1 and 2. Replacing match1 by 2 inside "match10" leaves the final 0
    // standing, so b becomes 20.
    EXPECT_EQ(evaluate_text("v=1 v=2"), event_entries("pair", "thermo", "NOTICE", "a=2 b=20"));
}

TEST_F(RuleEvaluation, MessageWithoutTokensIsLoggedAsWritten) {
    // match2 is the third capture, 3 in this transcript. The percent sequences would be mangled,
    // or worse, if the message were ever used as a printf format.
    add_rule("plain", "match2 == 3", "v=(\\d+)", "Pump %s at 100% (%n)");
    EXPECT_EQ(evaluate_text("v=1 v=2 v=3"), event_entries("plain", "thermo", "NOTICE", "Pump %s at 100% (%n)"));
}

TEST_F(RuleEvaluation, ConditionIsEvaluatedWhenTheRegexpDoesNotMatch) {
    add_rule("always", "1", "T=(\\d+)", "always match0");
    // If an undefined match0 were read as 0 this condition would hold; the missing "never" entry
    // shows that it makes the condition fail instead.
    add_rule("reads_capture", "match0 >= 0", "T=(\\d+)", "never");
    EXPECT_EQ(evaluate_text("nothing here"), event_entries("always", "thermo", "NOTICE", "always match0"));
}

TEST_F(RuleEvaluation, MatchWithoutItsGroupDefinesNoVariableAndSubstitutesNothing) {
    // In "T=;T=5;" match0 is 5, but there is no second capture, so match1 is undefined and the
    // whole condition fails.
    add_rule("optional_group", "match0 == 5 && match1 >= 0", "T=(\\d+)?;", "v=match0 w=match1");
    add_rule("no_group", std::nullopt, "T=\\d+", "seen match0");
    // Variables are numbered by captures, not by matches: the second match supplies match0, and
    // the match1 token stays as text.
    add_rule("second_capture", "match0 == 5", "T=(\\d+)?;", "v=match0 w=match1");
    std::vector<std::string> expected = event_entries("no_group", "thermo", "NOTICE", "seen match0");
    std::vector<std::string> second = event_entries("second_capture", "thermo", "NOTICE", "v=5 w=match1");
    expected.insert(expected.end(), second.begin(), second.end());
    // The first match has no group 1; only the second defines match0.
    EXPECT_EQ(evaluate_text("T=;T=5;"), expected);
}

TEST_F(RuleEvaluation, MatchVariablesExistOnlyWhileTheirRuleIsEvaluated) {
    add_rule("defines", "match0 > 0", "T=(\\d+)", "defines match0");
    // With no regexp of its own, this rule could hold only if the 25 captured by the rule before
    // it were still defined.
    add_rule("borrows", "match0 > 0", std::nullopt, "borrows");
    EXPECT_EQ(evaluate_text("T=25"), event_entries("defines", "thermo", "NOTICE", "defines 25"));
    EXPECT_EQ(evaluate_text("no reading"), NOTHING);
    EXPECT_EQ(evaluate_modbus(), NOTHING);
}

TEST_F(RuleEvaluation, ModbusVariantDecidesByConditionAlone) {
    double level_value = 812;
    // The binding keeps the address of level_value, so the assignments below change what lvl0
    // reads without binding again.
    expr_bind_register_variables("lvl", &level_value, 1);
    add_rule("regexp_only", std::nullopt, ".*", "matched");
    add_rule("high", "lvl0 > 800", "T=(\\d+)", "Level match0", 3);
    add_rule("neither", std::nullopt, std::nullopt, "never");

    // The message is not substituted after a register block.
    EXPECT_EQ(evaluate_modbus(), event_entries("high", "tank", "ERROR", "Level match0"));
    // The boundary itself: 800 > 800 is false.
    level_value = 800;
    EXPECT_EQ(evaluate_modbus(), NOTHING);

    // After a text poll the regexp-only rule matches and the condition-only
    // decision is the same, naming the text device.
    level_value = 812;
    std::vector<std::string> expected = event_entries("regexp_only", "thermo", "NOTICE", "matched");
    // "anything" has no "T=" in it, so there is no capture and match0 stays in the message.
    std::vector<std::string> high = event_entries("high", "thermo", "ERROR", "Level match0");
    expected.insert(expected.end(), high.begin(), high.end());
    EXPECT_EQ(evaluate_text("anything"), expected);
    // The binding must go before level_value leaves scope. The checks above are EXPECT, not
    // ASSERT, so a failed one still reaches this line.
    expr_unbind_register_variables("lvl", 1);
}

TEST_F(RuleEvaluation, RepeatedHoldingWithinQuantizeRaisesOneEvent) {
    add_rule("hot", std::nullopt, "T=(\\d+)", "Temp match0");
    EXPECT_EQ(evaluate_text("T=25"), event_entries("hot", "thermo", "NOTICE", "Temp 25"));
    // Called directly so that last_fired survives: T=26 matches too, and only the quantize limit
    // keeps it out of the log.
    evaluate_states_textio(devices[0], "T=26");
    EXPECT_EQ(log_file.new_entries(), NOTHING);
}

// Conditions over captures are decided together after the matching; each
// rule still reports in its turn, quoting its own captures of this poll, and
// one that its quantize limit holds back reports nothing.
TEST_F(RuleEvaluation, ConditionsOverCapturesReportInRuleOrderWithThisPollsCaptures) {
    add_rule("hot", "match0 > 20", "T=(\\d+)", "Temp match0", 4);
    add_rule("cold", "match0 < 10", "T=(\\d+)", "Cold match0");
    add_rule("rising", "match1 > match0", "v=(\\d+)", "v match0 then match1");
    auto both = [](const std::string& temp, const std::string& rise) {
        std::vector<std::string> entries = event_entries("hot", "thermo", "WARNING", "Temp " + temp);
        for (const std::string& e : event_entries("rising", "thermo", "NOTICE", "v " + rise)) entries.push_back(e);
        return entries;
    };
    EXPECT_EQ(evaluate_text("T=25 v=1 v=2"), both("25", "1 then 2"));
    // Both conditions hold again (30 > 20, 4 > 3), but the limit is still in force. The next poll
    // must then quote 31, 5 and 6, with nothing left over from this one.
    evaluate_states_textio(devices[0], "T=30 v=3 v=4");
    EXPECT_EQ(log_file.new_entries(), NOTHING);
    EXPECT_EQ(evaluate_text("T=31 v=5 v=6"), both("31", "5 then 6"));
    // Only "cold" holds: 5 > 20 fails for "hot" and 5 > 6 for "rising".
    EXPECT_EQ(evaluate_text("T=5 v=6 v=5"), event_entries("cold", "thermo", "NOTICE", "Cold 5"));
}

// The text a group captures and the number a condition must read from it, written as a literal for
// the expression.
struct capture_case {
    const char* capture;
    const char* value;
};

// Captures and the numbers they stand for in a condition.
const capture_case CAPTURE_CASES[] = {
    {"0x1F", "31"}, {"12abc", "12"},   {"", "0"},      {"abc", "0"}, {"  7", "7"},
    {"1.5", "1.5"}, {"-2.5e1", "-25"}, {"+.5", "0.5"}, {"1,5", "1"},
};

// Keeps the check apart from its tests so that the same table runs under the default locale and
// under one with a decimal comma.
class CaptureValue : public RuleEvaluation {
protected:
    void expect_capture_values() {
        for (const capture_case& c : CAPTURE_CASES) {
            SCOPED_TRACE(std::string("capture \"") + c.capture + "\"");
            states.clear();
            // The group takes everything up to the semicolon, even nothing. The condition compares
            // the number while the message quotes the raw text: capture 0x1F must equal 31 yet be
            // logged as v=[0x1F].
            add_rule("value", std::string("match0 == ") + c.value, "v=([^;]*);", "v=[match0]");
            std::string transcript = std::string("v=") + c.capture + ";";
            EXPECT_EQ(evaluate_text(transcript.c_str()),
                      event_entries("value", "thermo", "NOTICE", std::string("v=[") + c.capture + "]"));
            // The next round clears states, so the regex is released here, and the null pointer
            // keeps later cleanup from meeting a freed one.
            g_regex_unref(states[0].regex);
            states[0].regex = nullptr;
        }
    }
};

TEST_F(CaptureValue, ReadsTheLongestNumberPrefix) { expect_capture_values(); }

// A locale whose decimal separator is a comma: a system one when installed,
// otherwise a minimal one built for this test.
bool switch_to_comma_locale(const temp_dir& dir) {
    // A successful setlocale already switches the whole process, so the first installed name ends
    // the search.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
        if (setlocale(LC_NUMERIC, name)) return true;
    std::string definition = dir.write("comma.def",
                                       "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
                                       "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
                                       "grouping 3;3\nEND LC_NUMERIC\n");
    run_program({"/usr/bin/localedef", "-c", "-i", definition, "-f", "ANSI_X3.4-1968", dir.path() + "/comma"});
    // glibc looks up locales in LOCPATH, so it must be set before setlocale and is removed right
    // after. If localedef produced nothing, setlocale returns null and the caller skips its test.
    setenv("LOCPATH", dir.path().c_str(), 1);
    bool switched = setlocale(LC_NUMERIC, "comma") != nullptr;
    unsetenv("LOCPATH");
    return switched;
}

TEST_F(CaptureValue, IgnoresTheEnvironmentsDecimalComma) {
    temp_dir locale_dir;
    if (!switch_to_comma_locale(locale_dir)) GTEST_SKIP() << "no locale with a decimal comma";
    // Proves the switch took effect. A conversion that followed this locale would read "1.5" as 1
    // and "1,5" as 1.5, the reverse of what the table demands.
    ASSERT_STREQ(localeconv()->decimal_point, ",");
    expect_capture_values();
    // The numeric locale belongs to the process, so it is put back for the tests that run
    // afterwards.
    setlocale(LC_NUMERIC, "C");
}

}  // namespace
