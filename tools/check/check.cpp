// brakvel-check: reads a configuration with the daemon's own loader, so that
// a load error ends it with the daemon's message and status, and then warns
// about what the loader accepts without a word but that is almost certainly
// a mistake. The warnings are built on what the loader reports as it reads
// (config/load_report.h): the file is read once, as the daemon reads it. It
// opens no device and no queue and never creates or writes the log file.
#include <errno.h>
#include <glib.h>
#include <libgen.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "alarm_checks.h"
#include "config/alarm_config.h"
#include "config/config.h"
#include "config/load_report.h"
#include "config/loader.h"
#include "core/version.h"
#include "core/visible_text.h"
#include "rules/expr.h"
#include "rules/model.h"
#include "serial/serial_port.h"
#include "site_checks.h"

namespace {

constexpr int CHECK_EXIT_CLEAN = 0;
constexpr int CHECK_EXIT_WARNINGS = 1;
constexpr int CHECK_EXIT_USAGE = 2;

// A wrong command line gets the first line alone.
const char* const CHECK_USAGE_LINE = "usage: brakvel-check FILE\n";
const char* const CHECK_USAGE =
    "usage: brakvel-check FILE\n"
    "       brakvel-check --help | --version\n"
    "Loads the configuration FILE with the daemon's loader and prints one line\n"
    "for each mistake the loader takes without a word. Exit 0 clean, 1 with\n"
    "warnings, 2 for a wrong command line, 6 when the daemon would refuse FILE.\n";

// "Quantity of Registers ... 1 to 125" for read holding registers; the
// loader lets up to 128 through.
constexpr uint32_t MODBUS_READ_LIMIT = 125;
constexpr int32_t MODBUS_REGISTER_SPACE = 0x10000;
constexpr int32_t MODBUS_SLAVE_FIRST = 1;
constexpr int32_t MODBUS_SLAVE_LAST = 247;

constexpr const char* POINT_PREFIX = "point_";

// One line per finding, in file order.
std::vector<std::string> findings;

// The key file as the loader read it, for what the model does not keep: the
// loader's own, while it loads (the file is read once).
struct raw_file {
    const GKeyFile* keys = nullptr;

