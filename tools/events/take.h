// Taking one record out of the event queue so that a kill at any step
// loses nothing and repeats nothing that can be told apart.
//
// The steps, each noted in the intake file before it is done:
//   1. copy the oldest record out of the queue (MSG_COPY: it stays there),
//      and see whether a record of another text stands behind it;
//   2. note "storing": its sequence number, text and JSON line, the queue,
//      where the output ends, and how it will be taken;
//   3. append it to the spool and sync (with a broker); write its line;
//   4. note "stored";
//   5. take it out of the queue: the reader itself when a record of another
//      text stands behind it, else a child process (vfork) that writes its
//      own number into the note's page first;
//   6. note "taken".
// The invariant: whatever the note says, the record it names is at the
// queue's head until step 5, and nothing but that record is ever taken on
// its behalf. So a start after a kill settles the note first. At "storing"
// the spool (or the output) tells whether the record was stored; if it was,
// its line is finished in the output and it is taken out of the queue, whose
// head it still is; if not, it is copied again. At "stored" the queue tells
// whether step 5 happened: if the head is no longer that text, it did; if it
// is, a take by the reader would have made the other text behind it the
// head, so it did not; a take by a child makes the queue name that child as
// its last taker. Nothing is left in doubt: each record is taken once, and
// its line stands in the output once.
#pragma once

#include <time.h>

#include <functional>
#include <string>
#include <string_view>

#include "intake.h"
#include "output.h"
#include "queue_reader.h"
#include "sequence.h"
#include "spool.h"

// How an attempt at a take ended.
enum class take_result {
    taken,    // a record went through every step
    nothing,  // the queue had none (look says why)
    no_room,  // the spool, the output or the note found its file system full; the take waits
    stuck,    // the sequence number is at its limit (error says so); nothing is taken any more
    failed,   // any other failure (error says which); the caller ends
};

// Makes a record's JSON line from its number, the time it was taken and its text.
using line_maker = std::function<std::string(uint64_t seq, const timespec& taken, std::string_view text)>;

class record_taker {
public:
    // spool is null when nothing is published.
    record_taker(queue_reader& reader, intake& note, output_sink& output, spool* store, sequence_counter& sequence,
                 line_maker make_line)
        : reader_(reader),
          note_(note),
          output_(output),
          spool_(store),
          sequence_(sequence),
          make_line_(std::move(make_line)) {}

    // Finishes a take the note says is unfinished: at the start for a
    // killed reader's take, and before every take after a failed step.
    take_result settle(std::string& error);
    // One take; look tells what the queue showed when there was nothing.
    take_result take_one(queue_look& look, std::string& error);

private:
    take_result settle_storing(std::string& error);
    void settle_stored();

    queue_reader& reader_;
    intake& note_;
    output_sink& output_;
    spool* spool_;
    sequence_counter& sequence_;
    line_maker make_line_;
    // The last record a line was made for: when a full disk kept it from
    // being stored, the next try finds it again under the same number.
    uint64_t unstored_seq_ = 0;
    std::string unstored_text_;
    std::string unstored_line_;
};
