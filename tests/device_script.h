// Devices played on the master side of a pseudo-terminal, in a thread of the
// test, on a timed schedule: the line answers the code under test as a meter,
// a modem or a dribbling adapter would.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class pty_pair;

// A piece of what a device sends: bytes written pause_ms after the piece
// before it (the first after the request, or after the device started).
// Empty bytes only wait.
struct reply_piece {
    int pause_ms;
    std::string bytes;
};

// bytes one at a time: the first first_pause_ms after the start, each next
// one pause_ms after the one before.
std::vector<reply_piece> dribbled(const std::string& bytes, int pause_ms, int first_pause_ms);
inline std::vector<reply_piece> dribbled(const std::string& bytes, int pause_ms) {
    return dribbled(bytes, pause_ms, pause_ms);
}

// Where a request ends: after length bytes, or (length 0) when the line has
// been quiet for quiet_ms; and at the latest max_ms after its first byte (a
// device that takes one request only: after the device started).
struct request_shape {
    size_t length = 0;
    int quiet_ms = 10;
    int max_ms = 500;
};
// A request of length bytes.
inline request_shape request_of(size_t length, int max_ms = 2000) { return {length, 0, max_ms}; }
// A request that ends when the line falls quiet.
inline request_shape request_until_quiet(int quiet_ms, int max_ms) { return {0, quiet_ms, max_ms}; }

// A device on line's master. The schedule keeps fixed times counted from its
// start, so a late wake-up under load does not push every later piece back.
class scripted_device {
public:
    using clock = std::chrono::steady_clock;
    struct heard_request {
        std::string text;
        clock::time_point at;  // when its first byte was there
    };
    // What to answer a request; nothing for a silent device.
    using answer = std::function<std::vector<reply_piece>(const std::string& request)>;

    // Plays pieces from now on, taking no request.
    scripted_device(const pty_pair& line, std::vector<reply_piece> pieces);
    // Takes one request, then plays reply.
    scripted_device(const pty_pair& line, request_shape shape, std::vector<reply_piece> reply);
    // Takes request after request until stopped, each answered with reply_to.
    scripted_device(const pty_pair& line, request_shape shape, answer reply_to);
    // A device that plays once finishes its part; one that serves stops.
    ~scripted_device();
    scripted_device(const scripted_device&) = delete;
    scripted_device& operator=(const scripted_device&) = delete;

    // The requests taken so far.
    std::vector<heard_request> heard() const;
    std::vector<std::string> heard_texts() const;
    // The one request as the device received it, once it has played its part.
    const std::string& request();
    // Waits until a device that plays once has played its part.
    void finish();
    // Ends the play before the next piece, and waits for that.
    void stop();

private:
    void run();
    std::optional<std::string> take_request(std::string& pending);
    void play(const std::vector<reply_piece>& pieces);

    const pty_pair& line_;
    std::optional<request_shape> shape_;
    bool serving_;
    std::vector<reply_piece> pieces_;
    answer reply_to_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<heard_request> heard_;
    std::string request_;
    std::thread worker_;
};

// An answer that gives a request found in table its text there, at once, and
// nothing to any other.
scripted_device::answer answers_from(std::map<std::string, std::string> table);

// A function-3 request frame for count registers from start, with its CRC.
std::string read_request(int slave, int start, int count);
// A function-3 reply frame carrying values, with its CRC.
std::string registers_reply(int slave, const std::vector<unsigned>& values);

// A Modbus slave played on the master side of a pseudo-terminal: it takes
// each 8-byte request and answers what the script gives for it (nothing
// for a silent device), keeping every request it saw.
class modbus_register_device {
public:
    // Given the request and how many requests for the same start address
    // came before it; returns the bytes to answer, or none.
    using script = std::function<std::optional<std::string>(const std::string& request, int earlier)>;

    modbus_register_device(const pty_pair& line, script answer);

    std::vector<std::string> requests() const { return device_.heard_texts(); }
    // When the first request arrived, if one has.
    std::optional<std::chrono::steady_clock::time_point> first_request() const;

private:
    scripted_device device_;
};
