// Modbus RTU master transactions over a real pseudo-terminal: a scripted
// device on the master side checks the request bytes and plays replies, and
// an independent libmodbus slave behind a socat line pair answers for real.
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/modbus_rtu.h"
#include "serial/serial_port.h"
#include "serial/timed_read.h"
#include "test_support.h"

namespace {

// Runs the master's CRC functions and modbus_transaction against known bytes. Most transaction
// tests open a fresh pseudo-terminal, let a scripted device collect the request and play timed
// replies, then compare the request bytes, the result code and the output array. The last test
// sends the same calls to a libmodbus slave and reads back what it wrote. Output arrays are filled
// with -7 beforehand: a register decodes to 0 to 65535, so a remaining -7 proves that the element
// was not stored.
constexpr int OUTPUT_UNTOUCHED = -7;

// The frame written in hex, with its CRC appended (low byte first).
std::string framed(const std::string& hex_text) { return with_crc(unhex(hex_text)); }

// A pty with the Modbus line settings on its slave side, closed at the end.
struct modbus_line {
    // Must stay declared before fd: members are initialised in declaration order, and fd needs the
    // slave path. The destructor body closes fd while the pty still exists.
    pty_pair pty;
    int fd = open_modbus_port(pty.slave_path().c_str(), {.speed = 9600, .parity = 0, .databits = 8, .stopbits = 1});
    ~modbus_line() {
        if (fd >= 0) close_modbus_port(fd);
    }
};

// Renders each value high byte first with a leading space, so the text can be appended straight to
// a hex prefix: 0x1234 gives " 12 34". A piece is six characters and a terminator, which fits the
// buffer of 8.
std::string words_hex(const std::vector<int>& values) {
    std::string text;
    char piece[8];
    for (int v : values) {
        snprintf(piece, sizeof piece, " %02X %02X", (v >> 8) & 0xFF, v & 0xFF);
        text += piece;
    }
    return text;
}

TEST(ModbusCrc, MatchesTheKnownFrames) {
    const std::vector<std::pair<std::string, std::string>> frames = {
        {"01 03 00 00 00 0A", "C5 CD"},
        {"01 06 00 01 00 03", "98 0B"},
        {"01 07", "41 E2"},
        {"01 08 00 00 00 00", "E0 0B"},
        {"", "FF FF"},
    };
    // The empty body is a case of its own: with no bytes to process, the CRC stays at its start
    // value 0xFFFF.
    for (const auto& [body, crc] : frames) {
        std::string bytes = unhex(body);
        // Checks the test's own framing helper first, because the transaction cases below build
        // their expected requests and replies with it.
        EXPECT_EQ(hex(framed(body)), hex(bytes + unhex(crc))) << "reference CRC of " << body;

        std::vector<uint8_t> frame(bytes.begin(), bytes.end());
        // The two bytes for the CRC start as 0x55, so an append that wrote nothing or wrote
        // elsewhere would show in the comparison. The length passed to the CRC functions leaves
        // these two bytes out.
        frame.resize(bytes.size() + 2, 0x55);
        modbus_crc_append(frame.data(), bytes.size());
        EXPECT_EQ(hex(std::string(frame.begin(), frame.end())), hex(bytes + unhex(crc))) << body;
        EXPECT_EQ(modbus_crc_check(frame.data(), bytes.size()), 0) << body;
        // One flipped bit in the stored CRC must turn the check's result from 0 into 1.
        frame.back() ^= 0x01;
        EXPECT_EQ(modbus_crc_check(frame.data(), bytes.size()), 1) << body;
    }
}

// One exchange: the arguments of modbus_transaction, the bytes it must send, the timed reply to
// play, and what it must return and store. An empty outputs means that no element may change, for
// failures as well as for functions that return no values.
struct transaction_case {
    std::string name;
    int slave;
    int function;
    int start;
    int count;
    std::vector<int> inputs;
    std::string request;  // bytes expected on the line
    std::vector<reply_piece> reply;
    int timeout_ms;
    int result;
    std::vector<int> outputs;  // expected on MODBUS_OK
};

// Several rows pin down how a reply is judged. With byte count 0x63 for one register the result is
// still 42, so the length follows from the requested count. An exception reply ends in
// MODBUS_ERR_CRC although its own CRC is right. In "reply in pieces" two and then three bytes go
// out first, so substr(5) supplies the rest of the same frame.
std::vector<transaction_case> transaction_cases() {
    // The limit does not cover a whole reply: the dribbled one has 11 bytes (3 header, 6 data, 2
    // CRC) at 90 ms intervals, about 900 ms in all, and must still succeed.
    const int wait = 300;  // only silent cases sit it out
    std::vector<int> ten = {0, 1, 2, 3, 0x0100, 0x1234, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};

    // clang-format off
    return {
        {"read holding registers", 1, 3, 0, 10, {}, unhex("01 03 00 00 00 0A C5 CD"),
         {{0, framed("01 03 14" + words_hex(ten))}}, wait, MODBUS_OK, ten},
        {"function byte 4 answers function 3", 1, 3, 0x10, 2, {}, framed("01 03 00 10 00 02"),
         {{0, framed("01 04 04 00 07 00 08")}}, wait, MODBUS_OK, {7, 8}},
        {"function byte 3 answers function 4", 9, 4, 0x0102, 1, {}, framed("09 04 01 02 00 01"),
         {{0, framed("09 03 02 04 D2")}}, wait, MODBUS_OK, {1234}},
        {"values decode unsigned", 1, 3, 0, 2, {}, framed("01 03 00 00 00 02"),
         {{0, framed("01 03 04 FF FF 80 00")}}, wait, MODBUS_OK, {65535, 32768}},
        {"bytes 0x0D pass untranslated", 1, 3, 0, 2, {}, framed("01 03 00 00 00 02"),
         {{0, framed("01 03 04 0D 0D 0D 48")}}, wait, MODBUS_OK, {0x0D0D, 3400}},
        {"byte count of the reply is ignored", 1, 3, 0, 1, {}, framed("01 03 00 00 00 01"),
         {{0, framed("01 03 63 00 2A")}}, wait, MODBUS_OK, {42}},
        {"reply in pieces", 1, 3, 0, 2, {}, framed("01 03 00 00 00 02"),
         {{0, unhex("01 03")}, {40, unhex("04 00 01")}, {60, framed("01 03 04 00 01 00 02").substr(5)}}, wait,
         MODBUS_OK, {1, 2}},
        {"reply dribbled one byte every 90 ms", 1, 3, 0, 3, {}, framed("01 03 00 00 00 03"),
         dribbled(framed("01 03 06 00 0A 00 0B 00 0C"), 90), wait, MODBUS_OK, {10, 11, 12}},
        {"exception reply", 1, 3, 0, 10, {}, unhex("01 03 00 00 00 0A C5 CD"), {{0, framed("01 83 02")}}, wait,
         MODBUS_ERR_CRC, {}},
        {"another slave answers", 1, 3, 0, 2, {}, framed("01 03 00 00 00 02"),
         {{0, framed("02 03 04 00 01 00 02")}}, wait, MODBUS_ERR_SLAVE, {}},
        {"reply with a bad CRC", 1, 3, 0, 2, {}, framed("01 03 00 00 00 02"),
         {{0, unhex("01 03 04 00 01 00 02 00 00")}}, wait, MODBUS_ERR_CRC, {}},
        {"function byte not accepted", 1, 6, 1, 0, {3}, unhex("01 06 00 01 00 03 98 0B"),
         {{0, framed("01 10 00 01 00 03")}}, wait, MODBUS_ERR_CRC, {}},
        {"silent device", 1, 3, 0, 2, {}, framed("01 03 00 00 00 02"), {}, 100, MODBUS_ERR_TIMEOUT, {}},
        {"reply cut half-way", 1, 3, 0, 2, {}, framed("01 03 00 00 00 02"), {{0, unhex("01 03 04 00")}}, wait,
         MODBUS_ERR_CRC, {}},
        {"slave address goes out as its low 8 bits", 257, 3, 0, 1, {}, framed("01 03 00 00 00 01"),
         {{0, framed("01 03 02 00 05")}}, wait, MODBUS_ERR_SLAVE, {}},
        {"start address goes out as its low 16 bits", 1, 3, 0x10005, 1, {}, framed("01 03 00 05 00 01"),
         {{0, framed("01 03 02 00 05")}}, wait, MODBUS_OK, {5}},
        {"write single register", 1, 6, 1, 99, {3}, unhex("01 06 00 01 00 03 98 0B"),
         {{0, unhex("01 06 00 01 00 03 98 0B")}}, wait, MODBUS_OK, {}},
        {"written value goes out as its low 16 bits", 1, 6, 0x20, 0, {0x12345}, framed("01 06 00 20 23 45"),
         {{0, framed("01 06 00 20 23 45")}}, wait, MODBUS_OK, {}},
        {"read exception status", 1, 7, 0, 0, {}, unhex("01 07 41 E2"), {{0, framed("01 07 A5")}}, wait, MODBUS_OK,
         {165}},
        {"diagnostics with a different echo", 1, 8, 7, 7, {}, unhex("01 08 00 00 00 00 E0 0B"),
         {{0, framed("01 08 00 00 12 34")}}, wait, MODBUS_OK, {}},
        {"write multiple registers", 1, 16, 0x20, 2, {0x0102, 0xFFFF}, framed("01 10 00 20 00 02 04 01 02 FF FF"),
         {{0, framed("01 10 00 20 00 02")}}, wait, MODBUS_OK, {}},
    };
    // clang-format on
}

TEST(ModbusTransaction, RequestsRepliesAndResults) {
    for (const transaction_case& c : transaction_cases()) {
        SCOPED_TRACE(c.name);
        modbus_line line;
        ASSERT_GE(line.fd, 0);
        // Two elements more than the largest count, so that a write just past the end of a full
        // reply lands inside the vector and is seen in the comparison.
        std::vector<int> outputs(MODBUS_MAX_COUNT + 2, OUTPUT_UNTOUCHED);
        int result;
        std::string request;
        {
            // The device lives only in this block. It is gone before the check for further input
            // below, which looks at the master side itself.
            scripted_device device(line.pty, request_of(c.request.size()), c.reply);
            // inputs.data() may be null for an empty vector; the rows without inputs are those of
            // functions 3, 4, 7 and 8, which send no register values.
            result = modbus_transaction(line.fd, c.slave, c.function, c.start, c.count, c.timeout_ms, c.inputs.data(),
                                        outputs.data());
            request = device.request();
        }
        EXPECT_EQ(hex(request), hex(c.request));
        EXPECT_FALSE(line.pty.master_has_input(20)) << "more than one request went out";
        EXPECT_EQ(result, c.result);
        // Padding the expected values with the marker makes one comparison cover both the stored
        // values and everything behind them. After a failure the whole array must be untouched.
        std::vector<int> expected = c.outputs;
        expected.resize(outputs.size(), OUTPUT_UNTOUCHED);
        EXPECT_EQ(outputs, expected);
    }
}

TEST(ModbusTransaction, WriteOf128RegistersIs265Bytes) {
    // The byte count 2 x 128 = 256 does not fit its byte and goes out as 0.
    std::vector<int> many(128);
    // 515 is 0x0203, so the high and low bytes differ from register to register and a swapped or
    // shifted word would show. The largest value, 127 x 515 = 65405, still fits 16 bits.
    for (int i = 0; i < 128; ++i) many[i] = (i * 515) & 0xFFFF;
    std::string request = framed("01 10 00 00 00 80 00" + words_hex(many));
    // 1 slave + 1 function + 2 start + 2 count + 1 byte count + 256 data + 2 CRC = 265 bytes.
    // Index 6 is therefore the byte count.
    EXPECT_EQ(request.size(), 265u);
    EXPECT_EQ(request[6], '\0');
    modbus_line line;
    ASSERT_GE(line.fd, 0);
    scripted_device device(line.pty, request_of(265), {{0, framed("01 10 00 00 00 80")}});
    // Function 16 returns no register values, so a null output pointer is accepted here. 128 is
    // the largest count that passes; the next test has 129 refused.
    EXPECT_EQ(modbus_transaction(line.fd, 1, 16, 0, 128, 300, many.data(), nullptr), MODBUS_OK);
    EXPECT_EQ(hex(device.request()), hex(request));
}

TEST(ModbusTransaction, RefusedRequestsWriteNothing) {
    struct refused {
        int function;
        int count;
    };
    const refused cases[] = {
        {5, 1},   {1, 1},   {17, 1},   {0, 1},  {-3, 1},     // functions this master does not speak
        {3, 129}, {4, 129}, {16, 129}, {3, -1}, {16, 1000},  // counts the frame cannot hold
    };
    // One line serves all the cases, since a refused request leaves no bytes on it for the next
    // one to trip over.
    modbus_line line;
    ASSERT_GE(line.fd, 0);
    // As long as the largest count tried, so the array really holds the 1000 values that the last
    // case announces.
    std::vector<int> inputs(1000, 1);
    for (const refused& c : cases) {
        SCOPED_TRACE("function " + std::to_string(c.function) + " count " + std::to_string(c.count));
        std::vector<int> outputs(4, OUTPUT_UNTOUCHED);
        EXPECT_EQ(modbus_transaction(line.fd, 1, c.function, 0, c.count, 100, inputs.data(), outputs.data()),
                  MODBUS_ERR_FUNCTION);
        EXPECT_FALSE(line.pty.master_has_input(20));
        EXPECT_EQ(outputs, std::vector<int>(4, OUTPUT_UNTOUCHED));
    }
}

TEST(ModbusTransaction, LeftoverBytesAreDroppedByTheNextExchange) {
    modbus_line line;
    ASSERT_GE(line.fd, 0);
    const std::string request = framed("01 03 00 00 00 01");
    int value = OUTPUT_UNTOUCHED;

    // A reply that comes after the timeout is not taken...
    {
        // The reply comes at 250 ms, well after the 100 ms limit. It names slave 2, so if the next
        // exchange read it instead of dropping it, the result could not be MODBUS_OK with 42.
        scripted_device late(line.pty, request_of(request.size()), {{250, framed("02 03 02 00 63")}});
        EXPECT_EQ(modbus_transaction(line.fd, 1, 3, 0, 1, 100, nullptr, &value), MODBUS_ERR_TIMEOUT);
    }
    // ...and once it sits in the input, the next exchange flushes it first.
    {
        // A one-register reply is 7 bytes (3 header, 2 data, 2 CRC). The three bytes sent behind
        // it are not part of the frame and remain in the input for the next step.
        scripted_device device(line.pty, request_of(request.size()),
                               {{0, framed("01 03 02 00 2A") + unhex("02 03 02")}});
        EXPECT_EQ(modbus_transaction(line.fd, 1, 3, 0, 1, 300, nullptr, &value), MODBUS_OK);
        EXPECT_EQ(hex(device.request()), hex(request));
    }
    EXPECT_EQ(value, 42);

    // Bytes beyond the expected reply stayed behind; they are gone again.
    ASSERT_TRUE(wait_until([&] { return readable_within(line.fd, 0); }, 1000));
    {
        // The leftovers start with slave 2, so reaching 43 requires that they were flushed before
        // this reply was read.
        scripted_device device(line.pty, request_of(request.size()), {{0, framed("01 03 02 00 2B")}});
        EXPECT_EQ(modbus_transaction(line.fd, 1, 3, 0, 1, 300, nullptr, &value), MODBUS_OK);
    }
    EXPECT_EQ(value, 43);
}

TEST(ModbusTransaction, AgainstALibmodbusSlave) {
    if (socat_path().empty()) GTEST_SKIP() << "socat is not installed";
    linked_lines lines;
    ASSERT_TRUE(lines.ready());
    modbus_peer peer(lines, 7, {"0=1234", "1=65535", "2=0x0D0D", "i5=77", "i6=3400"});
    ASSERT_TRUE(peer.ready()) << peer.err();

    // One open, transaction and close each, as the register polling does.
    auto transaction = [&](int slave, int function, int start, int count, const std::vector<int>& inputs,
                           std::vector<int>& outputs) {
        int fd = open_modbus_port(lines.near_end().c_str(), {.speed = 9600, .parity = 0, .databits = 8, .stopbits = 1});
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a lambda that returns int.
        EXPECT_GE(fd, 0);
        int result = modbus_transaction(fd, slave, function, start, count, 500, inputs.data(), outputs.data());
        close_modbus_port(fd);
        return result;
    };
    std::vector<int> outputs(MODBUS_MAX_COUNT, OUTPUT_UNTOUCHED);

    EXPECT_EQ(transaction(7, 3, 0, 3, {}, outputs), MODBUS_OK);
    // Three registers were read, so the fourth element must still hold the marker. This works
    // because it is the first exchange to use the shared array.
    EXPECT_EQ(std::vector<int>(outputs.begin(), outputs.begin() + 4),
              (std::vector<int>{1234, 65535, 0x0D0D, OUTPUT_UNTOUCHED}));

    // Function 4 reads the slave's input registers, preset with the "i" prefix, which are a
    // separate table from the holding registers read above.
    EXPECT_EQ(transaction(7, 4, 5, 2, {}, outputs), MODBUS_OK);
    EXPECT_EQ(outputs[0], 77);
    EXPECT_EQ(outputs[1], 3400);

    EXPECT_EQ(transaction(7, 6, 10, 0, {0x0D0A}, outputs), MODBUS_OK);
    // Reading the register back proves that the write reached the slave. Element 0 held 77 until
    // now, so 0x0D0A, the bytes CR and LF, can only come from this reply.
    EXPECT_EQ(transaction(7, 3, 10, 1, {}, outputs), MODBUS_OK);
    EXPECT_EQ(outputs[0], 0x0D0A);

    std::vector<int> written(100);
    // The values differ for every register, up to 99 x 661 + 13 = 65452, so a block written or
    // read at a wrong offset would not match.
    for (int i = 0; i < 100; ++i) written[i] = (i * 661 + 13) & 0xFFFF;
    EXPECT_EQ(transaction(7, 16, 100, 100, written, outputs), MODBUS_OK);
    EXPECT_EQ(transaction(7, 3, 100, 100, {}, outputs), MODBUS_OK);
    EXPECT_EQ(std::vector<int>(outputs.begin(), outputs.begin() + 100), written);

    // Registers past its table get an exception reply, which is refused.
    std::fill(outputs.begin(), outputs.end(), OUTPUT_UNTOUCHED);
    // Registers 1000 to 1049 run past the slave's 1024. The array was refilled with the marker
    // just before, so the check below shows that the refused reply stored nothing.
    EXPECT_EQ(transaction(7, 3, 1000, 50, {}, outputs), MODBUS_ERR_CRC);
    EXPECT_EQ(outputs[0], OUTPUT_UNTOUCHED);
}

}  // namespace
