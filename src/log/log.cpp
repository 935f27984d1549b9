#include "log/log.h"

int open_log(const char*, const char*) { return 0; }
void log(int, const char*) {}
void log_printf(int, const char*, ...) {}
int close_log() { return 1; }
