// The persistent sequence number of brakvel-events.
#include "sequence.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr int SEQUENCE_DIGITS = 20;  // fixed width: an overwrite in place is whole

}  // namespace

sequence_counter::~sequence_counter() {
    if (fd_ >= 0) close(fd_);
}

bool sequence_counter::open(const std::string& dir, uint64_t after_spool, std::string& error) {
    std::string path = dir + "/" + SEQUENCE_FILE;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    char text[SEQUENCE_DIGITS + 2] = "";
    ssize_t got = pread(fd_, text, SEQUENCE_DIGITS + 1, 0);
    stored_ = got > 0 ? strtoull(text, nullptr, 10) : 0;
    next_ = std::max<uint64_t>({stored_, after_spool + 1, 1});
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

uint64_t sequence_counter::next(bool reserve, std::string& error) {
    if (reserve && next_ >= stored_ && !store(next_ + SEQUENCE_BLOCK, error)) return 0;
    return next_++;
}

void sequence_counter::close_exact() {
    std::string ignored;
    if (fd_ >= 0) store(next_, ignored);
}
