#include "serial/serial.h"

int exchange_fd = -1;
int send_and_receive(uint8_t*, int, int, int) { return 0; }
int read_until_quiet(int, char*, size_t, int) { return 0; }
