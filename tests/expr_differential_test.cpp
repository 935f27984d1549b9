// Compiled conditions against a fresh parse: every condition of a table and
// a few thousand generated ones is evaluated from its compiled form and by
// a fresh parse of the same text in the one parser, with the same register
// and match variables, and the two values must agree bit for bit (any NaN
// equals any NaN). Text rules run through the real rule evaluation with 0,
// 1 and several captures, naming captures that exist and ones that do not.
#include <glib.h>
#include <math.h>
#include <string.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "model_test.h"
#include "rules/evaluate.h"
#include "rules/expr.h"
#include "rules/expr_reference.h"

namespace {

bool same_value(double a, double b) {
    if (isnan(a) && isnan(b)) return true;
    return memcmp(&a, &b, sizeof a) == 0;
}

std::string shown(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Register values that reach the corners of the operand conversion.
const double R_VALUES[] = {0, 1, -7.9, 812, 3000000000.0, -2147483648.0, 65535, 0.5};
const double T_VALUES[] = {NAN, INFINITY, -INFINITY};
const double MATCH_VALUES[] = {25, -3.5, 0x1F, 0, 1e300};

class CompiledConditions : public model_test {
protected:
    void SetUp() override {
        model_test::SetUp();
        register_operators();
        for (size_t i = 0; i < std::size(R_VALUES); ++i) r_[i] = R_VALUES[i];
        for (size_t i = 0; i < std::size(T_VALUES); ++i) t_[i] = T_VALUES[i];
        expr_bind_register_variables("r", r_, std::size(R_VALUES));
        expr_bind_register_variables("t", t_, std::size(T_VALUES));
        expr_bind_register_variables("a b", &refused_, 1);  // refused: "a b0" never exists
    }

    void restore_registers() {
        for (size_t i = 0; i < std::size(R_VALUES); ++i) r_[i] = R_VALUES[i];
        for (size_t i = 0; i < std::size(T_VALUES); ++i) t_[i] = T_VALUES[i];
    }

    // The compiled value with match_count match variables defined.
    double compiled_value(const std::string& text, int match_count) {
        for (int k = 0; k < match_count; ++k) EXPECT_TRUE(expr_define_match(k, MATCH_VALUES[k]));
        double value = expr_evaluate(expr_compile(text.c_str()));
        expr_remove_matches();
        return value;
    }

    // A fresh parse with the match variables defined in the parser itself,
    // as the rule evaluation used to define them.
    double fresh_value(const std::string& text, int match_count) {
        double matches[std::size(MATCH_VALUES)];
        char name[EXPR_NAME_SIZE];
        for (int k = 0; k < match_count; ++k) {
            matches[k] = MATCH_VALUES[k];
            expr_match_name(k, name);
            mupDefineVar(expr_parser, name, &matches[k]);
        }
        double value = evaluate_expression(text.c_str());
        for (int k = 0; k < match_count; ++k) {
            expr_match_name(k, name);
            mupRemoveVar(expr_parser, name);
        }
        return value;
    }

    // Both ways from the same register values; an assignment in the text
    // must leave the registers alike as well. Returns the number of
    // disagreements.
    int compare(const std::string& text) {
        int disagreements = 0;
        for (int match_count : {0, 1, 3}) {
            restore_registers();
            double compiled = compiled_value(text, match_count);
            std::vector<double> after_compiled(r_, r_ + std::size(R_VALUES));
            restore_registers();
            double fresh = fresh_value(text, match_count);
            std::vector<double> after_fresh(r_, r_ + std::size(R_VALUES));
            bool same = same_value(compiled, fresh);
            for (size_t i = 0; i < after_fresh.size(); ++i)
                same = same && same_value(after_compiled[i], after_fresh[i]);
            if (!same) {
                ADD_FAILURE() << "\"" << text << "\" with " << match_count << " match variables: compiled "
                              << shown(compiled) << ", fresh parse " << shown(fresh);
                ++disagreements;
            }
        }
        restore_registers();
        return disagreements;
    }

    double r_[std::size(R_VALUES)];
    double t_[std::size(T_VALUES)];
    double refused_ = 5;
};

// clang-format off
const char* const CONDITIONS[] = {
    // numbers, operators and the four bit operators
    "1", "0", "-3", "0.5", "1e400", "-1e400", "2^0.5", "7 % 3", "5 & 3", "5 | 3", "-8 >> 1", "-1 >> 31",
    "1 << 31", "3 << 31", "1 << 33", "256 >> -1", "7.9 & 7", "-7.9 & 15", "2.5 >> 0.9", "1 + 2 & 4",
    "4 & 1 + 2", "2 * 3 & 2", "8 >> 1 >> 1", "(5 & 3) == 1", "-r2 & 255", "r1 << r3 >> 2",
    // comparisons, logic, the ternary and several results
    "r3 > 800", "r3 >= 812 && r1 == 1", "r0 || r7 < 1", "!r0", "r1 ? r3 : -1", "r0 ? 1 : r7 > 0 ? 2 : 3",
    "1, 2", "r3, r3 > 1",
    // functions and constants
    "sin(r1) + cos(r0)", "sqrt(r3) > 28", "log(0)", "ln(-1)", "exp(710)", "abs(r2) & 7", "min(r1, r2, r3)",
    "max(r4, r5)", "sum(r0, r1, r3)", "avg(r1, r3)", "rint(2.5) + sign(-r3)", "_pi * r1", "_e ^ r1", "atan2(1, r1)",
    // NaN and the infinities, from variables and from arithmetic
    "t0", "t0 == t0", "t0 & 1", "t1 > 1e308", "t2 < 0", "t1 + t2", "sqrt(-1)", "1/0", "-1/0", "0/0 | 0",
    "r4 & 1", "r5 | 0",
    // assignments change the register itself
    "r1 = 5", "r3 = r3 + 1, r3 > 812", "r0 += 2",
    // undefined, refused and over-long names; syntax errors
    "nosuch0 > 1", "r8", "t3", "a b0", "a", "r0 + u", "R0", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "1 +* 2", "(1",
    "", " ", ")", "1 2", "r0 r1", "&1", "1 &", "sin()", "sin(1, 2)", "min()", "\"text\"", "r0 = ", "5 = r0",
    "1 ? 2", "0x1F", "1,", "#", "r0 <<< 1",
    // match variables, existing or not
    "match0 > 20", "match0 == 25", "match1 < 0", "match2 == 31", "match3", "match0 + match2", "match0 & match2",
    "match01", "match", "matchX0", "match0 = 1", "r3 > 800 && match0 > 20", "match2147483648",
};
// clang-format on

TEST_F(CompiledConditions, TableAgreesWithAFreshParse) {
    for (const char* text : CONDITIONS) compare(text);
}

// Random conditions over the same vocabulary, a few of them damaged on
// purpose so that syntax errors come in every position.
class condition_generator {
public:
    explicit condition_generator(unsigned seed) : random_(seed) {}

    std::string next() {
        std::string text = expression(4);
        if (pick(8) == 0) damage(text);
        return text;
    }

private:
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

    std::string atom() {
        // clang-format off
        static const char* const ATOMS[] = {
            "0",   "1",     "2",      "-1",     "0.5",    "31",     "32",     "1e9",    "3000000000", "65535",
            "r0",  "r1",    "r2",     "r3",     "r4",     "r5",     "r6",     "r7",     "t0",         "t1",
            "t2",  "match0", "match1", "match2", "match3", "nosuch0", "_pi",    "_e",     "1/0",        "sqrt(-1)",
        };
        // clang-format on
        return ATOMS[pick(std::size(ATOMS))];
    }

    std::string expression(int depth) {
        static const char* const BINARY[] = {"+", "-", "*",  "/",  "^",  "&",  "|",  ">>", "<<",
                                             "<", ">", "<=", ">=", "==", "!=", "&&", "||", "%"};
        static const char* const UNARY[] = {"sin", "cos", "sqrt", "abs", "ln", "log", "exp", "rint", "sign"};
        static const char* const VARIADIC[] = {"min", "max", "sum", "avg"};
        if (depth == 0) return atom();
        switch (pick(7)) {
            case 0:
            case 1: return atom();
            case 2:
            case 3: return expression(depth - 1) + " " + BINARY[pick(std::size(BINARY))] + " " + expression(depth - 1);
            case 4: return std::string(UNARY[pick(std::size(UNARY))]) + "(" + expression(depth - 1) + ")";
            case 5:
                return std::string(VARIADIC[pick(std::size(VARIADIC))]) + "(" + expression(depth - 1) + ", " +
                       expression(depth - 1) + ")";
            default:
                return pick(2) ? "(" + expression(depth - 1) + ")"
                               : expression(depth - 1) + " ? " + expression(depth - 1) + " : " + expression(depth - 1);
        }
    }

    void damage(std::string& text) {
        static const char DEBRIS[] = "()+*&|<>?:,=! 9x";
        if (text.empty()) return;
        size_t at = pick(text.size());
        if (pick(2))
            text.erase(at, 1);
        else
            text.insert(at, 1, DEBRIS[pick(sizeof DEBRIS - 1)]);
    }

    std::mt19937 random_;
};

TEST_F(CompiledConditions, GeneratedConditionsAgreeWithAFreshParse) {
    condition_generator generator(20240611);
    int disagreements = 0;
    for (int i = 0; i < 3000 && disagreements < 20; ++i) disagreements += compare(generator.next());
    EXPECT_EQ(disagreements, 0);
}

// After a register block the rules' conditions are evaluated as one list,
// most of them in groups: every value must be what fresh parses give one
// after the other, assignments and repeated texts included, on the list's
// first evaluation, on later ones with new readings, and after a binding
// that comes later.
TEST_F(CompiledConditions, AListAgreesWithFreshParsesInTurn) {
    condition_generator generator(20240612);
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) {
        texts.push_back(generator.next());
        if (i % 25 == 0) texts.push_back(CONDITIONS[(i / 25) % std::size(CONDITIONS)]);
        if (i % 97 == 0) texts.push_back(texts[texts.size() / 2]);
        if (i == 1500) texts.push_back("late0 + r3");
    }
    std::vector<expr_condition*> list;
    for (const std::string& text : texts) list.push_back(expr_compile(text.c_str()));

    double late = 0.25;
    const double readings[][2] = {{1, 812}, {1, 812}, {-2, 700.5}, {9, 1e6}};  // r1, r3
    for (size_t round = 0; round < std::size(readings); ++round) {
        if (round == 3) expr_bind_register_variables("late", &late, 1);
        auto set_readings = [&] {
            restore_registers();
            r_[1] = readings[round][0];
            r_[3] = readings[round][1];
        };
        set_readings();
        std::vector<double> values(list.size());
        expr_evaluate_in_order(list.data(), list.size(), values.data());
        std::vector<double> after_list(r_, r_ + std::size(R_VALUES));
        set_readings();
        int disagreements = 0;
        for (size_t i = 0; i < texts.size(); ++i) {
            double fresh = evaluate_expression(texts[i].c_str());
            if (same_value(values[i], fresh)) continue;
            if (++disagreements <= 20)
                ADD_FAILURE() << "round " << round << ", \"" << texts[i] << "\" at " << i << ": in the list "
                              << shown(values[i]) << ", fresh parse " << shown(fresh);
        }
        EXPECT_EQ(disagreements, 0) << "round " << round;
        for (size_t i = 0; i < std::size(R_VALUES); ++i)
            EXPECT_TRUE(same_value(after_list[i], r_[i])) << "round " << round << ", r" << i;
    }
    expr_unbind_register_variables("late", 1);
}

// A group's results are taken again from its last run only while every
// input holds the same bits: -0 after 0 (equal, yet 1/r0 tells them apart)
// and NaN after NaN (never equal to itself) are judged by their bits.
TEST_F(CompiledConditions, AListFollowsEveryChangeOfItsInputsBits) {
    const char* const texts[] = {"1/r0 < 0", "r0 == r0", "r1 * 2 > 5", "(r0 >= 0) + r1"};
    std::vector<expr_condition*> list;
    for (const char* text : texts) list.push_back(expr_compile(text));
    const double readings[][2] = {{0.0, 1}, {-0.0, 1}, {-0.0, 1}, {NAN, 3}, {NAN, 3}, {0.0, 3}, {0.0, 1}};  // r0, r1
    for (size_t round = 0; round < std::size(readings); ++round) {
        r_[0] = readings[round][0];
        r_[1] = readings[round][1];
        std::vector<double> values(list.size());
        expr_evaluate_in_order(list.data(), list.size(), values.data());
        for (size_t i = 0; i < list.size(); ++i)
            EXPECT_TRUE(same_value(values[i], evaluate_expression(texts[i])))
                << "round " << round << ", \"" << texts[i] << "\": " << shown(values[i]);
    }
}

// Conditions over the captures of many rules at once, each rule with
// captures of its own (none, one or several, the same text in several
// rules): every value must be what a fresh parse gives with that rule's
// captures defined, on the first evaluation, again with the same captures,
// and with new ones. Texts that write a variable are left out: such a list
// is decided rule by rule.
TEST_F(CompiledConditions, ConditionsOverTheirOwnCapturesAgreeWithFreshParses) {
    condition_generator generator(20240613);
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) {
        texts.push_back(generator.next());
        if (i % 25 == 0) texts.push_back(CONDITIONS[(i / 25) % std::size(CONDITIONS)]);
        if (i % 97 == 0) texts.push_back(texts[texts.size() / 2]);
    }
    // Spellings around the names: no spaces, brackets, a name that only
    // begins like a match variable, a sum of the same capture.
    for (const char* text : {"match0>20", "(match0)+match1", "-match0<0", "match0_1 > 0", "r1+match0*2",
                             "match0 + match0 == 50", "sin(match1)", "match0?match1:match2", "2match0"})
        texts.push_back(text);
    std::vector<expr_condition*> list;
    std::vector<std::string> kept;
    for (const std::string& text : texts) {
        expr_condition* condition = expr_compile(text.c_str());
        if (expr_assigns(condition)) continue;
        list.push_back(condition);
        kept.push_back(text);
    }
    const size_t count = list.size();
    std::vector<size_t> first(count);
    std::vector<size_t> defined(count);
    for (int round = 0; round < 4; ++round) {
        std::vector<double> matches;
        for (size_t i = 0; i < count; ++i) {
            first[i] = matches.size();
            defined[i] = (i + static_cast<size_t>(round / 2)) % 4;  // rounds 0 and 1 alike
            for (size_t k = 0; k < defined[i]; ++k)
                matches.push_back(MATCH_VALUES[(i + k + static_cast<size_t>(round / 2)) % std::size(MATCH_VALUES)]);
        }
        std::vector<double> values(count);
        expr_evaluate_with_matches(list.data(), count, first.data(), defined.data(), matches.data(), values.data());
        int disagreements = 0;
        for (size_t i = 0; i < count; ++i) {
            std::vector<std::unique_ptr<double>> cells;
            char name[EXPR_NAME_SIZE];
            for (size_t k = 0; k < defined[i]; ++k) {
                cells.push_back(std::make_unique<double>(matches[first[i] + k]));
                expr_match_name(static_cast<int>(k), name);
                mupDefineVar(expr_parser, name, cells.back().get());
            }
            double fresh = evaluate_expression(kept[i].c_str());
            for (size_t k = 0; k < defined[i]; ++k) {
                expr_match_name(static_cast<int>(k), name);
                mupRemoveVar(expr_parser, name);
            }
            if (same_value(values[i], fresh)) continue;
            if (++disagreements <= 20)
                ADD_FAILURE() << "round " << round << ", \"" << kept[i] << "\" at " << i << " with " << defined[i]
                              << " captures: together " << shown(values[i]) << ", fresh parse " << shown(fresh);
        }
        EXPECT_EQ(disagreements, 0) << "round " << round;
    }
}

