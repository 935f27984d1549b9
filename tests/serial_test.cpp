// Serial lines on real pseudo-terminals: the line settings both kinds of
// port get, what closing puts back, failed opens, and the timed reads with a
// device played on the pty master.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/signals.h"
#include "core/wait.h"
#include "serial/serial_port.h"
#include "serial/timed_read.h"
#include "test_support.h"

namespace {

// The number the next open would get: shows whether a call left one open.
int next_free_descriptor() {
    // dup gives the lowest free number, and the close below frees it again, so two calls with
    // nothing opened in between agree. With 0 to 4 in use, both return 5. Descriptor 0 has to be
    // open for this to work.
    int fd = dup(0);
    close(fd);
    return fd;
}

// Settings belong to the terminal, not to the descriptor, so the tests read through the pty's own
// slave descriptor what an open or close did through another one. The record starts zeroed, so a
// failed read shows up as zeros rather than as stack contents.
termios line_settings_of(int fd) {
    termios settings{};
    tcgetattr(fd, &settings);
    return settings;
}

// The part of a termios record that a close must put back.
std::string settings_text(const termios& t) {
    char text[128];
    // The flag words print in octal, as the termios constants are usually written. The speed needs
    // no entry of its own because its code sits in the CBAUD bits of c_cflag.
    snprintf(text, sizeof text, "i=%o o=%o c=%o l=%o vmin=%d vtime=%d", t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag,
             t.c_cc[VMIN], t.c_cc[VTIME]);
    return text;
}

// Settings unlike anything an open builds, to see them come back.
termios distinctive_settings(const pty_pair& line, speed_t speed) {
    termios t = line_settings_of(line.slave());
    // This has to come before the changes below: it clears ICRNL and ECHO and sets VMIN to 1 and
    // VTIME to 0, so it would undo them if it ran last.
    cfmakeraw(&t);
    // The old speed code must be cleared first because the codes share bits: B4800 (octal 14) ORed
    // onto B38400 (octal 17) would still read as B38400.
    t.c_cflag = (t.c_cflag & ~CBAUD) | speed;
    t.c_iflag |= ICRNL | IXANY;
    t.c_lflag |= ECHO;
    t.c_cc[VMIN] = 3;
    t.c_cc[VTIME] = 7;
    tcsetattr(line.slave(), TCSANOW, &t);
    // Read back instead of returning t, since a pty may not keep what it was asked for. Callers
    // compare against what the line really holds.
    return line_settings_of(line.slave());
}

// Speeds without an entry fall back to B9600, which the last four pairs show: 14400, 460800, -1
// and 1. Zero is not among them; it has its own code, B0. A speed added to the port code needs its
// pair here, and 460800 would have to change its expected code.
TEST(LineSettings, SpeedTable) {
    // clang-format off
    const std::pair<int, speed_t> speeds[] = {
        {0, B0},         {50, B50},         {75, B75},         {110, B110},     {134, B134},
        {150, B150},     {200, B200},       {300, B300},       {600, B600},     {1200, B1200},
        {1800, B1800},   {2400, B2400},     {4800, B4800},     {9600, B9600},   {19200, B19200},
        {38400, B38400}, {57600, B57600},   {115200, B115200}, {230400, B230400},
        {14400, B9600},  {460800, B9600},   {-1, B9600},       {1, B9600},
    };
    // clang-format on
    for (const auto& [speed, code] : speeds) {
        // The speed mapping must not depend on the kind of port, so each pair is tried with both.
        for (bool text_port : {false, true}) {
            termios t = build_line_settings({.speed = speed, .parity = 0, .databits = 8, .stopbits = 1}, text_port);
            EXPECT_EQ(t.c_cflag & CBAUD, code) << "speed " << speed;
            // Only the code selects the speed; the separate speed fields stay zero.
            EXPECT_EQ(t.c_ispeed, 0u);
            EXPECT_EQ(t.c_ospeed, 0u);
        }
    }
}

// The flag words are compared whole, not bit by bit, so an extra flag fails the test as surely as
// a missing one. This works on the built record alone, without a line, because a pty would alter
// some of these bits.
TEST(LineSettings, FrameFormatAndInputFlags) {
    struct line_case {
        bool text_port;
        int parity;
        int databits;
        int stopbits;
        tcflag_t cflag;  // besides B9600 | CREAD | CLOCAL
        // The complete input flags, with nothing added at the comparison, unlike cflag above.
        tcflag_t iflag;
    };
    // What a text port adds on input: CR becomes LF, and XON/XOFF flow control is on in both
    // directions.
    const tcflag_t text_flags = ICRNL | IXON | IXOFF;
    // Parity -1 means odd (PARENB with PARODD), 1 means even (PARENB alone), and anything else
    // means none. IGNPAR is expected exactly in the rows without parity, including those with the
    // odd values 5 and -2. Two stop bits come from the value 2 alone; 3 and 0 both give one.
    const line_case cases[] = {
        {false, 0, 8, 1, CS8, IGNPAR},
        {false, -1, 7, 2, CS7 | PARENB | PARODD | CSTOPB, 0},
        {false, 1, 8, 1, CS8 | PARENB, 0},
        {false, 5, 5, 3, CS8, IGNPAR},  // values outside the sets: no parity, 8 bits, one stop bit
        {true, 0, 8, 1, CS8, text_flags | IGNPAR},
        {true, 1, 7, 2, CS7 | PARENB | CSTOPB, text_flags},
        {true, -1, 8, 0, CS8 | PARENB | PARODD, text_flags},
        {true, -2, 9, 1, CS8, text_flags | IGNPAR},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(std::string(c.text_port ? "text" : "modbus") + " parity " + std::to_string(c.parity) +
                     " databits " + std::to_string(c.databits) + " stopbits " + std::to_string(c.stopbits));
        termios t = build_line_settings(
            {.speed = 9600, .parity = c.parity, .databits = c.databits, .stopbits = c.stopbits}, c.text_port);
        EXPECT_EQ(t.c_cflag, B9600 | CREAD | CLOCAL | c.cflag);
        EXPECT_EQ(t.c_iflag, c.iflag);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_line, 0);
        // Every control character is zero but VTIME: no VSTART/VSTOP either.
        for (int i = 0; i < NCCS; ++i) EXPECT_EQ(t.c_cc[i], i == VTIME ? 1 : 0) << "c_cc[" << i << "]";
    }
}

