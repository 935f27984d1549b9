// Key-file loader: reads brakvel.conf once at start-up into the model and
// opens the log as soon as its path is known. The first error ends the
// daemon with status 6.
#include "config/loader.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/alarm_config.h"
#include "config/config.h"
#include "config/key_reads.h"
#include "config/load_report.h"
#include "config/replace_token.h"
#include "core/fatal.h"
#include "core/wait.h"
#include "log/log.h"
#include "modbus/modbus_rtu.h"

namespace {

constexpr const char* CONFIG_FILE_NAME = "brakvel.conf";
const gchar* CONFIG_SEARCH_DIRS[] = {".", "/etc/", "/usr/local/etc/", nullptr};
constexpr const char* COMMON_SECTION = "common";
constexpr const char* FEED_SECTION = "feed";
constexpr const char* POINT_KEY_PREFIX = "point_";
constexpr const char* ON_PORT_FAILURE_VARIABLE = "BRAKVEL_ON_PORT_FAILURE";

constexpr size_t CONFIG_READ_SIZE = 65536;  // one read of the configuration file
// How long one wait for more of a configuration that comes through a pipe
// lasts before the next; a termination signal cuts it short.
constexpr int CONFIG_PIPE_WAIT_MS = 1000;

constexpr GRegexCompileFlags RULE_REGEX_COMPILE =
    static_cast<GRegexCompileFlags>(G_REGEX_MULTILINE | G_REGEX_DOTALL | G_REGEX_OPTIMIZE);

struct level_word {
    const char* word;
    int32_t level;
};
constexpr level_word LEVEL_WORDS[] = {
    {"NOTICE", LOG_NOTICE},
    {"WARNING", LOG_WARNING},
    {"ERROR", LOG_ERR},
    {"INFO", LOG_INFO},
};

// Everything the loader holds from the key-file library at one time. The
// fatal exit does not come back here, so a configuration error releases it
// before leaving.
struct key_file_hold {
    GKeyFile* key_file = nullptr;
    gchar** sections = nullptr;
    gchar** keys = nullptr;  // of the device section being read
    gchar* text = nullptr;   // the value read last; replaced by the next read
};
key_file_hold held;

// The say/receive pairing outlives sections: a say still pending when its
// text device ends is completed by the next text device's first receive.
struct pairing_state {
    bool expect_say = true;
    std::string pending_say;
    std::string say_section;  // where the pending say was written, for the report
    std::string say_key;
};
pairing_state pairing;

// The load's reader, or null; and what it is told at the end of each section.
struct report_state {
    load_report* reader = nullptr;
    bool judging = false;  // the reader wants every key judged (reader->judges_keys())
    std::set<std::pair<std::string, std::string>> looked_up;  // section, key: every key a read asked for
    // The pairing's judgement of the keys of the section being read.
    struct judged_key {
        std::string key;
        script_key_fate fate;
        std::string say_section;
        std::string say_key;
    };
    std::vector<judged_key> judged;
    std::map<std::string, int> header_counts;  // how often each section header stands in the file
};
report_state reporting;

void note_lookup(const char* section, const char* key) {
    if (reporting.judging) reporting.looked_up.emplace(section, key);
}

}  // namespace

// Owned by held.text until the next read.
gchar* read_text(const char* section, const char* key) {
    note_lookup(section, key);
    g_free(held.text);
    held.text = g_key_file_get_string(held.key_file, section, key, nullptr);
    return held.text;
}