TEST_F(CompiledConditions, RulesWithTheSameTextShareOneCompiledForm) {
    expr_condition* first = expr_compile("r3 > 800");
    EXPECT_EQ(expr_compile(std::string("r3 > 800").c_str()), first);
    EXPECT_NE(expr_compile("r3 > 801"), first);
}

TEST_F(CompiledConditions, NewReadingsAndLaterBindingsAreSeenWithoutRecompiling) {
    expr_condition* condition = expr_compile("late0 * 2 + r1");
    EXPECT_EQ(expr_evaluate(condition), 0);  // late0 does not exist yet
    double late = 21;
    expr_bind_register_variables("late", &late, 1);
    EXPECT_EQ(expr_evaluate(condition), 43);
    late = 4;  // a new reading stored by the poll
    EXPECT_EQ(expr_evaluate(condition), 9);
    // A name bound after the condition was compiled counts as well, and
    // stops counting when it is removed.
    double direct = 7;
    condition = expr_compile("direct0 + 1");
    expr_bind_register_variables("direct", &direct, 1);
    EXPECT_EQ(expr_evaluate(condition), 8);
    expr_unbind_register_variables("direct", 1);
    EXPECT_EQ(expr_evaluate(condition), 0);
}

// A register prefix "match" names the same variables as the captures: while
// a rule's captures exist they win, and removing them takes the register
// variable of that name with it, as it did in the one parser.
TEST_F(CompiledConditions, RegisterVariablesNamedLikeMatchVariables) {
    double registers[2] = {100, 200};
    expr_bind_register_variables("match", registers, 2);
    expr_condition* condition = expr_compile("match0 + match1");
    EXPECT_EQ(expr_evaluate(condition), 300);
    ASSERT_TRUE(expr_define_match(0, 1));
    EXPECT_EQ(expr_evaluate(condition), 201);
    expr_remove_matches();
    EXPECT_EQ(expr_evaluate(condition), 0);  // match0 is gone for good
    EXPECT_EQ(evaluate_expression("match1"), 200);
    EXPECT_EQ(evaluate_expression("match0"), 0);
}

