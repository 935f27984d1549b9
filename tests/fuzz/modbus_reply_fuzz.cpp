// Fuzz target for the Modbus reply decoder: the checks and the decoding that
// a transaction applies to whatever came back on the line. The first bytes
// choose the request (slave, function, count) and whether the reply's CRC is
// made right, so the decoding past the CRC check is reached as well; the rest
// is the reply, zero-padded to its length as a short reply is on the line.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "modbus/modbus_rtu.h"

namespace {

constexpr int FUNCTIONS[] = {3, 4, 6, 7, 8, 16};
constexpr size_t HEADER_SIZE = 4;  // slave, function, count, flags

[[noreturn]] void fail() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < HEADER_SIZE) return 0;
    int slave = data[0];
    int function = FUNCTIONS[data[1] % (sizeof FUNCTIONS / sizeof FUNCTIONS[0])];
    int count = data[2] % (MODBUS_MAX_COUNT + 1);
    bool fix_crc = data[3] & 1;
    data += HEADER_SIZE;
    size -= HEADER_SIZE;

    // Exactly as long as the reply, so any read past it is caught.
    int length = modbus_reply_length(function, count);
    std::unique_ptr<uint8_t[]> reply(new uint8_t[length]());
    memcpy(reply.get(), data, size < static_cast<size_t>(length) ? size : static_cast<size_t>(length));
    if (fix_crc) modbus_crc_append(reply.get(), static_cast<size_t>(length - 2));

    // As many outputs as the function writes, and one sentinel behind them.
    size_t output_count = function == 3 || function == 4 ? count : 1;
    std::vector<int> outputs(output_count + 1, -1);
    int result = modbus_read_reply(reply.get(), slave, function, count, outputs.data());

    if (outputs[output_count] != -1) fail();
    if (result != MODBUS_OK) {
        if (result != MODBUS_ERR_SLAVE && result != MODBUS_ERR_CRC) fail();
        for (int value : outputs)
            if (value != -1) fail();  // nothing written unless the reply is accepted
        return 0;
    }
    if (reply[0] != slave || modbus_crc_check(reply.get(), static_cast<size_t>(length - 2)) != 0) fail();
    if (function == 3 || function == 4) {
        for (int i = 0; i < count; ++i)
            if (outputs[i] != reply[3 + 2 * i] * 256 + reply[4 + 2 * i]) fail();
    } else if (function == 7 && outputs[0] != reply[2]) {
        fail();
    }
    return 0;
}
