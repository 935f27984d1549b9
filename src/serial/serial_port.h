// Serial line settings for the two device protocols: raw, timed mode, with
// the line's previous settings kept for a Modbus port.
#pragma once

#include <termios.h>

// Previous settings of the port most recently opened with open_modbus_port;
// close_modbus_port writes them back. All zero before the first Modbus open.
extern struct termios saved_line_settings;

// lock_wait_ms of an open that takes no lock on the line.
constexpr int SERIAL_NO_LOCK = -1;
// What an open gives when another program held the line's lock all the wait.
constexpr int SERIAL_LINE_BUSY = -2;

// Opens and configures a line; both return the descriptor or -1 (after a
// perror line). Data bits come before stop bits. With lock_wait_ms, the
// line's lock (serial/line_lock.h) is taken right after the open, before the
// settings change, waiting that long for it; SERIAL_LINE_BUSY when another
// program kept it.
int open_modbus_port(const char* device, int speed, int parity, int databits, int stopbits,
                     int lock_wait_ms = SERIAL_NO_LOCK);
int open_text_port(const char* device, int speed, int parity, int databits, int stopbits,
                   struct termios* previous_settings, int lock_wait_ms = SERIAL_NO_LOCK);

// The settings both opens apply, built from an all-zero record; text_port
// adds CR-to-LF and XON/XOFF. Public so the flags a pseudo-terminal hides
// (CS7, parity) can be checked.
struct termios build_line_settings(int speed, int parity, int databits, int stopbits, bool text_port);

// Whether speed has its own line code; any other configured speed runs at 9600.
bool serial_speed_listed(int speed);

// Restores saved_line_settings on fd, then closes it.
void close_modbus_port(int fd);
// Closes fd and restores nothing.
void close_text_port(int fd);