// Text rules through the real evaluation: whether the rule's event is logged
// must be what a fresh parse says with the captures of the transcript.
class CompiledTextRules : public model_test {
protected:
    void SetUp() override {
        model_test::SetUp();
        register_operators();
        ASSERT_EQ(open_log(log_path.c_str(), "expr_differential_test"), 1);
        settings.quantize = 1;
        settings.queue_id = QUEUE_NONE;
        add_text_device("thermo", &add_port_record("port_line", "/dev/null"));
    }
    // True when evaluating one rule over transcript logs its event.
    bool rule_fires(const char* condition, const char* pattern, const char* transcript) {
        for (state_rule& rule : states)
            if (rule.regex) g_regex_unref(rule.regex);
        states.clear();
        state_rule& rule = states.emplace_back();
        rule.id = "state_case";
        rule.name = "case";
        rule.condition = condition;
        rule.regex =
            g_regex_new(pattern, static_cast<GRegexCompileFlags>(G_REGEX_MULTILINE | G_REGEX_DOTALL | G_REGEX_OPTIMIZE),
                        G_REGEX_MATCH_NEWLINE_ANY, nullptr);
        rule.message = "fired";
        rule.reaction = REACTION_LOG;
        rule.level = 5;
        log_file.new_entries();  // only what this evaluation logs counts
        evaluate_states_textio(devices[0], transcript);
        for (const std::string& logged : log_file.new_entries())
            if (logged.find("Level reached: case") != std::string::npos) return true;
        return false;
    }

