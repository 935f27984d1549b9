// JSON pieces for the feed. A string is checked byte by byte: a valid UTF-8
// sequence (shortest form, no surrogate, at most U+10FFFF) is copied, and
// any other byte is replaced by U+FFFD, as the rules repair device text.
#include "feed/feed_json.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <charconv>

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at text[0..length), or 0.
size_t valid_sequence(const unsigned char* text, size_t length) {
    unsigned char lead = text[0];
    if (lead < 0x80) return 1;
    size_t size;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (length < size) return 0;
    if (text[1] < low || text[1] > high) return 0;
    for (size_t i = 2; i < size; ++i)
        if (text[i] < 0x80 || text[i] > 0xBF) return 0;
    return size;
}

// The seconds part of the last time written, kept so that the records of
// one second format it once.
struct second_text {
    time_t second = -1;
    char text[24] = {};  // "YYYY-MM-DDTHH:MM:SS"
    size_t length = 0;
};
second_text last_second;

}  // namespace

void json_writer::raw(const char* text, size_t length) {
    if (full || length > static_cast<size_t>(end - at)) {
        full = true;
        return;
    }
    memcpy(at, text, length);
    at += length;
}

void json_writer::raw(const char* text) { raw(text, strlen(text)); }

void json_writer::string(const char* text, size_t length) {
    raw("\"", 1);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length && !full) {
        // A run of plain characters goes in one copy.
        size_t run = i;
        while (run < length && bytes[run] >= 0x20 && bytes[run] < 0x80 && bytes[run] != '"' && bytes[run] != '\\')
            ++run;
        if (run > i) {
            raw(text + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            char escaped[2] = {'\\', static_cast<char>(c)};
            raw(escaped, 2);
            ++i;
        } else if (c < 0x20) {
            char escaped[6] = {'\\', 'u', '0', '0', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 15]};
            raw(escaped, 6);
            ++i;
        } else if (size_t size = valid_sequence(bytes + i, length - i)) {
            raw(text + i, size);
            i += size;
        } else {
            raw(REPLACEMENT, sizeof REPLACEMENT - 1);
            ++i;
        }
    }
    raw("\"", 1);
}

void json_writer::string(const char* text) { string(text, strlen(text)); }

void json_writer::number(double value) {
    if (!isfinite(value)) {
        raw("null", 4);
        return;
    }
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, value);
    raw(text, static_cast<size_t>(result.ptr - text));
}

void json_writer::integer(long long value) {
    char text[24];
    auto result = std::to_chars(text, text + sizeof text, value);
    raw(text, static_cast<size_t>(result.ptr - text));
}

void json_writer::time(const timespec& when) {
    if (when.tv_sec != last_second.second) {
        tm parts{};
        gmtime_r(&when.tv_sec, &parts);
        last_second.length = strftime(last_second.text, sizeof last_second.text, "%Y-%m-%dT%H:%M:%S", &parts);
        last_second.second = when.tv_sec;
    }
    raw("\"", 1);
    raw(last_second.text, last_second.length);
    long ms = when.tv_nsec / 1000000;
    char fraction[6] = {'.',
                        static_cast<char>('0' + ms / 100),
                        static_cast<char>('0' + ms / 10 % 10),
                        static_cast<char>('0' + ms % 10),
                        'Z',
                        '"'};
    raw(fraction, sizeof fraction);
}

timespec feed_clock_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}
