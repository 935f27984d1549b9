// The take of brakvel-events, step by step, and the settling of a take that
// a kill or a full disk cut short.
#include "take.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <glib.h>

#include <nlohmann/json.hpp>

#include "report.h"

namespace {

timespec wall_clock() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

bool full(int error) { return error == ENOSPC || error == EDQUOT; }

// The queue text a record's line was made of: its exact bytes are in
// text_base64 when they are no UTF-8, else in text. False when the line
// has neither.
bool text_of_line(const std::string& line, std::string& text) {
    nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (!object.is_object()) return false;
    auto encoded = object.find("text_base64");
    if (encoded != object.end() && encoded->is_string()) {
        gsize size = 0;
        guchar* bytes = g_base64_decode(encoded->get_ref<const std::string&>().c_str(), &size);
        text.assign(reinterpret_cast<const char*>(bytes), size);
        g_free(bytes);
        return true;
    }
    auto plain = object.find("text");
    if (plain == object.end() || !plain->is_string()) return false;
    text = plain->get<std::string>();
    return true;
}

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
    if (!resumed_) return resume(error);
    if (!batch_.empty()) return finish_batch(error);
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
    if (std::optional<take_result> failed = write_stored(note, error)) return *failed;
    reader_.take(note_);
    note_.advance(intake_state::taken);
    return take_result::taken;
}

std::optional<take_result> record_taker::write_stored(const intake_note& note, std::string& error) {
    if (!output_.write_line(note.line)) {
        // The note stays at "storing": the next take finishes the line first.
        error = std::string("cannot write the output: ") + strerror(errno);
        return full(errno) ? take_result::no_room : take_result::failed;
    }
    if (!note_.advance(intake_state::stored)) {
        error = "cannot write " + note_.path() + ": " + strerror(errno);
        return full(errno) ? take_result::no_room : take_result::failed;
    }
    return std::nullopt;
}

intake_note record_taker::storing_note(const stored_record& record) const {
    timespec now = wall_clock();
    intake_note note;
    note.state = intake_state::storing;
    note.seq = record.seq;
    note.queue = record.queue;
    note.pid = static_cast<long>(getpid());
    note.noted_at = static_cast<long long>(now.tv_sec);
    note.text = record.text;
    note.line = record.line;
    note.child_take = record.child_take;
    output_.position(note);
    return note;
}

take_result record_taker::finish_stored(const intake_note& note, bool check_head, bool text_known,
                                        std::string& error) {
    if (std::optional<take_result> failed = write_stored(note, error)) return *failed;
    if (check_head) {
        queue_facts facts;
        if (text_known && reader_.look_at(note.queue, facts) && facts.head_copied && facts.head == note.text)
            reader_.take_from(note_);
    } else {
        reader_.take(note_);
    }
    note_.advance(intake_state::taken);
    return take_result::taken;
}

take_result record_taker::finish_batch(std::string& error) {
    while (!batch_.empty()) {
        intake_note note = storing_note(batch_.front());
        bool check_head = batch_.front().check_head;
        bool text_known = batch_.front().text_known;
        if (!note_.write(note)) {
            // Still waiting, without a note: the next take begins with it.
            error = "cannot write " + note_.path() + ": " + strerror(errno);
            return full(errno) ? take_result::no_room : take_result::failed;
        }
        batch_.pop_front();
        take_result finished = finish_stored(note, check_head, text_known, error);
        if (finished != take_result::taken) return finished;
    }
    return take_result::taken;
}

take_result record_taker::take_batch(size_t limit, long long bytes, const std::function<void()>& stored,
                                     queue_look& look, std::string& error) {
    if (!spool_ || !reader_.copies() || limit <= 1) return take_one(look, error);
    look = queue_look::empty;
    if (note_.current().state == intake_state::storing || note_.current().state == intake_state::stored) {
        take_result settled = settle(error);
        if (settled != take_result::taken) return settled;
    }
    if (!resumed_) return resume(error);
    if (!batch_.empty()) return finish_batch(error);
    std::vector<std::string> texts;
    std::vector<bool> other_behind;
    look = reader_.peek_batch(limit, texts, other_behind);
    if (look != queue_look::record) return take_result::nothing;
    uint64_t seq = sequence_.upcoming(false, error);
    if (seq == 0) return sequence_.at_limit() ? take_result::stuck : take_result::failed;
    timespec now = wall_clock();
    std::vector<stored_record> records;
    long long used = 0;
    for (size_t i = 0; i < texts.size() && used < bytes && seq + i <= SEQUENCE_LIMIT; ++i) {
        uint64_t number = seq + i;
        // A record tried before and not stored (a full disk) keeps its first
        // line: making it again would not find the feed's fields a second time.
        bool again = i < unstored_batch_.size() && unstored_batch_[i].seq == number && unstored_batch_[i].text == texts[i];
        std::string line = again ? unstored_batch_[i].line : make_line_(number, now, texts[i]);
        used += static_cast<long long>(line.size() + 1);
        records.push_back({number, texts[i], std::move(line), !other_behind[i], reader_.identity(), false, true});
    }
    unstored_batch_ = records;  // until the numbers are used
    // They go to the broker while the spool syncs them: a crash of the
    // machine must not hand their numbers out again.
    if (!sequence_.cover_published(records.back().seq, error))
        return full(errno) ? take_result::no_room : take_result::failed;
    intake_note first = storing_note(records.front());
    if (!note_.write(first)) {
        error = "cannot write " + note_.path() + ": " + strerror(errno);
        return full(errno) ? take_result::no_room : take_result::failed;
    }
    std::vector<spool_entry> entries;
    entries.reserve(records.size());
    for (const stored_record& record : records) entries.push_back({record.seq, &record.line});
    // stored() publishes them while the spool syncs them.
    spool_append appended = spool_->append(entries, error, stored);
    if (appended != spool_append::done) {
        // Nothing was stored: the records stay in the queue, copied again.
        note_.advance(intake_state::none);
        return appended == spool_append::no_room ? take_result::no_room : take_result::failed;
    }
    for (size_t i = 0; i < records.size(); ++i) sequence_.consume();
    unstored_batch_.clear();
    batch_.assign(std::make_move_iterator(records.begin() + 1), std::make_move_iterator(records.end()));
    take_result finished = finish_stored(first, false, true, error);
    if (finished != take_result::taken) return finished;
    return finish_batch(error);
}

take_result record_taker::resume(std::string& error) {
    resumed_ = true;
    const intake_note& note = note_.current();
    if (spool_ && batch_.empty() && note.state != intake_state::none && note.seq > 0) {
        for (const spooled_record& record : spool_->pending()) {
            if (record.seq <= note.seq) continue;
            stored_record waiting{record.seq, "", record.line, true, note.queue, true, true};
            waiting.text_known = text_of_line(record.line, waiting.text);
            batch_.push_back(std::move(waiting));
        }
    }
    return finish_batch(error);
}

uint64_t record_taker::first_untaken() const {
    const intake_note& note = note_.current();
    bool in_hand = note.state == intake_state::storing || note.state == intake_state::stored;
    if (spool_ && in_hand && note.seq <= spool_->last_seq()) return note.seq;
    return batch_.empty() ? 0 : batch_.front().seq;
}
