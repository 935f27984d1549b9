// The reading end of the event queue. The queue belongs to the daemon (or
// brakvel-console): it comes and goes with them, so the reader looks it up
// by key, and again whenever the one it had is gone.
#pragma once

#include <stdint.h>

#include <string>

// How a look at the queue ended.
enum class queue_look {
    record,  // a record is in hand
    empty,   // the queue is there, with nothing in it
    absent,  // there is no queue with the key
    failed,  // the queue cannot be read (errno set); it is looked up again next time
};

// The file in the spool directory that says where the record in hand
// stands: "storing", "stored" or "taken", its sequence number and the
// queue's identifier. It is not synced: it has to outlive the process, not
// the machine, whose queue goes down with it.
constexpr const char* INTAKE_FILE = "intake";

class queue_reader {
public:
    ~queue_reader();
    // Opens the intake file in dir and settles a record that a killed reader
    // had stored but not yet taken out of the queue: it is taken out now, so
    // it is not stored twice. last_stored is the last sequence number in the
    // spool (0 without one). False with error set.
    bool open_intake(const std::string& dir, uint64_t last_stored, std::string& error);
    // Notes that the record in hand gets seq and is about to be stored.
    void storing(uint64_t seq);
    // Notes that it is stored (spooled or written out).
    void stored(uint64_t seq);
    // Copies the oldest record's text (up to its first zero byte, or all of
    // it) into text, leaving the record in the queue until take_done(): a
    // reader killed in between finds it again. Reports each change between
    // "no queue" and "reading queue N" once on standard error.
    queue_look peek(std::string& text);
    // Takes the record peek() copied out of the queue.
    void take_done(uint64_t seq);

private:
    void forget(const char* why);
    void note(const char* state, uint64_t seq);

    int intake_fd_ = -1;
    int id_ = -1;
    int last_id_ = -1;          // the identifier last reported
    std::string last_failure_;  // the reason last reported for losing the queue
    bool said_waiting_ = false;
    bool copy_works_ = true;   // MSG_COPY needs a kernel with checkpoint/restore
    bool have_taken_ = false;  // without MSG_COPY, peek already took the record
};