// Opens a real line for each kind of port, reads the settings back through the pty's own slave
// descriptor, then checks how a read on the silent line behaves.
TEST(SerialPort, OpenSetsTheLine) {
    // A pty keeps the speed code, stop bits and input flags, but forces CS8
    // and clears PARENB; those are checked on the built settings above.
    struct open_case {
        bool text_port;
        int speed;
        int parity;
        int stopbits;
        speed_t code;
        tcflag_t iflag;
    };
    const open_case cases[] = {
        {false, 19200, -1, 2, B19200, 0},
        {false, 14400, 0, 1, B9600, IGNPAR},
        {true, 115200, 1, 2, B115200, ICRNL | IXON | IXOFF},
        {true, 2400, 0, 1, B2400, ICRNL | IXON | IXOFF | IGNPAR},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(std::string(c.text_port ? "text" : "modbus") + " speed " + std::to_string(c.speed));
        pty_pair line;
        termios previous{};
        int fd = c.text_port
                     ? open_text_port(line.slave_path().c_str(),
                                      {.speed = c.speed, .parity = c.parity, .databits = 7, .stopbits = c.stopbits},
                                      &previous)
                     : open_modbus_port(line.slave_path().c_str(),
                                        {.speed = c.speed, .parity = c.parity, .databits = 7, .stopbits = c.stopbits});
        ASSERT_GE(fd, 0);
        termios t = line_settings_of(line.slave());
        EXPECT_EQ(t.c_cflag & CBAUD, c.code);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopbits == 2);
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        EXPECT_EQ(t.c_iflag, c.iflag);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        // With VMIN 0 and VTIME 1, a blocking read returns as soon as a byte is there, or with 0
        // after a tenth of a second.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 1);
        EXPECT_EQ(t.c_cc[VSTART], 0);
        EXPECT_EQ(t.c_cc[VSTOP], 0);

        // A text line's reads block again, bounded by VTIME: a silent line
        // gives 0, not EAGAIN. A Modbus line stays non-blocking: its
        // exchange waits before it reads.
        int flags = fcntl(fd, F_GETFL);
        EXPECT_EQ(flags & O_ASYNC, 0) << "no signal-driven input: nothing asks for SIGIO";
        char byte;
        long long started = now_ms();
        if (c.text_port) {
            EXPECT_EQ(flags & O_NONBLOCK, 0);
            EXPECT_EQ(read(fd, &byte, 1), 0);
            // VTIME 1 stands for 100 ms; the lower bound of 50 leaves room for timer granularity
            // while still telling a timed read from one that returns at once.
            EXPECT_GE(now_ms() - started, 50);
        } else {
            EXPECT_EQ(flags & O_NONBLOCK, O_NONBLOCK);
            // Cleared so that the EAGAIN checked below can only come from this read.
            errno = 0;
            EXPECT_EQ(read(fd, &byte, 1), -1);
            EXPECT_EQ(errno, EAGAIN);
        }

        // The close has to match the open: the Modbus close writes the process-wide saved settings
        // to the line, while the text close leaves the line alone.
        if (c.text_port)
            close_text_port(fd);
        else
            close_modbus_port(fd);
    }
}

