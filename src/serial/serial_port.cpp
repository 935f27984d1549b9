#include "serial/serial.h"

struct termios saved_line_settings;
int open_modbus_port(const char*, int, int, int, int) { return -1; }
int open_text_port(const char*, int, int, int, int, struct termios*) { return -1; }
void close_modbus_port(int) {}
void close_text_port(int) {}
