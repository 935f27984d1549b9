// Opening, configuring and closing serial lines for the two device protocols.
// Both variants put the line into raw, timed mode; they differ only in the
// input flags and in what happens to the line's previous settings.
#include "serial/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "core/block_path.h"
#include "core/direct_call.h"
#include "serial/line_ioctl.h"
#include "serial/line_lock.h"

struct termios saved_line_settings;

namespace {

// The settings the open in use applied, as the line read them back: what a
// restore replaces, so the restore needs no read of the line before it. At
// most one port is open at a time.
kernel_line_settings applied_line_settings;

struct speed_entry {
    int speed;     // bit/s as configured
    speed_t code;  // the CBAUD code that selects it
};

// Configured speed to line code. Any value not listed runs at 9600.
constexpr speed_entry SERIAL_SPEEDS[] = {
    {0, B0},         {50, B50},       {75, B75},         {110, B110},       {134, B134},
    {150, B150},     {200, B200},     {300, B300},       {600, B600},       {1200, B1200},
    {1800, B1800},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};
constexpr speed_t SERIAL_DEFAULT_SPEED = B9600;

BLOCK_PATH speed_t speed_code(int speed) {
    for (const speed_entry& entry : SERIAL_SPEEDS)
        if (entry.speed == speed) return entry.code;
    return SERIAL_DEFAULT_SPEED;
}

BLOCK_PATH tcflag_t parity_bits(int parity) {
    if (parity == -1) return PARENB | PARODD;
    if (parity == 1) return PARENB;
    return 0;
}

BLOCK_PATH bool has_parity(int parity) { return parity == -1 || parity == 1; }

// tcsetattr (TCSANOW) with its "nothing changed" check, in fewer system
// calls than the C library's TCGETS, TCSETS and TCGETS. The settings the
// line had before come from the caller, who already holds them. The check
// fails only when the line reads back as it was before although the request
// changed its receiver, parity or character size; a request that changes
// none of these cannot fail it, and the line is not read back at all (the
// line then holds the request as it was taken). As with the library, a read
// back that fails leaves the TCSETS's success standing, errno as it was.
// after gets the settings the line holds now.
BLOCK_PATH int apply_line_settings(int fd, const struct termios& settings, const kernel_line_settings& before,
                        kernel_line_settings* after) {
    kernel_line_settings requested = kernel_form(settings);
    if (set_line_now(fd, requested) != 0) return -1;
    *after = requested;
    if (!line_request_changes_frame(before, requested)) return 0;
    int saved_errno = errno;
    if (get_line(fd, after) != 0) {
        *after = requested;
    } else if (line_unchanged(before, *after)) {
        errno = EINVAL;
        return -1;
    }
    errno = saved_errno;
    return 0;
}

// The settings of the line opened last, built once for as long as the opens
// that follow are of a line set up alike (as every open of a site with one
// line is): an open then looks up no speed.
struct built_line {
    line_settings line;
    bool text_port = false;
    bool made = false;
    struct termios settings = {};
};
built_line last_built;

BLOCK_PATH const struct termios& line_settings_for(const line_settings& line, bool text_port) {
    if (!last_built.made || last_built.text_port != text_port || last_built.line != line) {
        last_built.settings = build_line_settings(line, text_port);
        last_built.line = line;
        last_built.text_port = text_port;
        last_built.made = true;
    }
    return last_built.settings;
}

// Reports a failed terminal call after a successful open and gives the
// descriptor back, so a failed open leaves nothing open behind it.
int fail_open(int fd, const char* what) {
    perror(what);
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return -1;
}

// The common open sequence; previous receives the line's settings before
// they are replaced.
BLOCK_PATH int open_port(const char* device, const line_settings& line, bool text_port, struct termios* previous,
              int lock_wait_ms) {
    // SIGIO stays ignored, as the line mode has always had it, though no
    // line asks for it any more (no open sets O_ASYNC). Nothing else
    // sets its disposition, so the first open's call holds for all.
    static bool sigio_ignored = false;
    if (!sigio_ignored) {
        signal(SIGIO, SIG_IGN);
        sigio_ignored = true;
    }

    // Non-blocking for the open: a line without carrier must not hold it. A
    // text line's reads block again below; a Modbus line stays so (see
    // serial_port.h).
    int fd = direct_open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        perror("Open device failure");
        return -1;
    }
    // The lock comes before anything touches the line: the settings and the
    // flush below would break another program's exchange in the middle.
    if (lock_wait_ms != SERIAL_NO_LOCK && !lock_serial_line(fd, lock_wait_ms)) {
        close(fd);
        return SERIAL_LINE_BUSY;
    }
    // One TCGETS, as tcgetattr makes it; the library's record is made from
    // the kernel's here, which the set-up compares against.
    kernel_line_settings before;
    if (get_line(fd, &before) != 0) return fail_open(fd, "Can't get terminal parameters ");
    *previous = library_form(before);

