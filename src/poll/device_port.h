// A configured port in use by a device: opened for one of the two protocols
// with the port's line settings, with the descriptor and the opener recorded
// in the model so that the fatal exit closes it the same way.
#pragma once

#include <stdint.h>

struct port_config;

// Opens port for protocol (PROTOCOL_MODBUS or PROTOCOL_TEXTIO) and records
// fd and opened_by; a port that cannot be opened ends the daemon with
// EXIT_SERIAL_PORT. Returns the descriptor.
int open_device_port(port_config& port, int32_t protocol);

// Closes port the way it was opened (only a Modbus open saved settings to
// put back) and marks it done (fd -1).
void close_device_port(port_config& port);

// Closes every port still in use; for the fatal exit.
void close_open_ports();