    // The value as written, escapes and all; empty when absent.
    std::string raw(const char* section, const char* key) const {
        gchar* value = g_key_file_get_value(mutable_keys(), section, key, nullptr);
        std::string text = value ? value : "";
        g_free(value);
        return text;
    }
    bool has(const char* section, const char* key) const {
        return g_key_file_has_key(mutable_keys(), section, key, nullptr);
    }
    // The value as the loader's text reads see it (escapes decoded).
    std::string text(const char* section, const char* key) const {
        gchar* value = g_key_file_get_string(mutable_keys(), section, key, nullptr);
        std::string text = value ? value : "";
        g_free(value);
        return text;
    }
    // The library's reads take no const handle; none of them changes it.
    GKeyFile* mutable_keys() const { return const_cast<GKeyFile*>(keys); }
};
raw_file file;

// A check that needs the whole model (an expression over every register
// variable, bound and with the operators) runs once the load is over; its
// warnings take the place the check had among the others.
struct deferred_check {
    size_t position;  // where in findings its warnings go
    std::function<void()> check;
};
std::vector<deferred_check> deferred_checks;

void defer(std::function<void()> check) { deferred_checks.push_back({findings.size(), std::move(check)}); }

__attribute__((format(printf, 3, 4))) void warn(const std::string& section, const char* key, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A line of its own whatever the text holds: a regexp's error may quote
    // a line feed the key file decoded.
    std::string line = "[" + section + "]" + (key ? std::string(" ") + key : std::string()) + ": " + text;
    findings.push_back(visible_text(line.c_str(), false));
}

// ---- Conditions ----

// Why a condition cannot work in the daemon's own expression parser (with
// its operators and the register variables the loader bound), or empty.
// Match variables exist only while a rule's regexp is matched, so they count
// as defined for a rule whose regexp has a capture group, under the names the
// expression environment forms for captures (match1, never match01).
std::string condition_problem(const std::string& condition, bool match_variables) {
    std::string error;
    std::vector<std::string> names;
    if (!expr_examine(condition.c_str(), error, names)) return "does not compile: " + error;
    std::string unknown;
    for (const std::string& name : names) {
        if (match_variables && expr_is_match_name(name.c_str())) continue;
        unknown += unknown.empty() ? "" : ", ";
        unknown += name;
    }
    if (unknown.empty()) return "";
    return "names no variable that exists (" + unknown + "); the rule never holds";
}

// ---- Sections ----

void check_common() {
    std::string on_port_failure = file.text("common", "on_port_failure");
    if (file.has("common", "on_port_failure") && on_port_failure != "exit" && on_port_failure != "continue")
        warn("common", "on_port_failure",
             "%s is neither exit nor continue: a line that cannot be opened ends the daemon", on_port_failure.c_str());
    if (settings.poll_time < 0)
        warn("common", "poll_time", "%i is not positive: every reply wait fails at once", settings.poll_time);
    if (settings.quantize < 0)
        warn("common", "quantize", "%i is not positive: each rule raises one event and then never again",
             settings.quantize);

    // The daemon opens the log with fopen(path, "a+"). Tested without
    // opening it: an open with O_CREAT would create it.
    const char* path = settings.log_path;
    struct stat info;
    std::string why;
    if (stat(path, &info) == 0) {
        if (S_ISDIR(info.st_mode))
            why = "is a directory";
        else if (access(path, R_OK | W_OK) != 0)
            why = strerror(errno);
    } else if (errno == ENOENT) {
        std::string copy = path;
        const char* directory = dirname(copy.data());
        if (access(directory, W_OK | X_OK) != 0) why = std::string("cannot be created: ") + strerror(errno);
    } else {
        why = strerror(errno);
    }
    if (!why.empty())
        warn("common", "logfile",
             "%s %s: the daemon could not open it for appending and would log nowhere but the queue", path,
             why.c_str());
}

void check_port(const char* section, const port_config& port, const char* parity_unreadable) {
    if (!serial_speed_listed(port.line.speed))
        warn(section, "speed", "%i is not a speed of the line table: the line runs at 9600", port.line.speed);
    if (parity_unreadable)
        warn(section, "parity", "\"%s\" is not -1 (odd), 0 (none) or 1 (even): the line runs without parity",
             parity_unreadable);
}

// A register key's fields as the loader read them: hexadecimal address,
// decimal count, variable prefix.
void check_register_fields(const char* section, const register_block& block, const register_fields& fields) {
    if (!fields.address_clean)
        warn(section, block.name.c_str(), "address \"%s\" is not hexadecimal: it reads as 0x%X", fields.value.c_str(),
             static_cast<unsigned>(block.address));
    if (!fields.count_clean) warn(section, block.name.c_str(), "count is not a decimal number: one register is read");
    if (!fields.has_prefix)
        warn(section, block.name.c_str(), "names no variable prefix: no rule can see these registers");
}

void check_register_blocks(const char* section, const device_config& device,
                           const std::vector<register_fields>& fields) {
    for (size_t i = 0; i < device.registers.size(); ++i) {
        const register_block& block = device.registers[i];
        const char* key = block.name.c_str();
        check_register_fields(section, block, fields[i]);
        if (block.count > MODBUS_READ_LIMIT)
            warn(section, key, "reads %u registers: one request may ask for at most %u", block.count,
                 MODBUS_READ_LIMIT);
        if (block.address < 0 || block.address + static_cast<int64_t>(block.count) > MODBUS_REGISTER_SPACE)
            warn(section, key, "registers 0x%X to 0x%llX lie beyond 0xFFFF: the request carries the low 16 bits",
                 static_cast<unsigned>(block.address), static_cast<long long>(block.address) + block.count - 1);
        for (size_t j = 0; j < i; ++j) {
            const register_block& other = device.registers[j];
            int64_t start = block.address;
            int64_t other_start = other.address;
            if (start < other_start + other.count && other_start < start + block.count)
                warn(section, key, "overlaps %s (registers 0x%X to 0x%X)", other.name.c_str(),
                     static_cast<unsigned>(other.address), static_cast<unsigned>(other.address + other.count - 1));
        }
    }
}

// A point's expression, deadband and key, as the daemon's parser and loader
// take them; the expression once every register variable is bound.
void check_points(const char* section, const device_config& device) {
    for (const point_config& point : device.points) {
        std::string key = POINT_PREFIX + point.name;
        gchar** keys = g_key_file_get_keys(file.mutable_keys(), section, nullptr, nullptr);
        int given = 0;
        for (gchar** each = keys; each && *each; ++each) given += key == *each;
        g_strfreev(keys);
        defer([section = std::string(section), key, point, given] {
            std::string error;
            std::vector<std::string> unknown;
            if (!expr_examine(point.expression.c_str(), error, unknown)) {
                warn(section, key.c_str(), "does not compile: %s; the point is never sent", error.c_str());
            } else if (!unknown.empty()) {
                std::string names;
                for (const std::string& name : unknown) names += (names.empty() ? "" : ", ") + name;
                warn(section, key.c_str(), "names no variable that exists (%s); the point is never sent",
                     names.c_str());
            }
            if (point.deadband < 0) {
                std::string deadband = "deadband_" + point.name;
                warn(section, deadband.c_str(), "%g is negative: the point is sent in every cycle", point.deadband);
            }
            if (given > 1) warn(section, key.c_str(), "is given %i times: the last value counts, once", given);
        });
    }
}

void check_feed() {
    if (!file.has("feed", "socket")) warn("feed", nullptr, "has no socket key: nothing is sent");
}

void check_device(const char* section, const device_config& device, const std::vector<register_fields>& fields) {
    if (device.protocol == PROTOCOL_MODBUS) {
        if (device.address < MODBUS_SLAVE_FIRST || device.address > MODBUS_SLAVE_LAST)
            warn(section, "address", "%i is no slave address (%i to %i): no reply is ever accepted", device.address,
                 MODBUS_SLAVE_FIRST, MODBUS_SLAVE_LAST);
        check_register_blocks(section, device, fields);
        check_points(section, device);
    }
    for (size_t i = 0; i < devices.size() && &devices[i] != &device; ++i)
        if (devices[i].name == device.name)
            warn(section, "name", "\"%s\" names another device too: their log lines cannot be told apart",
                 device.name.c_str());
}

// What the pairing made of a say or receive key.
void check_script_key(const char* section, const char* key, script_key_fate fate, const char* say_section,
                      const char* say_key) {
    switch (fate) {
        case script_key_fate::say_taken: break;
        case script_key_fate::say_unreadable: warn(section, key, "cannot be read as text: the step is left out"); break;
        case script_key_fate::receive_unreadable:
            warn(section, key, "cannot be read as text: it is passed over");
            break;
        case script_key_fate::receive_taken:
            if (strcmp(say_section, section) != 0)
                warn(say_section, say_key, "has no receive in its own section: the step waits for %s of [%s]", key,
                     section);
            break;
        case script_key_fate::say_out_of_turn:
            warn(section, key, "comes before the receive of %s of [%s]: the loader passes it over", say_key,
                 say_section);
            break;
        case script_key_fate::receive_out_of_turn:
            warn(section, key, "has no say before it: the loader passes it over");
            break;
    }
}

// Escapes the key file decodes before the regexp compiler sees the text.
void check_regexp_escapes(const char* section, const std::string& raw) {
    struct decoded_escape {
        char letter;
        const char* becomes;
    };
    constexpr decoded_escape DECODED[] = {
        {'s', "a blank"}, {'t', "a tab"}, {'n', "a line feed"}, {'r', "a carriage return"}};
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') continue;
        if (i + 1 == raw.size()) {
            warn(section, "regexp", "ends in a backslash, which the key file drops");
            break;
        }
        for (const decoded_escape& escape : DECODED)
            if (raw[i + 1] == escape.letter)
                warn(section, "regexp", "\\%c becomes %s before the expression sees it: write \\\\%c", escape.letter,
                     escape.becomes, escape.letter);
        ++i;  // "\\" is one backslash: the character behind it is not an escape
    }
}