    const struct termios& settings = line_settings_for(line, text_port);
    // A text line's status flags are cleared, O_NONBLOCK with them: its reads
    // are bounded by VMIN/VTIME from here on. No O_ASYNC on either kind: the
    // kernel then keeps no notification entry for the descriptor and sends no
    // SIGIO per line event.
    if (text_port) line_blocks(fd);
    if (apply_line_settings(fd, settings, before, &applied_line_settings) != 0)
        return fail_open(fd, "Can't set terminal parameters ");
    // One flush after the new settings drops whatever arrived before them,
    // both ways; a flush of the input before them would drop nothing more.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

}  // namespace

BLOCK_PATH struct termios build_line_settings(const line_settings& line, bool text_port) {
    struct termios settings = {};  // every field not set here stays zero

    settings.c_cflag = speed_code(line.speed)               // speed by CBAUD only, same both ways
                       | (line.databits == 7 ? CS7 : CS8)   // anything but 7 is 8 bits
                       | parity_bits(line.parity)           // -1 odd, 1 even, else none
                       | (line.stopbits == 2 ? CSTOPB : 0)  // anything but 2 is one stop bit
                       | CREAD                              // receiver on
                       | CLOCAL;                            // no modem control lines

    // Modbus frames are binary: no byte is translated. Text devices get
    // CR-to-LF and XON/XOFF flow control (VSTART/VSTOP stay zero).
    settings.c_iflag = (text_port ? ICRNL | IXON | IXOFF : 0) |
                       (has_parity(line.parity) ? 0 : IGNPAR);  // without parity no byte is "bad"

    settings.c_oflag = 0;  // bytes go out as written
    settings.c_lflag = 0;  // non-canonical, no echo, no signal characters

    // A read returns as soon as anything has arrived, or with nothing after 0.1 s.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 1;
    return settings;
}

void line_blocks(int fd) { fcntl(fd, F_SETFL, 0); }

bool serial_speed_listed(int speed) {
    for (const speed_entry& entry : SERIAL_SPEEDS)
        if (entry.speed == speed) return true;
    return false;
}

BLOCK_PATH int open_modbus_port(const char* device, const line_settings& line, int lock_wait_ms) {
    return open_port(device, line, false, &saved_line_settings, lock_wait_ms);
}

int open_text_port(const char* device, const line_settings& line, struct termios* previous_settings, int lock_wait_ms) {
    return open_port(device, line, true, previous_settings, lock_wait_ms);
}

BLOCK_PATH void close_modbus_port(int fd) {
    // One slot for the whole process: whatever fd is, it gets the settings of
    // the device most recently opened for Modbus.
    // The line still has what the last open applied.
    kernel_line_settings restored;
    if (apply_line_settings(fd, saved_line_settings, applied_line_settings, &restored) != 0)
        perror("Can't restore terminal parameters ");
    direct_close(fd);
}

void close_text_port(int fd) { close(fd); }
