// Ports in use: the one place that opens a configured port for a device,
// records it in the model, and closes it again.
#include "poll/device_port.h"

#include <syslog.h>
#include <termios.h>

#include "config/config.h"
#include "core/block_path.h"
#include "core/fatal.h"
#include "log/log.h"
#include "serial/serial_port.h"
#include "serial/timed_read.h"

namespace {

// A line that could not be opened, with continue_on_port_failure: said once
// when it goes, and it is not tried again in this cycle.
int line_lost(port_config& port) {
    port.fd = -1;
    port.failed_this_cycle = true;
    if (!port.lost)
        log_printf(LOG_ERR, "Serial line %s of [%s] lost: its devices fail until it opens again\n", port.device.c_str(),
                   port.name.c_str());
    port.lost = true;
    return DEVICE_PORT_LOST;
}

// The wait for the line's lock: poll_time, the exchange's own limit (a
// negative one: a single try).
BLOCK_PATH int line_lock_wait_ms() { return settings.poll_time < 0 ? 0 : settings.poll_time; }

}  // namespace

BLOCK_PATH int open_device_port(port_config& port, int32_t protocol) {
    if (port.failed_this_cycle) return DEVICE_PORT_LOST;
    if (protocol == PROTOCOL_TEXTIO) {
        termios previous_settings;  // a text port's close restores nothing
        port.fd = open_text_port(port.device.c_str(), port.line, &previous_settings, line_lock_wait_ms());
    } else {
        port.fd = open_modbus_port(port.device.c_str(), port.line, line_lock_wait_ms());
    }
    // Another program (a probe) in the middle of an exchange on this line
    // finishes it first; one that keeps the line beyond poll_time costs this
    // exchange, as a silent device would.
    if (port.fd == SERIAL_LINE_BUSY) {
        port.fd = -1;
        return DEVICE_PORT_BUSY;
    }
    if (port.fd == -1) {
        if (settings.continue_on_port_failure) return line_lost(port);
        fatal_exit(EXIT_SERIAL_PORT, "Cannot open device %s\n", port.device.c_str());
    }
    // A Modbus port is opened for the one transaction that follows at once.
    if (protocol == PROTOCOL_MODBUS) exchange_follows_open_fd = port.fd;
    port.opened_by = protocol;
    if (port.lost) {
        log_printf(LOG_NOTICE, "Serial line %s of [%s] back: its devices are polled again\n", port.device.c_str(),
                   port.name.c_str());
        port.lost = false;
    }
    return port.fd;
}

OFF_BLOCK_PATH void retry_lost_ports() {
    for (port_config& port : ports) port.failed_this_cycle = false;
}

BLOCK_PATH void close_device_port(port_config& port) {
    if (port.opened_by == PROTOCOL_TEXTIO)
        close_text_port(port.fd);
    else
        close_modbus_port(port.fd);
    if (exchange_follows_open_fd == port.fd) exchange_follows_open_fd = -1;
    port.fd = -1;
}

// Only the fatal exit closes every port at once. Output not yet sent is
// dropped first, so that neither the restore nor the close waits for a line
// held by flow control to drain.
void close_open_ports() {
    for (port_config& port : ports) {
        if (port.fd <= 0) continue;
        tcflush(port.fd, TCOFLUSH);
        close_device_port(port);
    }
}
