// brakvel-check: reads a configuration with the daemon's own loader, so that
// a load error ends it with the daemon's message and status, and then warns
// about what the loader accepts without a word but that is almost certainly
// a mistake. It opens no device and no queue and never creates or writes the
// log file. The model keeps no raw values and no unknown keys, so the key
// file is read a second time here for those.
#include <errno.h>
#include <glib.h>
#include <libgen.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "alarm_checks.h"
#include "config/alarm_config.h"
#include "config/config.h"
#include "config/loader.h"
#include "core/version.h"
#include "rules/expr.h"
#include "serial/serial_port.h"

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

const char* const LEVEL_WORD_LIST[] = {"NOTICE", "WARNING", "ERROR", "INFO"};
const char* const COMMON_KEYS[] = {"logfile", "poll_time", "quantize", "on_port_failure"};
const char* const PORT_KEYS[] = {"device", "speed", "databits", "stopbits", "parity"};
const char* const DEVICE_KEYS[] = {"protocol", "name", "port"};
const char* const STATE_KEYS[] = {"name", "message", "reaction", "condition", "regexp"};
const char* const FEED_KEYS[] = {"socket"};
// The keys of a point NAME beside point_NAME.
const char* const POINT_SETTING_PREFIXES[] = {"deadband_", "unit_", "heartbeat_"};
constexpr const char* POINT_PREFIX = "point_";

// One line per finding, in file order.
std::vector<std::string> findings;

__attribute__((format(printf, 3, 4))) void warn(const std::string& section, const char* key, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    findings.push_back("[" + section + "]" + (key ? std::string(" ") + key : std::string()) + ": " + text);
}

// The kinds the loader reads a section as, told from its name as it tells them.
struct section_kinds {
    bool common = false;
    bool port = false;
    bool device = false;
    bool state = false;       // a rule; not a communication-error name
    bool comm_error = false;  // "state_comm_error...": holds nothing
    bool init = false;
    bool feed = false;  // [feed]
};

section_kinds kinds_of(const char* section) {
    section_kinds kinds;
    kinds.common = strcmp(section, "common") == 0;
    kinds.port = strstr(section, "port") != nullptr;
    kinds.device = strstr(section, "device") != nullptr;
    bool state_name = strstr(section, "state") != nullptr;
    kinds.comm_error = state_name && strstr(section, "state_comm_error") != nullptr;
    kinds.state = state_name && !kinds.comm_error;
    // The loader leaves a communication-error section before it looks for "init".
    kinds.init = strstr(section, "init") != nullptr && !kinds.comm_error;
    kinds.feed = strcmp(section, "feed") == 0;
    return kinds;
}

bool any_kind(const section_kinds& kinds) {
    return kinds.common || kinds.port || kinds.device || kinds.state || kinds.comm_error || kinds.init || kinds.feed;
}

template <size_t N>
bool listed(const char* const (&list)[N], const char* word) {
    for (const char* entry : list)
        if (strcmp(entry, word) == 0) return true;
    return false;
}

// The key file as the loader read it, for what the model does not keep.
struct raw_file {
    GKeyFile* keys = g_key_file_new();
    ~raw_file() { g_key_file_free(keys); }

    // The value as written, escapes and all; empty when absent.
    std::string raw(const char* section, const char* key) const {
        gchar* value = g_key_file_get_value(keys, section, key, nullptr);
        std::string text = value ? value : "";
        g_free(value);
        return text;
    }
    bool has(const char* section, const char* key) const { return g_key_file_has_key(keys, section, key, nullptr); }
    // The value as the loader's text reads see it (escapes decoded).
    std::string text(const char* section, const char* key) const {
        gchar* value = g_key_file_get_string(keys, section, key, nullptr);
        std::string text = value ? value : "";
        g_free(value);
        return text;
    }
};

// ---- Conditions ----