namespace {

void judge_script_key(const char* key, script_key_fate fate) {
    if (reporting.judging) reporting.judged.push_back({key, fate, pairing.say_section, pairing.say_key});
}

// Freeing the key file of a large configuration takes a while (about 1 us
// a section here), so it is waited for like a wait.
void release_held() {
    g_free(held.text);
    g_strfreev(held.keys);
    g_strfreev(held.sections);
    if (GKeyFile* key_file = held.key_file) wait_for_call([key_file] { g_key_file_free(key_file); });
    held = key_file_hold{};
}

// Formats the message before releasing: its arguments may point into what
// is released.
[[noreturn]] __attribute__((format(printf, 1, 2))) void config_error(const char* format, ...) {
    char message[LOG_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    release_held();
    // A termination signal that came while the file was read ends the
    // daemon as a signal, as it would have had it come a moment later.
    check_for_signal();
    fatal_exit(EXIT_CONFIG, "%s", message);
}

// The key's value as a decimal integer; absent or unreadable gives 0.
int32_t read_integer(const char* section, const char* key) {
    note_lookup(section, key);
    return g_key_file_get_integer(held.key_file, section, key, nullptr);
}

// The key's value as written (escapes and all), for the report; empty when absent.
std::string raw_value(const char* section, const char* key) {
    gchar* value = g_key_file_get_value(held.key_file, section, key, nullptr);
    std::string raw = value ? value : "";
    g_free(value);
    return raw;
}

// For the report: the value as written when the key is there but does not
// read as an integer (read_integer then gives 0).
std::optional<std::string> unreadable_integer(const char* section, const char* key) {
    if (!reporting.judging || !g_key_file_has_key(held.key_file, section, key, nullptr)) return std::nullopt;
    GError* error = nullptr;
    g_key_file_get_integer(held.key_file, section, key, &error);
    if (!error) return std::nullopt;
    g_error_free(error);
    return raw_value(section, key);
}

// Reads all of an open configuration file into text; the errno of a failed
// read, or 0. A pipe or FIFO is read as its writer sends, each piece awaited
// in the wait primitive first: a FIFO that has no writer yet reads as its end
// but does not poll readable, so this waits for a writer, and a termination
// signal ends the wait at once.
int read_config_text(int fd, bool is_pipe, std::string& text) {
    char piece[CONFIG_READ_SIZE];
    for (;;) {
        check_for_signal_now_and_then();
        if (is_pipe && wait_readable(fd, CONFIG_PIPE_WAIT_MS) == 0) continue;
        ssize_t n = read(fd, piece, sizeof piece);
        if (n > 0)
            text.append(piece, static_cast<size_t>(n));
        else if (n == 0)
            return 0;
        else if (errno != EAGAIN && errno != EINTR)
            return errno;
    }
}

// Loads the file at config_path the way the key-file library's own loader
// does, with its messages, but never blocks: the open is non-blocking (a
// FIFO without a writer would hold it for ever) and a pipe or FIFO is read
// through the wait primitive, so "-c <(generator)" works as well. Any other
// kind of file than those and regular ones is refused as the library does.
gboolean load_config_file(const char* config_path, GError** error) {
    int fd = open(config_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int open_errno = errno;
        g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(open_errno), g_strerror(open_errno));
        return FALSE;
    }
    struct stat status;
    int read_errno = fstat(fd, &status) != 0 ? errno : 0;
    bool readable_kind = S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode);
    std::string text;
    if (read_errno == 0 && readable_kind) read_errno = read_config_text(fd, S_ISFIFO(status.st_mode), text);
    close(fd);
    if (read_errno != 0) {
        g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(read_errno), g_strerror(read_errno));
        return FALSE;
    }
    if (!readable_kind) {
        g_set_error_literal(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "Not a regular file");
        return FALSE;
    }
    if (reporting.judging) reporting.header_counts = section_header_counts(text);
    // The library parses the text in one call, about 2 us a section here.
    gboolean loaded = FALSE;
    wait_for_call(
        [&] { loaded = g_key_file_load_from_data(held.key_file, text.data(), text.size(), G_KEY_FILE_NONE, error); });
    return loaded;
}

