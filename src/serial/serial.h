// Serial lines: raw, timed line settings for the two device protocols, and
// the reads that run under a time limit.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <termios.h>

// Previous settings of the port most recently opened with open_modbus_port;
// close_modbus_port writes them back. All zero before the first Modbus open.
extern struct termios saved_line_settings;

// Opens and configures a line; both return the descriptor or -1 (after a
// perror line). Data bits come before stop bits.
int open_modbus_port(const char* device, int speed, int parity, int databits, int stopbits);
int open_text_port(const char* device, int speed, int parity, int databits, int stopbits,
                   struct termios* previous_settings);

// The settings both opens apply, built from an all-zero record; text_port
// adds CR-to-LF and XON/XOFF. Public so the flags a pseudo-terminal hides
// (CS7, parity) can be checked.
struct termios build_line_settings(int speed, int parity, int databits, int stopbits, bool text_port);

// Restores saved_line_settings on fd, then closes it.
void close_modbus_port(int fd);
// Closes fd and restores nothing.
void close_text_port(int fd);

// Descriptor of the Modbus exchange in progress; set by modbus_transaction.
extern int exchange_fd;

// Writes a request on exchange_fd and reads a reply of reply_length bytes
// into request (which must hold the longer of the two). 1 when a reply began
// within timeout_ms (or the wait failed), 0 when nothing arrived.
int send_and_receive(uint8_t* request, int timeout_ms, int request_length, int reply_length);

// Gathers a text answer into buffer (at most capacity bytes, not terminated)
// until the line has been quiet for timeout_ms. 0 when the quiet period ended
// it, the count when a read returned nothing, -1 when the wait failed.
int read_until_quiet(int fd, char* buffer, size_t capacity, int timeout_ms);
