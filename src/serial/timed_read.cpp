// Reads under a time limit: the Modbus request/reply exchange, and a text
// answer gathered until the line falls quiet. Every wait, including the one
// before each read that could find nothing, goes through wait_readable, so a
// termination signal ends the process at once instead of sitting out the
// line's VTIME.
#include "serial/timed_read.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "core/block_path.h"
#include "core/direct_call.h"
#include "core/wait.h"
#include "serial/serial_port.h"

int exchange_follows_open_fd = -1;

namespace {

// The line's VTIME: how long one byte of a reply may keep us waiting.
constexpr int SERIAL_BYTE_WAIT_MS = 100;
// Lets more of a Modbus reply arrive before it is read.
constexpr int SERIAL_REPLY_SETTLE_MS = 5;
// Lets a text answer gather before each read.
constexpr int SERIAL_TEXT_SETTLE_MS = 20;

// A read and a write on a Modbus line, which stays non-blocking: should the
// line have nothing to read (after a failed wait) or no room for the whole
// request, it blocks from then on and the call goes on as a blocking one
// would have, so the waits and the bytes on the line are the same.
BLOCK_PATH ssize_t read_blocking(int fd, uint8_t* buffer, size_t size) {
    ssize_t n = direct_read(fd, buffer, size);
    if (n >= 0 || errno != EAGAIN) return n;
    line_blocks(fd);
    return direct_read(fd, buffer, size);
}

BLOCK_PATH ssize_t write_blocking(int fd, const uint8_t* data, size_t size) {
    ssize_t n = direct_write(fd, data, size);
    if (n == static_cast<ssize_t>(size) || (n < 0 && errno != EAGAIN)) return n;
    size_t written = n < 0 ? 0 : static_cast<size_t>(n);
    line_blocks(fd);
    ssize_t rest = direct_write(fd, data + written, size - written);
    if (rest < 0) return written > 0 ? static_cast<ssize_t>(written) : -1;
    return static_cast<ssize_t>(written) + rest;
}

// Reads the reply into reply, as many bytes per read as have arrived and
// never more than what remains of expected_length, so the bytes behind the
// reply stay on the line. The timeout bounds only the wait for the first
// byte; after it each further wait may take up to SERIAL_BYTE_WAIT_MS, and
// the reply as a whole has no limit. A failed read leaves one position zero
// and the reply goes on, as a failed one-byte read did. Returns
// expected_length, the number of positions dealt with when the line went
// silent, 0 when nothing began, or -1 when the wait failed.
BLOCK_PATH int read_reply(int fd, uint8_t* reply, int expected_length, int timeout_ms) {
    int ready = wait_readable(fd, timeout_ms);
    if (ready == 0) return 0;
    if (ready < 0) return -1;

    pause_ms(SERIAL_REPLY_SETTLE_MS);
    // The first byte is known to be there and nothing has taken it since,
    // so the first read cannot sit in VTIME: it needs no wait before it.
    bool known_readable = true;
    int filled = 0;
    while (filled < expected_length) {
        // A silent byte time is what a VTIME read returning 0 would tell. A
        // failed wait falls through to the read, which VTIME still bounds.
        if (!known_readable && wait_readable(fd, SERIAL_BYTE_WAIT_MS) == 0) return filled;
        known_readable = false;
        ssize_t n = read_blocking(fd, reply + filled, static_cast<size_t>(expected_length - filled));
        if (n == 0) return filled;  // silence, or end of file
        if (n < 0) {
            perror("read");
            reply[filled++] = 0;  // the position stays zero; the reply goes on
            continue;
        }
        filled += static_cast<int>(n);
    }
    return expected_length;
}

}  // namespace

BLOCK_PATH int send_and_receive(int fd, uint8_t* request, int timeout_ms, int request_length, int reply_length) {
    if (reply_length < 0) reply_length = 0;

    // What is left of an earlier reply is not ours; on a line opened for
    // this exchange the open's own flush has just dropped it.
    if (fd != exchange_follows_open_fd) tcflush(fd, TCIFLUSH);
    exchange_follows_open_fd = -1;
    if (write_blocking(fd, request, static_cast<size_t>(request_length)) == -1) perror("write()");

    // The reply goes straight over the request: nothing is read before a
    // first byte has arrived, so "nothing arrived" leaves the request as it was.
    int result = read_reply(fd, request, reply_length, timeout_ms);
    if (result == 0) return 0;
    // A short reply, or the all-zero one of a failed wait, still counts as a
    // reply: the frame checks judge it, with zeros where nothing came.
    int filled = result < 0 ? 0 : result;
    memset(request + filled, 0, static_cast<size_t>(reply_length - filled));
    return 1;
}

int read_until_quiet(int fd, char* buffer, size_t capacity, int timeout_ms) {
    size_t total = 0;
    for (;;) {
        int ready = wait_readable(fd, timeout_ms);
        if (ready == 0) return 0;  // quiet for a whole timeout: the answer has ended
        if (ready < 0) {
            int wait_errno = errno;
            fprintf(stderr, "select(): %i (%s)\n", ready, strerror(wait_errno));
            errno = wait_errno;
            perror("select");
            return -1;
        }

        pause_ms(SERIAL_TEXT_SETTLE_MS);
        // Once the buffer is full this asks for zero bytes and gets 0.
        ssize_t n = read(fd, buffer + total, capacity - total);
        if (n < 0) {
            perror("read");
            continue;
        }
        if (n == 0) return static_cast<int>(total);
        total += static_cast<size_t>(n);
    }
}
