// The take of brakvel-events, step by step, and the settling of a take that
// a kill or a full disk cut short.
#include "take.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "report.h"

namespace {

timespec wall_clock() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

bool full(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace

take_result record_taker::settle(std::string& error) {
    switch (note_.current().state) {
    case intake_state::storing:
        return settle_storing(error);
    case intake_state::stored:
        settle_stored();
        return take_result::taken;
    default:
        return take_result::taken;
    }
}

take_result record_taker::settle_storing(std::string& error) {
    const intake_note& note = note_.current();
    // With a spool the record was stored when its line is there (a torn one
    // was cut when the spool was read); without one the output is where it
    // is kept, and the line is finished there now.
    if (spool_ && spool_->last_seq() < note.seq) {
        note_.advance(intake_state::none);  // still in the queue's head, copied again
        return take_result::taken;
    }
    bool wrote_again = false;
    if (!output_.finish_line(note, wrote_again)) {
        error = std::string("cannot write the output: ") + strerror(errno);
        return full(errno) ? take_result::no_room : take_result::failed;
    }
    if (wrote_again)
        report("the line of sequence number %llu is written again: the output is no longer the file it was begun on",
               static_cast<unsigned long long>(note.seq));
    if (!note_.advance(intake_state::stored)) {
        error = std::string("cannot write ") + note_.path() + ": " + strerror(errno);
        return full(errno) ? take_result::no_room : take_result::failed;
    }
    // The take had not begun: the head of the same queue is this record.
    queue_facts facts;
    if (reader_.look_at(note.queue, facts) && facts.head_copied && facts.head == note.text) reader_.take_from(note_);
    note_.advance(intake_state::taken);
    return take_result::taken;
}

void record_taker::settle_stored() {
    const intake_note& note = note_.current();
    queue_facts facts;
    // Gone with its queue, or no longer at the head: it was taken. Taken
    // through a child that noted itself, the queue names that child as its
    // last taker. Taken by the reader itself, the record of another text
    // that stood behind it would be the head now.
    bool taken = !reader_.look_at(note.queue, facts) || !facts.head_copied || facts.head != note.text ||
                 (note.child_take && note.taker != 0 && facts.last_taker == note.taker);
    if (!taken) {
        // The same note again clears the field for the child of this take.
        note_.write(note);
        reader_.take_from(note_);
        report("took the record of sequence number %llu out of the queue: it was stored before the last stop",
               static_cast<unsigned long long>(note.seq));
    }
    note_.advance(intake_state::taken);
}

take_result record_taker::take_one(queue_look& look, std::string& error) {
    if (note_.current().state == intake_state::storing || note_.current().state == intake_state::stored) {
        take_result settled = settle(error);
        if (settled != take_result::taken) return settled;
    }
    std::string text;
    bool other_behind = false;
    look = reader_.peek(text, other_behind);
    if (look != queue_look::record) return take_result::nothing;
    uint64_t seq = sequence_.upcoming(!spool_, error);
    if (seq == 0) return sequence_.at_limit() ? take_result::stuck : take_result::failed;
    timespec now = wall_clock();
    intake_note note;
    note.state = intake_state::storing;
    note.seq = seq;
    note.queue = reader_.identity();
    note.pid = static_cast<long>(getpid());
    note.noted_at = static_cast<long long>(now.tv_sec);
    note.text = text;
    // A record tried before and not stored (a full disk) keeps its first
    // line: making it again would not find the feed's fields a second time.
    bool again = seq == unstored_seq_ && text == unstored_text_;
    note.line = again ? unstored_line_ : make_line_(seq, now, text);
    unstored_seq_ = seq;  // until the number is used
    unstored_text_ = text;
    unstored_line_ = note.line;
    note.child_take = !other_behind;
    output_.position(note);
    if (!note_.write(note)) {
        error = "cannot write " + note_.path() + ": " + strerror(errno);
        return full(errno) ? take_result::no_room : take_result::failed;
    }
    if (spool_) {
        spool_append appended = spool_->append(seq, note.line, error);
        if (appended != spool_append::done) {
            // Nothing was stored: the record stays at the head, copied again.
            note_.advance(intake_state::none);
            return appended == spool_append::no_room ? take_result::no_room : take_result::failed;
        }
    }
    sequence_.consume();
    if (!output_.write_line(note.line)) {
        // The note stays at "storing": the next take finishes the line first.
        error = std::string("cannot write the output: ") + strerror(errno);
        return full(errno) ? take_result::no_room : take_result::failed;
    }
    if (!note_.advance(intake_state::stored)) {
        error = "cannot write " + note_.path() + ": " + strerror(errno);
        return full(errno) ? take_result::no_room : take_result::failed;
    }
    reader_.take(note_);
    note_.advance(intake_state::taken);
    return take_result::taken;
}