void load_key_file(const char* config_path) {
    held.key_file = g_key_file_new();
    GError* error = nullptr;
    gboolean loaded = config_path ? load_config_file(config_path, &error)
                                  : g_key_file_load_from_dirs(held.key_file, CONFIG_FILE_NAME, CONFIG_SEARCH_DIRS,
                                                              nullptr, G_KEY_FILE_NONE, &error);
    if (loaded) return;
    char description[LOG_MESSAGE_SIZE];
    snprintf(description, sizeof description, "%s", error->message);
    g_error_free(error);
    config_error("Error loading ini file: %s\n", description);
}

void open_log_file(const char* program_name, log_file_use log_use) {
    const char* log_file = read_text(COMMON_SECTION, "logfile");
    if (!log_file) {
        fprintf(stderr, "No logfile specified, using default %s\n", DEFAULT_LOG_PATH);
        log_file = DEFAULT_LOG_PATH;
    }
    g_strlcpy(settings.log_path, log_file, sizeof settings.log_path);
    if (log_use == log_file_use::path_only) return;
    if (!open_log(settings.log_path, program_name))
        fprintf(stderr, "Warning - unable to open log file (%s)\n", settings.log_path);
}

void read_common_settings() {
    settings.poll_time = read_integer(COMMON_SECTION, "poll_time");
    if (settings.poll_time == 0) config_error("Error loading ini file -- no poll time specified\n");
    settings.quantize = read_integer(COMMON_SECTION, "quantize");
    if (settings.quantize == 0) config_error("Error loading ini file -- no quantize time specified\n");
    // The key decides; without it BRAKVEL_ON_PORT_FAILURE from the
    // environment (which the service unit sets) does, and else "exit".
    const char* on_port_failure = read_text(COMMON_SECTION, "on_port_failure");
    if (!on_port_failure) on_port_failure = getenv(ON_PORT_FAILURE_VARIABLE);
    settings.continue_on_port_failure = on_port_failure && strcmp(on_port_failure, "continue") == 0;
    const char* state_dir = read_text(COMMON_SECTION, "state_dir");
    settings.state_dir = state_dir ? state_dir : DEFAULT_STATE_DIR;
}

// [feed] socket=PATH, relative to the start directory, as the daemon may
// change its directory before it sends. Without the key there is no feed
// (the checker says so).
void read_feed_settings() {
    const char* path = read_text(FEED_SECTION, "socket");
    if (!path || !*path) return;
    gchar* absolute = g_canonicalize_filename(path, nullptr);
    settings.feed_socket = absolute;
    g_free(absolute);
    if (settings.feed_socket.size() >= sizeof(sockaddr_un{}.sun_path))
        config_error("Error loading ini file -- feed socket path %s is too long in section %s\n",
                     settings.feed_socket.c_str(), FEED_SECTION);
}

// Records are appended before they are filled, so that a fatal exit in the
// middle of a section releases them with the rest of the model.
void load_port(const char* section) {
    port_config& port = add_port(section);

    const char* device = read_text(section, "device");
    if (!device) config_error("Error loading ini file -- no device name specified for port in section %s\n", section);
    port.device = device;

    port.line.speed = read_integer(section, "speed");
    if (port.line.speed == 0)
        config_error("Error loading ini file -- no speed specified for port in section %s\n", section);

    port.line.databits = read_integer(section, "databits");
    if (port.line.databits == 0)
        config_error("Error loading ini file -- no data bits specified for port in section %s\n", section);
    if (port.line.databits != 7 && port.line.databits != 8)
        config_error("Error loading ini file -- data bits (%i) is invalid, section %s\n", port.line.databits, section);

    port.line.stopbits = read_integer(section, "stopbits");
    if (port.line.stopbits == 0)
        config_error("Error loading ini file -- no stop bits specified for port in section %s\n", section);
    if (port.line.stopbits != 1 && port.line.stopbits != 2)
        config_error("Error loading ini file -- stop bits (%i) is invalid, section %s\n", port.line.stopbits, section);

    port.line.parity = read_integer(section, "parity");
    if (port.line.parity < -1 || port.line.parity > 1)
        config_error("Error loading ini file -- no parity specified for port in section %s\n", section);

    if (reporting.judging) {
        std::optional<std::string> parity = unreadable_integer(section, "parity");
        reporting.reader->port_read(section, port, parity ? parity->c_str() : nullptr);
    }
}