void check_state(const char* section, const state_rule& rule, const char* unknown_level, const regexp_seen& regexp,
                 const std::vector<std::string>& alarm_ignored) {
    if (unknown_level)
        warn(section, "reaction",
             "level \"%s\" is none of NOTICE, WARNING, ERROR, INFO: the line is logged as EMERGENCY", unknown_level);

    if (regexp.present) {
        check_regexp_escapes(section, regexp.raw);
        if (!regexp.readable)
            warn(section, "regexp", "cannot be read as text (not UTF-8): the rule has no regexp");
        else if (regexp.refused)
            warn(section, "regexp", "does not compile (%s): the rule never matches", regexp.refused);
    }
    // A regexp that does not compile has its own warning; its match
    // variables are not reported again.
    bool captures = regexp.present && (!rule.regex || g_regex_get_capture_count(rule.regex) > 0);
    if (rule.condition) {
        defer([section = std::string(section), condition = *rule.condition, captures] {
            std::string problem = condition_problem(condition, captures);
            if (!problem.empty()) warn(section, "condition", "%s", problem.c_str());
        });
    }
    if (rule.alarm && rule.alarm->clear) {
        defer([section = std::string(section), clear = *rule.alarm->clear, captures] {
            std::string problem = condition_problem(clear, captures);
            const std::string never_holds = "the rule never holds";
            if (size_t at = problem.find(never_holds); at != std::string::npos)
                problem.replace(at, never_holds.size(), "the alarm never clears");
            if (!problem.empty()) warn(section, "clear", "%s", problem.c_str());
        });
    }
    for (const alarm_finding& finding : alarm_findings(file.mutable_keys(), section, rule, alarm_ignored))
        warn(section, finding.key, "%s", finding.text.c_str());
}

