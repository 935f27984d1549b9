// Modbus RTU master: frames, CRC-16 and reply checks, and the polling of a
// device's register blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct device_config;

constexpr int MODBUS_OK = 0;
constexpr int MODBUS_ERR_FUNCTION = -1;  // function code not 3, 4, 6, 7, 8, 16 (or count too large)
constexpr int MODBUS_ERR_CRC = -2;       // function byte not accepted, or CRC mismatch
constexpr int MODBUS_ERR_TIMEOUT = -3;   // no reply began within the timeout
constexpr int MODBUS_ERR_SLAVE = -4;     // reply from another slave address

// Largest register count one frame holds: 9 + 2 x 128 = 265 bytes.
constexpr int MODBUS_MAX_COUNT = 128;

// One master transaction on fd. inputs: function 6 sends [0], 16 sends
// [0..count-1]. outputs: count values (3, 4) or one (7), written only on
// MODBUS_OK. Returns a MODBUS_* code.
int modbus_transaction(int fd, int slave, int function, int start, int count, int timeout_ms,
                       const int* inputs, int* outputs);

// Writes the CRC of frame[0..length) at frame[length] (low) and frame[length + 1] (high).
void modbus_crc_append(uint8_t* frame, size_t length);
// 0 when frame[length], frame[length + 1] hold the CRC of frame[0..length), 1 otherwise.
int modbus_crc_check(const uint8_t* frame, size_t length);

// Reads every register block of a Modbus device, one open/transaction/close
// each, stores the readings and has all rules evaluated after every block.
void poll_modbus_device(device_config& device);
