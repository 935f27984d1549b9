// brakvel-probe: one pass over the configured devices, as the daemon polls
// them, printing what came back: every register with its variable name, the
// reply time and, for a failed reading, the reason in words; a text device's
// transcript; then the rules that would hold. The configuration is read by
// the daemon's own loader, the devices are polled by the daemon's own poll,
// which tells this program's reader what came back, and the rules are
// decided by its own evaluation.
// Nothing reaches the queue or a log: neither is opened, and an event raised
// into them goes nowhere.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/fatal.h"
#include "core/signals.h"
#include "core/version.h"
#include "core/visible_text.h"
#include "core/wait.h"
#include "modbus/exception_reply.h"
#include "modbus/modbus_rtu.h"
#include "poll/device_port.h"
#include "poll/poll_report.h"
#include "poll/register_poll.h"
#include "poll/script.h"
#include "rules/expr.h"
#include "rules/model.h"
#include "serial/serial_port.h"

namespace {

constexpr int PROBE_EXIT_ANSWERED = 0;
constexpr int PROBE_EXIT_FAILED = 1;  // some device did not answer as it should
constexpr int PROBE_EXIT_USAGE = 2;

// A line whose lock another program kept for all of poll_time.
constexpr const char* LINE_HELD_WORDS = "the line was held by another program for all of poll_time";

const char* const PROBE_USAGE =
    "usage: brakvel-probe FILE [DEVICE]\n"
    "       brakvel-probe --help | --version\n"
    "Polls every device of the configuration FILE once (or only the device\n"
    "named DEVICE) and prints what it answered and which rules would hold.\n";

struct failure_words {
    int result;
    const char* words;
};
const failure_words MODBUS_FAILURE_WORDS[] = {
    {MODBUS_ERR_TIMEOUT, "no reply within poll_time (timeout)"},
    {MODBUS_ERR_CRC, "a reply with a bad CRC or another function (CRC error)"},
    {MODBUS_ERR_FUNCTION, "the request cannot be made (unknown function)"},
    {MODBUS_ERR_SLAVE, "a reply from another slave address (bad slave answer)"},
};

// The line settings as "9600 8N1"; a speed without its own line code is
// shown with the speed the line really gets.
std::string line_settings(const port_config& port) {
    char parity = port.line.parity == -1 ? 'O' : port.line.parity == 1 ? 'E' : 'N';
    char text[96];
    snprintf(text, sizeof text, "%d%s %d%c%d", port.line.speed,
             serial_speed_listed(port.line.speed) ? "" : " (runs at 9600)", port.line.databits == 7 ? 7 : 8, parity,
             port.line.stopbits == 2 ? 2 : 1);
    return text;
}

// A rule "holds" when the daemon's evaluation raised its event: the event
// goes nowhere, but it stamps the rule. The stamps are cleared first, so
// quantize holds back nothing within one probe.
void clear_rule_stamps() {
    for (state_rule& rule : states) rule.last_fired = 0;
}

// The devices this run has polled so far: a rule over registers of any
// other device would decide on values never read, and is not shown.
std::vector<const device_config*> polled;

bool reads_polled_registers_only(const state_rule& rule) {
    if (!rule.condition) return true;
    std::string error;
    std::vector<std::string> unknown;
    std::vector<const double*> bound;
    if (!expr_examine(rule.condition->c_str(), error, unknown, &bound)) return true;
    for (const double* address : bound)
        for (const device_config& device : devices)
            for (const register_block& block : device.registers)
                if (address >= block.values.get() && address < block.values.get() + block.count &&
                    std::find(polled.begin(), polled.end(), &device) == polled.end())
                    return false;
    return true;
}

void print_holding_rules() {
    printf("  rules that would hold:");
    bool any = false;
    for (const state_rule& rule : states) {
        if (rule.last_fired == 0 || !reads_polled_registers_only(rule)) continue;
        printf("\n    [%s] %s", rule.id.c_str(), rule.name.c_str());
        any = true;
    }
    printf("%s\n", any ? "" : " none");
}

// The probe's reader of the poll: every block and every step as it comes,
// and whether the device answered as it should.
class probe_printer : public poll_reader {
public:
    bool answered = true;

    void block_starts(const device_config&, const register_block& block) override {
        printf("  %s: registers 0x%04X to 0x%04X: ", block.name.c_str(), static_cast<unsigned>(block.address & 0xFFFF),
               static_cast<unsigned>((block.address + block.count - 1) & 0xFFFF));
    }

