// The spool of brakvel-events: append and sync, acknowledge and mark, the
// giving back of delivered space, and the reading of a spool that a crash
// or a person left in any state.
#include "spool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "file_io.h"
#include "sequence.h"

namespace {

// The mark is one fixed-width decimal line, rewritten in place: it never
// changes length, so an overwrite cannot leave a mix of two lengths.
constexpr int MARK_DIGITS = 20;

std::string system_error(const std::string& what) { return what + ": " + strerror(errno); }

bool no_room(int error) { return error == ENOSPC || error == EDQUOT; }

// Writes all of data at offset; the spool is not opened for appending,
// since Linux appends a pwrite() on such a file wherever it was aimed.
bool pwrite_all(int fd, const std::string& data, long long offset) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t written = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

// What a line of the spool is.
struct spool_line {
    enum { record, next_marker, other } kind = other;
    uint64_t seq = 0;  // the record's number, or the number a marker announces
};

// A record is an object with a sequence number within the limit; a marker
// {"next":N} says that the records go on at N (the sequence number moved on
// without a broker in between).
spool_line classify(const std::string& line) {
    spool_line result;
    nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (!object.is_object()) return result;
    const char* key = object.contains("seq") ? "seq" : object.size() == 1 && object.contains("next") ? "next" : nullptr;
    if (!key || !object[key].is_number_unsigned()) return result;
    uint64_t value = object[key].get<uint64_t>();
    if (value == 0 || value > SEQUENCE_LIMIT) return result;
    result.kind = key[0] == 's' ? spool_line::record : spool_line::next_marker;
    result.seq = value;
    return result;
}

bool blank(const std::string& line) { return line.find_first_not_of(' ') == std::string::npos; }

}  // namespace

spool::~spool() {
    std::string ignored;
    if (mark_fd_ >= 0) sync_mark(false, ignored);
    if (spool_fd_ >= 0) close(spool_fd_);
    if (mark_fd_ >= 0) close(mark_fd_);
}

bool spool::sync_file(int fd, const char* what, std::string& error) const {
    if (!sync_ || fdatasync(fd) == 0) return true;
    error = system_error(std::string("cannot sync the ") + what);
    return false;
}

bool spool::read_mark(const std::string& path, std::vector<std::string>& problems) {
    char text[MARK_DIGITS + 2] = "";
    ssize_t got = pread(mark_fd_, text, MARK_DIGITS + 1, 0);
    if (got <= 0) return true;  // a new spool
    std::string mark(text, static_cast<size_t>(got));
    size_t digits = mark.find_first_not_of("0123456789");
    if (digits == std::string::npos) digits = mark.size();
    bool good = digits > 0 && (digits == mark.size() || mark.substr(digits) == "\n");
    unsigned long long value = good ? strtoull(mark.c_str(), nullptr, 10) : 0;
    if (good && value <= SEQUENCE_LIMIT) {
        delivered_seq_ = value;
        return true;
    }
    std::string aside = keep_aside(path, mark);
    problems.push_back(path + ":1: not a delivery mark; every record in the spool goes to the broker again" +
                       (aside.empty() ? "" : "; kept as " + aside));
    return false;
}