    // The fresh parse's verdict with the captures defined in the parser.
    bool fresh_holds(const char* condition, const std::vector<double>& captures) {
        std::vector<std::unique_ptr<double>> values;
        char name[EXPR_NAME_SIZE];
        for (size_t k = 0; k < captures.size(); ++k) {
            values.push_back(std::make_unique<double>(captures[k]));
            expr_match_name(static_cast<int>(k), name);
            mupDefineVar(expr_parser, name, values.back().get());
        }
        bool holds = condition_holds(evaluate_expression(condition));
        for (size_t k = 0; k < captures.size(); ++k) {
            expr_match_name(static_cast<int>(k), name);
            mupRemoveVar(expr_parser, name);
        }
        return holds;
    }
};

struct text_case {
    const char* transcript;
    std::vector<double> captures;  // what the pattern v=([^;]*); captures from it
};

const text_case TEXT_CASES[] = {
    {"nothing here", {}},
    {"v=25;", {25}},
    {"v=25; v=0x1F; v=-3;", {25, 31, -3}},
    {"v=; v=7;", {0, 7}},
};

// clang-format off
const char* const TEXT_CONDITIONS[] = {
    "1",           "match0 > 20",          "match0 == 25 && match1 == 31", "match1 == 7",
    "match2 < 0",  "match3 > -1e9",        "match0 + match1 + match2",     "match2 == -3 || match3",
    "match0 >= 0", "!(match0 > 1e9)",      "match1 & 1",                   "match01 == 25",
    "(match0",     "nosuch0 || match0",
};
// clang-format on