    void block_done(const block_read& read) override {
        if (read.result != MODBUS_OK) {
            answered = false;
            if (read.result == DEVICE_PORT_LOST_RESULT || read.line_held) {
                printf("%s\n", read.line_held ? LINE_HELD_WORDS : DEVICE_PORT_LOST_REASON);
            } else if (read.exception_code != 0) {
                const char* text = modbus_exception_text(read.exception_code);
                printf("exception %d (%s) after %lld ms; the daemon logs it as a CRC error\n", read.exception_code,
                       text ? text : "not a code of the protocol", read.reply_ms);
            } else {
                for (const failure_words& failure : MODBUS_FAILURE_WORDS)
                    if (failure.result == read.result) printf("%s after %lld ms\n", failure.words, read.reply_ms);
            }
            return;
        }
        printf("reply in %lld ms\n", read.reply_ms);
        for (uint32_t i = 0; i < read.block.count; ++i) {
            const char* name = expr_variable_name(&read.block.values[i]);
            printf("    %-16s %6d  0x%04X\n", name ? name : "(no variable)", read.values[i],
                   static_cast<unsigned>(read.values[i]));
        }
    }

    void step_done(const step_played& played) override {
        printf("  > %s\n  < %s\n", visible_text(played.step.say.c_str()).c_str(), visible_text(played.answer).c_str());
        if (!played.handshake_held) {
            printf("  broken handshake: expected %s\n", visible_text(played.step.receive.c_str()).c_str());
            answered = false;
        }
    }

    void script_unplayed(const device_config&, int port_state) override {
        printf("  %s\n", port_state == DEVICE_PORT_LOST ? DEVICE_PORT_LOST_REASON : LINE_HELD_WORDS);
        answered = false;
    }
};

// One device as the daemon polls it: a Modbus device's every block, each on
// a port opened for it alone (one that cannot be opened, or that another
// program holds, is a failed reading), with every rule after every block,
// read or not; a text device's script with each answer as it comes.
bool probe_device(device_config& device, const poll_context& context, probe_printer& printer) {
    const port_config& port = *device.port;
    if (device.protocol == PROTOCOL_MODBUS)
        printf("device %s: Modbus slave %d on %s, %s\n", device.name.c_str(), device.address, port.device.c_str(),
               line_settings(port).c_str());
    else
        printf("device %s: text device on %s, %s\n", device.name.c_str(), port.device.c_str(),
               line_settings(port).c_str());
    polled.push_back(&device);
    printer.answered = true;
    clear_rule_stamps();
    if (device.protocol == PROTOCOL_MODBUS)
        poll_modbus_device(device, context);
    else
        poll_text_device(device, context);
    print_holding_rules();
    return printer.answered;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(PROBE_USAGE, stdout);
        return PROBE_EXIT_ANSWERED;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        print_version("brakvel-probe");
        return PROBE_EXIT_ANSWERED;
    }
    // A file whose name begins with "-" is given as ./-name.
    if (argc < 2 || argc > 3 || argv[1][0] == '\0' || argv[1][0] == '-') {
        fputs(PROBE_USAGE, stderr);
        return PROBE_EXIT_USAGE;
    }
    const char* only = argc == 3 ? argv[2] : nullptr;
    // A stop signal ends the probe through the fatal exit, which puts back
    // the settings of a Modbus line it holds open.
    install_signal_handlers();
    start_model(argv[0], argv[1], log_file_use::path_only, {{close_open_ports}});
    // A line that cannot be opened is reported for its devices, and the
    // probe goes on with the next.
    settings.continue_on_port_failure = true;

    probe_printer printer;
    poll_report report;
    report.attach(printer);
    poll_context context{settings.poll_time, report};

    bool found = false;
    bool all_answered = true;
    for (device_config& device : devices) {
        if (only && device.name != only) continue;
        if (found) printf("\n");
        found = true;
        bool answered = probe_device(device, context, printer);
        if (!answered) all_answered = false;
        fflush(stdout);
        check_for_signal();
    }
    run_exit_releases();
    if (only && !found) {
        fprintf(stderr, "brakvel-probe: no device named %s in %s\n", only, argv[1]);
        return PROBE_EXIT_USAGE;
    }
    return all_answered ? PROBE_EXIT_ANSWERED : PROBE_EXIT_FAILED;
}
