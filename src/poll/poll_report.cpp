// The poll's fan-out to its readers.
#include "poll/poll_report.h"

#include "core/block_path.h"

BLOCK_PATH void poll_reader::block_starts(const device_config&, const register_block&) {}
BLOCK_PATH void poll_reader::block_done(const block_read&) {}
void poll_reader::step_done(const step_played&) {}
void poll_reader::script_unplayed(const device_config&, int) {}

void poll_report::attach(poll_reader& reader) { readers_.push_back(&reader); }

BLOCK_PATH void poll_report::block_starts(const device_config& device, const register_block& block) const {
    for (poll_reader* reader : readers_) reader->block_starts(device, block);
}

BLOCK_PATH void poll_report::block_done(const block_read& read) const {
    for (poll_reader* reader : readers_) reader->block_done(read);
}

void poll_report::step_done(const step_played& step) const {
    for (poll_reader* reader : readers_) reader->step_done(step);
}

void poll_report::script_unplayed(const device_config& device, int port_state) const {
    for (poll_reader* reader : readers_) reader->script_unplayed(device, port_state);
}
