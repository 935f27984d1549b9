// Register polling: one read-holding-registers transaction per register
// block, each on a freshly opened port, with all rules evaluated after every
// block, whether its reading succeeded or not.
#include "poll/register_poll.h"

#include <syslog.h>

#include "config/config.h"
#include "feed/feed_report.h"
#include "log/log.h"
#include "modbus/modbus_rtu.h"
#include "poll/device_port.h"
#include "rules/evaluate.h"
#include "rules/events.h"
#include "rules/freshness.h"

namespace {

// Function 3 sends no values; the inputs are zeroed before every transaction
// all the same, so nothing of an earlier exchange can reach the line.
int transaction_inputs[MODBUS_MAX_COUNT];
int transaction_outputs[MODBUS_MAX_COUNT];

struct failure_line {
    int result;
    const char* format;  // filled with the device's name, then the port's path
};

const failure_line MODBUS_FAILURE_LINES[] = {
    {MODBUS_ERR_TIMEOUT, "Modbus timeout from device %s on %s\n"},
    {MODBUS_ERR_CRC, "CRC error from device %s on %s\n"},
    {MODBUS_ERR_FUNCTION, "Modbus response: unknown function from device %s on %s\n"},
    {MODBUS_ERR_SLAVE, "Modbus response: bad slave answer from device %s on %s\n"},
};

// Logs the failed reading and tells the queue's reader that the device does
// not communicate.
void report_failed_reading(const device_config& device, const register_block& block, int result, int exception_code) {
    for (const failure_line& line : MODBUS_FAILURE_LINES)
        if (line.result == result)
            log_printf(LOG_WARNING, line.format, device.name.c_str(), device.port->device.c_str());
    raise_comm_error(device, block.name.c_str(), feed_failure_reason(result, exception_code));
}

// Opens the port for this one block, runs the transaction, closes the port
// again and stores the readings; a failed reading keeps the block's values.
void read_register_block(const device_config& device, register_block& block) {
    port_config& port = *device.port;
    double started_s = freshness_clock_s();
    int fd = open_device_port(port, PROTOCOL_MODBUS);
    // A lost line was logged as such: the block only fails, on the queue and
    // the feed (as "port").
    if (fd == DEVICE_PORT_LOST) {
        double ended_s = freshness_clock_s();
        freshness_after_read(block, false, ended_s);
        feed_report_block_read(device, block, DEVICE_PORT_LOST_RESULT, 0, (ended_s - started_s) * 1000);
        raise_comm_error(device, block.name.c_str(), DEVICE_PORT_LOST_REASON);
        return;
    }

    int result = MODBUS_ERR_TIMEOUT;  // a line another program kept all of poll_time: no reply came
    int exception_code = 0;
    if (fd != DEVICE_PORT_BUSY) {
        for (int& input : transaction_inputs) input = 0;
        result =
            modbus_transaction(fd, device.address, MODBUS_READ_HOLDING, block.address, static_cast<int>(block.count),
                               settings.poll_time, transaction_inputs, transaction_outputs, &exception_code);
        close_device_port(port);
    }
    double ended_s = freshness_clock_s();

    if (result == MODBUS_OK)
        for (uint32_t i = 0; i < block.count; ++i) block.values[i] = static_cast<double>(transaction_outputs[i]);
    freshness_after_read(block, result == MODBUS_OK, ended_s);
    feed_report_block_read(device, block, result, exception_code, (ended_s - started_s) * 1000);
    if (result != MODBUS_OK) report_failed_reading(device, block, result, exception_code);
}

}  // namespace

void poll_modbus_device(device_config& device) {
    for (register_block& block : device.registers) {
        read_register_block(device, block);
        evaluate_states_modbus(device, &block);
    }
    feed_report_device_done(device);
}
