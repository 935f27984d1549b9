// The reading end of the event queue. The queue belongs to the daemon (or
// brakvel-console): it comes and goes with them, so the reader looks it up
// by key, and again whenever the one it had is gone.
#pragma once

#include <string>

// How a look at the queue ended.
enum class queue_look {
    record,    // a record is in hand
    empty,     // the queue is there, with nothing in it
    absent,    // there is no queue with the key
    failed,    // the queue cannot be read (errno set); it is looked up again next time
};

class queue_reader {
public:
    // Copies the oldest record's text (up to its first zero byte, or all of
    // it) into text, leaving the record in the queue until take_done(): a
    // reader killed in between finds it again. Reports each change between
    // "no queue" and "reading queue N" once on standard error.
    queue_look peek(std::string& text);
    // Takes the record peek() copied out of the queue.
    void take_done();

private:
    void forget(const char* why);

    int id_ = -1;
    int last_id_ = -1;          // the identifier last reported
    std::string last_failure_;  // the reason last reported for losing the queue
    bool said_waiting_ = false;
    bool copy_works_ = true;  // MSG_COPY needs a kernel with checkpoint/restore
    bool have_taken_ = false; // without MSG_COPY, peek already took the record
};