TEST(SerialPort, OpenDropsWhatWaitedOnTheLine) {
    pty_pair line;
    line.write_master("stale");
    // Gives the bytes time to cross to the slave's input queue. If they arrived after the open,
    // they would be counted as waiting even though the open had dropped what was there.
    usleep(20000);
    int fd = open_modbus_port(line.slave_path().c_str(), {.speed = 9600, .parity = 0, .databits = 8, .stopbits = 1});
    ASSERT_GE(fd, 0);
    // Starts at a value the check rejects, so a failed ioctl cannot pass for an empty queue.
    int waiting = -1;
    ioctl(fd, FIONREAD, &waiting);
    EXPECT_EQ(waiting, 0);
    close_modbus_port(fd);
}

// Follows the settings through one full round: the open copies the line's record into
// saved_line_settings before applying its own, and the close writes that copy back.
TEST(SerialPort, ModbusCloseRestoresThePreviousSettings) {
    pty_pair line;
    termios before = distinctive_settings(line, B4800);
    int fd = open_modbus_port(line.slave_path().c_str(), {.speed = 38400, .parity = 0, .databits = 8, .stopbits = 1});
    ASSERT_GE(fd, 0);
    EXPECT_EQ(settings_text(saved_line_settings), settings_text(before));
    // Without this check the comparison after the close would also pass if the open had changed
    // nothing.
    EXPECT_NE(settings_text(line_settings_of(line.slave())), settings_text(before));
    close_modbus_port(fd);
    EXPECT_EQ(settings_text(line_settings_of(line.slave())), settings_text(before));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
}

// The previous settings an open hands back are the C library's own record
// of the line, field for field, whatever the line held.
TEST(SerialPort, ThePreviousSettingsAreTheLibrarysRecordOfTheLine) {
    pty_pair line;
    // Flags to add to c_cflag and c_iflag for each round. The speed code is part of the first, and
    // B0 is included to show that a line set to zero speed is recorded like the others.
    const std::pair<tcflag_t, tcflag_t> cases[] = {
        {B4800, 0}, {B115200 | PARENB | PARODD | CS7, 0}, {B230400 | CSTOPB, IXON | IXOFF | ICRNL}, {B0, IGNPAR}};
    for (const auto& [cflag, iflag] : cases) {
        termios wanted = line_settings_of(line.slave());
        cfmakeraw(&wanted);
        // Speed, size and parity bits are cleared before the new ones go in, so nothing from the
        // previous round mixes into the codes.
        wanted.c_cflag = (wanted.c_cflag & ~(CBAUD | CSIZE | PARENB | PARODD)) | CS8 | cflag;
        wanted.c_iflag |= iflag;
        wanted.c_cc[VMIN] = 5;
        ASSERT_EQ(tcsetattr(line.slave(), TCSANOW, &wanted), 0);
        termios library;
        termios opened;
        memset(&library, 0xA5, sizeof library);  // what a call leaves alone shows
        memset(&opened, 0xA5, sizeof opened);
        // Must be read before the open, which replaces the line's settings with its own.
        ASSERT_EQ(tcgetattr(line.slave(), &library), 0);
        int fd = open_text_port(line.slave_path().c_str(), {.speed = 9600, .parity = 0, .databits = 8, .stopbits = 1},
                                &opened);
        ASSERT_GE(fd, 0);
        close_text_port(fd);
        EXPECT_EQ(settings_text(library), settings_text(opened));
        EXPECT_EQ(library.c_line, opened.c_line);
        // The C library's c_cc array is longer than the kernel's, so comparing NCCS entries also
        // covers the tail that the library fills in by itself. The 0xA5 fill makes an entry left
        // unset on one side visible.
        EXPECT_EQ(memcmp(library.c_cc, opened.c_cc, NCCS), 0) << std::oct << cflag;
        EXPECT_EQ(library.c_ispeed, opened.c_ispeed) << std::oct << cflag;
        EXPECT_EQ(library.c_ospeed, opened.c_ospeed) << std::oct << cflag;
        // The text close restored nothing, so the line still has the port's settings; this puts
        // the recorded ones back before the next round.
        tcsetattr(line.slave(), TCSANOW, &library);
    }
}

