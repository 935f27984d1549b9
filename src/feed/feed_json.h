// JSON pieces written into a fixed buffer, for the feed's records: strings
// made valid UTF-8 and escaped, numbers in their shortest round-trip form,
// UTC times with milliseconds. Nothing allocates.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// A buffer being filled; once a piece does not fit, full is set and the
// rest is ignored (the caller drops the record).
struct json_writer {
    char* start;
    char* at;
    char* end;
    bool full = false;

    json_writer(char* buffer, size_t size) : start(buffer), at(buffer), end(buffer + size) {}
    size_t length() const { return static_cast<size_t>(at - start); }

    // Raw text, as written.
    void raw(const char* text, size_t length);
    void raw(const char* text);
    // text[0..length) as a JSON string in quotes: each byte that does not
    // begin a valid UTF-8 sequence becomes U+FFFD, '"', '\' and control
    // characters are escaped.
    void string(const char* text, size_t length);
    void string(const char* text);
    // A number in the shortest form that reads back the same; null when it
    // is not finite.
    void number(double value);
    void integer(long long value);
    // "YYYY-MM-DDTHH:MM:SS.mmmZ" in quotes.
    void time(const timespec& when);
};

// The time fields of records: the real-time clock now.
timespec feed_clock_now();
