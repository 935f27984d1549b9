// Text devices end to end: the real daemon plays its say/receive scripts to
// instruments played on the master side of pseudo-terminals, and the test
// reads what reached the instruments, the log and the exit status.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// A text instrument on the master side of a pseudo-terminal: it takes what
// the daemon says (one write each, ended by a short quiet) and answers what
// its table gives for that text; a text missing from the table gets no
// answer.
struct text_instrument : scripted_device {
    text_instrument(const pty_pair& line, const std::map<std::string, std::string>& answers)
        : scripted_device(line, request_until_quiet(10, 500), answers_from(answers)) {}
};

// A text device section; steps are {say, receive} pairs in order.
std::string text_device_section(const std::string& name, const std::string& port,
                                const std::vector<std::pair<std::string, std::string>>& steps) {
    std::string section = "[device_" + name + "]\nprotocol=textio\nname=" + name + "\nport=" + port + "\n";
    for (size_t i = 0; i < steps.size(); ++i) {
        section += "say" + std::to_string(i + 1) + "=" + steps[i].first + "\n";
        section += "receive" + std::to_string(i + 1) + "=" + steps[i].second + "\n";
    }
    return section + "\n";
}

bool contains(const std::vector<std::string>& entries, const std::string& wanted) {
    for (const std::string& e : entries)
        if (e == wanted) return true;
    return false;
}

