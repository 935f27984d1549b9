// Reads under a time limit: the Modbus request/reply exchange and a text
// answer gathered until the line falls quiet.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A line that was opened, and so flushed both ways, for one exchange that
// follows the open at once (-1 when none): that exchange skips its own input
// flush. The opener sets it; the exchange and the line's close clear it.
extern int exchange_follows_open_fd;

// Writes a request on fd and reads a reply of reply_length bytes
// into request (which must hold the longer of the two). 1 when a reply began
// within timeout_ms (or the wait failed), 0 when nothing arrived.
int send_and_receive(int fd, uint8_t* request, int timeout_ms, int request_length, int reply_length);

// Gathers a text answer into buffer (at most capacity bytes, not terminated)
// until the line has been quiet for timeout_ms. 0 when the quiet period ended
// it, the count when a read returned nothing, -1 when the wait failed.
int read_until_quiet(int fd, char* buffer, size_t capacity, int timeout_ms);
