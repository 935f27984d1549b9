// brakvel-probe: one pass over the configured devices, as the daemon polls
// them, printing what came back: every register with its variable name, the
// reply time and, for a failed reading, the reason in words; a text device's
// transcript; then the rules that would hold. The configuration is read by
// the daemon's own loader, the devices are polled by the daemon's own poll,
// which tells this program's reader what came back, and the rules are
// decided by its own evaluation.
// Nothing reaches the queue or a log: neither is opened, and an event raised
// into them goes nowhere. --decode adds every typed view of the registers
// and the points, --count N polls N times and sums up the reads, --json
// prints all of it as one JSON document (probe_views.h).
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/fatal.h"
#include "core/signals.h"
#include "core/version.h"
#include "core/visible_text.h"
#include "core/wait.h"
#include "feed/feed_words.h"
#include "modbus/exception_reply.h"
#include "modbus/modbus_rtu.h"
#include "poll/device_port.h"
#include "poll/poll_report.h"
#include "poll/register_poll.h"
#include "poll/script.h"
#include "probe_views.h"
#include "rules/expr.h"
#include "rules/model.h"
#include "rules/points.h"
#include "serial/serial_port.h"

namespace {

constexpr int PROBE_EXIT_ANSWERED = 0;
constexpr int PROBE_EXIT_FAILED = 1;  // some device did not answer as it should
constexpr int PROBE_EXIT_USAGE = 2;

// A line whose lock another program kept for all of poll_time.
constexpr const char* LINE_HELD_WORDS = "the line was held by another program for all of poll_time";

const char* const PROBE_USAGE =
    "usage: brakvel-probe FILE [DEVICE]\n"
    "       brakvel-probe [--decode] [--json] [--count N] FILE [DEVICE]\n"
    "       brakvel-probe --help | --version\n"
    "Polls every device of the configuration FILE once (or only the device\n"
    "named DEVICE) and prints what it answered and which rules would hold.\n"
    "  --decode   every register also as signed 16-bit, every adjacent pair as\n"
    "             32-bit unsigned, signed and float in the orders ABCD, CDAB,\n"
    "             BADC and DCBA, and each point with its value and quality\n"
    "  --json     all of it as one JSON document on standard output\n"
    "  --count N  polls N times (1 to 100000) and gives per block the reads\n"
    "             that succeeded, timed out or failed their CRC, and the reply\n"
    "             time (minimum, median, maximum)\n";

constexpr long PROBE_COUNT_LIMIT = 100000;

struct probe_options {
    bool decode = false;
    bool json = false;
    long count = 1;
    const char* file = nullptr;
    const char* only = nullptr;  // one device's name
};
probe_options options;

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

std::vector<const state_rule*> holding_rules() {
    std::vector<const state_rule*> holding;
    for (const state_rule& rule : states)
        if (rule.last_fired != 0 && reads_polled_registers_only(rule)) holding.push_back(&rule);
    return holding;
}

void print_holding_rules() {
    printf("  rules that would hold:");
    std::vector<const state_rule*> holding = holding_rules();
    for (const state_rule* rule : holding) printf("\n    [%s] %s", rule->id.c_str(), rule->name.c_str());
    printf("%s\n", holding.empty() ? " none" : "");
}

// One block's last read and the sum of its reads over the passes.
struct block_record {
    const register_block* block = nullptr;
    int result = MODBUS_ERR_TIMEOUT;
    int exception_code = 0;
    double reply_ms = 0;
    bool line_held = false;
    std::vector<int> values;
    block_reads reads;
};

// One step of the last pass over a text device.
struct step_record {
    std::string say;
    std::string answer;
    bool handshake_held = true;
};

// What the poll told of the device being probed: for the JSON document and
// the summary of repeated polls.
class probe_collector : public poll_reader {
public:
    std::vector<block_record> blocks;
    std::vector<step_record> steps;
    std::string unplayed;  // why a text device's script was not played

