#include "core/fatal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "config/config.h"
#include "log/log.h"
#include "rules/rules.h"
#include "serial/serial.h"

volatile sig_atomic_t received_signal = 0;

namespace {

bool exiting = false;

// Closes every port in use the way it was opened: only a Modbus open saved
// settings to put back; a text port keeps the daemon's settings.
void close_open_ports() {
    for (port_config& port : ports) {
        if (port.fd <= 0) continue;
        if (port.opened_by == PROTOCOL_TEXTIO)
            close_text_port(port.fd);
        else
            close_modbus_port(port.fd);
        port.fd = -1;
    }
}

}  // namespace

void fatal_exit(int status, const char* format, ...) {
    if (exiting) _exit(status);  // an error met while already ending
    exiting = true;

    // The parser holds the addresses of doubles the later steps free.
    if (expr_parser) {
        mupRelease(expr_parser);
        expr_parser = nullptr;
    }

    char message[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    fputs(message, stderr);
    log(1, message);

    if (settings.queue_id >= 0) remove_event_queue();
    close_open_ports();
    release_config();
    close_log();
    exit(status);
}

void on_signal(int signal_number) {
    if (received_signal == 0) received_signal = signal_number;
}

void exit_if_signalled() {
    if (received_signal != 0) fatal_exit(1, "Received signal: %i\n", static_cast<int>(received_signal));
}
