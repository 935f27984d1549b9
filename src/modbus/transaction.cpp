// One Modbus RTU master transaction: request frame, CRC-16, exchange over the
// line, reply checks and decoding. Knows frames, not ports or rules.
#include <stdint.h>

#include <array>

#include "core/block_path.h"
#include "modbus/modbus_rtu.h"
#include "serial/timed_read.h"

namespace {

// The longest request: function 16 with MODBUS_MAX_COUNT registers is
// slave, function, start (2), count (2), byte count, 2 x 128 values, CRC (2).
// The reply is copied over the request, and the longest one (function 3 or 4
// with 128 registers, 261 bytes) fits as well.
constexpr int MODBUS_FRAME_SIZE = 9 + MODBUS_REGISTER_BYTES * MODBUS_MAX_COUNT;

constexpr uint16_t MODBUS_CRC_INITIAL = 0xFFFF;
constexpr uint16_t MODBUS_CRC_POLYNOMIAL = 0xA001;  // 0x8005 reflected

// The CRC of every byte value, worked out bit by bit at compile time, so
// the frame is checked a byte per step instead of a bit per step.
constexpr std::array<uint16_t, 256> MODBUS_CRC_TABLE = [] {
    std::array<uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        uint16_t crc = static_cast<uint16_t>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc =
                (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ MODBUS_CRC_POLYNOMIAL) : static_cast<uint16_t>(crc >> 1);
        table[byte] = crc;
    }
    return table;
}();

BLOCK_PATH uint16_t modbus_crc(const uint8_t* frame, size_t length) {
    uint16_t crc = MODBUS_CRC_INITIAL;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ MODBUS_CRC_TABLE[(crc ^ frame[i]) & 0xFF]);
    return crc;
}

BLOCK_PATH uint8_t high_byte(int value) { return static_cast<uint8_t>((value >> 8) & 0xFF); }
BLOCK_PATH uint8_t low_byte(int value) { return static_cast<uint8_t>(value & 0xFF); }

// Puts a 16-bit field, big-endian, at frame[at]; only the low 16 bits of value go out.
BLOCK_PATH void put_word(uint8_t* frame, int at, int value) {
    frame[at] = high_byte(value);
    frame[at + 1] = low_byte(value);
}

BLOCK_PATH bool count_used(int function) {
    return function == MODBUS_READ_HOLDING || function == MODBUS_READ_INPUT || function == MODBUS_WRITE_MULTIPLE;
}

// Builds the request into frame and returns its length without the CRC, or
// 0 for a function this master does not speak.
BLOCK_PATH int build_request(uint8_t* frame, int slave, int function, int start, int count, const int* inputs) {
    frame[0] = low_byte(slave);
    frame[1] = low_byte(function);
    switch (function) {
        case MODBUS_READ_HOLDING:
        case MODBUS_READ_INPUT:
            put_word(frame, 2, start);
            put_word(frame, 4, count);
            return 6;
        case MODBUS_WRITE_SINGLE:
            put_word(frame, 2, start);
            put_word(frame, 4, inputs[0]);
            return 6;
        case MODBUS_READ_EXCEPTION_STATUS: return 2;
        case MODBUS_DIAGNOSTICS:
            // Sub-function 0 (return query data) with data 0.
            put_word(frame, 2, 0);
            put_word(frame, 4, 0);
            return 6;
        case MODBUS_WRITE_MULTIPLE:
            put_word(frame, 2, start);
            put_word(frame, 4, count);
            frame[6] = low_byte(2 * count);  // 128 registers give 0
            for (int i = 0; i < count; ++i) put_word(frame, 7 + 2 * i, inputs[i]);
            return 7 + 2 * count;
        default: return 0;
    }
}

// Whole reply length, CRC included; the CRC covers all bytes before its two.
BLOCK_PATH int expected_reply_length(int function, int count) {
    switch (function) {
        case MODBUS_READ_HOLDING:
        case MODBUS_READ_INPUT: return 5 + 2 * count;  // slave, function, byte count, values, CRC
        case MODBUS_READ_EXCEPTION_STATUS: return 5;   // slave, function, status, CRC
        default: return 8;                             // 6, 8 and 16 echo six bytes, then CRC
    }
}

