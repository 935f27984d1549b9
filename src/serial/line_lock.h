// The exclusive advisory lock on a serial device for one exchange, the one
// other serial programs take (flock), so that two programs never write
// frames onto one line at the same time.
#pragma once

// Takes the exclusive lock on the open device fd, waiting for another
// holder at most timeout_ms (a negative timeout: one try). True when held,
// or when the device's file system knows no locks; false when another
// program kept it all that time (a negative timeout other than the opens'
// SERIAL_NO_LOCK tries once). The lock goes with the descriptor's close.
bool lock_serial_line(int fd, int timeout_ms);
