// A queue record as the JSON object that brakvel-events writes and publishes.
#pragma once

#include <stdint.h>
#include <time.h>

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

// The text the daemon sends for a device that does not answer, before the
// device's name.
constexpr std::string_view COMM_ERROR_PREFIX = "state_comm_error_";
// Part of every rule's identifier (a state section's name).
constexpr std::string_view RULE_ID_MARK = "state";

// The "kind" of a record: "event" (a rule's identifier), "comm_error" (a
// device that did not answer) or "other" (anything else, such as a word from
// brakvel-console).
const char* record_kind(std::string_view text);

// "2024-05-01T12:34:56.789Z": the time in UTC with milliseconds.
std::string iso8601_utc(const timespec& when);

// One line of JSON, without its line feed: seq, time, host, kind, text, and
// the device for a communication error. A text that is not valid UTF-8 has
// each bad byte replaced by U+FFFD in "text" and comes whole, byte for byte,
// in "text_base64".
std::string record_line(uint64_t seq, const timespec& taken, const std::string& host, std::string_view text);

// With the daemon's feed in use: the same line, then "source": "queue+feed"
// and the fields of the feed's record of the same event (feed_record), or
// "source": "queue" when the feed had none (feed_record null). An event
// adds rule, name, level, message, device; a communication error block and
// reason; both event_time (the daemon's time of it), counter and pid.
std::string record_line(uint64_t seq, const timespec& taken, const std::string& host, std::string_view text,
                        const nlohmann::json* feed_record);

// A line of JSON for the reader's own notices in its output: time, host,
// kind "notice" and the text; no sequence number.
std::string notice_line(const timespec& when, const std::string& host, const std::string& text);
