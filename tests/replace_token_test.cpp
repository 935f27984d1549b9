/*
 * Checks in-place token replacement in a fixed-size buffer, through both the allocating form and
 * the one given a scratch buffer. A table of cases runs through both forms, each on a freshly
 * filled area, and compares the returned pointer, the text, the zero fill and the bytes behind.
 * Two further tests cover an empty token and two replacements made one after the other on the same
 * buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/replace_token.h"

namespace {

struct replace_case {
    const char* label;
    const char* token;
    const char* replacement;
    std::string text;
    // Counts the terminating zero, so at most capacity - 1 characters of the result survive:
    // "hello" with 5 gives "hell".
    size_t capacity;
    std::string expected;
};

// The area behind the buffer is larger than capacity and filled with a
// marker, so writes past capacity would show.
constexpr size_t AREA_SIZE = 64;
constexpr char MARKER = '#';

TEST(ReplaceToken, ReplacesWithinCapacity) {
    // Matching goes left to right and does not rescan inserted text: "aaa" with aa to b gives
    // "ba", and "aba" with a to aa gives "aabaa". A cut may fall inside a replacement: "a<v>b"
    // would become "a12345b", and capacity 5 leaves "a123".
    const std::vector<replace_case> cases = {
        {"two line feeds", "<nl>", "\n", "A<nl>B<nl>", 11, "A\nB\n"},
        {"no token, room to spare", "<nl>", "\n", "hello", 20, "hello"},
        {"no token, capacity equals length", "<nl>", "\n", "hello", 5, "hell"},
        {"no token, capacity below length", "<nl>", "\n", "hello", 3, "he"},
        {"capacity 1 gives the empty text", "<nl>", "\n", "A<nl>B", 1, ""},
        {"adjacent occurrences", "<nl>", "\n", "<nl><nl>", 9, "\n\n"},
        {"token at both ends", "<cr>", "\r", "<cr>x<cr>", 10, "\rx\r"},
        {"overlapping candidates", "aa", "b", "aaa", 4, "ba"},
        {"empty replacement, run at the start", "x", "", "xxab", 5, "ab"},
        {"empty replacement everywhere", "x", "", "xaxbx", 6, "ab"},
        {"replacement containing the token", "a", "aa", "aba", 10, "aabaa"},
        {"longer replacement cut mid-way", "<v>", "12345", "a<v>b", 5, "a123"},
        {"longer replacement cut in the copied rest", "<v>", "12", "<v>abcdef", 5, "12ab"},
        {"cut inside the text before a token", "<v>", "X", "abcdef<v>", 4, "abc"},
        {"token longer than the text", "<longtoken>", "x", "ab", 3, "ab"},
        {"empty text", "<nl>", "\n", "", 4, ""},
    };
    for (const replace_case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_LT(c.capacity, AREA_SIZE);

        // The allocating form, then the one with the caller's scratch (its
        // contents left from an earlier, longer text).
        for (bool with_scratch : {false, true}) {
            SCOPED_TRACE(with_scratch ? "with scratch" : "allocating");
            std::vector<char> area(AREA_SIZE, MARKER);
            std::copy(c.text.begin(), c.text.end(), area.begin());
            area[c.text.size()] = '\0';
            std::vector<char> scratch(c.capacity, 'z');

            char* result = with_scratch
                               ? replace_token_using(c.token, c.replacement, area.data(), c.capacity, scratch.data())
                               : replace_token(c.token, c.replacement, area.data(), c.capacity);

            EXPECT_EQ(result, area.data());
            EXPECT_EQ(std::string(result), c.expected);
            // Exactly capacity bytes written: the result, then zeros up to capacity.
            for (size_t i = c.expected.size(); i < c.capacity; ++i) EXPECT_EQ(area[i], '\0') << "byte " << i;
            // The input itself may reach past capacity: "hello" and its zero occupy bytes 0 to 5,
            // so with capacity 3 the markers start at 6. With capacity 20 they start at 20.
            size_t untouched_from = std::max(c.capacity, c.text.size() + 1);
            for (size_t i = untouched_from; i < AREA_SIZE; ++i) EXPECT_EQ(area[i], MARKER) << "byte " << i;
        }
    }
}

TEST(ReplaceToken, EmptyTokenLeavesBufferUnchanged) {
    char buffer[8] = "abc";
    EXPECT_EQ(replace_token("", "x", buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, "abc");
}

TEST(ReplaceToken, ConvertsSayEscapesInTurn) {
    // The loader's use: <nl> first, then <cr>, with the text's length + 1.
    char say[] = "AT<cr><nl>";
    // 11 here: ten characters and the zero. Both replacements shorten the text, so the same
    // capacity fits both calls.
    size_t capacity = sizeof say;
    replace_token("<nl>", "\n", say, capacity);
    replace_token("<cr>", "\r", say, capacity);
    EXPECT_EQ(std::string(say), "AT\r\n");
}

}  // namespace
