// Register polling of a Modbus device: its register blocks read one by one,
// with the rules decided after every block.
#pragma once

struct device_config;
struct poll_context;

// Reads every register block of a Modbus device, one open/transaction/close
// each, stores the readings, tells context's readers of each block and has
// all rules evaluated after every block.
void poll_modbus_device(device_config& device, const poll_context& context);
