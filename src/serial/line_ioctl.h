// Line settings straight through the kernel's TCSETS and TCGETS, one system
// call each, in the kernel's own record. The C library's tcsetattr reads the
// settings before and after its TCSETS as well (three calls per set-up).
#pragma once

#include <termios.h>

// The kernel's termios (asm-generic termbits.h): the four flag words, the
// line discipline and the first LINE_KERNEL_NCCS control characters.
constexpr int LINE_KERNEL_NCCS = 19;
struct kernel_line_settings {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[LINE_KERNEL_NCCS];
};

// settings in the kernel's record, as the C library hands them over (its
// private input-speed bit, the top bit of c_iflag, cleared).
kernel_line_settings kernel_form(const struct termios& settings);

// line in the C library's record, as its tcgetattr gives it: the speeds
// from the CBAUD bits of c_cflag, the control characters past the kernel's
// disabled.
struct termios library_form(const kernel_line_settings& line);

// One TCSETS (TCSANOW) with settings; 0 or -1 with errno.
int set_line_now(int fd, const kernel_line_settings& settings);

// One TCGETS into settings; 0 or -1 with errno.
int get_line(int fd, kernel_line_settings* settings);

// Whether requested asks for another receiver, parity or character size
// than line has: only such a request can fail the C library's "nothing
// changed" check after a TCSETS.
bool line_request_changes_frame(const kernel_line_settings& line, const kernel_line_settings& requested);

// Whether the line reads back after a TCSETS exactly as it was before it, in
// the flags and the discipline the C library compares: with a request that
// changes the frame, the library then reports EINVAL (the driver ignored it).
bool line_unchanged(const kernel_line_settings& before, const kernel_line_settings& after);