bool spool::open(const std::string& dir, bool sync, const std::string& torn_line, uint64_t last_taken,
                 std::string& error, std::vector<std::string>& problems) {
    dir_ = dir;
    sync_ = sync;
    path_ = dir + "/" + SPOOL_FILE;
    std::string mark_path = dir + "/" + SPOOL_MARK_FILE;
    mark_fd_ = open_regular(mark_path, O_RDWR | O_CREAT, error);
    if (mark_fd_ < 0) {
        error = "cannot open " + mark_path + ": " + error;
        return false;
    }
    bool mark_good = read_mark(mark_path, problems);
    // The mark's block is taken now: on a full file system the first
    // acknowledgement must still find it, or nothing could ever be given back.
    if (mark_good && delivered_seq_ == 0) write_mark(0, error);

    spool_fd_ = open_regular(path_, O_RDWR | O_CREAT, error);
    if (spool_fd_ < 0) {
        error = "cannot open " + path_ + ": " + error;
        return false;
    }
    struct stat about;
    fstat(spool_fd_, &about);
    if (about.st_blksize > 0) block_bytes_ = about.st_blksize;
    // A head given back is a hole: the reading starts where the data does.
    off_t data = lseek(spool_fd_, 0, SEEK_DATA);
    if (data < 0) data = errno == ENXIO ? about.st_size : 0;
    std::string contents;
    if (lseek(spool_fd_, data, SEEK_SET) != data || !read_whole(spool_fd_, contents)) {
        error = system_error("cannot read " + path_);
        return false;
    }
    // A file system without holes gives the zeros back as zeros.
    size_t zeros = contents.find_first_not_of('\0');
    if (zeros == std::string::npos) zeros = contents.size();
    long long start = static_cast<long long>(data) + static_cast<long long>(zeros);
    hole_bytes_ = start / block_bytes_ * block_bytes_;

    // An append cut short by a kill leaves a line without its line feed;
    // that record was never synced, so it was never taken for good.
    size_t end = contents.rfind('\n');
    size_t complete = end == std::string::npos || end < zeros ? zeros : end + 1;
    if (complete < contents.size()) {
        std::string fragment = contents.substr(complete);
        // The line before it, when it is a record numbered past last_taken,
        // was written by the same append as the fragment.
        size_t before = complete > zeros + 1 ? contents.rfind('\n', complete - 2) : std::string::npos;
        size_t before_start = before == std::string::npos || before < zeros ? zeros : before + 1;
        spool_line previous = complete > before_start
                                  ? classify(contents.substr(before_start, complete - 1 - before_start))
                                  : spool_line();
        bool batch_torn = !torn_line.empty() && previous.kind == spool_line::record && previous.seq > last_taken;
        if (!batch_torn && (torn_line.empty() || torn_line.compare(0, fragment.size(), fragment) != 0)) {
            std::string aside_error;
            size_t line_number = static_cast<size_t>(std::count(contents.begin() + static_cast<long>(zeros),
                                                                contents.begin() + static_cast<long>(complete), '\n')) +
                                 1;
            bool kept = set_line_aside(-1, fragment, aside_error);
            problems.push_back(path_ + ":" + std::to_string(line_number) + ": the last line is cut short (" +
                               std::to_string(fragment.size()) + " bytes without a line feed); " +
                               (kept ? std::string("kept in ") + dir_ + "/" + SPOOL_DAMAGED_FILE
                                     : "cannot keep it aside: " + aside_error));
        }
        if (ftruncate(spool_fd_, static_cast<off_t>(data) + static_cast<off_t>(complete)) != 0) {
            error = system_error("cannot cut the torn end of " + path_);
            return false;
        }
        contents.resize(complete);
    }
    file_bytes_ = static_cast<long long>(data) + static_cast<long long>(contents.size());
    last_seq_ = delivered_seq_;
    read_lines(contents.substr(zeros), start, start > 0, last_taken, problems);
    if (!mark_good) {
        std::string ignored;
        write_mark(delivered_seq_, ignored);
    }
    return true;
}

