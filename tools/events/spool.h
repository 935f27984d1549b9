// The spool: every record taken from the queue while a broker is configured
// is appended here (and synced) before the next record is taken, and leaves
// only when the broker has acknowledged it. Two files in the spool
// directory: "spool", the records' JSON lines in the order taken, and
// "delivered", the sequence number of the last acknowledged record. The mark
// is kept by sequence number, not by offset, so rewriting the spool without
// its delivered head is safe at any moment of a crash.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>

// The spool file's and the mark's names in the spool directory.
constexpr const char* SPOOL_FILE = "spool";
constexpr const char* SPOOL_MARK_FILE = "delivered";
// The delivered head of the spool is cut off once it is this large and
// larger than what is still pending: each record is copied at most once
// more, on average.
constexpr long long SPOOL_COMPACT_BYTES = 64 * 1024;

// A record in the spool, not yet acknowledged.
struct spooled_record {
    uint64_t seq;
    std::string line;  // the JSON line, without its line feed
};

class spool {
public:
    spool() = default;
    ~spool();
    spool(const spool&) = delete;
    spool& operator=(const spool&) = delete;

    // Opens (or creates) the spool in dir and reads what is not delivered;
    // a torn last line from a crash is cut off. False with error set.
    bool open(const std::string& dir, bool sync, std::string& error);
    // The highest sequence number in the spool or delivered; 0 for none.
    uint64_t last_seq() const { return last_seq_; }
    // Bytes of the records not yet acknowledged, line feeds included.
    long long pending_bytes() const { return pending_bytes_; }
    // The records not yet acknowledged, oldest first.
    const std::deque<spooled_record>& pending() const { return pending_; }

    // Appends one record and syncs it. False with error set.
    bool append(uint64_t seq, const std::string& line, std::string& error);
    // The broker has acknowledged the count oldest pending records: moves
    // the mark past them and syncs it. False with error set.
    bool mark_delivered(size_t count, std::string& error);

private:
    bool write_mark(uint64_t seq, std::string& error);
    bool compact(std::string& error);
    bool sync_file(int fd, const char* what, std::string& error) const;

    std::string dir_;
    bool sync_ = true;
    int spool_fd_ = -1;
    int mark_fd_ = -1;
    long long file_bytes_ = 0;     // the spool file's size
    long long pending_bytes_ = 0;  // its undelivered tail
    uint64_t last_seq_ = 0;
    uint64_t delivered_seq_ = 0;
    std::deque<spooled_record> pending_;
};
