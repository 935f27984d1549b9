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
// With a spool, the records the queue holds are taken as a batch: each is
// copied (position by position, MSG_COPY), the note says "storing" of the
// first, all are appended to the spool with one sync (and published while it
// runs: sequence.h says why their numbers stay theirs after a crash of the
// machine), and then each goes through the steps from its line on, the first
// under the note already written, every other under a "storing" note of its own
// (the spool has it already). So a record the spool holds behind the note's is
// one of the batch that is not yet taken out of the queue; it stands behind the
// note's record in the queue, in the spool's order. A start after a kill
// settles the note, and then takes those records as the batch would have, their
// lines from the spool, each out of the queue only while it is the head. The
// delivery mark never passes a record not yet taken out of the queue.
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

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // With a spool: takes the records the queue holds as one batch (take.h
    // says how), up to limit of them and while the lines taken so far come
    // to less than bytes; stored() is called once they are written to the
    // spool, while they are synced, before any is taken out of the queue. Without a spool, or a queue
    // that cannot be copied, it is take_one().
    take_result take_batch(size_t limit, long long bytes, const std::function<void()>& stored, queue_look& look,
                           std::string& error);
    // At a start, after settle() (or at the first take after a settling
    // that could not be finished then): the records the spool holds behind
    // the note's are taken as their batch would have taken them.
    take_result resume(std::string& error);
    // The lowest sequence number in the spool that is not yet out of the
    // queue, 0 for none: the delivery mark stays below it.
    uint64_t first_untaken() const;

private:
    // A record of a batch in the spool, not yet taken out of the queue.
    struct stored_record {
        uint64_t seq;
        std::string text;
        std::string line;
        bool child_take;
        queue_identity queue;
        bool check_head;  // found at a start: taken only while its text is the queue's head
        bool text_known;  // its line told its text
    };
    intake_note storing_note(const stored_record& record) const;
    // The record's output line, then the note at "stored"; on a failure its
    // result (the note stays at "storing": the next take finishes the line).
    std::optional<take_result> write_stored(const intake_note& note, std::string& error);
    // The steps of a stored record from its line on, under a note of "storing".
    take_result finish_stored(const intake_note& note, bool check_head, bool text_known, std::string& error);
    // Takes the batch's records waiting in batch_, one by one.
    take_result finish_batch(std::string& error);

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
    // The same for the records of a batch after the first.
    std::vector<stored_record> unstored_batch_;
    // The batch's records stored and waiting for their take, oldest first.
    std::deque<stored_record> batch_;
    bool resumed_ = false;  // resume() has looked for them
};
