// The sequence number of the records: it only grows, across restarts too.
// With a spool the spool itself records every number handed out; without
// one (no broker) the file "sequence" in the spool directory holds a number
// that lies ahead of every one handed out, moved on in blocks so that not
// every record costs a sync. After a crash without a broker the sequence
// therefore jumps ahead by less than a block; it never goes back.
//
// With a spool, records go to the broker while the spool syncs them, so a
// crash of the machine can take a record out of the spool that the broker
// already has. The file "published" holds a number that lies ahead of
// every one that can have gone out so, and the boot it was written in,
// moved on in blocks as the other file is. A start in a later boot goes on
// after it; a start in the same boot has found in the spool every record
// that went out (a killed process leaves its writes behind), and goes on
// after the spool, as before.
#pragma once

#include <stdint.h>

#include <string>

// The files' names in the spool directory.
constexpr const char* SEQUENCE_FILE = "sequence";
constexpr const char* PUBLISHED_FILE = "published";
// Where the kernel tells the boot this is.
constexpr const char* BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id";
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

    // With a spool: opens dir/published; written in another boot (or in a
    // boot that cannot be told), its number is the least next one. A file
    // that does not hold a number and a boot is kept aside and problem
    // says so.
    bool open_published(const std::string& dir, std::string& error, std::string& problem);
    // Before the numbers up to last go to the broker: the file moved ahead
    // of last when it is not yet. False with error set (errno its cause).
    bool cover_published(uint64_t last, std::string& error);

private:
    bool store(uint64_t value, std::string& error);

    int fd_ = -1;
    uint64_t next_ = 1;
    uint64_t stored_ = 0;  // what the file holds
    int published_fd_ = -1;
    uint64_t published_ = 0;  // what the published file holds, in this boot
    std::string boot_;         // this boot's id; empty when it cannot be told
};
