// The alarm findings of brakvel-check. The clear condition is compared with
// the raise condition only where both have the simplest form, one side a
// number and the other the same text: "lvl0 < 200" against "lvl0 > 220".
#include "alarm_checks.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <optional>

#include "config/alarm_config.h"
#include "config/config.h"

namespace {

// "x < c" and its kin as the values of x for which it holds: below or above
// a limit, the limit itself included or not.
struct one_sided {
    // Compared as plain text, so "a+b" and "b+a" count as different operands.
    std::string operand;  // without blanks
    bool below = false;
    double limit = 0;
    bool inclusive = false;
};

// Makes "lvl0 < 200" and "lvl0<200" yield the same operand text; clear_problem depends on this
// because it compares operands character by character.
std::string without_blanks(const std::string& text) {
    std::string result;
    for (char c : text)
        if (c != ' ' && c != '\t') result += c;
    return result;
}

// Takes the text only if strtod consumes all of it, so "200" is a number while "200+x" and "lvl0"
// are not. Infinity, NaN and values that overflow to infinity are refused too, which keeps every
// limit finite.
std::optional<double> number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = strtod(text.c_str(), &end);
    if (*end != '\0' || !isfinite(value)) return std::nullopt;
    return value;
}

// The form of a condition with one comparison at its top, or none.
std::optional<one_sided> form_of(const std::string& condition) {
    std::string text = without_blanks(condition);
    while (text.size() > 2 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);
    size_t at = std::string::npos;
    size_t length = 0;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '(') ++depth;
        if (c == ')') --depth;
        // Comparisons inside parentheses belong to a subexpression; only one at depth 0 splits the
        // condition.
        if (depth != 0 || (c != '<' && c != '>')) continue;
        if (i + 1 < text.size() && text[i + 1] == c) return std::nullopt;  // a shift
        // "x>1&&x<5" ends here: a range has two limits and does not fit one_sided.
        if (at != std::string::npos) return std::nullopt;                  // two comparisons
        at = i;
        length = i + 1 < text.size() && text[i + 1] == '=' ? 2 : 1;
        ++i;
    }
    // Conditions such as "x==5" have no < or > to split at and get no form.
    if (at == std::string::npos) return std::nullopt;
    std::string left = text.substr(0, at);
    std::string right = text.substr(at + length);
    bool less = text[at] == '<';
    one_sided form;
    form.inclusive = length == 2;
    if (std::optional<double> limit = number(right)) {
        form.operand = left;
        form.below = less;
        form.limit = *limit;
    } else if (std::optional<double> limit = number(left)) {
        form.operand = right;
        form.below = !less;  // "200 > x" is x below 200
        form.limit = *limit;
    } else {
        return std::nullopt;
    }
    // Turns away a missing side, as in "<5", and a comparison of two numbers, as in "3<5", where
    // nothing is left to vary.
    if (form.operand.empty() || number(form.operand)) return std::nullopt;
    return form;
}

// %g keeps six significant digits and drops trailing zeros: 220 is shown as "220", 1234567 as
// "1.23457e+06".
std::string limit_text(double value) {
    char text[64];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

// Whether raise and clear, over the same operand, can hold at once, and what
// their form says.
std::optional<std::string> clear_problem(const one_sided& raise, const one_sided& clear) {
    if (raise.operand != clear.operand) return std::nullopt;
    const std::string& x = raise.operand;
    // Both conditions point the same way, so they overlap from the stricter limit onwards. With
    // raise x>220 and clear x>200 that limit is 220, and the example value one step past it is
    // 221.
    if (raise.below == clear.below) {
        double both = raise.below ? fmin(raise.limit, clear.limit) - 1 : fmax(raise.limit, clear.limit) + 1;
        return "holds whenever " + x + " is " + (raise.below ? "below " : "above ") +
               limit_text(raise.below ? fmin(raise.limit, clear.limit) : fmax(raise.limit, clear.limit)) +
               ", together with the condition (both hold at " + limit_text(both) +
               "): the alarm clears at once and is raised again";
    }
    // From here the two point in opposite directions. Naming them by direction lets one test serve
    // either order of raise and clear.
    const one_sided& below = raise.below ? raise : clear;
    const one_sided& above = raise.below ? clear : raise;
    // The ranges overlap when the lower bound lies under the upper one: raise x>220 with clear
    // x<240 share 230, the midpoint. At equal limits they share only the limit itself, and only if
    // both include it, as x>=220 and x<=220 do.
    if (above.limit < below.limit || (above.limit == below.limit && above.inclusive && below.inclusive)) {
        double both = above.limit < below.limit ? (above.limit + below.limit) / 2 : above.limit;
        return "holds together with the condition (both hold at " + x + " = " + limit_text(both) +
               "): the alarm clears at once and is raised again";
    }
    // At least one side excludes the shared limit here, as in x>220 with x<=220, so the two never
    // hold together.
    if (above.limit == below.limit)
        return "is the condition reversed at the same limit (" + limit_text(raise.limit) +
               "): it can never hold while the condition holds but gives no hysteresis band, so the alarm still "
               "raises and clears at every crossing; set its limit beyond " +
               limit_text(raise.limit) + " or leave it out";
    // What remains is a real band between the limits, such as raise x>220 with clear x<200.
    return std::nullopt;
}

}  // namespace

std::vector<alarm_finding> alarm_findings(GKeyFile* keys, const char* section, const state_rule& rule,
                                          const std::vector<std::string>& ignored) {
    std::vector<alarm_finding> findings;
    if (!rule.alarm) {
        // Null when the section has no alarm key; otherwise the string is ours to free.
        gchar* opt_in = g_key_file_get_string(keys, section, "alarm", nullptr);
        if (opt_in) findings.push_back({"alarm", std::string("\"") + opt_in + "\" is not yes: the rule stays a plain rule"});
        g_free(opt_in);
        for (const std::string& key : ignored) {
            const char* what = key == "clear"                            ? "a clear condition"
                               : key.find("delay") != std::string::npos ? "a delay"
                                                                         : "this key";
            // The finding's key points into the caller's ignored list, so that list must stay
            // unchanged while the findings are in use.
            findings.push_back({key.c_str(), std::string(what) + " on a rule without state (no alarm=yes) is ignored"});
        }
        return findings;
    }
    if (!rule.alarm->clear || !rule.condition) return findings;
    // A condition that form_of cannot reduce yields no finding, so silence here does not prove
    // that a hysteresis band exists.
    std::optional<one_sided> raise = form_of(*rule.condition);
    std::optional<one_sided> clear = form_of(*rule.alarm->clear);
    if (raise && clear)
        if (std::optional<std::string> problem = clear_problem(*raise, *clear)) findings.push_back({"clear", *problem});
    return findings;
}