TEST_F(CompiledTextRules, CapturesThatExistAndOnesThatDoNotDecideAsAFreshParse) {
    for (const text_case& c : TEXT_CASES) {
        for (const char* condition : TEXT_CONDITIONS) {
            SCOPED_TRACE(std::string("\"") + condition + "\" over \"" + c.transcript + "\"");
            bool expected = fresh_holds(condition, c.captures);
            EXPECT_EQ(rule_fires(condition, "v=([^;]*);", c.transcript), expected);
        }
    }
    // The same texts once more, now from forms compiled before: an earlier
    // rule's captures never linger into a later one.
    for (const char* condition : TEXT_CONDITIONS) {
        SCOPED_TRACE(condition);
        EXPECT_EQ(rule_fires(condition, "v=([^;]*);", "nothing here"), fresh_holds(condition, {}));
    }
}

// Many text rules in one evaluation: conditions without match variables are
// decided ahead of the matching, those with match variables after it, and
// one that writes a variable makes every rule decide alone, in turn. Each
// rule fires exactly when a fresh parse says its condition holds.
TEST_F(CompiledTextRules, ManyRulesAtOnceDecideAsFreshParses) {
    double lvl[2] = {5, 300};
    expr_bind_register_variables("lvl", lvl, 2);
    const std::vector<const char*> conditions = {
        "lvl0 > 1", "match0 > 20",    "lvl1 & 4", "match1 == 31 && lvl0 == 5", "(lvl0",
        "nosuch0",  "lvl1 >> 8 == 1", "match3",   "lvl0 + lvl1 == 305",        "match0 < lvl1",
    };
    const text_case& c = TEXT_CASES[2];
    for (bool with_assignment : {false, true}) {
        SCOPED_TRACE(with_assignment ? "one condition assigns" : "no condition assigns");
        for (state_rule& rule : states)
            if (rule.regex) g_regex_unref(rule.regex);
        states.clear();
        std::vector<const char*> texts = conditions;
        if (with_assignment) texts.push_back("(lvl0 = 5) > 100");
        for (size_t i = 0; i < texts.size(); ++i) {
            state_rule& rule = states.emplace_back();
            rule.id = "state_" + std::to_string(i);
            rule.name = "rule" + std::to_string(i) + ".";
            rule.condition = texts[i];
            rule.regex = g_regex_new("v=([^;]*);", G_REGEX_OPTIMIZE, G_REGEX_MATCH_NEWLINE_ANY, nullptr);
            rule.message = "fired";
            rule.reaction = REACTION_LOG;
            rule.level = 5;
        }
        log_file.new_entries();
        evaluate_states_textio(devices[0], c.transcript);
        std::string logged;
        for (const std::string& line : log_file.new_entries()) logged += line + "\n";
        for (size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(texts[i]);
            bool fired = logged.find("Level reached: rule" + std::to_string(i) + ". ") != std::string::npos;
            EXPECT_EQ(fired, fresh_holds(texts[i], c.captures));
        }
    }
    expr_unbind_register_variables("lvl", 2);
}

