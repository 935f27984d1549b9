// Register polling: one read-holding-registers transaction per register
// block, each on a freshly opened port, told to the poll's readers, with all
// rules evaluated after every block, whether its reading succeeded or not.
#include "poll/register_poll.h"

#include "config/config.h"
#include "core/block_path.h"
#include "modbus/modbus_rtu.h"
#include "poll/device_port.h"
#include "poll/poll_report.h"
#include "rules/evaluate.h"
#include "rules/freshness.h"

namespace {

// Function 3 sends no values; the inputs as far as the block's count are
// zeroed before every transaction all the same, so nothing of an earlier
// exchange can reach the line.
int transaction_inputs[MODBUS_MAX_COUNT];
int transaction_outputs[MODBUS_MAX_COUNT];

// Opens the port for this one block, runs the transaction, closes the port
// again, stores the readings and tells the readers; a failed reading keeps
// the block's values.
BLOCK_PATH void read_register_block(const device_config& device, register_block& block, const poll_context& context) {
    context.report.block_starts(device, block);
    port_config& port = *device.port;
    // The clock only for a reader of reply times or an expression that reads
    // an age; otherwise both times stay 0.
    bool timed = context.report.times_replies() || freshness_ages_read();
    double started_s = timed ? freshness_clock_s() : 0;
    int fd = open_device_port(port, PROTOCOL_MODBUS);

    // A lost line was logged as such: the block only fails, on the queue and
    // the feed (as "port"). A line another program kept all of poll_time
    // gave no reply.
    int result = fd == DEVICE_PORT_LOST ? DEVICE_PORT_LOST_RESULT : MODBUS_ERR_TIMEOUT;
    int exception_code = 0;
    if (fd >= 0) {
        for (uint32_t i = 0; i < block.count && i < MODBUS_MAX_COUNT; ++i) transaction_inputs[i] = 0;
        result =
            modbus_transaction(fd, device.address, MODBUS_READ_HOLDING, block.address, static_cast<int>(block.count),
                               context.poll_time, transaction_inputs, transaction_outputs, &exception_code);
        close_device_port(port);
    }
    double ended_s = timed ? freshness_clock_s() : 0;
    double reply_ms = (ended_s - started_s) * 1000;

    if (result == MODBUS_OK)
        for (uint32_t i = 0; i < block.count; ++i) block.values[i] = static_cast<double>(transaction_outputs[i]);
    freshness_after_read(block, result == MODBUS_OK, ended_s);
    context.report.block_done(
        block_read{device, block, result, exception_code, reply_ms, transaction_outputs, fd == DEVICE_PORT_BUSY});
}

}  // namespace

BLOCK_PATH void poll_modbus_device(device_config& device, const poll_context& context) {
    for (register_block& block : device.registers) {
        read_register_block(device, block, context);
        evaluate_states_modbus(device, &block);
    }
}