    bool reads_reply_times() const override { return true; }

    void start_device() {
        blocks.clear();
        steps.clear();
        unplayed.clear();
    }
    void start_pass() {
        steps.clear();
        unplayed.clear();
    }

    void block_done(const block_read& read) override {
        block_record* record = nullptr;
        for (block_record& known : blocks)
            if (known.block == &read.block) record = &known;
        if (!record) {
            record = &blocks.emplace_back();
            record->block = &read.block;
        }
        record->result = read.result;
        record->exception_code = read.exception_code;
        record->reply_ms = read.reply_ms;
        record->line_held = read.line_held;
        record->values.assign(read.values, read.values + (read.result == MODBUS_OK ? read.block.count : 0));
        record->reads.add(read.result, read.reply_ms);
    }

    void step_done(const step_played& played) override {
        steps.push_back({played.step.say, played.answer, played.handshake_held});
    }

    void script_unplayed(const device_config&, int port_state) override {
        unplayed = port_state == DEVICE_PORT_LOST ? DEVICE_PORT_LOST_REASON : LINE_HELD_WORDS;
    }
};

// A point's quality as the probe shows it.
const char* quality_words(const point_reading& reading) {
    if (!reading.valid) return "not sent: does not compile or names a missing variable";
    if (!reading.known) return "never read";
    return reading.good ? "good" : "stale";
}

void print_points(const device_config& device) {
    if (device.points.empty()) return;
    printf("  points:\n");
    for (size_t i = 0; i < device.points.size(); ++i) {
        const point_config& point = device.points[i];
        point_reading reading = points_read(device, i);
        if (reading.known)
            printf("    %-16s %.9g%s%s (%s)\n", point.name.c_str(), reading.value, point.unit.empty() ? "" : " ",
                   point.unit.c_str(), quality_words(reading));
        else
            printf("    %-16s (%s)\n", point.name.c_str(), quality_words(reading));
    }
}

void print_reads(const probe_collector& collector) {
    printf("  reads of %ld polls:\n", options.count);
    for (const block_record& record : collector.blocks)
        printf("    %s: %s\n", record.block->name.c_str(), record.reads.summary().c_str());
}

// The probe's reader of the poll: every block and every step as it comes,
// and whether the device answered as it should.
class probe_printer : public poll_reader {
public:
    bool answered = true;
    bool muted = false;  // a pass before the last of --count: only counted

    bool reads_reply_times() const override { return true; }

    void block_starts(const device_config& device, const register_block& block) override {
        if (!muted) show_block_start(device, block);
    }
    void block_done(const block_read& read) override {
        if (read.result != MODBUS_OK) answered = false;
        if (!muted) show_block_done(read);
    }
    void step_done(const step_played& played) override {
        if (!played.handshake_held) answered = false;
        if (!muted) show_step(played);
    }
    void script_unplayed(const device_config&, int port_state) override {
        answered = false;
        if (!muted) printf("  %s\n", port_state == DEVICE_PORT_LOST ? DEVICE_PORT_LOST_REASON : LINE_HELD_WORDS);
    }

private:
    void show_block_start(const device_config&, const register_block& block) {
        printf("  %s: registers 0x%04X to 0x%04X: ", block.name.c_str(), static_cast<unsigned>(block.address & 0xFFFF),
               static_cast<unsigned>((block.address + block.count - 1) & 0xFFFF));
    }