// A decimal or hexadecimal field as strtol reads it, kept within int32 so
// that a huge count cannot wrap into a small valid one. clean tells whether
// the digits ran up to the field's comma or the end.
int32_t parse_field(const char* field, int base, bool& clean) {
    char* end = nullptr;
    long value = strtol(field, &end, base);
    clean = end != field && (*end == ',' || *end == '\0');
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// A register key's value: "<hex address>,<decimal count>,<variable prefix>";
// the prefix is taken verbatim and keeps any further commas.
void add_register_block(device_config& device, const char* section, const char* key,
                        std::vector<register_fields>& fields) {
    const char* value = read_text(section, key);
    if (!value) config_error("Error loading ini file -- no address specified for %s in section %s\n", key, section);

    // strtol stops at the comma that ends a field, so each field can be
    // parsed in place.
    const char* count_field = strchr(value, ',');
    const char* prefix_field = count_field ? strchr(count_field + 1, ',') : nullptr;
    register_fields read;
    if (reporting.judging) read.value = value;
    int32_t address = parse_field(value, 16, read.address_clean);
    int32_t count = count_field ? parse_field(count_field + 1, 10, read.count_clean) : 0;
    read.has_prefix = prefix_field != nullptr;

    if (count == 0) count = 1;
    if (count < 0 || count > MODBUS_MAX_COUNT) {
        int32_t doubled = static_cast<int32_t>(static_cast<uint32_t>(count) * MODBUS_REGISTER_BYTES);
        config_error(
            "Error loading ini file -- MODBUS register array (%s) is too large (%i=%i*%i) to fit packet (%i) is "
            "too high in section %s\n",
            key, doubled, MODBUS_REGISTER_BYTES, count, MODBUS_PACKET_BYTES, section);
    }

    register_block& block = device.registers.emplace_back();
    block.name = key;
    block.address = address;
    block.count = static_cast<uint32_t>(count);
    block.values = std::make_unique<double[]>(block.count);  // zero until the first reading
    if (reporting.judging) fields.push_back(read);
    if (prefix_field) block.prefix = prefix_field + 1;
    if (reporting.reader) reporting.reader->register_block_read(block);
}

// The key's value as a number; absent or unreadable gives 0.
double read_number(const char* section, const std::string& key) {
    note_lookup(section, key.c_str());
    return g_key_file_get_double(held.key_file, section, key.c_str(), nullptr);
}

// "point_NAME=EXPRESSION" with its deadband_NAME, unit_NAME and
// heartbeat_NAME. A value that is not text leaves the point out.
void add_point(device_config& device, const char* section, const char* key) {
    const char* expression = read_text(section, key);
    if (!expression) return;
    // A key given twice is listed twice, with the later value both times.
    for (const point_config& point : device.points)
        if (point.name == key + strlen(POINT_KEY_PREFIX)) return;
    point_config& point = device.points.emplace_back();
    point.name = key + strlen(POINT_KEY_PREFIX);
    point.expression = expression;
    point.deadband = read_number(section, "deadband_" + point.name);
    point.heartbeat = read_number(section, "heartbeat_" + point.name);
    if (const char* unit = read_text(section, ("unit_" + point.name).c_str())) point.unit = unit;
}

bool is_point_key(const char* key) {
    return strncmp(key, POINT_KEY_PREFIX, strlen(POINT_KEY_PREFIX)) == 0 && key[strlen(POINT_KEY_PREFIX)] != '\0';
}

// One key of a text device through the say/receive pairing. A value that
// cannot be read as text is ignored and leaves the pairing as it was.
void pair_script_key(device_config& device, const char* section, const char* key) {
    if (pairing.expect_say && strstr(key, "say")) {
        gchar* say = read_text(section, key);
        if (!say) {
            judge_script_key(key, script_key_fate::say_unreadable);
            return;
        }
        // Both tokens are longer than their replacements: nothing is cut.
        size_t capacity = strlen(say) + 1;
        replace_token("<nl>", "\n", say, capacity);
        replace_token("<cr>", "\r", say, capacity);
        pairing.pending_say = say;
        pairing.expect_say = false;
        pairing.say_section = section;
        pairing.say_key = key;
        judge_script_key(key, script_key_fate::say_taken);
    } else if (!pairing.expect_say && strstr(key, "receive")) {
        const char* receive = read_text(section, key);
        if (!receive) {
            judge_script_key(key, script_key_fate::receive_unreadable);
            return;
        }
        device.steps.push_back(script_step{pairing.pending_say, receive});
        judge_script_key(key, script_key_fate::receive_taken);
        pairing.pending_say.clear();
        pairing.expect_say = true;
    } else if (strstr(key, "say")) {
        judge_script_key(key, script_key_fate::say_out_of_turn);
    } else if (strstr(key, "receive")) {
        judge_script_key(key, script_key_fate::receive_out_of_turn);
    }
}

void read_device_keys(device_config& device, const char* section, std::vector<register_fields>& fields) {
    held.keys = g_key_file_get_keys(held.key_file, section, nullptr, nullptr);
    // One device may hold thousands of register blocks: a termination signal
    // is looked for between keys as well as between sections.
    for (gchar** key = held.keys; key && *key; ++key) {
        check_for_signal_now_and_then();
        if (device.protocol == PROTOCOL_MODBUS) {
            if (strstr(*key, "register"))
                add_register_block(device, section, *key, fields);
            else if (is_point_key(*key))
                add_point(device, section, *key);
        } else {
            pair_script_key(device, section, *key);
        }
    }
    g_strfreev(held.keys);
    held.keys = nullptr;
}

void read_modbus_address(device_config& device, const char* section) {
    note_lookup(section, "address");
    GError* error = nullptr;
    int32_t address = g_key_file_get_integer(held.key_file, section, "address", &error);
    if (error) {
        g_error_free(error);
        config_error("Error loading ini file -- no address specified for device in section %s\n", section);
    }
    device.address = address;
}

void load_device(const char* section) {
    device_config& device = devices.emplace_back();

    const char* protocol = read_text(section, "protocol");
    if (!protocol) config_error("Error loading ini file -- no protocol specified for device in section %s\n", section);
    if (strcmp(protocol, "modbus") == 0)
        device.protocol = PROTOCOL_MODBUS;
    else if (strcmp(protocol, "textio") == 0)
        device.protocol = PROTOCOL_TEXTIO;
    else
        config_error("Error loading ini file -- unknow protocol %s specified for device in section %s\n", protocol,
                     section);

    if (device.protocol == PROTOCOL_MODBUS) read_modbus_address(device, section);

    const char* name = read_text(section, "name");
    if (!name) config_error("Error loading ini file -- no name specified for device in section %s\n", section);
    device.name = name;

    const char* port_name = read_text(section, "port");
    if (!port_name) config_error("Error loading ini file -- no port specified for device in section %s\n", section);
    device.port = find_port(port_name);
    if (!device.port) config_error("Can't find port %s specified for device in section %s\n", port_name, section);

    std::vector<register_fields> fields;
    read_device_keys(device, section, fields);
    if (reporting.judging) reporting.reader->device_read(section, device, fields);
}

// The level word behind the comma of a reaction; an unknown word gives 0.
int32_t level_from_word(const char* word, bool& known) {
    known = true;
    for (const level_word& entry : LEVEL_WORDS)
        if (strcmp(word, entry.word) == 0) return entry.level;
    known = false;
    return LOG_EMERG;
}

// "log" or "log,<LEVEL>": the first field must be exactly "log". An unknown
// level word is kept in unknown_level for the report.
void read_reaction(state_rule& rule, const char* section, std::string& unknown_level) {
    const char* reaction = read_text(section, "reaction");
    if (!reaction) config_error("Error loading ini file -- no reaction specified for %s\n", section);
    const char* comma = strchr(reaction, ',');
    size_t first_length = comma ? static_cast<size_t>(comma - reaction) : strlen(reaction);
    if (first_length != 3 || strncmp(reaction, "log", 3) != 0)
        config_error("Error loading ini file -- unknown reaction (%s) specified for %s\n", reaction, section);
    rule.reaction = REACTION_LOG;
    bool known = true;
    rule.level = comma ? level_from_word(comma + 1, known) : LOG_NOTICE;
    if (!known) unknown_level = comma + 1;
}

// A pattern that does not compile leaves the rule without a regex, silently;
// the compiler's words are kept in refused for the report.
GRegex* compile_rule_regex(const char* pattern, std::string& refused) {
    GError* error = nullptr;
    GRegex* regex = g_regex_new(pattern, RULE_REGEX_COMPILE, G_REGEX_MATCH_NEWLINE_ANY, &error);
    if (error) {
        refused = error->message;
        g_error_free(error);
    }
    return regex;
}

void load_state(const char* section) {
    state_rule& rule = states.emplace_back();
    rule.id = section;

    const char* name = read_text(section, "name");
    if (!name) config_error("Error loading ini file -- no name specified for %s\n", section);
    rule.name = name;

    const char* message = read_text(section, "message");
    if (!message) config_error("Error loading ini file -- no message specified for %s\n", section);
    rule.message = message;

    std::string unknown_level;
    read_reaction(rule, section, unknown_level);

    const char* condition = read_text(section, "condition");
    if (condition) rule.condition = condition;

    const char* pattern = read_text(section, "regexp");
    if (!rule.condition && !pattern)
        config_error("Error loading ini file -- no condition neither regepx is specified for %s\n", section);
    std::string refused;
    bool readable = pattern != nullptr;  // the alarm's reads replace it
    if (pattern) rule.regex = compile_rule_regex(pattern, refused);

    std::string alarm_error;
    std::vector<const char*> alarm_unread;
    if (!read_alarm_keys(section, rule, alarm_error, alarm_unread)) config_error("%s", alarm_error.c_str());

    if (reporting.judging) {
        for (const char* key : alarm_unread)
            if (g_key_file_has_key(held.key_file, section, key, nullptr))
                reporting.reader->alarm_key_ignored(section, key);
        regexp_seen regexp;
        std::string raw = raw_value(section, "regexp");
        regexp.present = g_key_file_has_key(held.key_file, section, "regexp", nullptr);
        regexp.raw = regexp.present ? raw.c_str() : nullptr;
        regexp.readable = readable;
        regexp.refused = readable && !rule.regex ? refused.c_str() : nullptr;
        reporting.reader->state_read(section, rule, unknown_level.empty() ? nullptr : unknown_level.c_str(), regexp);
    }
}

// After a section: its keys in file order, each as the pairing judged it or,
// when no kind of the section read it, as passed over.
void report_keys(const char* section) {
    gchar** keys = g_key_file_get_keys(held.key_file, section, nullptr, nullptr);
    size_t next_judged = 0;
    for (gchar** key = keys; key && *key; ++key) {
        if (next_judged < reporting.judged.size() && reporting.judged[next_judged].key == *key) {
            const report_state::judged_key& judged = reporting.judged[next_judged++];
            reporting.reader->script_key(section, *key, judged.fate, judged.say_section.c_str(),
                                         judged.say_key.c_str());
        } else if (!reporting.looked_up.count({section, *key})) {
            reporting.reader->key_passed_over(section, *key);
        }
    }
    g_strfreev(keys);
    reporting.judged.clear();
}

// Kinds are told by substrings of the name (kinds_of_section); a section can
// be several kinds at once, each read from the same keys.
void load_section(const char* section) {
    section_kinds kinds = kinds_of_section(section);
    if (reporting.judging) {
        reporting.reader->section_begins(section, kinds);
        auto repeated = reporting.header_counts.find(section);
        if (repeated != reporting.header_counts.end() && repeated->second > 1)
            reporting.reader->section_repeated(section, repeated->second);
    }
    if (kinds.port) load_port(section);
    if (kinds.device) load_device(section);
    if (kinds.state) load_state(section);
    if (kinds.init) settings.queue_id = QUEUE_WANTED;
    if (reporting.judging) report_keys(section);
}

}  // namespace

