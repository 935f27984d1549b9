// The spool of brakvel-events: append and sync, acknowledge and mark, and
// the rewriting that keeps the file from growing without end.
#include "spool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "file_io.h"

namespace {

// The mark is one fixed-width decimal line, rewritten in place: it never
// changes length, so an overwrite cannot leave a mix of two lengths.
constexpr int MARK_DIGITS = 20;

std::string system_error(const std::string& what) { return what + ": " + strerror(errno); }

// The sequence number of a spooled line, or 0 when the line is not one.
uint64_t line_seq(const std::string& line) {
    nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (!object.is_object() || !object.contains("seq") || !object["seq"].is_number_unsigned()) return 0;
    return object["seq"].get<uint64_t>();
}

}  // namespace

spool::~spool() {
    if (spool_fd_ >= 0) close(spool_fd_);
    if (mark_fd_ >= 0) close(mark_fd_);
}

bool spool::sync_file(int fd, const char* what, std::string& error) const {
    if (!sync_ || fdatasync(fd) == 0) return true;
    error = system_error(std::string("cannot sync the ") + what);
    return false;
}

bool spool::open(const std::string& dir, bool sync, std::string& error) {
    dir_ = dir;
    sync_ = sync;
    std::string mark_path = dir + "/" + SPOOL_MARK_FILE;
    std::string spool_path = dir + "/" + SPOOL_FILE;
    mark_fd_ = ::open(mark_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (mark_fd_ < 0) {
        error = system_error("cannot open " + mark_path);
        return false;
    }
    std::string mark;
    if (!read_whole(mark_fd_, mark)) {
        error = system_error("cannot read " + mark_path);
        return false;
    }
    delivered_seq_ = strtoull(mark.c_str(), nullptr, 10);
    last_seq_ = delivered_seq_;

    spool_fd_ = ::open(spool_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (spool_fd_ < 0) {
        error = system_error("cannot open " + spool_path);
        return false;
    }
    std::string contents;
    if (!read_whole(spool_fd_, contents)) {
        error = system_error("cannot read " + spool_path);
        return false;
    }
    // A crash in the middle of an append leaves a line without its line
    // feed; that record was never synced, so it was never taken for good.
    size_t complete = contents.rfind('\n') == std::string::npos ? 0 : contents.rfind('\n') + 1;
    if (complete < contents.size()) {
        if (ftruncate(spool_fd_, static_cast<off_t>(complete)) != 0) {
            error = system_error("cannot cut the torn end of " + spool_path);
            return false;
        }
        contents.resize(complete);
    }
    file_bytes_ = static_cast<long long>(contents.size());
    for (size_t start = 0; start < contents.size();) {
        size_t end = contents.find('\n', start);
        std::string line = contents.substr(start, end - start);
        start = end + 1;
        uint64_t seq = line_seq(line);
        if (seq > last_seq_) last_seq_ = seq;
        if (seq <= delivered_seq_) continue;  // delivered, or not a record
        pending_bytes_ += static_cast<long long>(line.size() + 1);
        pending_.push_back({seq, std::move(line)});
    }
    return true;
}

bool spool::append(uint64_t seq, const std::string& line, std::string& error) {
    std::string with_end = line + "\n";
    if (!write_all(spool_fd_, with_end.data(), with_end.size())) {
        error = system_error("cannot append to the spool");
        // Cut a partial line, so the next append starts on a line of its own.
        if (ftruncate(spool_fd_, static_cast<off_t>(file_bytes_)) != 0) error += " (and cannot cut it back)";
        return false;
    }
    if (!sync_file(spool_fd_, "spool", error)) return false;
    file_bytes_ += static_cast<long long>(with_end.size());
    pending_bytes_ += static_cast<long long>(with_end.size());
    last_seq_ = seq;
    pending_.push_back({seq, line});
    return true;
}

bool spool::write_mark(uint64_t seq, std::string& error) {
    char mark[MARK_DIGITS + 2];
    snprintf(mark, sizeof mark, "%0*llu\n", MARK_DIGITS, static_cast<unsigned long long>(seq));
    if (pwrite(mark_fd_, mark, MARK_DIGITS + 1, 0) != MARK_DIGITS + 1) {
        error = system_error("cannot write the delivery mark");
        return false;
    }
    return sync_file(mark_fd_, "delivery mark", error);
}

bool spool::mark_delivered(size_t count, std::string& error) {
    if (count == 0) return true;
    if (count > pending_.size()) count = pending_.size();
    uint64_t seq = pending_[count - 1].seq;
    if (!write_mark(seq, error)) return false;
    delivered_seq_ = seq;
    for (size_t i = 0; i < count; ++i) {
        pending_bytes_ -= static_cast<long long>(pending_.front().line.size() + 1);
        pending_.pop_front();
    }
    long long delivered_bytes = file_bytes_ - pending_bytes_;
    if (delivered_bytes >= SPOOL_COMPACT_BYTES && delivered_bytes >= pending_bytes_) return compact(error);
    return true;
}

bool spool::compact(std::string& error) {
    // The pending records go to a new file that replaces the spool in one
    // rename; before it, the old spool with the mark, after it, the new one,
    // and the mark (a sequence number) is right for both.
    std::string path = dir_ + "/" + SPOOL_FILE;
    std::string fresh = path + ".new";
    int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = system_error("cannot create " + fresh);
        return false;
    }
    std::string contents;
    for (const spooled_record& record : pending_) contents += record.line + "\n";
    bool good = write_all(fd, contents.data(), contents.size()) && (!sync_ || fdatasync(fd) == 0) &&
                rename(fresh.c_str(), path.c_str()) == 0;
    if (!good) {
        error = system_error("cannot rewrite the spool");
        close(fd);
        unlink(fresh.c_str());
        return false;
    }
    close(spool_fd_);
    spool_fd_ = fd;
    file_bytes_ = pending_bytes_;
    // The rename itself must reach the disk before the old file's space is
    // taken for anything else.
    int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        if (sync_) fsync(dir_fd);
        close(dir_fd);
    }
    return true;
}