    void show_block_done(const block_read& read) {
        if (read.result != MODBUS_OK) {
            if (read.result == DEVICE_PORT_LOST_RESULT || read.line_held) {
                printf("%s\n", read.line_held ? LINE_HELD_WORDS : DEVICE_PORT_LOST_REASON);
            } else if (read.exception_code != 0) {
                const char* text = modbus_exception_text(read.exception_code);
                printf("exception %d (%s) after %lld ms; the daemon logs it as a CRC error\n", read.exception_code,
                       text ? text : "not a code of the protocol", static_cast<long long>(read.reply_ms));
            } else {
                for (const failure_words& failure : MODBUS_FAILURE_WORDS)
                    if (failure.result == read.result)
                        printf("%s after %lld ms\n", failure.words, static_cast<long long>(read.reply_ms));
            }
            return;
        }
        printf("reply in %lld ms\n", static_cast<long long>(read.reply_ms));
        if (options.decode) {
            for (const std::string& line : decoded_lines(read.block, read.values, "    ")) printf("%s\n", line.c_str());
            return;
        }
        for (uint32_t i = 0; i < read.block.count; ++i) {
            const char* name = expr_variable_name(&read.block.values[i]);
            printf("    %-16s %6d  0x%04X\n", name ? name : "(no variable)", read.values[i],
                   static_cast<unsigned>(read.values[i]));
        }
    }

