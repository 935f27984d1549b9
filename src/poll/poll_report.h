// What the poll tells its readers: each register block read and each step of
// a text script played. The daemon's reader logs and announces failures
// (daemon/poll_log.h), the probe's prints; up to four readers listen at
// once, each told in the order it was attached.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>

struct device_config;
struct register_block;
struct script_step;

// One register block's transaction, after the port is closed again and the
// values of a good reading are stored in the block.
struct block_read {
    const device_config& device;
    const register_block& block;
    int result;          // MODBUS_OK, a MODBUS_ERR_* code, or DEVICE_PORT_LOST_RESULT (poll/device_port.h)
    int exception_code;  // the slave's exception code, or 0
    double reply_ms;     // from the port's open to its close; 0 when no reader takes it
    const int* values;   // block.count values read; meaningful on MODBUS_OK only
    bool line_held;      // another program held the line for all of poll_time (result: a timeout)
};

// One say/receive step played: its say written and its answer read.
struct step_played {
    const device_config& device;
    const script_step& step;
    const char* answer;   // the step's own answer, up to its first NUL
    bool handshake_held;  // the answer holds the step's receive text; if not, the script ends here
};

// A reader of poll results; each call has a default that does nothing.
class poll_reader {
public:
    virtual ~poll_reader() = default;
    // Before a register block's port is opened.
    virtual void block_starts(const device_config& device, const register_block& block);
    virtual void block_done(const block_read& read);
    virtual void step_done(const step_played& step);
    // A text device's script not played at all: its line is lost, or another
    // program held it for all of poll_time (port_state: DEVICE_PORT_LOST or
    // DEVICE_PORT_BUSY of poll/device_port.h).
    virtual void script_unplayed(const device_config& device, int port_state);
    // Whether block_done reads reply_ms: the poll reads the clock for it only then.
    virtual bool reads_reply_times() const;
};

// The readers of one poll, called in the order they were attached.
class poll_report {
public:
    // reader must outlive the report's use; at most POLL_REPORT_READERS of them.
    void attach(poll_reader& reader);
    // Whether any reader reads the blocks' reply times.
    bool times_replies() const { return times_replies_; }

    void block_starts(const device_config& device, const register_block& block) const;
    void block_done(const block_read& read) const;
    void step_done(const step_played& step) const;
    void script_unplayed(const device_config& device, int port_state) const;

    static constexpr size_t POLL_REPORT_READERS = 4;

private:
    // In the report itself: a block's fan-out touches no memory of its own.
    std::array<poll_reader*, POLL_REPORT_READERS> readers_{};
    size_t reader_count_ = 0;
    bool times_replies_ = false;
};

// What one poll of a device is given: the reply time limit, read once from
// the settings by the program, and where the results go.
struct poll_context {
    int32_t poll_time;  // ms: a reply's time limit
    const poll_report& report;
};