// Rules with the same condition over captures of their own: each rule's
// event, in rule order, carries its own capture, and an earlier rule's
// captures decide nothing for a later one (a capture a rule does not have
// makes its condition 0), over two polls with other readings.
TEST_F(CompiledTextRules, EachRuleDecidesByItsOwnCapturesInRuleOrder) {
    struct rule_case {
        const char* pattern;
        const char* condition;
    };
    const rule_case rules[] = {
        {"A=(\\d+)", "match0 > 20"}, {"B=(\\d+)", "match0 > 20"}, {"C=(\\d+)", "match0 > 20"},
        {"A=(\\d+)", "match0 + 1 > 21 && match1 > 0"}, {"Z=(\\d+)", "!(match0 > 20)"}, {"[ABC]=(\\d+)", "match2 == 30"},
    };
    for (state_rule& rule : states)
        if (rule.regex) g_regex_unref(rule.regex);
    states.clear();
    for (size_t i = 0; i < std::size(rules); ++i) {
        state_rule& rule = states.emplace_back();
        rule.id = "state_" + std::to_string(i);
        rule.name = "rule" + std::to_string(i);
        rule.condition = rules[i].condition;
        rule.regex = g_regex_new(rules[i].pattern, G_REGEX_OPTIMIZE, G_REGEX_MATCH_NEWLINE_ANY, nullptr);
        rule.message = "rule" + std::to_string(i) + " saw match0";
        rule.reaction = REACTION_LOG;
        rule.level = 5;
    }
    struct poll_case {
        const char* transcript;
        std::vector<std::string> fired;  // the rules' messages, in order
    };
    const poll_case polls[] = {
        {"A=25 B=7 C=30", {"rule0 saw 25", "rule2 saw 30", "rule5 saw 25"}},
        {"A=3 B=21 C=30 A=9", {"rule1 saw 21", "rule2 saw 30", "rule5 saw 3"}},
    };
    for (const poll_case& poll : polls) {
        SCOPED_TRACE(poll.transcript);
        for (state_rule& rule : states) rule.last_fired = 0;
        log_file.new_entries();
        evaluate_states_textio(devices[0], poll.transcript);
        std::vector<std::string> messages;
        for (const std::string& line : log_file.new_entries())
            if (line.find("Level reached") == std::string::npos) messages.push_back(line.substr(line.find("rule")));
        EXPECT_EQ(messages, poll.fired);
    }
}

