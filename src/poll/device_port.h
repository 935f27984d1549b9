// A configured port in use by a device: opened for one of the two protocols
// with the port's line settings, with the descriptor and the opener recorded
// in the model so that the fatal exit closes it the same way.
#pragma once

#include <stdint.h>

struct port_config;

// What open_device_port gives instead of a descriptor: the line cannot be
// opened (only with continue_on_port_failure), or another program held its
// lock for all of poll_time (the port is closed again).
constexpr int DEVICE_PORT_LOST = -1;
constexpr int DEVICE_PORT_BUSY = -2;
// A block's read result on a lost line, beside the MODBUS_* codes (the feed
// calls it "port"), and the reason its communication error gives.
constexpr int DEVICE_PORT_LOST_RESULT = -100;
constexpr const char* DEVICE_PORT_LOST_REASON = "the line cannot be opened";

// Opens port for protocol (PROTOCOL_MODBUS or PROTOCOL_TEXTIO), records fd
// and opened_by and takes the line's lock for the exchange. A port that
// cannot be opened ends the daemon with EXIT_SERIAL_PORT, or with
// continue_on_port_failure gives DEVICE_PORT_LOST (logged once when the line
// goes, and once when it comes back). Returns the descriptor. A Modbus port
// is opened for one transaction that the caller runs at once, without its
// own input flush.
int open_device_port(port_config& port, int32_t protocol);

// Lets every lost line be tried again; at the start of each cycle.
void retry_lost_ports();

// Closes port the way it was opened (only a Modbus open saved settings to
// put back) and marks it done (fd -1).
void close_device_port(port_config& port);

// Closes every port still in use; for the fatal exit.
void close_open_ports();
