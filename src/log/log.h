// Log sink: one timestamped entry per call to the log file, the same entry on
// standard error (not at level 7), and the bare text to syslog (LOG_LOCAL0).
// Silent while no log file is open.
#pragma once

#include <syslog.h>  // the levels: LOG_EMERG .. LOG_DEBUG

// Bytes a formatted entry (and the fatal exit's message) is cut to, its
// terminator included.
constexpr int LOG_MESSAGE_SIZE = 2048;

// Opens the log file for appending and the syslog connection; 1 on success,
// 0 when the file cannot be opened (the sink then stays silent).
int open_log(const char* path, const char* ident);

// Writes one entry; level is a syslog priority 0..7. text is never a format.
void log(int level, const char* text);

// Formats into LOG_MESSAGE_SIZE bytes (longer output is cut) and hands the result to log.
void log_printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Closes syslog and the file; 1 when clean or nothing to close, 0 when fclose failed.
int close_log();