// A text port hands its previous settings to the caller and does not restore them itself, so
// whoever opens one and wants the old settings back has to apply that record.
TEST(SerialPort, TextCloseKeepsTheLineAsItWas) {
    pty_pair line;
    termios before = distinctive_settings(line, B4800);
    termios previous{};
    int fd = open_text_port(line.slave_path().c_str(), {.speed = 38400, .parity = 0, .databits = 8, .stopbits = 1},
                            &previous);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(settings_text(previous), settings_text(before));
    // Taken while the port is open, to show that the close leaves these settings in place.
    termios in_use = line_settings_of(line.slave());
    close_text_port(fd);
    EXPECT_EQ(settings_text(line_settings_of(line.slave())), settings_text(in_use));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(SerialPort, ModbusCloseOfAnyLineAppliesTheLastModbusSettings) {
    // One slot for the process: a text port closed the Modbus way gets the
    // previous settings of the device last opened for Modbus.
    pty_pair modbus_device;
    termios modbus_before = distinctive_settings(modbus_device, B1200);
    int fd = open_modbus_port(modbus_device.slave_path().c_str(),
                              {.speed = 9600, .parity = 0, .databits = 8, .stopbits = 1});
    ASSERT_GE(fd, 0);
    // Closing does not empty the slot: the settings of the first device, B1200 with vmin 3 and
    // vtime 7, remain in it for the second half of the test.
    close_modbus_port(fd);

    pty_pair text_device;
    termios previous{};
    fd = open_text_port(text_device.slave_path().c_str(), {.speed = 9600, .parity = 0, .databits = 8, .stopbits = 1},
                        &previous);
    ASSERT_GE(fd, 0);
    // The text open left the slot untouched, so this close applies the first device's settings to
    // a line that never had them.
    close_modbus_port(fd);
    EXPECT_EQ(settings_text(line_settings_of(text_device.slave())), settings_text(modbus_before));
}

// Covers two points of failure. A missing path fails in the open itself; /dev/null and the regular
// file open normally and fail when their terminal settings are read, where a descriptor already
// exists and has to be closed again.
TEST(SerialPort, FailedOpensReportAndLeaveNothingOpen) {
    temp_dir dir;
    std::string regular_file = dir.write("not-a-tty", "data");
    struct failure {
        std::string path;
        std::string message;
    };
    const failure cases[] = {
        {dir.path() + "/missing", "Open device failure: No such file or directory\n"},
        {"/dev/null", "Can't get terminal parameters : Inappropriate ioctl for device\n"},
        {regular_file, "Can't get terminal parameters : Inappropriate ioctl for device\n"},
    };
    for (const failure& c : cases) {
        for (bool text_port : {false, true}) {
            SCOPED_TRACE(c.path + (text_port ? " as text port" : " as modbus port"));
            int free_before = next_free_descriptor();
            // Starts as a valid number, so the -1 checked below has to come from the open.
            int fd = 0;
            termios previous{};
            std::string err = captured_stderr([&] {
                fd = text_port
                         ? open_text_port(c.path.c_str(), {.speed = 9600, .parity = 0, .databits = 8, .stopbits = 1},
                                          &previous)
                         : open_modbus_port(c.path.c_str(), {.speed = 9600, .parity = 0, .databits = 8, .stopbits = 1});
            });
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(err, c.message);
            // The same number as before the attempt means that no descriptor was left behind.
            EXPECT_EQ(next_free_descriptor(), free_before);
        }
    }
}

// Opens, closes and opens again, then repeats the same steps on a second pty with plain library
// calls, and compares the outcomes and the error text.
TEST(SerialPort, ASettingTheLineIgnoresFailsAsTheLibraryWould) {
    // A pty drops parity and 7 data bits. The second open of a text port
    // (whose close restores nothing) then changes nothing on the line, and
    // the C library's tcsetattr reports EINVAL for such a request; the
    // opens give the same answer, case by case, as the library on a twin pty.
    struct twice_case {
        bool text_port;
        int parity;
        int databits;
        bool second_open_fails;
    };
    // A Modbus close puts the earlier settings back, so its second open has something to change
    // and succeeds even with parity 1 or 7 data bits. A text close leaves them, so a second
    // request with dropped bits changes nothing and fails. Text with parity 0 and 8 bits succeeds
    // because the line already holds just what is asked.
    const twice_case cases[] = {
        {true, 1, 8, true},  {true, -1, 8, true},  {true, 0, 7, true},
        {true, 0, 8, false}, {false, 1, 8, false}, {false, 0, 7, false},
    };
    for (const twice_case& c : cases) {
        SCOPED_TRACE(std::string(c.text_port ? "text" : "modbus") + " parity " + std::to_string(c.parity) +
                     " databits " + std::to_string(c.databits));
        pty_pair line;
        termios previous{};
        auto open_line = [&] {
            return c.text_port
                       ? open_text_port(line.slave_path().c_str(),
                                        {.speed = 9600, .parity = c.parity, .databits = c.databits, .stopbits = 1},
                                        &previous)
                       : open_modbus_port(line.slave_path().c_str(),
                                          {.speed = 9600, .parity = c.parity, .databits = c.databits, .stopbits = 1});
        };
        auto close_line = [&](int fd) { c.text_port ? close_text_port(fd) : close_modbus_port(fd); };
        // The first open succeeds even where the pty drops part of the request, because other
        // settings do change.
        int fd = open_line();
        ASSERT_GE(fd, 0);
        close_line(fd);
        std::string err = captured_stderr([&] { fd = open_line(); });
        if (fd >= 0) {
            close_line(fd);
        }

        pty_pair twin;
        // Read before the first tcsetattr, as it stands in for the record a Modbus open saves.
        termios twin_before = line_settings_of(twin.slave());
        termios wanted = build_line_settings({.speed = 9600, .parity = c.parity, .databits = c.databits, .stopbits = 1},
                                             c.text_port);
        ASSERT_EQ(tcsetattr(twin.slave(), TCSANOW, &wanted), 0);
        // Plays the part of the Modbus close. For a text port nothing is put back, so the twin
        // meets the second request with the first still in force.
        if (!c.text_port) {
            ASSERT_EQ(tcsetattr(twin.slave(), TCSANOW, &twin_before), 0);
        }
        errno = 0;
        bool library_fails = tcsetattr(twin.slave(), TCSANOW, &wanted) != 0;
        // The expected text is taken from the library's errno on the twin rather than written out
        // here.
        std::string library_err = library_fails ? std::string(strerror(errno)) : "";

        EXPECT_EQ(library_fails, c.second_open_fails);
        EXPECT_EQ(fd < 0, c.second_open_fails);
        EXPECT_EQ(err, c.second_open_fails ? "Can't set terminal parameters : " + library_err + "\n" : "");
    }
}

TEST(SerialPort, FailedRestoreIsReportedAndTheDescriptorClosed) {
    // /dev/null opens like a device but refuses terminal calls with ENOTTY, which makes the
    // restore fail whatever the saved settings hold. The close still has to release the descriptor
    // after reporting.
    int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    std::string err = captured_stderr([&] { close_modbus_port(fd); });
    EXPECT_EQ(err, "Can't restore terminal parameters : Inappropriate ioctl for device\n");
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// An open Modbus line for the exchange.
struct exchange_line {
    pty_pair pty;
    // Members are initialised in declaration order, so pty has to stay above fd, whose initialiser
    // needs the slave path. On the way out the destructor body closes fd before pty itself is
    // destroyed.
    int fd = open_modbus_port(pty.slave_path().c_str(), {.speed = 9600, .parity = 0, .databits = 8, .stopbits = 1});
    ~exchange_line() {
        // A failed open leaves -1 here; the tests assert on fd first, and the destructor still
        // runs after a failed assertion.
        if (fd >= 0) close_modbus_port(fd);
    }
};

std::string buffer_text(const std::vector<uint8_t>& buffer) { return std::string(buffer.begin(), buffer.end()); }

TEST(SendAndReceive, WritesTheRequestAndTakesAWholeReply) {
    exchange_line line;
    ASSERT_GE(line.fd, 0);
    // Ten bytes for a request of six and a reply of eight: the last two, 99 and AA, must survive,
    // which shows that nothing is written beyond the reply length.
    std::vector<uint8_t> buffer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
    line.pty.write_master("old reply");  // dropped before the request goes out
    usleep(20000);
    // The reply holds CR, LF, zero and FF bytes on purpose: a Modbus line must deliver them
    // unchanged, whereas a text line would turn each CR into LF.
    scripted_device device(line.pty, request_until_quiet(30, 5000), {{0, unhex("0D 0A 0D 00 FF 0D 01 02")}});
    EXPECT_EQ(send_and_receive(line.fd, buffer.data(), 500, 6, 8), 1);
    EXPECT_EQ(hex(device.request()), "11 22 33 44 55 66");
    EXPECT_EQ(hex(buffer_text(buffer)), "0D 0A 0D 00 FF 0D 01 02 99 AA");
}

// Silence gives 0 and leaves the buffer as it was, so the request is still in it. The lower bound
// of 140 ms allows a little slack under the 150 ms timeout.
TEST(SendAndReceive, SilentDeviceLeavesTheRequest) {
    exchange_line line;
    ASSERT_GE(line.fd, 0);
    std::vector<uint8_t> buffer = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
    long long started = now_ms();
    EXPECT_EQ(send_and_receive(line.fd, buffer.data(), 150, 8, 7), 0);
    EXPECT_GE(now_ms() - started, 140);
    EXPECT_EQ(hex(buffer_text(buffer)), "01 03 00 00 00 01 84 0A");
}

TEST(SendAndReceive, ShortRepliesAndSlowDevices) {
    struct reply_case {
        std::string name;
        std::string device_bytes;
        int pause_ms;  // between two bytes
        int reply_length;
        // The whole 12-byte buffer after the call; EE marks bytes that were not touched.
        std::string buffer_after;
        int left_behind;  // bytes still waiting on the line
    };
    // In the first row 3 of 9 bytes arrive, so 6 zeros follow and 3 bytes keep EE; the result is
    // still 1, so a short reply is not told apart by the return value. In the second, 11 bytes at
    // 90 ms spacing take about 900 ms, longer than the 500 ms timeout, which therefore does not
    // limit the whole reply.
    const reply_case cases[] = {
        {"reply stops half-way: the rest is zero", unhex("01 03 04"), 0, 9, "01 03 04 00 00 00 00 00 00 EE EE EE", 0},
        {"one byte every 90 ms is read to the end", unhex("01 03 06 00 0A 00 0B 00 0C 55 66"), 90, 11,
         "01 03 06 00 0A 00 0B 00 0C 55 66 EE", 0},
        {"bytes beyond the expected length stay behind", unhex("01 06 00 01 00 03 98 0B 77 77"), 0, 8,
         "01 06 00 01 00 03 98 0B EE EE EE EE", 2},
    };
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.name);
        exchange_line line;
        ASSERT_GE(line.fd, 0);
        std::vector<uint8_t> buffer(12, 0xEE);
        int result;
        {
            scripted_device device(line.pty, dribbled(c.device_bytes, c.pause_ms, 30));
            result = send_and_receive(line.fd, buffer.data(), 500, 2, c.reply_length);
        }
        EXPECT_EQ(result, 1);
        EXPECT_EQ(hex(buffer_text(buffer)), c.buffer_after);
        int waiting = -1;
        ioctl(line.fd, FIONREAD, &waiting);
        EXPECT_EQ(waiting, c.left_behind);
    }
}

