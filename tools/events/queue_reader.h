// The reading end of the event queue. The queue belongs to the daemon (or
// brakvel-console): it comes and goes with them, so the reader looks it up
// by key, and again whenever the one it had is gone.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "intake.h"

// How a look at the queue ended.
enum class queue_look {
    record,  // a record is in hand
    empty,   // the queue is there, with nothing in it
    absent,  // there is no queue with the key
    failed,  // the queue cannot be read (errno set); it is looked up again next time
};

// What a queue shows of its last take and its oldest record, for settling a
// take that a killed reader left unfinished.
struct queue_facts {
    bool same_queue = false;  // the queue the note names is there still
    long waiting = 0;         // records in it
    long last_taker = 0;      // the process of the last take (msg_lrpid)
    long long last_take = 0;  // its time in seconds (msg_rtime)
    bool head_copied = false;  // head holds the oldest record's text
    std::string head;
};

class queue_reader {
public:
    // Copies the oldest record's text (up to its first zero byte, or all of
    // it) into text, leaving the record in the queue until take(): a reader
    // killed in between finds it again. other_behind says whether a record
    // of another text stands behind it. Reports each change between "no
    // queue" and "reading queue N" once on standard error.
    queue_look peek(std::string& text, bool& other_behind);
    // Copies the oldest records, up to limit of them, the same way, into
    // texts (at least one when the look is a record); other_behind[i] says
    // whether a record of another text stands right behind the i-th. Without
    // MSG_COPY it is peek(): one record, taken already.
    queue_look peek_batch(size_t limit, std::vector<std::string>& texts, std::vector<bool>& other_behind);
    // Takes the record peek() copied out of the queue, as the note in intake
    // says (itself, or through a child that writes its number there first).
    void take(const intake& note);
    // Whether peek() leaves the record in the queue (MSG_COPY, a kernel with
    // checkpoint/restore); without it peek() takes it already.
    bool copies() const { return copy_works_; }
    // The queue in use, as a note names it.
    const queue_identity& identity() const { return identity_; }
    // What the queue of a note shows now; false when it is not there.
    bool look_at(const queue_identity& queue, queue_facts& facts) const;
    // Takes the oldest record out of the queue of the note in intake, as
    // the note says; false when none was there.
    bool take_from(const intake& note) const;

private:
    void forget(const char* why);
    // Copies the record at position at of the queue in use; false when there is none.
    bool copy_at(long at, std::string& text) const;
    // Takes the head of queue id as note says; false when none.
    static bool take_head(int id, const intake& note);

    int id_ = -1;
    queue_identity identity_;
    int last_id_ = -1;          // the identifier last reported
    std::string last_failure_;  // the reason last reported for losing the queue
    bool said_waiting_ = false;
    bool copy_works_ = true;   // MSG_COPY needs a kernel with checkpoint/restore
    bool have_taken_ = false;  // without MSG_COPY, peek already took the record
    bool second_copied_ = false;  // peek copied the record behind the head too: second_
    std::string second_;
};
