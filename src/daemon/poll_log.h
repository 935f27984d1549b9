// The daemon's reader of poll results: a failed block reading is logged as a
// WARNING line and announced on the event queue as a communication error; a
// broken handshake is logged as a WARNING line; a lost line's blocks and
// scripts are announced as communication errors.
#pragma once

#include "poll/poll_report.h"

class poll_log : public poll_reader {
public:
    void block_done(const block_read& read) override;
    void step_done(const step_played& step) override;
    void script_unplayed(const device_config& device, int port_state) override;
};