section_kinds kinds_of_section(const char* section) {
    section_kinds kinds;
    kinds.common = strcmp(section, COMMON_SECTION) == 0;
    kinds.feed = strcmp(section, FEED_SECTION) == 0;
    kinds.port = strstr(section, "port") != nullptr;
    kinds.device = strstr(section, "device") != nullptr;
    // Communication failures reach the queue under names of this form; such
    // a section holds no rule and asks for no queue.
    kinds.comm_error = strstr(section, "state_comm_error") != nullptr;
    kinds.state = strstr(section, "state") != nullptr && !kinds.comm_error;
    kinds.init = strstr(section, "init") != nullptr && !kinds.comm_error;
    return kinds;
}

bool load_report::judges_keys() const { return true; }
void load_report::file_read(const GKeyFile*) {}
void load_report::load_ends() {}
void load_report::register_block_read(register_block&) {}
void load_report::section_begins(const char*, const section_kinds&) {}
void load_report::section_repeated(const char*, int) {}
void load_report::port_read(const char*, const port_config&, const char*) {}
void load_report::device_read(const char*, const device_config&, const std::vector<register_fields>&) {}
void load_report::state_read(const char*, const state_rule&, const char*, const regexp_seen&) {}
void load_report::script_key(const char*, const char*, script_key_fate, const char*, const char*) {}
void load_report::alarm_key_ignored(const char*, const char*) {}
void load_report::key_passed_over(const char*, const char*) {}
void load_report::say_unanswered(const char*, const char*) {}

