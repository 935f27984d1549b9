// Messages of brakvel-events to standard error: every line starts with the
// program's name, so they read well next to the daemon's own in a journal.
#pragma once

// The name every message starts with.
constexpr const char* EVENTS_PROGRAM = "brakvel-events";

// Writes "brakvel-events: " and the formatted text with a line feed.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