// A negative timeout makes the wait itself fail. The result is 1 as for a reply, with the 7 reply
// bytes zeroed; the eighth byte, 0A, belongs to the request and stays.
TEST(SendAndReceive, FailedWaitGivesAnAllZeroReply) {
    exchange_line line;
    ASSERT_GE(line.fd, 0);
    std::vector<uint8_t> buffer = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
    EXPECT_EQ(send_and_receive(line.fd, buffer.data(), -1, 8, 7), 1);
    EXPECT_EQ(hex(buffer_text(buffer)), "00 00 00 00 00 00 00 0A");
    EXPECT_EQ(hex(line.pty.read_master(20, 200)), "01 03 00 00 00 01 84 0A") << "the request still went out";
}

// A request that the line cannot take at once (its output is full, the
// device reads slowly) still goes out whole and in order, as a blocking
// write would have put it.
TEST(SendAndReceive, ARequestTheLineCannotTakeAtOnceGoesOutWhole) {
    exchange_line line;
    ASSERT_GE(line.fd, 0);
    // Fill the line's output while nobody reads the other end.
    std::string filler(256, 'F');
    size_t filled = 0;
    for (;;) {
        // The line is non-blocking, so a full output makes write return -1 instead of hanging. A
        // write may also take part of the filler, hence the count of what was really accepted.
        ssize_t n = write(line.fd, filler.data(), filler.size());
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
    }
    ASSERT_GT(filled, 0u);
    std::string arrived;
    std::thread device([&] {
        // The delay keeps the output full when the request is sent, so the send has to wait for
        // room. Reading at once would make space too early.
        usleep(100000);
        arrived = line.pty.read_master(300);
    });
    std::vector<uint8_t> buffer = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
    std::string err = captured_stderr([&] { EXPECT_EQ(send_and_receive(line.fd, buffer.data(), 100, 8, 7), 0); });
    // The thread writes arrived, so it may be looked at only after this join.
    device.join();
    EXPECT_EQ(err, "");
    ASSERT_EQ(arrived.size(), filled + 8);
    EXPECT_EQ(arrived.substr(0, filled), std::string(filled, 'F'));
    EXPECT_EQ(hex(arrived.substr(filled)), "01 03 00 00 00 01 84 0A");
}

