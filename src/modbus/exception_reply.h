// The words for the codes of exception replies, for tools that show a user
// what a slave said when it refused a request (modbus_transaction hands the
// code out; the poll logs such a reply as a CRC error).
#pragma once

// The words for an exception code ("illegal data address"), or null for a
// code the protocol does not define.
const char* modbus_exception_text(int code);
