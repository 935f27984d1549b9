/*
 * Defines poll_modbus_device with an empty body: a call leaves the device_config untouched.
 */
#include "config/config.h"
#include "modbus/modbus_rtu.h"

void poll_modbus_device(device_config&) {}
