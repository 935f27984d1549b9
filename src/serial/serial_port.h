// Serial line settings for the two device protocols: raw, timed mode, with
// the line's previous settings kept for a Modbus port.
#pragma once

#include <stdint.h>
#include <termios.h>

// How a line is set: as a port section gives it.
struct line_settings {
    int32_t speed = 0;     // bit/s; one the line table does not list runs at 9600
    int32_t parity = 0;    // -1 odd, 0 none, 1 even
    int32_t databits = 0;  // 7, or anything else for 8
    int32_t stopbits = 0;  // 2, or anything else for 1

    bool operator==(const line_settings&) const = default;
};

// Previous settings of the port most recently opened with open_modbus_port;
// close_modbus_port writes them back. All zero before the first Modbus open.
extern struct termios saved_line_settings;

// lock_wait_ms of an open that takes no lock on the line.
constexpr int SERIAL_NO_LOCK = -1;
// What an open gives when another program held the line's lock all the wait.
constexpr int SERIAL_LINE_BUSY = -2;

// Opens and configures a line; both return the descriptor or -1 (after a
// perror line). A text line blocks, its reads bounded by VTIME. A Modbus
// line stays non-blocking: its exchange reads only what a wait found, and
// its requests fit the line's buffer; send_and_receive makes it block
// should a read or a write find otherwise. With lock_wait_ms, the line's
// lock (serial/line_lock.h) is taken right after the open, before the
// settings change, waiting that long for it; SERIAL_LINE_BUSY when another
// program kept it.
int open_modbus_port(const char* device, const line_settings& line, int lock_wait_ms = SERIAL_NO_LOCK);
int open_text_port(const char* device, const line_settings& line, struct termios* previous_settings,
                   int lock_wait_ms = SERIAL_NO_LOCK);

// The settings both opens apply, built from an all-zero record; text_port
// adds CR-to-LF and XON/XOFF. Public so the flags a pseudo-terminal hides
// (CS7, parity) can be checked.
struct termios build_line_settings(const line_settings& line, bool text_port);

// Clears fd's status flags: its reads and writes block, reads bounded by VTIME.
void line_blocks(int fd);

// Whether speed has its own line code; any other configured speed runs at 9600.
bool serial_speed_listed(int speed);

// Restores saved_line_settings on fd, then closes it.
void close_modbus_port(int fd);
// Closes fd and restores nothing.
void close_text_port(int fd);
