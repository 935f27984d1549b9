// Messages of brakvel-events on standard error, one line each.
#include "report.h"

#include <stdarg.h>
#include <stdio.h>

void report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", EVENTS_PROGRAM);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}
