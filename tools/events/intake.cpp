// The intake note of brakvel-events: one checksummed record of a take in
// progress, rewritten in place.
#include "intake.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

#include "file_io.h"

namespace {

// A note and its taker's field fill one page, written with one pwrite at
// offset 0: the kernel copies a page whole or not at all when a kill comes.
constexpr size_t INTAKE_PAGE_BYTES = 4096;
constexpr size_t INTAKE_MAX_BYTES = INTAKE_TAKER_OFFSET;
// The note of an earlier version: state, sequence number, queue identifier.
constexpr size_t OLD_NOTE_BYTES = 41;

const char* const STATE_NAMES[] = {"none", "storing", "stored", "taken"};

// FNV-1a, 64 bits: enough to tell a note from damage.
uint64_t checksum(const std::string& text) {
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
    return hash;
}

std::string to_hex(const std::string& bytes) {
    if (bytes.empty()) return "-";
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

bool from_hex(const std::string& hex, std::string& bytes) {
    bytes.clear();
    if (hex == "-") return true;
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char* end = nullptr;
        long value = strtol(pair, &end, 16);
        if (*end != 0) return false;
        bytes += static_cast<char>(value);
    }
    return true;
}

std::string encode(const intake_note& note) {
    std::ostringstream body;
    body << STATE_NAMES[static_cast<int>(note.state)] << ' ' << note.seq << ' ' << note.queue.id << ' '
         << note.queue.created << ' ' << (note.queue.boot.empty() ? "-" : note.queue.boot) << ' ' << note.pid << ' '
         << note.noted_at << ' ' << note.output_dev << ' ' << note.output_ino << ' ' << note.output_offset << ' '
         << (note.child_take ? "child" : "self") << ' ' << to_hex(note.text) << '\n'
         << note.line << '\n';
    std::string text = body.str();
    char header[40];
    snprintf(header, sizeof header, "%016llx %zu\n", static_cast<unsigned long long>(checksum(text)), text.size());
    return header + text;
}

bool decode(const std::string& file, intake_note& note) {
    unsigned long long sum = 0;
    size_t size = 0;
    int header = 0;
    if (sscanf(file.c_str(), "%16llx %zu\n%n", &sum, &size, &header) != 2 || header == 0) return false;
    if (file.size() < header + size) return false;
    std::string body = file.substr(static_cast<size_t>(header), size);
    if (checksum(body) != sum) return false;
    std::istringstream in(body);
    std::string state, boot, taker, hex;
    in >> state >> note.seq >> note.queue.id >> note.queue.created >> boot >> note.pid >> note.noted_at >>
        note.output_dev >> note.output_ino >> note.output_offset >> taker >> hex;
    note.child_take = taker == "child";
    if (!in || in.get() != '\n' || !std::getline(in, note.line) || !from_hex(hex, note.text)) return false;
    note.queue.boot = boot == "-" ? "" : boot;
    for (int i = 0; i < 4; ++i)
        if (state == STATE_NAMES[i]) note.state = static_cast<intake_state>(i);
    return state == STATE_NAMES[static_cast<int>(note.state)];
}

}  // namespace

const std::string& boot_id() {
    static const std::string id = [] {
        std::string text, error;
        read_regular_file("/proc/sys/kernel/random/boot_id", 64, text, error);
        return text.substr(0, text.find('\n'));
    }();
    return id;
}

intake::~intake() {
    if (fd_ >= 0) close(fd_);
}

bool intake::open(const std::string& dir, std::string& error) {
    path_ = dir + "/" + INTAKE_FILE;
    fd_ = open_regular(path_, O_RDWR | O_CREAT, error);
    if (fd_ < 0) error = "cannot open " + path_ + ": " + error;
    return fd_ >= 0;
}

bool intake::load(intake_note& note, std::string& problem) {
    note = intake_note();
    char buffer[INTAKE_PAGE_BYTES];
    ssize_t got = pread(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return true;
    std::string file(buffer, static_cast<size_t>(got));
    if (decode(file, note)) {
        if (file.size() == INTAKE_PAGE_BYTES)
            note.taker = atol(file.substr(INTAKE_TAKER_OFFSET, INTAKE_TAKER_BYTES).c_str());
        current_ = note;
        current_.taker = 0;
        return true;
    }
    unsigned long long old_seq = 0;
    char old_state[16] = "";
    if (file.size() == OLD_NOTE_BYTES && sscanf(file.c_str(), "%15s %20llu", old_state, &old_seq) == 2) {
        // An earlier version's note names no content: it helps only to keep
        // the sequence number from going back.
        note = intake_note();
        note.seq = old_seq;
        return true;
    }
    note = intake_note();
    problem = path_ + ":1: the note of the last take does not add up";
    std::string aside = keep_aside(path_, file);
    if (!aside.empty()) problem += "; kept as " + aside;
    if (ftruncate(fd_, 0) != 0) problem += std::string(" (cannot clear it: ") + strerror(errno) + ")";
    return false;
}

bool intake::write(const intake_note& note) {
    std::string page = encode(note);
    if (page.size() > INTAKE_MAX_BYTES) return false;
    // The taker's field counts only for a record a child takes, once it is
    // stored: that note clears it, all of the page in one write; the others
    // leave the page's rest as it is.
    if (note.state == intake_state::stored && note.child_take) page.resize(INTAKE_PAGE_BYTES, '\0');
    if (pwrite(fd_, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size())) return false;
    current_ = note;
    current_.taker = 0;
    return true;
}

bool intake::advance(intake_state state) {
    intake_note next = current_;
    next.state = state;
    return write(next);
}
