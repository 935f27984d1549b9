// The daemon's log lines and communication-error records for what the poll
// reports.
#include "daemon/poll_log.h"

#include <syslog.h>

#include "config/config.h"
#include "core/block_path.h"
#include "feed/feed_words.h"
#include "log/log.h"
#include "modbus/modbus_rtu.h"
#include "poll/device_port.h"
#include "rules/events.h"

namespace {

struct failure_line {
    int result;
    const char* format;  // filled with the device's name, then the port's path
};

const failure_line MODBUS_FAILURE_LINES[] = {
    {MODBUS_ERR_TIMEOUT, "Modbus timeout from device %s on %s\n"},
    {MODBUS_ERR_CRC, "CRC error from device %s on %s\n"},
    {MODBUS_ERR_FUNCTION, "Modbus response: unknown function from device %s on %s\n"},
    {MODBUS_ERR_SLAVE, "Modbus response: bad slave answer from device %s on %s\n"},
};

void log_broken_handshake(const device_config& device, const script_step& step, const char* answer) {
    log_printf(LOG_WARNING, "Broken handshake on device %s: expected %s, received %s\n", device.name.c_str(),
               step.receive.c_str(), answer);
}

}  // namespace

// Logs the failed reading and tells the queue's reader that the device does
// not communicate. A lost line was logged as such when it went: its blocks
// only fail, on the queue.
BLOCK_PATH void poll_log::block_done(const block_read& read) {
    if (read.result == MODBUS_OK) return;
    if (read.result == DEVICE_PORT_LOST_RESULT) {
        raise_comm_error(read.device, read.block.name.c_str(), DEVICE_PORT_LOST_REASON);
        return;
    }
    for (const failure_line& line : MODBUS_FAILURE_LINES)
        if (line.result == read.result)
            log_printf(LOG_WARNING, line.format, read.device.name.c_str(), read.device.port->device.c_str());
    raise_comm_error(read.device, read.block.name.c_str(),
                     feed_failure_reason(read.result, read.exception_code, settings.poll_time));
}

void poll_log::step_done(const step_played& step) {
    if (!step.handshake_held) log_broken_handshake(step.device, step.step, step.answer);
}

// A lost line: the device says nothing this cycle, on the queue. A held line:
// the first step got no answer.
void poll_log::script_unplayed(const device_config& device, int port_state) {
    if (port_state == DEVICE_PORT_LOST)
        raise_comm_error(device, "", DEVICE_PORT_LOST_REASON);
    else if (!device.steps.empty())
        log_broken_handshake(device, device.steps.front(), "");
}