// Seven instruments, one per port, polled in one daemon run; each shows one
// side of the script.
TEST(SayReceiveScript, PlaysEachScriptAndChecksEveryHandshakeInItsOwnAnswer) {
    pty_pair meter_line, case_line, own_line, silent_line, joined_line, nul_line, long_line;
    text_instrument meter(meter_line, {{"ID?\r", "METER-1\r\n"}, {"T?\r\n", "T=25\r\n"}});
    text_instrument case_sensitive(case_line, {{"A\r", "OK"}});
    text_instrument own_answer(own_line, {{"A\r", "AB"}, {"B\r", "C"}});
    text_instrument silent(silent_line, {});
    text_instrument joined(joined_line, {{"1\r", "OK"}, {"2\r", "READY"}});
    text_instrument nul(nul_line,
                        {{"N\r", std::string("NUL\0junk", 8)}, {"E\r", "END"}, {"H\r", std::string("AB\0CD", 5)}});
    text_instrument long_answer(long_line, {{"L\r", std::string(65535, 'x') + "TAIL"}, {"E\r", "READY"}});

    daemon_run daemon(
        port_section("port_meter", meter_line.slave_path()) + port_section("port_case", case_line.slave_path()) +
            port_section("port_own", own_line.slave_path()) + port_section("port_silent", silent_line.slave_path()) +
            port_section("port_joined", joined_line.slave_path()) + port_section("port_nul", nul_line.slave_path()) +
            port_section("port_long", long_line.slave_path()) +
            text_device_section("meter", "port_meter", {{"ID?<cr>", "METER"}, {"T?<cr><nl>", "T="}}) +
            text_device_section("case", "port_case", {{"A<cr>", "ok"}, {"B<cr>", ""}}) +
            text_device_section("own", "port_own", {{"A<cr>", "A"}, {"B<cr>", "B"}, {"C<cr>", ""}}) +
            text_device_section("silent", "port_silent", {{"P<cr>", ""}, {"Q<cr>", "R"}}) +
            text_device_section("joined", "port_joined", {{"1<cr>", "OK"}, {"2<cr>", "READY"}}) +
            text_device_section("nul", "port_nul", {{"N<cr>", "NUL"}, {"E<cr>", "END"}, {"H<cr>", "CD"}}) +
            text_device_section("long", "port_long", {{"L<cr>", "TAIL"}, {"E<cr>", ""}}) +
            "[state_hot]\nname=hot\nmessage=Temp match0\nreaction=log,WARNING\n"
            "regexp=T=(\\\\d+)\ncondition=match0 > 20\n\n"
            "[state_empty]\nname=empty\nmessage=Nothing received\nreaction=log\nregexp=\\\\A\\\\z\n\n"
            "[state_joined]\nname=joined\nmessage=Answers joined\nreaction=log\nregexp=OKREADY\n\n"
            "[state_nul]\nname=nul\nmessage=Cut at NUL\nreaction=log\nregexp=NULEND\n",
        60, 200);  // an answer may come late on a loaded machine, but within 200 ms
    daemon.start();
    const std::string long_broken = "Broken handshake on device long: expected TAIL, received ";
    ASSERT_TRUE(daemon.wait_for_log(long_broken, 20000)) << daemon.program().err();
    std::vector<std::string> entries = daemon.entries();
    std::string log = daemon.log();

    // Steps go out in order, with <cr> and <nl> turned into CR and LF; the
    // answers make the transcript the rules read.
    std::vector<std::string> meter_heard = meter.heard_texts();
    ASSERT_GE(meter_heard.size(), 2u);
    EXPECT_EQ(meter_heard[0], "ID?\r");
    EXPECT_EQ(meter_heard[1], "T?\r\n");
    EXPECT_TRUE(contains(entries, entry("NOTICE", "Level reached: hot on device meter")));
    EXPECT_TRUE(contains(entries, entry("WARNING", "Temp 25")));
    EXPECT_EQ(log.find("Broken handshake on device meter"), std::string::npos);

    // The expected text is looked for case-sensitively; the script ends at
    // the first broken handshake.
    EXPECT_TRUE(contains(entries, entry("WARNING", "Broken handshake on device case: expected ok, received OK")));
    for (const std::string& heard : case_sensitive.heard_texts()) EXPECT_EQ(heard, "A\r");

    // Only the step's own answer counts, not an earlier one.
    EXPECT_TRUE(contains(entries, entry("WARNING", "Broken handshake on device own: expected B, received C")));
    std::vector<std::string> own_heard = own_answer.heard_texts();
    ASSERT_GE(own_heard.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(own_heard.begin(), own_heard.begin() + 2),
              (std::vector<std::string>{"A\r", "B\r"}));
    for (const std::string& heard : own_heard) EXPECT_NE(heard, "C\r");

    // An empty expected text passes even without an answer; a device that
    // never answers leaves an empty transcript that the rules still see.
    std::vector<scripted_device::heard_request> silent_heard = silent.heard();
    ASSERT_GE(silent_heard.size(), 2u);
    EXPECT_EQ(silent_heard[0].text, "P\r");
    EXPECT_EQ(silent_heard[1].text, "Q\r");
    // The next say follows a whole quiet period (50 ms) and the 20 ms pause
    // before a say; the bound leaves room for the instrument's own wake-up.
    EXPECT_GE(silent_heard[1].at - silent_heard[0].at, std::chrono::milliseconds(64));
    EXPECT_TRUE(contains(entries, entry("WARNING", "Broken handshake on device silent: expected R, received ")));
    EXPECT_TRUE(contains(entries, entry("NOTICE", "Level reached: empty on device silent")));

    // The transcript joins the answers with nothing between them.
    EXPECT_TRUE(contains(entries, entry("NOTICE", "Level reached: joined on device joined")));
    EXPECT_EQ(log.find("Broken handshake on device joined"), std::string::npos);

    // An answer ends at its first NUL byte, for the transcript and for the
    // handshake.
    EXPECT_TRUE(contains(entries, entry("NOTICE", "Level reached: nul on device nul")));
    EXPECT_TRUE(contains(entries, entry("WARNING", "Broken handshake on device nul: expected CD, received AB")));

    // One answer holds at most 65,535 bytes: the tail stays on the line.
    EXPECT_NE(log.find(long_broken + std::string(1900, 'x')), std::string::npos);
    EXPECT_EQ(log.find("xTAIL"), std::string::npos);
    for (const std::string& heard : long_answer.heard_texts()) EXPECT_EQ(heard, "L\r");

    EXPECT_EQ(daemon.stop(), 1);
}