    void show_step(const step_played& played) {
        printf("  > %s\n  < %s\n", visible_text(played.step.say.c_str()).c_str(), visible_text(played.answer).c_str());
        if (!played.handshake_held)
            printf("  broken handshake: expected %s\n", visible_text(played.step.receive.c_str()).c_str());
    }
};

// The device's part of the JSON document, from what the collector heard.
nlohmann::ordered_json device_json(const device_config& device, const probe_collector& collector, bool answered) {
    nlohmann::ordered_json out = {{"device", device.name},
                                  {"protocol", device.protocol == PROTOCOL_MODBUS ? "modbus" : "textio"},
                                  {"port", device.port->device},
                                  {"line", line_settings(*device.port)}};
    if (device.protocol == PROTOCOL_MODBUS) {
        out["slave"] = device.address;
        nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
        for (const block_record& record : collector.blocks) {
            const register_block& block = *record.block;
            nlohmann::ordered_json entry = {{"block", block.name},
                                            {"first", block.address & 0xFFFF},
                                            {"count", block.count},
                                            {"result", feed_result_word(record.result, record.exception_code)},
                                            {"exception", record.exception_code},
                                            {"reply_ms", json_number(std::round(record.reply_ms * 1000) / 1000)}};
            if (record.line_held) entry["line_held"] = true;
            if (record.result == MODBUS_OK) {
                nlohmann::ordered_json views = decoded_json(block, record.values.data());
                if (!options.decode)
                    for (auto& registers : views["registers"]) registers.erase("s16");
                entry["registers"] = views["registers"];
                if (options.decode) entry["pairs"] = views["pairs"];
            }
            if (options.count > 1) entry["reads"] = record.reads.json();
            blocks.push_back(entry);
        }
        out["blocks"] = blocks;
        if (options.decode) {
            nlohmann::ordered_json points = nlohmann::ordered_json::array();
            for (size_t i = 0; i < device.points.size(); ++i) {
                point_reading reading = points_read(device, i);
                points.push_back({{"name", device.points[i].name},
                                  {"value", reading.known ? json_number(reading.value) : nullptr},
                                  {"quality", !reading.valid   ? "invalid"
                                              : !reading.known ? "never read"
                                              : reading.good   ? "good"
                                                               : "stale"},
                                  {"unit", device.points[i].unit}});
            }
            out["points"] = points;
        }
    } else {
        nlohmann::ordered_json steps = nlohmann::ordered_json::array();
        for (const step_record& step : collector.steps)
            steps.push_back({{"say", visible_text(step.say.c_str())},
                             {"answer", visible_text(step.answer.c_str())},
                             {"handshake", step.handshake_held}});
        out["steps"] = steps;
        if (!collector.unplayed.empty()) out["unplayed"] = collector.unplayed;
    }
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    for (const state_rule* rule : holding_rules()) rules.push_back({{"id", rule->id}, {"name", rule->name}});
    out["rules"] = rules;
    out["answered"] = answered;
    return out;
}

// One device as the daemon polls it: a Modbus device's every block, each on
// a port opened for it alone (one that cannot be opened, or that another
// program holds, is a failed reading), with every rule after every block,
// read or not; a text device's script with each answer as it comes. With
// --count the passes before the last are only counted; the last is shown.
bool probe_device(device_config& device, const poll_context& context, probe_printer& printer,
                  probe_collector& collector) {
    const port_config& port = *device.port;
    bool modbus = device.protocol == PROTOCOL_MODBUS;
    if (!options.json && modbus)
        printf("device %s: Modbus slave %d on %s, %s\n", device.name.c_str(), device.address, port.device.c_str(),
               line_settings(port).c_str());
    else if (!options.json)
        printf("device %s: text device on %s, %s\n", device.name.c_str(), port.device.c_str(),
               line_settings(port).c_str());
    polled.push_back(&device);
    collector.start_device();
    bool answered = true;
    for (long pass = 1; pass <= options.count; ++pass) {
        printer.muted = options.json || pass < options.count;
        printer.answered = true;
        collector.start_pass();
        clear_rule_stamps();
        if (modbus)
            poll_modbus_device(device, context);
        else
            poll_text_device(device, context);
        if (!printer.answered) answered = false;
        check_for_signal();
    }
    if (options.json) return answered;
    if (modbus && options.decode) print_points(device);
    if (modbus && options.count > 1) print_reads(collector);
    print_holding_rules();
    return answered;
}

// The options before FILE, then FILE and DEVICE; false on a wrong command line.
bool read_command_line(int argc, char** argv) {
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        if (strcmp(argv[i], "--decode") == 0) {
            options.decode = true;
        } else if (strcmp(argv[i], "--json") == 0) {
            options.json = true;
        } else if (strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            char* end = nullptr;
            options.count = strtol(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || options.count < 1 || options.count > PROBE_COUNT_LIMIT)
                return false;
        } else {
            return false;
        }
    }
    int left = argc - i;
    // A file whose name begins with "-" is given as ./-name.
    if (left < 1 || left > 2 || argv[i][0] == '\0' || argv[i][0] == '-') return false;
    options.file = argv[i];
    options.only = left == 2 ? argv[i + 1] : nullptr;
    return true;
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
    if (!read_command_line(argc, argv)) {
        fputs(PROBE_USAGE, stderr);
        return PROBE_EXIT_USAGE;
    }
    const char* only = options.only;
    // A stop signal ends the probe through the fatal exit, which puts back
    // the settings of a Modbus line it holds open.
    install_signal_handlers();
    start_model(argv[0], options.file, log_file_use::path_only, {{close_open_ports}});
    // A line that cannot be opened is reported for its devices, and the
    // probe goes on with the next.
    settings.continue_on_port_failure = true;

    points_prepare();

    probe_printer printer;
    probe_collector collector;
    poll_report report;
    report.attach(printer);
    report.attach(collector);
    poll_context context{settings.poll_time, report};
    nlohmann::ordered_json document = {{"devices", nlohmann::ordered_json::array()}};

    bool found = false;
    bool all_answered = true;
    for (device_config& device : devices) {
        if (only && device.name != only) continue;
        if (found && !options.json) printf("\n");
        found = true;
        bool answered = probe_device(device, context, printer, collector);
        if (!answered) all_answered = false;
        if (options.json) document["devices"].push_back(device_json(device, collector, answered));
        fflush(stdout);
        check_for_signal();
    }
    if (options.json && found) printf("%s\n", document.dump(2).c_str());
    run_exit_releases();
    if (only && !found) {
        fprintf(stderr, "brakvel-probe: no device named %s in %s\n", only, options.file);
        return PROBE_EXIT_USAGE;
    }
    return all_answered ? PROBE_EXIT_ANSWERED : PROBE_EXIT_FAILED;
}
