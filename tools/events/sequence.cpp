// The persistent sequence number of brakvel-events.
#include "sequence.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "file_io.h"

namespace {

// Keeps two fixed-format number files in one directory so that a restart goes on above the numbers
// handed out before it. open() must come first: it sets the next number outright, and
// open_published() can then only raise it. For a record, upcoming() gives the number, moving the
// sequence file ahead when asked to, and consume() steps past it; cover_published() moves the
// other file ahead before numbers go out. Both files are synced before the member that mirrors
// them changes, so a failed write is tried again on the next call.
constexpr int SEQUENCE_DIGITS = 20;  // fixed width: an overwrite in place is whole
// The published file: the digits, a blank, the boot id and a line feed.
constexpr size_t PUBLISHED_MAX = SEQUENCE_DIGITS + 1 + 64 + 1;

// This boot's id, or empty when the kernel does not tell it.
std::string current_boot() {
    char text[64] = "";
    int fd = ::open(BOOT_ID_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return "";
    std::string boot(text, static_cast<size_t>(got));
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
    // The published file holds the id between a blank and a line feed, so an id with either inside
    // it counts as unknown.
    return boot.find_first_of(" \n") == std::string::npos ? boot : "";
}

}  // namespace

// Closes without writing: a stop that should leave no gap in the numbers has to call close_exact()
// first.
sequence_counter::~sequence_counter() {
    if (fd_ >= 0) close(fd_);
    if (published_fd_ >= 0) close(published_fd_);
}

bool sequence_counter::open(const std::string& dir, uint64_t after, std::string& error, std::string& problem) {
    std::string path = dir + "/" + SEQUENCE_FILE;
    fd_ = open_regular(path, O_RDWR | O_CREAT, error);
    if (fd_ < 0) {
        error = "cannot open " + path + ": " + error;
        return false;
    }
    char text[SEQUENCE_DIGITS + 2] = "";
    ssize_t got = pread(fd_, text, SEQUENCE_DIGITS + 1, 0);
    // Stays 0 for an empty or damaged file, so the first reserving upcoming() writes the file
    // anew.
    stored_ = 0;
    if (got > 0) {
        char* end = nullptr;
        errno = 0;
        unsigned long long value = strtoull(text, &end, 10);
        // The number is the next one to hand out: at most one past the limit.
        if (end == text || (*end != '\n' && *end != '\0') || errno != 0 || value > SEQUENCE_LIMIT + 1) {
            std::string aside = keep_aside(path, std::string(text, static_cast<size_t>(got)));
            problem = path + ":1: not a sequence number up to " + std::to_string(SEQUENCE_LIMIT) +
                      "; going on after the spool's and the intake's numbers" +
                      (aside.empty() ? "" : "; kept as " + aside);
        } else {
            stored_ = value;
        }
    }
    // With 2049 in the file and after = 3000 the next number is 3001. The least is 1, since
    // upcoming() returns 0 for an error.
    next_ = std::max<uint64_t>({stored_, after + 1, 1});
    return true;
}

bool sequence_counter::store(uint64_t value, std::string& error) {
    char text[SEQUENCE_DIGITS + 2];
    snprintf(text, sizeof text, "%0*llu\n", SEQUENCE_DIGITS, static_cast<unsigned long long>(value));
    if (pwrite(fd_, text, SEQUENCE_DIGITS + 1, 0) != SEQUENCE_DIGITS + 1 || fdatasync(fd_) != 0) {
        error = std::string("cannot write the sequence number: ") + strerror(errno);
        return false;
    }
    stored_ = value;
    return true;
}

uint64_t sequence_counter::upcoming(bool reserve, std::string& error) {
    if (next_ > SEQUENCE_LIMIT) {
        error = "the sequence number has reached its limit (" + std::to_string(SEQUENCE_LIMIT) + ")";
        return 0;
    }
    // A new file: next_ is 1 and stored_ 0, so 1025 is written and 1 to 1024 go out without
    // another sync; at 1025 the file moves to 2049. The cap is the highest value open() accepts.
    if (reserve && next_ >= stored_ && !store(std::min(next_ + SEQUENCE_BLOCK, SEQUENCE_LIMIT + 1), error)) return 0;
    return next_;
}

void sequence_counter::close_exact() {
    std::string ignored;
    if (fd_ >= 0) store(next_, ignored);
}

bool sequence_counter::open_published(const std::string& dir, std::string& error, std::string& problem) {
    std::string path = dir + "/" + PUBLISHED_FILE;
    published_fd_ = open_regular(path, O_RDWR | O_CREAT, error);
    if (published_fd_ < 0) {
        error = "cannot open " + path + ": " + error;
        return false;
    }
    boot_ = current_boot();
    char text[PUBLISHED_MAX + 1] = "";
    ssize_t got = pread(published_fd_, text, PUBLISHED_MAX, 0);
    if (got <= 0) return true;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    const char* newline = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(got)));
    // A line feed at or before end + 1 means that the boot id is empty or that the line ended
    // before the number did.
    if (end == text || *end != ' ' || errno != 0 || value > SEQUENCE_LIMIT || !newline || newline <= end + 1) {
        std::string aside = keep_aside(path, std::string(text, static_cast<size_t>(got)));
        problem = path + ":1: not a sequence number up to " + std::to_string(SEQUENCE_LIMIT) +
                  " and a boot; going on after the spool's and the intake's numbers" +
                  (aside.empty() ? "" : "; kept as " + aside);
        return true;
    }
    std::string boot(static_cast<const char*>(end + 1), newline);
    // published_ stays 0 here, so the first cover_published() writes the file again under this
    // boot's id.
    if (boot_.empty() || boot != boot_) next_ = std::max<uint64_t>(next_, value + 1);
    else published_ = value;
    return true;
}

bool sequence_counter::cover_published(uint64_t last, std::string& error) {
    if (published_fd_ < 0 || last <= published_) return true;
    // For last = 5000 the file gets 6024, and calls up to 6024 return without a write. The cap
    // keeps the value within what open_published() accepts.
    uint64_t value = std::min(last + SEQUENCE_BLOCK, SEQUENCE_LIMIT);
    char text[PUBLISHED_MAX + 1];
    int length = snprintf(text, sizeof text, "%0*llu %s\n", SEQUENCE_DIGITS, static_cast<unsigned long long>(value),
                          boot_.empty() ? "unknown" : boot_.c_str());
    // Cut to its length after the write: an older, longer text leaves no tail.
    if (pwrite(published_fd_, text, static_cast<size_t>(length), 0) != length ||
        ftruncate(published_fd_, length) != 0 || fdatasync(published_fd_) != 0) {
        // Building the message may change errno, which the caller is promised as the cause.
        int cause = errno;
        error = std::string("cannot write the published sequence number: ") + strerror(cause);
        errno = cause;
        return false;
    }
    published_ = value;
    return true;
}
