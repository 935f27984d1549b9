// line_floor: the least a program can do per register block on the daemon's
// schedule, as the floor that the line benchmark holds the daemon against.
//
//   line_floor DEVICE SLAVE BLOCKS REGISTERS POLL_TIME [lock]
//
// Polls BLOCKS blocks of REGISTERS holding registers (block b at 16 x b) of
// SLAVE on DEVICE (115200 8N1, the daemon's Modbus line settings) until it
// is killed. Per block it does what the schedule mandates and nothing else,
// in ten system calls: open the line, read its settings, set it up, flush
// it, write the request, wait for the first byte of the reply, the 5 ms
// pause, read the reply (one read unless it arrives in pieces), restore the
// settings, close; then the CRC check and the decoding of the daemon's
// Modbus code and one rule. After the last block, the device pause and the
// cycle pause (5 ms + 4 x POLL_TIME) as one sleep. The line stays
// non-blocking, since every read follows a wait that found bytes. With
// "lock", each block also takes the line's exclusive lock (flock) right
// after the open, as the daemon does for a line it shares with the probe.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include "modbus/modbus_rtu.h"
#include "serial/line_ioctl.h"
#include "serial/serial_port.h"

namespace {

constexpr int REPLY_SETTLE_MS = 5;  // the pause before the reply is read
constexpr int DEVICE_PAUSE_MS = 5;
constexpr int BYTE_WAIT_MS = 100;  // the line's VTIME: silence that ends a reply

// The rule's limit, read at run time so the compiler cannot decide the rule.
volatile int rule_limit = 70000;

void sleep_ms(long ms) {
    timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
}

// One block; returns whether the reading succeeded, values in outputs.
bool read_block(const char* device, const kernel_line_settings& line, int slave, int start, int count, int poll_time,
                bool lock, int* outputs) {
    uint8_t frame[MODBUS_MAX_COUNT * MODBUS_REGISTER_BYTES + 9] = {
        static_cast<uint8_t>(slave),      MODBUS_READ_HOLDING,
        static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
        static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    modbus_crc_append(frame, 6);
    int reply_length = modbus_reply_length(MODBUS_READ_HOLDING, count);

    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        perror(device);
        exit(1);
    }
    if (lock) flock(fd, LOCK_EX | LOCK_NB);
    kernel_line_settings previous;
    get_line(fd, &previous);
    set_line_now(fd, line);
    tcflush(fd, TCIOFLUSH);
    if (write(fd, frame, 8) != 8) perror("write");

    int filled = 0;
    pollfd watched = {fd, POLLIN, 0};
    if (poll(&watched, 1, poll_time) == 1) {
        sleep_ms(REPLY_SETTLE_MS);
        for (;;) {
            ssize_t n = read(fd, frame + filled, static_cast<size_t>(reply_length - filled));
            if (n > 0) filled += static_cast<int>(n);
            if (filled == reply_length || poll(&watched, 1, BYTE_WAIT_MS) != 1) break;
        }
    }
    set_line_now(fd, previous);
    close(fd);
    return filled == reply_length && modbus_read_reply(frame, slave, MODBUS_READ_HOLDING, count, outputs) == MODBUS_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && !(argc == 7 && strcmp(argv[6], "lock") == 0)) {
        fprintf(stderr, "usage: line_floor DEVICE SLAVE BLOCKS REGISTERS POLL_TIME [lock]\n");
        return 2;
    }
    bool lock = argc == 7;
    const char* device = argv[1];
    int slave = atoi(argv[2]);
    int blocks = atoi(argv[3]);
    int count = atoi(argv[4]);
    int poll_time = atoi(argv[5]);
    if (count < 1 || count > MODBUS_MAX_COUNT || blocks < 1 || poll_time < 0) {
        fprintf(stderr, "line_floor: bad arguments\n");
        return 2;
    }
    // The daemon's timer slack, so that both keep to the schedule alike.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const kernel_line_settings line = kernel_form(build_line_settings({.speed = 115200, .parity = 0, .databits = 8, .stopbits = 1}, false));

    int outputs[MODBUS_MAX_COUNT] = {};
    for (;;) {
        for (int b = 0; b < blocks; ++b) {
            bool good = read_block(device, line, slave, 16 * b, count, poll_time, lock, outputs);
            // The one rule, as the daemon's line benchmark configures it.
            if (good && (outputs[0] & 1) > rule_limit && outputs[0] >> 2 < 10) puts("rule holds");
        }
        sleep_ms(DEVICE_PAUSE_MS + 4L * poll_time);
    }
}
