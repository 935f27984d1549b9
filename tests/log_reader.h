// Log files as a user reads them: lines, entries ("TAG       text" after the
// "%b %d %H:%M:%S [pid] " head), and a reader that takes what a running
// writer has added since the last read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// The lines of text, each with its line feed; a last piece without one is a
// line too, so that a cut entry shows.
std::vector<std::string> lines_of(const std::string& text);

// The entries of a log, each as what follows "] " on its line, without the
// line feed. Only whole lines count: a writer may be in the middle of one.
std::vector<std::string> log_entries(const std::string& log);
// A log entry as "TAG       text" (tag padded to 9, a blank, the text
// without its line feed), which is what follows "] " on a log line.
std::string entry(const std::string& tag, const std::string& text);

// Whether line is one whole log entry: "%b %d %H:%M:%S [pid] ", the tag as
// written (padded), a blank and text. A text that ends in a line feed wants
// the line to end in one; otherwise the line's line feed is not compared.
bool is_log_entry(const std::string& line, const std::string& tag, const std::string& text);
// Whether some line of log is such an entry.
bool has_log_entry(const std::string& log, const std::string& tag, const std::string& text);
// The pid in the head of the first entry of log, or -1.
pid_t logged_pid(const std::string& log);

// The whole lines of log that contain text, without their line feeds.
std::vector<std::string> log_lines_containing(const std::string& log, const std::string& text);
// Seconds of the day of a log line's "%b %d %H:%M:%S" timestamp.
int timestamp_seconds(const std::string& line);
// How often piece stands in text, overlapping places included.
size_t count_of(const std::string& text, const std::string& piece);

// Reads a log file that another process or this one writes.
class log_reader {
public:
    explicit log_reader(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    // The whole file.
    std::string text() const;
    // All whole entries of the file.
    std::vector<std::string> entries() const { return log_entries(text()); }
    // The whole entries written since the last call (from the start at the
    // first); a line still being written waits for the next call.
    std::vector<std::string> new_entries();
    // Waits until text stands in the file.
    bool wait_for(const std::string& text, int timeout_ms) const;

private:
    std::string path_;
    size_t seen_ = 0;  // bytes of whole lines already taken
};
