// Line settings through TCSETS and TCGETS in the kernel's record.
#include "serial/line_ioctl.h"

#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/block_path.h"

namespace {

// The ioctls copy this many bytes through a bare pointer, so a record of another size would be
// overrun or misread.
static_assert(sizeof(kernel_line_settings) == 36, "the kernel's termios is 36 bytes");
// Otherwise the memcpy calls below would run past c_cc and the length NCCS - LINE_KERNEL_NCCS
// would go negative.
static_assert(LINE_KERNEL_NCCS <= NCCS, "the library's record holds the kernel's control characters");

// The C library keeps this bit of c_iflag for itself ("input speed follows
// the output speed") and never hands it to the kernel.
constexpr tcflag_t LIBRARY_INPUT_SPEED_BIT = 020000000000;

}  // namespace

// c_ispeed and c_ospeed are not carried over; the speed reaches the kernel only through the bits
// in c_cflag.
BLOCK_PATH kernel_line_settings kernel_form(const struct termios& settings) {
    kernel_line_settings kernel;
    kernel.c_iflag = settings.c_iflag & ~LIBRARY_INPUT_SPEED_BIT;
    kernel.c_oflag = settings.c_oflag;
    kernel.c_cflag = settings.c_cflag;
    kernel.c_lflag = settings.c_lflag;
    kernel.c_line = settings.c_line;
    memcpy(kernel.c_cc, settings.c_cc, sizeof kernel.c_cc);
    return kernel;
}

// The record starts uninitialised, so every field has to be assigned here. Both speeds receive the
// line code, such as B9600, not a number of bits per second.
BLOCK_PATH struct termios library_form(const kernel_line_settings& line) {
    struct termios settings;
    settings.c_iflag = line.c_iflag;
    settings.c_oflag = line.c_oflag;
    settings.c_cflag = line.c_cflag;
    settings.c_lflag = line.c_lflag;
    settings.c_line = line.c_line;
    memcpy(settings.c_cc, line.c_cc, sizeof line.c_cc);
    memset(settings.c_cc + LINE_KERNEL_NCCS, _POSIX_VDISABLE, NCCS - LINE_KERNEL_NCCS);
    settings.c_ispeed = line.c_cflag & (CBAUD | CBAUDEX);
    settings.c_ospeed = line.c_cflag & (CBAUD | CBAUDEX);
    return settings;
}

BLOCK_PATH int set_line_now(int fd, const kernel_line_settings& settings) { return ioctl(fd, TCSETS, &settings); }

BLOCK_PATH int get_line(int fd, kernel_line_settings* settings) { return ioctl(fd, TCGETS, settings); }

// The XOR leaves a 1 where the two differ. Speed, stop bits and a change between odd and even
// parity alone do not count.
BLOCK_PATH bool line_request_changes_frame(const kernel_line_settings& line, const kernel_line_settings& requested) {
    tcflag_t differs = line.c_cflag ^ requested.c_cflag;
    if (differs & (PARENB | CREAD)) return true;
    // CS8 to CS7 counts, but a request for CS5, whose bits are zero, never counts as a change of
    // size.
    return (requested.c_cflag & CSIZE) != 0 && (differs & CSIZE) != 0;
}

// The control characters are left out, so a line on which only VMIN or VTIME changed still counts
// as unchanged. Setting the private bit on both sides takes it out of the comparison.
BLOCK_PATH bool line_unchanged(const kernel_line_settings& before, const kernel_line_settings& after) {
    return after.c_oflag == before.c_oflag && after.c_lflag == before.c_lflag && after.c_line == before.c_line &&
           (after.c_iflag | LIBRARY_INPUT_SPEED_BIT) == (before.c_iflag | LIBRARY_INPUT_SPEED_BIT) &&
           after.c_cflag == before.c_cflag;
}
