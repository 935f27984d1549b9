// Ports in use: the one place that opens a configured port for a device,
// records it in the model, and closes it again.
#include "poll/device_port.h"

#include <termios.h>

#include "config/config.h"
#include "core/fatal.h"
#include "serial/serial_port.h"

int open_device_port(port_config& port, int32_t protocol) {
    if (protocol == PROTOCOL_TEXTIO) {
        termios previous_settings;  // a text port's close restores nothing
        port.fd = open_text_port(port.device.c_str(), port.speed, port.parity, port.databits, port.stopbits,
                                 &previous_settings);
    } else {
        port.fd = open_modbus_port(port.device.c_str(), port.speed, port.parity, port.databits, port.stopbits);
    }
    if (port.fd == -1) fatal_exit(EXIT_SERIAL_PORT, "Cannot open device %s\n", port.device.c_str());
    port.opened_by = protocol;
    return port.fd;
}

void close_device_port(port_config& port) {
    if (port.opened_by == PROTOCOL_TEXTIO)
        close_text_port(port.fd);
    else
        close_modbus_port(port.fd);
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
