// The feed's JSON pieces against a table: hostile text made valid UTF-8 byte
// by byte and escaped, numbers in their shortest round-trip form, and a
// record that does not fit its buffer marked full, never cut silently.
#include <math.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "feed/feed_json.h"

namespace {

std::string as_json_string(const std::string& text) {
    char buffer[256];
    json_writer out(buffer, sizeof buffer);
    out.string(text.data(), text.size());
    EXPECT_FALSE(out.full);
    return std::string(buffer, out.length());
}

std::string as_json_number(double value) {
    char buffer[64];
    json_writer out(buffer, sizeof buffer);
    out.number(value);
    return std::string(buffer, out.length());
}

struct text_case {
    std::string text;
    std::string json;
};

const std::string FFFD = "\xEF\xBF\xBD";

TEST(FeedJson, TextIsMadeValidAndEscaped) {
    const text_case cases[] = {
        {"meter1", "\"meter1\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\x01\n\r\t\x1F", 5), "\"\\u0001\\u000a\\u000d\\u0009\\u001f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},  // 2, 3, 4 bytes
        {"\xFF", "\"" + FFFD + "\""},
        {"\xC3", "\"" + FFFD + "\""},                                   // cut sequence
        {"\xC0\xAF", "\"" + FFFD + FFFD + "\""},                        // overlong: each byte
        {"\xE0\x80\xAF", "\"" + FFFD + FFFD + FFFD + "\""},             // overlong three bytes
        {"\xED\xA0\x80", "\"" + FFFD + FFFD + FFFD + "\""},             // a surrogate
        {"\xF4\x90\x80\x80", "\"" + FFFD + FFFD + FFFD + FFFD + "\""},  // beyond U+10FFFF
        {"a\xE2\x82z", "\"a" + FFFD + FFFD + "z\""},                    // cut before a plain byte
        {"\x7F", "\"\x7F\""},
    };
    for (const text_case& c : cases) EXPECT_EQ(as_json_string(c.text), c.json) << c.json;
}

TEST(FeedJson, NumbersReadBackTheSameAndNonFiniteIsNull) {
    EXPECT_EQ(as_json_number(231.5), "231.5");
    EXPECT_EQ(as_json_number(0.1), "0.1");
    EXPECT_EQ(as_json_number(-0.0), "-0");
    EXPECT_EQ(as_json_number(3), "3");
    EXPECT_EQ(as_json_number(231.3000030517578125), "231.3000030517578");  // f32's 231.3
    EXPECT_EQ(as_json_number(9007199254740993.0), "9007199254740992");
    EXPECT_EQ(as_json_number(1e300), "1e+300");
    EXPECT_EQ(as_json_number(std::numeric_limits<double>::denorm_min()), "5e-324");
    EXPECT_EQ(as_json_number(NAN), "null");
    EXPECT_EQ(as_json_number(INFINITY), "null");
    EXPECT_EQ(as_json_number(-INFINITY), "null");
}

TEST(FeedJson, ATimeHasMillisecondsAndZ) {
    char buffer[64];
    json_writer out(buffer, sizeof buffer);
    out.time(timespec{1797639000, 123999999});
    EXPECT_EQ(std::string(buffer, out.length()), "\"2026-12-19T00:10:00.123Z\"");
}

TEST(FeedJson, WhatDoesNotFitMarksTheRecordFull) {
    char buffer[8];
    json_writer out(buffer, sizeof buffer);
    out.string("0123456789");
    EXPECT_TRUE(out.full);
    EXPECT_LE(out.length(), sizeof buffer);
}

}  // namespace
