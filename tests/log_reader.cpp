// Log files read the way the tests compare them: one splitting of lines and
// one reading of the entry head for every test.
#include "log_reader.h"

#include <regex>

#include "test_support.h"

namespace {

std::string without_line_feed(const std::string& text) {
    return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

// What follows the "[pid] " of a whole line, or the line itself.
std::string entry_of(const std::string& line) {
    size_t prefix_end = line.find("] ");
    return prefix_end == std::string::npos ? line : line.substr(prefix_end + 2);
}

// Whole lines of text from offset on, without their line feeds; *end is set
// after the last line feed taken.
std::vector<std::string> whole_lines(const std::string& text, size_t offset, size_t* end) {
    std::vector<std::string> lines;
    size_t start = offset;
    for (size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1)
        lines.push_back(text.substr(start, feed - start));
    if (end) *end = start;
    return lines;
}

}  // namespace

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::vector<std::string> log_entries(const std::string& log) {
    std::vector<std::string> entries;
    for (const std::string& line : whole_lines(log, 0, nullptr)) entries.push_back(entry_of(line));
    return entries;
}

std::string entry(const std::string& tag, const std::string& text) {
    std::string padded = tag;
    padded.resize(9, ' ');
    return padded + " " + text;
}

bool is_log_entry(const std::string& line, const std::string& tag, const std::string& text) {
    static const std::regex head(R"([A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} \[\d+\] )");
    // A text with its line feed wants the line to have one; without, the
    // line's own does not count.
    std::string whole = !text.empty() && text.back() == '\n' ? line : without_line_feed(line);
    std::string tail = tag + " " + text;
    if (whole.size() < tail.size() || whole.compare(whole.size() - tail.size(), tail.size(), tail) != 0) return false;
    return std::regex_match(whole.substr(0, whole.size() - tail.size()), head);
}

bool has_log_entry(const std::string& log, const std::string& tag, const std::string& text) {
    for (const std::string& line : lines_of(log))
        if (is_log_entry(line, tag, text)) return true;
    return false;
}

pid_t logged_pid(const std::string& log) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex("\\[(\\d+)\\]"))) return -1;
    return static_cast<pid_t>(std::stol(m[1]));
}

std::vector<std::string> log_lines_containing(const std::string& log, const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : whole_lines(log, 0, nullptr))
        if (line.find(text) != std::string::npos) lines.push_back(line);
    return lines;
}

int timestamp_seconds(const std::string& line) {
    return std::stoi(line.substr(7, 2)) * 3600 + std::stoi(line.substr(10, 2)) * 60 + std::stoi(line.substr(13, 2));
}

size_t count_of(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

std::string log_reader::text() const { return read_file(path_); }

std::vector<std::string> log_reader::new_entries() {
    std::vector<std::string> entries;
    for (const std::string& line : whole_lines(text(), seen_, &seen_)) entries.push_back(entry_of(line));
    return entries;
}

bool log_reader::wait_for(const std::string& text, int timeout_ms) const {
    return wait_until([&] { return this->text().find(text) != std::string::npos; }, timeout_ms);
}