TEST(SayReceiveScript, APortThatCannotBeOpenedEndsTheDaemon) {
    // A device without steps still opens its port.
    daemon_run daemon(port_section("port_line", "/dev/null") + text_device_section("meter", "port_line", {}), 1);
    run_result result = daemon.run_to_end();
    EXPECT_EQ(result.status, 4);
    EXPECT_NE(result.err.find("Cannot open device /dev/null\n"), std::string::npos) << result.err;
    std::vector<std::string> entries = daemon.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), entry("ERROR", "Cannot open device /dev/null"));
}

// A text device and a Modbus device on two ports: polled in file order, each
// event naming the device whose poll found its rule holding, and one event
// per rule within the quantize period whichever device finds it holding.
TEST(SayReceiveScript, TextAndModbusDevicesShareTheRules) {
    pty_pair text_line, modbus_line;
    text_instrument thermo(text_line, {{"T?\r", "T=25\r\n"}});
    modbus_register_device tank(modbus_line, [](const std::string&, int) { return registers_reply(3, {812}); });
    daemon_run daemon(port_section("port_text", text_line.slave_path()) +
                          port_section("port_modbus", modbus_line.slave_path()) +
                          text_device_section("thermo", "port_text", {{"T?<cr>", "T="}}) +
                          "[device_tank]\nprotocol=modbus\naddress=3\nname=tank\nport=port_modbus\n"
                          "register_level=10,1,lvl\n\n"
                          "[state_hot]\nname=hot\nmessage=Temp match0\nreaction=log\n"
                          "regexp=T=(\\\\d+)\ncondition=match0 > 20\n\n"
                          "[state_high]\nname=high\nmessage=Level high match0\nreaction=log\ncondition=lvl0 > 800\n\n"
                          "[state_any]\nname=any\nmessage=Always\nreaction=log\ncondition=1\n",
                      5);
    daemon.start();
    // Three cycles at least, well within the quantize period.
    ASSERT_TRUE(wait_until([&] { return thermo.heard().size() >= 3; }, 5000)) << daemon.program().err();
    EXPECT_EQ(daemon.stop(), 1);

    ASSERT_TRUE(tank.first_request());
    EXPECT_LT(thermo.heard()[0].at, *tank.first_request());
    std::vector<std::string> entries = daemon.entries();
    std::vector<std::string> expected = {
        entry("NOTICE", "No [init] section in config file -- message queue is disabled"),
        // After the text poll: lvl0 has not been read yet.
        entry("NOTICE", "Level reached: hot on device thermo"),
        entry("NOTICE", "Temp 25"),
        entry("NOTICE", "Level reached: any on device thermo"),
        entry("NOTICE", "Always"),
        // After the register block: the message is not substituted.
        entry("NOTICE", "Level reached: high on device tank"),
        entry("NOTICE", "Level high match0"),
        entry("ERROR", "Received signal: 15"),
    };
    EXPECT_EQ(entries, expected);
}

// A termination signal while the daemon waits for a text device to fall
// quiet ends it at once. A text port keeps the daemon's line settings: no
// Modbus device's saved settings (nor an all-zero record, which would hang
// up the line) are written onto it.
TEST(SayReceiveScript, TerminationWhileWaitingForAnAnswerEndsAtOnce) {
    pty_pair line;
    daemon_run daemon(port_section("port_line", line.slave_path()) +
                          "[device_thermo]\nprotocol=textio\nname=thermo\nport=port_line\nsay1=T?<cr>\nreceive1=T=\n",
                      1, 3000);
    daemon.start();
    ASSERT_EQ(line.read_master(50), "T?\r");

    EXPECT_EQ(daemon.stop(), 1);
    EXPECT_LT(daemon.stop_took_ms(), 100) << "from SIGTERM to the exit";

    termios after;
    ASSERT_EQ(tcgetattr(line.slave(), &after), 0);
    EXPECT_EQ(cfgetospeed(&after), B9600);
    EXPECT_EQ(after.c_iflag & (ICRNL | IXON | IXOFF), static_cast<tcflag_t>(ICRNL | IXON | IXOFF));
    EXPECT_EQ(after.c_cc[VTIME], 1);
    std::string err = daemon.program().err();
    EXPECT_EQ(count_of(err, "Received signal: 15\n"), 2u) << err;
    EXPECT_EQ(err.find("Broken handshake"), std::string::npos);
}

}  // namespace
