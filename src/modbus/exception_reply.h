// Register reads that keep what a slave said when it refused. The poll's
// transaction reports an exception reply as MODBUS_ERR_CRC; a commissioning
// tool wants its code.
#pragma once

// The bit a slave sets in the function byte of an exception reply.
constexpr int MODBUS_EXCEPTION_BIT = 0x80;

// One read-holding-registers transaction on fd, with the same request, line
// exchange and timeout as the poll's and the same result code. For an
// exception reply (reported as MODBUS_ERR_CRC) *exception_code receives its
// code; it is 0 otherwise. outputs receives count values on MODBUS_OK.
int modbus_read_registers_explained(int fd, int slave, int start, int count, int timeout_ms, int* outputs,
                                    int* exception_code);

// The words for an exception code ("illegal data address"), or null for a
// code the protocol does not define.
const char* modbus_exception_text(int code);