bool is_match_variable(const char* name) {
    if (strncmp(name, "match", 5) != 0 || name[5] == '\0') return false;
    for (const char* c = name + 5; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// Why a condition cannot work in the daemon's own expression parser (with
// its operators and the register variables the loader bound), or empty.
// Match variables exist only while a rule's regexp is matched, so they count
// as defined for a rule whose regexp has a capture group.
std::string condition_problem(const std::string& condition, bool match_variables) {
    std::string error;
    std::vector<std::string> names;
    if (!expr_examine(condition.c_str(), error, names)) return "does not compile: " + error;
    std::string unknown;
    for (const std::string& name : names) {
        if (match_variables && is_match_variable(name.c_str())) continue;
        unknown += unknown.empty() ? "" : ", ";
        unknown += name;
    }
    if (unknown.empty()) return "";
    return "names no variable that exists (" + unknown + "); the rule never holds";
}

// ---- Sections ----

void check_common(const raw_file& file) {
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

void check_port(const raw_file& file, const char* section, const port_config& port) {
    if (!serial_speed_listed(port.speed))
        warn(section, "speed", "%i is not a speed of the line table: the line runs at 9600", port.speed);
    if (file.has(section, "parity")) {
        GError* error = nullptr;
        g_key_file_get_integer(file.keys, section, "parity", &error);
        if (error) {
            g_error_free(error);
            warn(section, "parity", "\"%s\" is not -1 (odd), 0 (none) or 1 (even): the line runs without parity",
                 file.raw(section, "parity").c_str());
        }
    }
}

// A register key's fields as written: hexadecimal address, decimal count,
// variable prefix.
void check_register_fields(const raw_file& file, const char* section, const register_block& block) {
    std::string value = file.text(section, block.name.c_str());
    const char* text = value.c_str();
    char* end = nullptr;
    strtol(text, &end, 16);
    if (end == text || (*end != ',' && *end != '\0'))
        warn(section, block.name.c_str(), "address \"%s\" is not hexadecimal: it reads as 0x%X", text,
             static_cast<unsigned>(block.address));
    const char* count_field = strchr(text, ',');
    if (count_field) {
        strtol(count_field + 1, &end, 10);
        if (end == count_field + 1 || (*end != ',' && *end != '\0'))
            warn(section, block.name.c_str(), "count is not a decimal number: one register is read");
    }
    if (!count_field || !strchr(count_field + 1, ','))
        warn(section, block.name.c_str(), "names no variable prefix: no rule can see these registers");
}

void check_register_blocks(const raw_file& file, const char* section, const device_config& device) {
    for (size_t i = 0; i < device.registers.size(); ++i) {
        const register_block& block = device.registers[i];
        const char* key = block.name.c_str();
        check_register_fields(file, section, block);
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

// The say/receive pairing as the loader runs it, across text devices, to
// tell which keys it takes and which it passes over.
struct pairing_walk {
    bool expect_say = true;
    std::string say_section;
    std::string say_key;
};
pairing_walk pairing;

// True when the key takes part in the pairing (read or deliberately passed
// over with a warning of its own).
bool walk_script_key(const raw_file& file, const char* section, const char* key) {
    bool is_say = strstr(key, "say") != nullptr;
    bool is_receive = strstr(key, "receive") != nullptr;
    if (!is_say && !is_receive) return false;
    gchar* value = g_key_file_get_string(file.keys, section, key, nullptr);
    bool readable = value != nullptr;
    g_free(value);
    if (pairing.expect_say && is_say) {
        if (!readable) {
            warn(section, key, "cannot be read as text: the step is left out");
        } else {
            pairing = pairing_walk{false, section, key};
        }
    } else if (!pairing.expect_say && is_receive) {
        if (!readable) {
            warn(section, key, "cannot be read as text: it is passed over");
            return true;
        }
        if (pairing.say_section != section)
            warn(pairing.say_section, pairing.say_key.c_str(),
                 "has no receive in its own section: the step waits for %s of [%s]", key, section);
        pairing.expect_say = true;
    } else if (is_say) {
        warn(section, key, "comes before the receive of %s of [%s]: the loader passes it over", pairing.say_key.c_str(),
             pairing.say_section.c_str());
    } else {
        warn(section, key, "has no say before it: the loader passes it over");
    }
    return true;
}

// A point's expression, deadband and key, as the daemon's parser and loader
// take them.
void check_points(const raw_file& file, const char* section, const device_config& device) {
    for (const point_config& point : device.points) {
        std::string key = POINT_PREFIX + point.name;
        std::string error;
        std::vector<std::string> unknown;
        if (!expr_examine(point.expression.c_str(), error, unknown)) {
            warn(section, key.c_str(), "does not compile: %s; the point is never sent", error.c_str());
        } else if (!unknown.empty()) {
            std::string names;
            for (const std::string& name : unknown) names += (names.empty() ? "" : ", ") + name;
            warn(section, key.c_str(), "names no variable that exists (%s); the point is never sent", names.c_str());
        }
        if (point.deadband < 0) {
            std::string deadband = "deadband_" + point.name;
            warn(section, deadband.c_str(), "%g is negative: the point is sent in every cycle", point.deadband);
        }
        gchar** keys = g_key_file_get_keys(file.keys, section, nullptr, nullptr);
        int given = 0;
        for (gchar** each = keys; each && *each; ++each) given += key == *each;
        g_strfreev(keys);
        if (given > 1) warn(section, key.c_str(), "is given %i times: the last value counts, once", given);
    }
}

// A key that goes with a point of device (deadband_NAME and the like).
bool is_point_key(const device_config& device, const char* key) {
    std::string text = key;
    if (text.rfind(POINT_PREFIX, 0) == 0) return text.size() > strlen(POINT_PREFIX);
    for (const char* prefix : POINT_SETTING_PREFIXES) {
        if (text.rfind(prefix, 0) != 0) continue;
        std::string name = text.substr(strlen(prefix));
        for (const point_config& point : device.points)
            if (point.name == name) return true;
    }
    return false;
}

void check_feed(const raw_file& file) {
    if (!file.has("feed", "socket")) warn("feed", nullptr, "has no socket key: nothing is sent");
}

void check_device(const raw_file& file, const char* section, const device_config& device) {
    if (device.protocol == PROTOCOL_MODBUS) {
        if (device.address < MODBUS_SLAVE_FIRST || device.address > MODBUS_SLAVE_LAST)
            warn(section, "address", "%i is no slave address (%i to %i): no reply is ever accepted", device.address,
                 MODBUS_SLAVE_FIRST, MODBUS_SLAVE_LAST);
        check_register_blocks(file, section, device);
        check_points(file, section, device);
    }
    for (size_t i = 0; i < devices.size() && &devices[i] != &device; ++i)
        if (devices[i].name == device.name)
            warn(section, "name", "\"%s\" names another device too: their log lines cannot be told apart",
                 device.name.c_str());
}

// Whether a key of a section is read by the loader for any of the
// section's kinds (the text script keys are judged by the pairing walk).
bool key_is_read(const section_kinds& kinds, const device_config* device, const char* key) {
    if (kinds.common && listed(COMMON_KEYS, key)) return true;
    if (kinds.port && listed(PORT_KEYS, key)) return true;
    if (kinds.state && (listed(STATE_KEYS, key) || listed(ALARM_KEYS, key))) return true;
    if (kinds.device && device) {
        if (listed(DEVICE_KEYS, key)) return true;
        if (device->protocol == PROTOCOL_MODBUS && (strcmp(key, "address") == 0 || strstr(key, "register")))
            return true;
        if (device->protocol == PROTOCOL_MODBUS && is_point_key(*device, key)) return true;
    }
    if (kinds.feed && listed(FEED_KEYS, key)) return true;
    return false;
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

void check_state(const raw_file& file, const char* section, const state_rule& rule) {
    std::string reaction = file.text(section, "reaction");
    size_t comma = reaction.find(',');
    if (comma != std::string::npos && !listed(LEVEL_WORD_LIST, reaction.c_str() + comma + 1))
        warn(section, "reaction",
             "level \"%s\" is none of NOTICE, WARNING, ERROR, INFO: the line is logged as EMERGENCY",
             reaction.c_str() + comma + 1);

    bool has_regexp = file.has(section, "regexp");
    if (has_regexp) {
        std::string raw = file.raw(section, "regexp");
        check_regexp_escapes(section, raw);
        gchar* readable = g_key_file_get_string(file.keys, section, "regexp", nullptr);
        g_free(readable);
        if (!readable) {
            warn(section, "regexp", "cannot be read as text (not UTF-8): the rule has no regexp");
        } else if (!rule.regex) {
            // The daemon's compile flags add line and dot modes, which change
            // no syntax, so this compile gives its reason.
            GError* error = nullptr;
            GRegex* regex =
                g_regex_new(file.text(section, "regexp").c_str(), G_REGEX_MULTILINE, G_REGEX_MATCH_NEWLINE_ANY, &error);
            warn(section, "regexp", "does not compile (%s): the rule never matches",
                 error ? error->message : "unknown reason");
            if (error) g_error_free(error);
            if (regex) g_regex_unref(regex);
        }
    }
    // A regexp that does not compile has its own warning; its match
    // variables are not reported again.
    bool captures = has_regexp && (!rule.regex || g_regex_get_capture_count(rule.regex) > 0);
    if (rule.condition) {
        std::string problem = condition_problem(*rule.condition, captures);
        if (!problem.empty()) warn(section, "condition", "%s", problem.c_str());
    }
    if (rule.alarm && rule.alarm->clear) {
        std::string problem = condition_problem(*rule.alarm->clear, captures);
        const std::string never_holds = "the rule never holds";
        if (size_t at = problem.find(never_holds); at != std::string::npos)
            problem.replace(at, never_holds.size(), "the alarm never clears");
        if (!problem.empty()) warn(section, "clear", "%s", problem.c_str());
    }
    for (const alarm_finding& finding : alarm_findings(file.keys, section, rule))
        warn(section, finding.key, "%s", finding.text.c_str());
}

void check_sections(const raw_file& file) {
    gchar** sections = g_key_file_get_groups(file.keys, nullptr);
    size_t port_index = 0;
    size_t device_index = 0;
    size_t state_index = 0;
    for (gchar** section = sections; *section; ++section) {
        section_kinds kinds = kinds_of(*section);
        if (!any_kind(kinds)) {
            warn(*section, nullptr, "the name holds none of port, device, state, init: the section is ignored");
            continue;
        }
        if (kinds.common) check_common(file);
        if (kinds.feed) check_feed(file);
        if (kinds.port) check_port(file, *section, ports[port_index++]);
        const device_config* device = kinds.device ? &devices[device_index++] : nullptr;
        if (device) check_device(file, *section, *device);
        if (kinds.state) check_state(file, *section, states[state_index++]);

        gchar** keys = g_key_file_get_keys(file.keys, *section, nullptr, nullptr);
        for (gchar** key = keys; key && *key; ++key) {
            if (device && device->protocol == PROTOCOL_TEXTIO && walk_script_key(file, *section, *key)) continue;
            if (!key_is_read(kinds, device, *key)) warn(*section, *key, "is read by nobody");
        }
        g_strfreev(keys);
    }
    if (!pairing.expect_say)
        warn(pairing.say_section, pairing.say_key.c_str(), "no receive follows: the step is never played");
    g_strfreev(sections);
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
    create_expr_parser();
    load_config(argv[0], argv[1], log_file_use::path_only);
    register_operators();

    raw_file file;
    // The loader has just read the same file.
    g_key_file_load_from_file(file.keys, argv[1], G_KEY_FILE_NONE, nullptr);
    check_sections(file);

    for (const std::string& line : findings) printf("%s\n", line.c_str());
    // The parser holds addresses into the model: it goes first.
    release_expr_parser();
    release_config();
    return findings.empty() ? CHECK_EXIT_CLEAN : CHECK_EXIT_WARNINGS;
}
