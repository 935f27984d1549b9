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

class sequence_counter {
public:
    sequence_counter() = default;
    ~sequence_counter();
    sequence_counter(const sequence_counter&) = delete;
    sequence_counter& operator=(const sequence_counter&) = delete;

    // Opens dir/sequence; the next number is the larger of its value and
    // after_spool + 1. False with error set.
    bool open(const std::string& dir, uint64_t after_spool, std::string& error);
    // The next number, with the file moved ahead first when reserve is set
    // and the number reaches it. 0 with error set when the file cannot be
    // written.
    uint64_t next(bool reserve, std::string& error);
    // Writes the exact next number, at a clean end.
    void close_exact();

private:
    bool store(uint64_t value, std::string& error);

    int fd_ = -1;
    uint64_t next_ = 1;
    uint64_t stored_ = 0;  // what the file holds
};
