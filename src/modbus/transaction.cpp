#include "modbus/modbus_rtu.h"

int modbus_transaction(int, int, int, int, int, int, const int*, int*) { return MODBUS_ERR_FUNCTION; }
void modbus_crc_append(uint8_t*, size_t) {}
int modbus_crc_check(const uint8_t*, size_t) { return 1; }