void load_config(const char* program_name, const char* config_path, log_file_use log_use, load_report* report) {
    // One load per process: the pairing starts fresh here and then runs
    // across all sections.
    pairing = pairing_state{};
    reporting = report_state{};
    reporting.reader = report;
    reporting.judging = report && report->judges_keys();

    load_key_file(config_path);
    if (reporting.judging) reporting.reader->file_read(held.key_file);
    open_log_file(program_name, log_use);
    read_common_settings();
    read_feed_settings();

    held.sections = g_key_file_get_groups(held.key_file, nullptr);
    // A large configuration takes a while: a termination signal is looked
    // for between sections.
    for (gchar** section = held.sections; *section; ++section) {
        check_for_signal_now_and_then();
        load_section(*section);
    }
    if (reporting.reader && !pairing.expect_say)
        reporting.reader->say_unanswered(pairing.say_section.c_str(), pairing.say_key.c_str());

    if (reporting.judging) reporting.reader->load_ends();
    release_held();
    reporting = report_state{};
}

std::map<std::string, int> section_header_counts(const std::string& text) {
    std::map<std::string, int> headers;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t first = line.find_first_not_of(" \t");
        size_t last = line.find_last_not_of(" \t\r");
        // A group line of the key file: "[name]", blanks around it.
        if (first != std::string::npos && line[first] == '[' && line[last] == ']' && last > first)
            ++headers[line.substr(first + 1, last - first - 1)];
        start = end + 1;
    }
    return headers;
}