void spool::read_lines(const std::string& contents, long long start, bool head_given_back, uint64_t last_taken,
                       std::vector<std::string>& problems) {
    std::vector<spooled_record> records;
    uint64_t expected = delivered_seq_ + 1;  // the number the next record should carry
    uint64_t highest = 0;
    long long offset = start;
    size_t number = 0;
    auto say = [&](const std::string& what) { problems.push_back(path_ + ":" + std::to_string(number) + ": " + what); };
    for (size_t at = 0; at < contents.size();) {
        size_t end = contents.find('\n', at);
        std::string line = contents.substr(at, end - at);
        long long line_offset = offset;
        offset += static_cast<long long>(line.size() + 1);
        at = end + 1;
        ++number;
        if (blank(line)) continue;  // set aside before
        spool_line what = classify(line);
        // Right after a head given back comes the end of a delivered record.
        if (number == 1 && head_given_back && what.kind == spool_line::other) continue;
        if (what.kind == spool_line::next_marker) {
            expected = what.seq;
            continue;
        }
        if (what.kind == spool_line::other) {
            std::string aside_error;
            bool kept = set_line_aside(line_offset, line, aside_error);
            say(std::string("not a record (") + std::to_string(line.size()) + " bytes); " +
                (kept ? std::string("kept in ") + dir_ + "/" + SPOOL_DAMAGED_FILE
                      : "cannot keep it aside (" + aside_error + "), left in place"));
            continue;
        }
        if (!records.empty() && what.seq <= records.back().seq) {
            say("record " + std::to_string(what.seq) + " after record " + std::to_string(records.back().seq) +
                ", out of order; sent as it stands");
        } else if (what.seq > expected && what.seq - 1 > delivered_seq_) {
            // Only numbers not yet delivered are missing.
            uint64_t first = std::max(expected, delivered_seq_ + 1);
            say("records " + std::to_string(first) + " to " + std::to_string(what.seq - 1) +
                " are missing before this line");
        }
        expected = what.seq + 1;
        highest = std::max(highest, what.seq);
        records.push_back({what.seq, std::move(line), line_offset});
    }
    uint64_t known = std::max(highest, last_taken);
    bool mark_past_end = known > 0 && delivered_seq_ > known;
    if (mark_past_end) {
        problems.push_back(dir_ + "/" + SPOOL_MARK_FILE + ":1: the mark " + std::to_string(delivered_seq_) +
                           " lies past the last record " + std::to_string(known) +
                           "; every record in the spool goes to the broker again");
        char mark[MARK_DIGITS + 2];
        snprintf(mark, sizeof mark, "%0*llu\n", MARK_DIGITS, static_cast<unsigned long long>(delivered_seq_));
        std::string aside = keep_aside(dir_ + "/" + SPOOL_MARK_FILE, std::string(mark, MARK_DIGITS + 1));
        if (!aside.empty()) problems.back() += "; kept as " + aside;
        delivered_seq_ = 0;
        std::string ignored;
        write_mark(0, ignored);
    } else if (last_taken > std::max(highest, delivered_seq_)) {
        problems.push_back(path_ + ": records " + std::to_string(std::max(highest, delivered_seq_) + 1) + " to " +
                           std::to_string(last_taken) + " were stored but are not in it (the spool was cut)");
    }
    last_seq_ = std::max({delivered_seq_, highest, last_seq_ > known && mark_past_end ? 0 : last_seq_});
    // From the first record not delivered on, everything is pending, in the
    // order of the file: a record out of order is sent as it stands.
    bool pending = false;
    for (spooled_record& record : records) {
        pending = pending || record.seq > delivered_seq_;
        if (!pending) continue;
        pending_bytes_ += static_cast<long long>(record.line.size() + 1);
        pending_.push_back(std::move(record));
    }
}

bool spool::set_line_aside(long long offset, const std::string& line, std::string& error) {
    std::string path = dir_ + "/" + SPOOL_DAMAGED_FILE;
    int fd = open_regular(path, O_WRONLY | O_CREAT | O_APPEND, error);
    if (fd < 0) {
        keep_whole_ = true;
        return false;
    }
    std::string with_end = line + "\n";
    bool kept = write_all(fd, with_end.data(), with_end.size()) && (!sync_ || fdatasync(fd) == 0);
    if (!kept) error = strerror(errno);
    close(fd);
    // Blanked in place (the same length, no new space), it is not found again.
    if (kept && offset >= 0 && !pwrite_all(spool_fd_, std::string(line.size(), ' '), offset)) kept = false;
    if (!kept) keep_whole_ = true;
    return kept;
}

spool_append spool::append(uint64_t seq, const std::string& line, std::string& error) {
    return append(std::vector<spool_entry>{{seq, &line}}, error);
}

spool_append spool::append(const std::vector<spool_entry>& records, std::string& error,
                           const std::function<void()>& written) {
    std::string data;
    std::vector<long long> offsets;
    offsets.reserve(records.size());
    uint64_t last = last_seq_;
    for (const spool_entry& record : records) {
        if (record.seq != last + 1) data += "{\"next\":" + std::to_string(record.seq) + "}\n";
        offsets.push_back(file_bytes_ + static_cast<long long>(data.size()));
        data += *record.line + "\n";
        last = record.seq;
    }
    if (!pwrite_all(spool_fd_, data, file_bytes_)) {
        error = system_error("cannot append to the spool");
        return undo_append(file_bytes_, error);
    }
    // Pending from here on, so that written() can hand them on while the
    // sync runs; a failed sync takes them back.
    long long file_bytes_before = file_bytes_;
    long long pending_bytes_before = pending_bytes_;
    uint64_t last_seq_before = last_seq_;
    file_bytes_ += static_cast<long long>(data.size());
    for (size_t i = 0; i < records.size(); ++i) {
        pending_bytes_ += static_cast<long long>(records[i].line->size() + 1);
        pending_.push_back({records[i].seq, *records[i].line, offsets[i]});
    }
    last_seq_ = last;
    if (written) written();
    if (!sync_file(spool_fd_, "spool", error)) {
        int cause = errno;
        pending_.resize(pending_.size() - records.size());
        pending_bytes_ = pending_bytes_before;
        file_bytes_ = file_bytes_before;
        last_seq_ = last_seq_before;
        errno = cause;
        return undo_append(file_bytes_, error);
    }
    return spool_append::done;
}