// The findings over the whole site and the machine, in the same lines.
site_checks site([](const std::string& section, const char* key, const std::string& words) {
    warn(section, key, "%s", words.c_str());
});

// The checker's reader of the load: each warning as the loader meets its cause.
class check_report : public load_report {
public:
    void file_read(const GKeyFile* key_file) override { file.keys = key_file; }
    void section_begins(const char* section, const section_kinds& kinds) override {
        ignored_ = !kinds.any();
        alarm_ignored_.clear();
        if (ignored_)
            warn(section, nullptr, "the name holds none of port, device, state, init: the section is ignored");
        if (kinds.common) {
            check_common();
            site.common();
        }
        if (kinds.feed) check_feed();
    }
    void section_repeated(const char* section, int times) override { site.section_repeated(section, times); }
    void port_read(const char* section, const port_config& port, const char* parity_unreadable) override {
        check_port(section, port, parity_unreadable);
        site.port(section, port);
    }
    void device_read(const char* section, const device_config& device,
                     const std::vector<register_fields>& fields) override {
        check_device(section, device, fields);
        site.device(section, device);
    }
    void state_read(const char* section, const state_rule& rule, const char* unknown_level,
                    const regexp_seen& regexp) override {
        check_state(section, rule, unknown_level, regexp, alarm_ignored_);
        // A condition is compiled over the whole model: after the load, when
        // the rules no longer move.
        size_t index = static_cast<size_t>(&rule - states.data());
        defer([section = std::string(section), index] { site.rule(section, states[index]); });
    }
    void script_key(const char* section, const char* key, script_key_fate fate, const char* say_section,
                    const char* say_key) override {
        check_script_key(section, key, fate, say_section, say_key);
    }
    void alarm_key_ignored(const char*, const char* key) override { alarm_ignored_.push_back(key); }
    void key_passed_over(const char* section, const char* key) override {
        // A section of no kind has its one warning, and an alarm's key on a
        // rule without alarm=yes its own (alarm_findings).
        if (ignored_) return;
        for (const std::string& alarm_key : alarm_ignored_)
            if (alarm_key == key) return;
        warn(section, key, "is read by nobody");
    }
    void load_ends() override { file.keys = nullptr; }
    void say_unanswered(const char* section, const char* key) override {
        warn(section, key, "no receive follows: the step is never played");
    }

private:
    bool ignored_ = false;
    std::vector<std::string> alarm_ignored_;  // of the section being read, as the loader told them
};

// The deferred checks' warnings, each put at its place among the others.
void run_deferred_checks() {
    std::vector<std::string> others;
    others.swap(findings);
    size_t next = 0;
    for (size_t i = 0; i <= others.size(); ++i) {
        for (; next < deferred_checks.size() && deferred_checks[next].position == i; ++next)
            deferred_checks[next].check();
        if (i < others.size()) findings.push_back(others[i]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(CHECK_USAGE, stdout);
        return CHECK_EXIT_CLEAN;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        print_version("brakvel-check");
        return CHECK_EXIT_CLEAN;
    }
    // A file whose name begins with "-" is given as ./-name.
    if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-') {
        fputs(CHECK_USAGE_LINE, stderr);
        return CHECK_EXIT_USAGE;
    }
    check_report report;
    start_model(argv[0], argv[1], log_file_use::path_only, {}, &report);
    run_deferred_checks();

    for (const std::string& line : findings) printf("%s\n", line.c_str());
    run_exit_releases();
    return findings.empty() ? CHECK_EXIT_CLEAN : CHECK_EXIT_WARNINGS;
}
