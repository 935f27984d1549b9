// The poll's fan-out to its readers.
#include "poll/poll_report.h"

#include <stdexcept>

#include "core/block_path.h"

// Passes each poll event on to the attached readers by direct calls in the poll's own thread of
// control, so a reader that blocks holds up the poll.
BLOCK_PATH void poll_reader::block_starts(const device_config&, const register_block&) {}
BLOCK_PATH void poll_reader::block_done(const block_read&) {}
void poll_reader::step_done(const step_played&) {}
void poll_reader::script_unplayed(const device_config&, int) {}
bool poll_reader::reads_reply_times() const { return false; }

void poll_report::attach(poll_reader& reader) {
    // Thrown before anything is stored: a fifth attach leaves the four readers and times_replies_
    // unchanged.
    if (reader_count_ == POLL_REPORT_READERS) throw std::length_error("poll_report: too many readers");
    readers_[reader_count_++] = &reader;
    // Asked only here, so a reader's later change of answer goes unnoticed.
    times_replies_ = times_replies_ || reader.reads_reply_times();
}

BLOCK_PATH void poll_report::block_starts(const device_config& device, const register_block& block) const {
    for (size_t i = 0; i < reader_count_; ++i) readers_[i]->block_starts(device, block);
}

// read.values points into a buffer the next transaction reuses; a reader keeping them must copy.
BLOCK_PATH void poll_report::block_done(const block_read& read) const {
    for (size_t i = 0; i < reader_count_; ++i) readers_[i]->block_done(read);
}

// step.answer likewise lasts only until the next answer is read.
void poll_report::step_done(const step_played& step) const {
    for (size_t i = 0; i < reader_count_; ++i) readers_[i]->step_done(step);
}

void poll_report::script_unplayed(const device_config& device, int port_state) const {
    for (size_t i = 0; i < reader_count_; ++i) readers_[i]->script_unplayed(device, port_state);
}
