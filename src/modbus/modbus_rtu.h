// Modbus RTU master: request frames, CRC-16, one transaction over the line
// and the checks of its reply. Knows frames and result codes, not ports,
// devices or rules.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Result codes of a transaction.
constexpr int MODBUS_OK = 0;
constexpr int MODBUS_ERR_FUNCTION = -1;  // function code not 3, 4, 6, 7, 8, 16 (or count too large)
constexpr int MODBUS_ERR_CRC = -2;       // function byte not accepted (an exception reply too), or CRC mismatch
constexpr int MODBUS_ERR_TIMEOUT = -3;   // no reply began within the timeout
constexpr int MODBUS_ERR_SLAVE = -4;     // reply from another slave address

// Function codes this master speaks.
constexpr int MODBUS_READ_HOLDING = 3;
constexpr int MODBUS_READ_INPUT = 4;
constexpr int MODBUS_WRITE_SINGLE = 6;
constexpr int MODBUS_READ_EXCEPTION_STATUS = 7;
constexpr int MODBUS_DIAGNOSTICS = 8;
constexpr int MODBUS_WRITE_MULTIPLE = 16;

// Bytes of one register on the line.
constexpr int MODBUS_REGISTER_BYTES = 2;
// Data bytes one register block may fill in a reply, as the configuration
// counts them.
constexpr int MODBUS_PACKET_BYTES = 256;
// Largest register count of one block and one frame: 256 / 2 = 128. The
// protocol itself allows 1 to 125 registers per read (MODBUS Application
// Protocol 1.1b3, 6.3 and 6.4: "Quantity of Registers 1 to 125 (0x7D)", so
// that the reply, 3 + 2 x 125 + 2 bytes, fits the 256-byte RTU frame). The
// configuration has always accepted up to 128 and some devices answer that
// many, so the frame holds 128: 9 + 2 x 128 = 265 bytes for the longest
// request.
constexpr int MODBUS_MAX_COUNT = MODBUS_PACKET_BYTES / MODBUS_REGISTER_BYTES;

// The bit a slave sets in the function byte of an exception reply.
constexpr int MODBUS_EXCEPTION_BIT = 0x80;

// One master transaction on fd. inputs: function 6 sends [0], 16 sends
// [0..count-1]. outputs: count values (3, 4) or one (7), written only on
// MODBUS_OK. Returns a MODBUS_* code; an exception reply is MODBUS_ERR_CRC,
// and when exception_code is given it receives the reply's code (0 for any
// other reply), for tools that show what a slave said when it refused.
int modbus_transaction(int fd, int slave, int function, int start, int count, int timeout_ms, const int* inputs,
                       int* outputs, int* exception_code = nullptr);

// Whole length of the reply to a request for function and count, CRC included.
int modbus_reply_length(int function, int count);
// Judges a reply of modbus_reply_length(function, count) bytes to a request
// of modbus_transaction and decodes it into outputs as that does; returns
// MODBUS_OK, MODBUS_ERR_SLAVE or MODBUS_ERR_CRC. The transaction's own
// check, apart so the decoder can be fed any bytes.
int modbus_read_reply(const uint8_t* reply, int slave, int function, int count, int* outputs);

// Writes the CRC of frame[0..length) at frame[length] (low) and frame[length + 1] (high).
void modbus_crc_append(uint8_t* frame, size_t length);
// 0 when frame[length], frame[length + 1] hold the CRC of frame[0..length), 1 otherwise.
int modbus_crc_check(const uint8_t* frame, size_t length);
