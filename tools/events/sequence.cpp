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

constexpr int SEQUENCE_DIGITS = 20;  // fixed width: an overwrite in place is whole

}  // namespace

sequence_counter::~sequence_counter() {
    if (fd_ >= 0) close(fd_);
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
    if (reserve && next_ >= stored_ && !store(std::min(next_ + SEQUENCE_BLOCK, SEQUENCE_LIMIT + 1), error)) return 0;
    return next_;
}

void sequence_counter::close_exact() {
    std::string ignored;
    if (fd_ >= 0) store(next_, ignored);
}
