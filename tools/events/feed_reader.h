// The reading end of the daemon's feed: a Unix datagram socket bound at the
// configured path, each datagram one or more JSON records of one line each.
// Reading never blocks; what is not a record (not JSON, no "type") is
// counted and left out, whoever sent it.
#pragma once

#include <stddef.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

class feed_reader {
public:
    feed_reader() = default;
    ~feed_reader();  // closes the socket and removes its file
    feed_reader(const feed_reader&) = delete;
    feed_reader& operator=(const feed_reader&) = delete;

    // Binds the socket at path, replacing a socket file a stopped reader
    // left there (never any other kind of file). False with error set.
    bool open(const std::string& path, std::string& error);
    // The descriptor to wait on for reading; -1 before open().
    int socket() const { return fd_; }
    // Reads what has arrived, up to max_datagrams datagrams, and hands each
    // record to take in arrival order. The number of datagrams read.
    size_t read(const std::function<void(const nlohmann::json&)>& take, size_t max_datagrams);
    // Lines that were not records, since the start.
    unsigned long long rejected() const { return rejected_; }

private:
    int fd_ = -1;
    std::string path_;
    std::string buffer_;
    unsigned long long rejected_ = 0;
};
