// The rules over a transcript allocate nothing of their own once they have
// run: every allocation of an evaluation in steady state is one the regex
// library makes for the same matching alone. malloc, calloc and realloc of
// this program are counted around the calls (not under a sanitizer, which
// owns them).
#include <glib.h>
#include <stddef.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "model_test.h"
#include "regex_alone.h"
#include "rules/evaluate.h"
#include "rules/expr.h"

#if defined(__SANITIZE_ADDRESS__)
#define BRAKVEL_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRAKVEL_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef BRAKVEL_COUNTS_ALLOCATIONS
#define BRAKVEL_COUNTS_ALLOCATIONS 1
#endif

namespace {
bool counting = false;
long allocations = 0;
}  // namespace

#if BRAKVEL_COUNTS_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);

void* malloc(size_t size) {
    if (counting) ++allocations;
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    if (counting) ++allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
    if (counting) ++allocations;
    return __libc_realloc(block, size);
}
}
#endif

namespace {

template <typename Work>
long allocations_of(Work work) {
    allocations = 0;
    counting = true;
    work();
    counting = false;
    return allocations;
}

class TextRuleAllocations : public model_test {
protected:
    void SetUp() override {
        model_test::SetUp();
        if (!BRAKVEL_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns malloc";
        register_operators();
        settings.quantize = 1000000;  // an event once, then held back
        settings.queue_id = QUEUE_NONE;
        add_text_device("thermo");
    }

    void add_rule(std::optional<std::string> condition, const char* regexp, const char* message) {
        state_rule& rule = states.emplace_back();
        rule.id = "state_" + std::to_string(states.size());
        rule.name = rule.id;
        rule.condition = std::move(condition);
        rule.regex =
            g_regex_new(regexp, static_cast<GRegexCompileFlags>(G_REGEX_MULTILINE | G_REGEX_DOTALL | G_REGEX_OPTIMIZE),
                        G_REGEX_MATCH_NEWLINE_ANY, nullptr);
        rule.message = message;
        rule.reaction = REACTION_LOG;
        rule.level = LOG_NOTICE;
    }

    // What the library alone allocates for every rule's matching.
    long library_allocations(const char* transcript) {
        return allocations_of([&] {
            for (const state_rule& rule : states) match_alone(rule.regex, transcript);
        });
    }
};

TEST_F(TextRuleAllocations, NoneBeyondTheLibrarysOwnInSteadyState) {
    // No match; one capture into the message; captures under a condition,
    // several per transcript and a message that names two of them twice.
    add_rule(std::nullopt, "ALARM=(\\d+)", "Alarm match0");
    add_rule(std::nullopt, "T=(\\d+\\.\\d)", "Temperature match0");
    add_rule("match0 > 1000", "T=(\\d+\\.\\d)", "Temperature match0");
    add_rule("match0 + match1 + match2 > 0 && match1 < 100", "=(\\d+)", "match0 match1 match0 of match2 match1");
    add_rule(std::nullopt, "(?:Z)?(ID)", "no group taking part: match0");
    const char* transcript = "ID=THERMO-1\nT=24.7\nH=41\nERR=0\nP=1013\n";
    for (int warm_up = 0; warm_up < 3; ++warm_up) evaluate_states_textio(devices[0], transcript);

    long library = library_allocations(transcript);
    long evaluation = allocations_of([&] { evaluate_states_textio(devices[0], transcript); });
    EXPECT_EQ(evaluation, library);
    EXPECT_GT(library, 0) << "the counting works";
}

}  // namespace