// A register variable named like a match variable stands in for a capture
// a rule does not have, until a rule's capture of that name removes it: a
// rule before the capturing one sees it in the first poll, none after it.
TEST_F(CompiledTextRules, ARegisterNamedLikeAMatchIsSeenUntilACaptureRemovesIt) {
    double registers[2] = {100, 200};
    expr_bind_register_variables("match", registers, 2);
    for (state_rule& rule : states)
        if (rule.regex) g_regex_unref(rule.regex);
    states.clear();
    const char* const patterns[] = {"none=(\\d+)", "[AB]=(\\d+)", "none=(\\d+)"};
    for (size_t i = 0; i < std::size(patterns); ++i) {
        state_rule& rule = states.emplace_back();
        rule.id = "state_" + std::to_string(i);
        rule.name = "rule" + std::to_string(i);
        rule.condition = "match1 == 200 || match1 == 7";
        rule.regex = g_regex_new(patterns[i], G_REGEX_OPTIMIZE, G_REGEX_MATCH_NEWLINE_ANY, nullptr);
        rule.message = "rule" + std::to_string(i);
        rule.reaction = REACTION_LOG;
        rule.level = 5;
    }
    const std::vector<std::string> polls[] = {{"rule0", "rule1"}, {"rule1"}};
    for (const std::vector<std::string>& fired : polls) {
        for (state_rule& rule : states) rule.last_fired = 0;
        log_file.new_entries();
        evaluate_states_textio(devices[0], "A=3 B=7");
        std::vector<std::string> messages;
        for (const std::string& line : log_file.new_entries())
            if (line.find("Level reached") == std::string::npos) messages.push_back(line.substr(line.find("rule")));
        EXPECT_EQ(messages, fired);
    }
}

}  // namespace
