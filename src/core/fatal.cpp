// The fatal exit: reports why the daemon ends and releases everything it
// holds, in an order that never leaves a pointer to something freed.
#include "core/fatal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include "config/config.h"
#include "log/log.h"
#include "rules/events.h"
#include "rules/expr.h"
#include "serial/device_port.h"

namespace {

bool exiting = false;

}  // namespace

void fatal_exit(int status, const char* format, ...) {
    if (exiting) _exit(status);  // an error met while already ending
    exiting = true;

    // The parser holds the addresses of doubles the later steps free.
    release_expr_parser();

    char message[LOG_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    fputs(message, stderr);
    log(LOG_ALERT, message);

    remove_event_queue();
    close_open_ports();
    release_config();
    close_log();
    exit(status);
}