// A text line open as the script opens it.
struct text_line {
    pty_pair pty;
    // Has to stay above fd: the open in fd's initialiser fills this record, and initialising it
    // afterwards would wipe it to zero.
    termios previous{};
    int fd =
        open_text_port(pty.slave_path().c_str(), {.speed = 9600, .parity = 0, .databits = 8, .stopbits = 1}, &previous);
    ~text_line() {
        if (fd >= 0) close_text_port(fd);
    }
};

// Falling quiet gives 0 and leaves the buffer untouched when nothing came, so the caller cannot
// tell from the result whether there was an answer.
TEST(ReadUntilQuiet, SilentLineEndsAfterTheQuietPeriod) {
    text_line line;
    ASSERT_GE(line.fd, 0);
    char buffer[16];
    memset(buffer, 'x', sizeof buffer);
    long long started = now_ms();
    EXPECT_EQ(read_until_quiet(line.fd, buffer, sizeof buffer, 120), 0);
    EXPECT_GE(now_ms() - started, 110);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(16, 'x'));
}

TEST(ReadUntilQuiet, AnswersAreGatheredUntilTheLineFallsQuiet) {
    struct answer_case {
        std::string name;
        std::string device_bytes;
        int pause_ms;
        std::string gathered;
    };
    // In the second row the 90 ms gaps stay under the 100 ms quiet period, and each byte starts
    // that period afresh: eight letters take over 600 ms and are still one answer.
    const answer_case cases[] = {
        // The text line turns CR into LF.
        {"answer in one piece", "TEMP=21.5\r\nOK\r\n", 0, "TEMP=21.5\n\nOK\n\n"},
        {"one byte every 90 ms", "ABCDEFGH", 90, "ABCDEFGH"},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        text_line line;
        ASSERT_GE(line.fd, 0);
        // Zero-filled so that the text ends after the last byte gathered; the result is 0 here and
        // does not give the length.
        std::vector<char> buffer(64, '\0');
        int result;
        {
            scripted_device device(line.pty, dribbled(c.device_bytes, c.pause_ms, 20));
            result = read_until_quiet(line.fd, buffer.data(), buffer.size(), 100);
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(std::string(buffer.data()), c.gathered);
    }
}

TEST(ReadUntilQuiet, LineThatNeverFallsQuietEndsWithAFullBuffer) {
    text_line line;
    ASSERT_GE(line.fd, 0);
    // The alphabet over and over, a letter every 2 ms, for far longer than
    // the read can take.
    std::string letters;
    // 5000 letters at 2 ms each last about 10 seconds, while the 40 that fit take about 80 ms.
    for (int i = 0; i < 5000; ++i) letters += static_cast<char>('a' + i % 26);
    scripted_device device(line.pty, dribbled(letters, 2, 0));
    // Eight bytes more than the capacity passed to the read, filled with a marker to catch a write
    // past the end.
    char buffer[40 + 8];
    memset(buffer, '#', sizeof buffer);
    int result = read_until_quiet(line.fd, buffer, 40, 100);
    device.stop();
    // A full buffer returns its capacity, unlike the 0 of a line that fell quiet. The 40 letters
    // are one alphabet of 26 and then a to n.
    EXPECT_EQ(result, 40);
    EXPECT_EQ(std::string(buffer, 40), "abcdefghijklmnopqrstuvwxyzabcdefghijklmn");
    EXPECT_EQ(std::string(buffer + 40, 8), std::string(8, '#')) << "nothing written past the capacity";
}

TEST(ReadUntilQuiet, NegativeTimeoutFailsTheWait) {
    text_line line;
    ASSERT_GE(line.fd, 0);
    char buffer[8] = {};
    // Starts at 0, the result of a quiet line, so that the -1 has to come from the failed wait.
    int result = 0;
    std::string err = captured_stderr([&] { result = read_until_quiet(line.fd, buffer, sizeof buffer, -5); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "select(): -1 (Invalid argument)\nselect: Invalid argument\n");
}

// A line whose far side has gone (a pty master closed, like an adapter
// pulled) reads end of file: the answer ends at once, without a report.
TEST(ReadUntilQuiet, HungUpLineEndsTheAnswer) {
    // Uses openpty directly because the test has to close each end itself, at a chosen moment.
    int master = -1;
    int slave = -1;
    char path[256];
    ASSERT_EQ(openpty(&master, &slave, path, nullptr, nullptr), 0);
    termios previous;
    int fd = open_text_port(path, {.speed = 9600, .parity = 0, .databits = 8, .stopbits = 1}, &previous);
    ASSERT_GE(fd, 0);
    // Leaves fd as the one open descriptor on the slave side before the master goes away.
    close(slave);
    ASSERT_EQ(write(master, "OK", 2), 2);
    close(master);
    char buffer[16] = {};
    // A value the read is not expected to return, so the 0 below has to come from the call. The
    // two bytes sent before the hang-up are not expected in the buffer.
    int result = -2;
    long long started = now_ms();
    std::string err = captured_stderr([&] { result = read_until_quiet(fd, buffer, sizeof buffer, 200); });
    EXPECT_LT(now_ms() - started, 2000);
    EXPECT_EQ(err, "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::string(buffer), "");
    close_text_port(fd);
}

TEST(TimedReads, TerminationSignalEndsADribblingReplyAtOnce) {
    pty_pair line;
    background_program child([&] {
        // Has to run before the exchange, so that SIGTERM meets the handler and not the default
        // action, which would end the child without the message and exit status checked below.
        install_signal_handlers();
        int fd =
            open_modbus_port(line.slave_path().c_str(), {.speed = 9600, .parity = 0, .databits = 8, .stopbits = 1});
        // A request for 128 registers: the reply is 3 bytes of header, 256 of data and 2 of CRC,
        // 261 in all. The two bytes after the 128 are zero and go out as part of the 8-byte
        // request.
        uint8_t buffer[261] = {1, 3, 0, 0, 0, 128};
        send_and_receive(fd, buffer, 1000, 8, 261);
        _exit(99);  // the whole reply came in: the signal was not let in
    });

    // Play a 261-byte reply one byte every 90 ms; signal a few bytes in, 90
    // ms after the last.
    {
        scripted_device device(line, request_until_quiet(30, 2000),
                               {{0, "\x01"}, {90, "\x01"}, {90, "\x01"}, {90, "\x01"}, {90, ""}});
        // Also makes sure that the child got as far as sending its request before it is signalled.
        EXPECT_EQ(device.request().size(), 8u);
    }
    child.signal(SIGTERM);
    long long signalled = now_ms();
    std::optional<int> status = child.wait_exit(3000);
    ASSERT_TRUE(status);
    // At 90 ms a byte the whole reply would take over 23 seconds, so an exit within one second
    // shows that the signal cut the read short.
    EXPECT_LT(now_ms() - signalled, 1000);
    // Status 1 comes with the handled signal; 99 would mean that send_and_receive had returned.
    EXPECT_EQ(status, 1);
    EXPECT_NE(child.err().find("Received signal: 15\n"), std::string::npos) << child.err();
}

}  // namespace
