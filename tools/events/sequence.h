// The sequence number of the records: it only grows, across restarts too.
// With a spool the spool itself records every number handed out; without
// one (no broker) the file "sequence" in the spool directory holds a number
// that lies ahead of every one handed out, moved on in blocks so that not
// every record costs a sync. After a crash without a broker the sequence
// therefore jumps ahead by less than a block; it never goes back.
#pragma once

#include <stdint.h>

#include <string>

// The file's name in the spool directory.
constexpr const char* SEQUENCE_FILE = "sequence";
// How far the file is moved ahead of the numbers handed out.
constexpr uint64_t SEQUENCE_BLOCK = 1024;
// The highest sequence number: the largest integer that every JSON reader
// takes exactly (2^53 - 1). A number above it in a file is damage; reaching
// it would take some 28,000 years at 10,000 records a second.
constexpr uint64_t SEQUENCE_LIMIT = (1ULL << 53) - 1;

class sequence_counter {
public:
    sequence_counter() = default;
    ~sequence_counter();
    sequence_counter(const sequence_counter&) = delete;
    sequence_counter& operator=(const sequence_counter&) = delete;

    // Opens dir/sequence; the next number is the larger of its value and
    // after + 1 (after: the highest number the spool and the intake note
    // know). False with error set. A file that does not hold a number up to
    // the limit is kept aside and problem says so (the file is then taken as
    // empty).
    bool open(const std::string& dir, uint64_t after, std::string& error, std::string& problem);
    // The number the next record gets, with the file moved ahead first when
    // reserve is set and the number reaches it. 0 with error set when the
    // file cannot be written or the limit is reached.
    uint64_t upcoming(bool reserve, std::string& error);
    // Whether the numbers are used up (upcoming() gives 0 from then on).
    bool at_limit() const { return next_ > SEQUENCE_LIMIT; }
    // The number upcoming() gave is used now.
    void consume() { ++next_; }
    // Writes the exact next number, at a clean end.
    void close_exact();

private:
    bool store(uint64_t value, std::string& error);

    int fd_ = -1;
    uint64_t next_ = 1;
    uint64_t stored_ = 0;  // what the file holds
};