spool_append spool::undo_append(long long file_bytes, std::string& error) {
    int cause = errno;
    // Cut what was written, so the next append starts on a line of its own.
    if (ftruncate(spool_fd_, static_cast<off_t>(file_bytes)) != 0) error += " (and cannot cut it back)";
    return no_room(cause) ? spool_append::no_room : spool_append::failed;
}

bool spool::sync_mark(bool due_only, std::string& error) {
    if (!mark_unsynced_) return true;
    if (due_only) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long ms = (now.tv_sec - mark_written_at_.tv_sec) * 1000LL + (now.tv_nsec - mark_written_at_.tv_nsec) / 1000000;
        if (ms < SPOOL_MARK_SYNC_MS) return true;
    }
    if (!sync_file(mark_fd_, "delivery mark", error)) return false;
    mark_unsynced_ = false;
    return true;
}

bool spool::write_mark(uint64_t seq, std::string& error, bool sync) {
    char mark[MARK_DIGITS + 2];
    snprintf(mark, sizeof mark, "%0*llu\n", MARK_DIGITS, static_cast<unsigned long long>(seq));
    if (pwrite(mark_fd_, mark, MARK_DIGITS + 1, 0) != MARK_DIGITS + 1) {
        error = system_error("cannot write the delivery mark");
        return false;
    }
    return !sync || sync_file(mark_fd_, "delivery mark", error);
}

bool spool::mark_delivered(size_t count, std::string& error, bool& full) {
    full = false;
    if (count == 0) return true;
    if (count > pending_.size()) count = pending_.size();
    uint64_t seq = pending_[count - 1].seq;
    // Written at once, synced later (sync_mark): a kill finds the mark as
    // written, and what a crash of the machine finds behind it goes to the
    // broker again, as what was in flight does.
    if (!write_mark(seq, error, false)) {
        full = no_room(errno);
        return false;
    }
    if (!mark_unsynced_) clock_gettime(CLOCK_MONOTONIC, &mark_written_at_);
    mark_unsynced_ = sync_;
    delivered_seq_ = seq;
    for (size_t i = 0; i < count; ++i) {
        pending_bytes_ -= static_cast<long long>(pending_.front().line.size() + 1);
        pending_.pop_front();
    }
    give_back();
    return true;
}

void spool::give_back() {
    // Only what the synced mark has passed is given back, and a file that
    // holds a damaged line that could not be kept aside is kept whole.
    if (keep_whole_) return;
    long long least = short_of_room_ ? block_bytes_ : SPOOL_COMPACT_BYTES;
    std::string ignored;
    if (pending_.empty()) {
        if (file_bytes_ < least && !(short_of_room_ && file_bytes_ > 0)) return;
        if (!sync_mark(false, ignored)) return;
        if (ftruncate(spool_fd_, 0) == 0) {
            file_bytes_ = 0;
            hole_bytes_ = 0;
            gave_back_ = true;
        }
        return;
    }
    long long target = pending_.front().offset / block_bytes_ * block_bytes_;
    if (!punch_works_ || target - hole_bytes_ < least) return;
    if (!sync_mark(false, ignored)) return;
    if (fallocate(spool_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, hole_bytes_, target - hole_bytes_) == 0) {
        hole_bytes_ = target;
        gave_back_ = true;
    } else if (errno == EOPNOTSUPP) {
        // Given back only when all is delivered, then.
        punch_works_ = false;
    }
}

bool spool::take_gave_back() {
    bool gave = gave_back_;
    gave_back_ = false;
    return gave;
}
