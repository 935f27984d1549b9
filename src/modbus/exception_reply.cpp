// Register reads that decode an exception reply instead of folding it into
// the CRC error, for tools that show a user what a slave answered.
#include "modbus/exception_reply.h"

#include <stdint.h>

#include "modbus/modbus_rtu.h"
#include "serial/timed_read.h"

namespace {

constexpr int MODBUS_REQUEST_LENGTH = 6;    // slave, function, start (2), count (2)
constexpr int MODBUS_EXCEPTION_LENGTH = 3;  // slave, function | 0x80, code; then CRC
constexpr int MODBUS_FRAME_SIZE = 5 + 2 * MODBUS_MAX_COUNT;

struct exception_entry {
    int code;
    const char* text;
};

// The exception codes of the Modbus application protocol.
constexpr exception_entry MODBUS_EXCEPTIONS[] = {
    {1, "illegal function"},
    {2, "illegal data address"},
    {3, "illegal data value"},
    {4, "server device failure"},
    {5, "acknowledge"},
    {6, "server device busy"},
    {8, "memory parity error"},
    {10, "gateway path unavailable"},
    {11, "gateway target device failed to respond"},
};

bool is_exception_reply(const uint8_t* frame) {
    return frame[1] == (MODBUS_READ_HOLDING | MODBUS_EXCEPTION_BIT) &&
           modbus_crc_check(frame, MODBUS_EXCEPTION_LENGTH) == 0;
}

}  // namespace

int modbus_read_registers_explained(int fd, int slave, int start, int count, int timeout_ms, int* outputs,
                                    int* exception_code) {
    *exception_code = 0;
    if (count < 0 || count > MODBUS_MAX_COUNT) return MODBUS_ERR_FUNCTION;
    exchange_fd = fd;

    uint8_t frame[MODBUS_FRAME_SIZE] = {};
    frame[0] = static_cast<uint8_t>(slave & 0xFF);
    frame[1] = MODBUS_READ_HOLDING;
    frame[2] = static_cast<uint8_t>((start >> 8) & 0xFF);
    frame[3] = static_cast<uint8_t>(start & 0xFF);
    frame[4] = static_cast<uint8_t>((count >> 8) & 0xFF);
    frame[5] = static_cast<uint8_t>(count & 0xFF);
    modbus_crc_append(frame, MODBUS_REQUEST_LENGTH);

    int reply_length = 5 + 2 * count;
    if (send_and_receive(frame, timeout_ms, MODBUS_REQUEST_LENGTH + 2, reply_length) == 0) return MODBUS_ERR_TIMEOUT;

    // The checks of modbus_transaction, in its order, so the result code is
    // the one the daemon logs for the same reply.
    if (frame[0] != slave) return MODBUS_ERR_SLAVE;
    if (frame[1] != MODBUS_READ_HOLDING && frame[1] != MODBUS_READ_INPUT) {
        if (is_exception_reply(frame)) *exception_code = frame[2];
        return MODBUS_ERR_CRC;
    }
    if (modbus_crc_check(frame, static_cast<size_t>(reply_length - 2)) != 0) return MODBUS_ERR_CRC;
    for (int i = 0; i < count; ++i) outputs[i] = frame[3 + 2 * i] * 256 + frame[4 + 2 * i];
    return MODBUS_OK;
}

const char* modbus_exception_text(int code) {
    for (const exception_entry& entry : MODBUS_EXCEPTIONS)
        if (entry.code == code) return entry.text;
    return nullptr;
}
