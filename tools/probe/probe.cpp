// brakvel-probe: one pass over the configured devices, as the daemon polls
// them, printing what came back: every register with its variable name, the
// reply time and, for a failed reading, the reason in words; a text device's
// transcript; then the rules that would hold. The configuration is read by
// the daemon's own loader, the lines are opened and read by the daemon's own
// serial and Modbus code, and the rules are decided by its own evaluation.
// Nothing reaches the queue or a log: neither is opened, and an event raised
// into them goes nowhere.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/loader.h"
#include "core/signals.h"
#include "core/version.h"
#include "core/wait.h"
#include "modbus/exception_reply.h"
#include "modbus/modbus_rtu.h"
#include "poll/device_port.h"
#include "poll/script.h"
#include "rules/evaluate.h"
#include "rules/expr.h"
#include "serial/serial_port.h"
#include "serial/timed_read.h"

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

using probe_clock = std::chrono::steady_clock;

long long ms_since(probe_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(probe_clock::now() - start).count();
}

// The line settings as "9600 8N1"; a speed without its own line code is
// shown with the speed the line really gets.
std::string line_settings(const port_config& port) {
    char parity = port.parity == -1 ? 'O' : port.parity == 1 ? 'E' : 'N';
    char text[96];
    snprintf(text, sizeof text, "%d%s %d%c%d", port.speed, serial_speed_listed(port.speed) ? "" : " (runs at 9600)",
             port.databits == 7 ? 7 : 8, parity, port.stopbits == 2 ? 2 : 1);
    return text;
}

// Text with the control bytes shown as C escapes, so that a transcript's
// CR, LF and stray bytes are seen.
std::string visible(const char* text) {
    std::string shown;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
        char escape[8];
        if (*c == '\r')
            shown += "\\r";
        else if (*c == '\n')
            shown += "\\n";
        else if (*c == '\t')
            shown += "\\t";
        else if (*c == '\\')
            shown += "\\\\";
        else if (*c < 0x20 || *c == 0x7F) {
            snprintf(escape, sizeof escape, "\\x%02X", *c);
            shown += escape;
        } else {
            shown += static_cast<char>(*c);
        }
    }
    return shown;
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

// One register block as read_register_block reads it: a port opened for the
// block alone (one that cannot be opened, or that another program holds, is
// a failed reading), one transaction, the values stored only when it
// succeeded.
bool probe_register_block(const device_config& device, register_block& block) {
    port_config& port = *device.port;
    printf("  %s: registers 0x%04X to 0x%04X: ", block.name.c_str(), static_cast<unsigned>(block.address & 0xFFFF),
           static_cast<unsigned>((block.address + block.count - 1) & 0xFFFF));
    int fd = open_device_port(port, PROTOCOL_MODBUS);
    if (fd < 0) {
        printf("%s\n", fd == DEVICE_PORT_LOST ? DEVICE_PORT_LOST_REASON : LINE_HELD_WORDS);
        return false;
    }

    int inputs[MODBUS_MAX_COUNT] = {};  // function 3 sends none
    int values[MODBUS_MAX_COUNT] = {};
    int exception_code = 0;
    probe_clock::time_point start = probe_clock::now();
    int result = modbus_transaction(fd, device.address, MODBUS_READ_HOLDING, block.address,
                                    static_cast<int>(block.count), settings.poll_time, inputs, values, &exception_code);
    long long took = ms_since(start);
    close_device_port(port);

    if (result != MODBUS_OK) {
        if (exception_code != 0) {
            const char* text = modbus_exception_text(exception_code);
            printf("exception %d (%s) after %lld ms; the daemon logs it as a CRC error\n", exception_code,
                   text ? text : "not a code of the protocol", took);
        } else {
            for (const failure_words& failure : MODBUS_FAILURE_WORDS)
                if (failure.result == result) printf("%s after %lld ms\n", failure.words, took);
        }
        return false;
    }
    printf("reply in %lld ms\n", took);
    for (uint32_t i = 0; i < block.count; ++i) {
        block.values[i] = static_cast<double>(values[i]);
        const char* name = expr_variable_name(&block.values[i]);
        printf("    %-16s %6d  0x%04X\n", name ? name : "(no variable)", values[i], static_cast<unsigned>(values[i]));
    }
    return true;
}

bool probe_modbus_device(device_config& device) {
    printf("device %s: Modbus slave %d on %s, %s\n", device.name.c_str(), device.address, device.port->device.c_str(),
           line_settings(*device.port).c_str());
    polled.push_back(&device);
    bool answered = true;
    clear_rule_stamps();
    for (register_block& block : device.registers) {
        if (!probe_register_block(device, block)) answered = false;
        // As the poll does: every rule after every block, read or not.
        evaluate_states_modbus(device);
    }
    print_holding_rules();
    return answered;
}

// The script as poll_text_device plays it, step by step, with each answer
// shown as it comes.
bool probe_text_device(device_config& device) {
    port_config& port = *device.port;
    printf("device %s: text device on %s, %s\n", device.name.c_str(), port.device.c_str(), line_settings(port).c_str());
    polled.push_back(&device);
    int fd = open_device_port(port, PROTOCOL_TEXTIO);
    if (fd < 0) {
        printf("  %s\n", fd == DEVICE_PORT_LOST ? DEVICE_PORT_LOST_REASON : LINE_HELD_WORDS);
        clear_rule_stamps();
        print_holding_rules();
        return false;
    }

    static char answer[TEXTIO_REPLY_SIZE];
    std::string transcript;
    bool handshake = true;
    for (const script_step& step : device.steps) {
        pause_ms(TEXTIO_SAY_PAUSE_MS);
        if (write(fd, step.say.data(), step.say.size()) == -1) perror("write");
        memset(answer, 0, sizeof answer);
        read_until_quiet(fd, answer, sizeof answer - 1, settings.poll_time);
        printf("  > %s\n  < %s\n", visible(step.say.c_str()).c_str(), visible(answer).c_str());
        transcript += answer;
        if (!strstr(answer, step.receive.c_str())) {
            printf("  broken handshake: expected %s\n", visible(step.receive.c_str()).c_str());
            handshake = false;
            break;
        }
    }
    close_device_port(port);

    clear_rule_stamps();
    evaluate_states_textio(device, transcript.c_str());
    print_holding_rules();
    return handshake;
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
    create_expr_parser();
    load_config(argv[0], argv[1], log_file_use::path_only);
    register_operators();
    // A line that cannot be opened is reported for its devices, and the
    // probe goes on with the next.
    settings.continue_on_port_failure = true;

    bool found = false;
    bool all_answered = true;
    for (device_config& device : devices) {
        if (only && device.name != only) continue;
        if (found) printf("\n");
        found = true;
        bool answered = device.protocol == PROTOCOL_MODBUS ? probe_modbus_device(device) : probe_text_device(device);
        if (!answered) all_answered = false;
        fflush(stdout);
        check_for_signal();
    }
    // The parser holds addresses into the model: it goes first.
    release_expr_parser();
    release_config();
    if (only && !found) {
        fprintf(stderr, "brakvel-probe: no device named %s in %s\n", only, argv[1]);
        return PROBE_EXIT_USAGE;
    }
    return all_answered ? PROBE_EXIT_ANSWERED : PROBE_EXIT_FAILED;
}