// Either read function answers for both: some devices mix them up. An
// exception reply (bit 0x80 set) is never accepted.
BLOCK_PATH bool function_byte_accepted(int function, uint8_t byte) {
    if (function == MODBUS_READ_HOLDING || function == MODBUS_READ_INPUT)
        return byte == MODBUS_READ_HOLDING || byte == MODBUS_READ_INPUT;
    return byte == function;
}

BLOCK_PATH void decode_reply(const uint8_t* frame, int function, int count, int* outputs) {
    if (function == MODBUS_READ_HOLDING || function == MODBUS_READ_INPUT) {
        for (int i = 0; i < count; ++i) outputs[i] = frame[3 + 2 * i] * 256 + frame[4 + 2 * i];  // unsigned
    } else if (function == MODBUS_READ_EXCEPTION_STATUS) {
        outputs[0] = frame[2];
    }
}

// Slave, function with MODBUS_EXCEPTION_BIT, code, and a good CRC over them.
BLOCK_PATH bool is_exception_reply(const uint8_t* frame, int function) {
    constexpr size_t MODBUS_EXCEPTION_LENGTH = 3;
    return frame[1] == (low_byte(function) | MODBUS_EXCEPTION_BIT) &&
           modbus_crc_check(frame, MODBUS_EXCEPTION_LENGTH) == 0;
}

}  // namespace

BLOCK_PATH void modbus_crc_append(uint8_t* frame, size_t length) {
    uint16_t crc = modbus_crc(frame, length);
    frame[length] = low_byte(crc);  // the one field that goes low byte first
    frame[length + 1] = high_byte(crc);
}

BLOCK_PATH int modbus_crc_check(const uint8_t* frame, size_t length) {
    uint16_t crc = modbus_crc(frame, length);
    return frame[length] == low_byte(crc) && frame[length + 1] == high_byte(crc) ? 0 : 1;
}

BLOCK_PATH int modbus_transaction(int fd, int slave, int function, int start, int count, int timeout_ms, const int* inputs,
                       int* outputs, int* exception_code) {
    if (exception_code) *exception_code = 0;

    // The frame holds at most MODBUS_MAX_COUNT registers; a larger count
    // would write past it, so it is refused like an unknown function.
    if (count_used(function) && (count < 0 || count > MODBUS_MAX_COUNT)) return MODBUS_ERR_FUNCTION;

    uint8_t frame[MODBUS_FRAME_SIZE] = {};
    int length = build_request(frame, slave, function, start, count, inputs);
    if (length == 0) return MODBUS_ERR_FUNCTION;  // nothing has gone out
    modbus_crc_append(frame, static_cast<size_t>(length));
    int request_length = length + 2;

    int reply_length = modbus_reply_length(function, count);
    if (send_and_receive(fd, frame, timeout_ms, request_length, reply_length) == 0) return MODBUS_ERR_TIMEOUT;
    int result = modbus_read_reply(frame, slave, function, count, outputs);
    if (exception_code && result == MODBUS_ERR_CRC && is_exception_reply(frame, function)) *exception_code = frame[2];
    return result;
}

BLOCK_PATH int modbus_reply_length(int function, int count) { return expected_reply_length(function, count); }

BLOCK_PATH int modbus_read_reply(const uint8_t* reply, int slave, int function, int count, int* outputs) {
    if (reply[0] != slave) return MODBUS_ERR_SLAVE;  // an address above 255 never matches
    if (!function_byte_accepted(function, reply[1])) return MODBUS_ERR_CRC;
    int reply_length = expected_reply_length(function, count);
    if (modbus_crc_check(reply, static_cast<size_t>(reply_length - 2)) != 0) return MODBUS_ERR_CRC;

    decode_reply(reply, function, count, outputs);
    return MODBUS_OK;
}
