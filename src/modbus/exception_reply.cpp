// The exception codes of the Modbus application protocol, in words.
#include "modbus/exception_reply.h"

namespace {

struct exception_entry {
    int code;
    const char* text;
};

// Codes 7 and 9 have no entry, so the table is searched by code, not indexed.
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

}  // namespace

// The words are literals and stay valid for the whole run; a code such as 0 or 7 gives null, so
// test before printing.
const char* modbus_exception_text(int code) {
    for (const exception_entry& entry : MODBUS_EXCEPTIONS)
        if (entry.code == code) return entry.text;
    return nullptr;
}
