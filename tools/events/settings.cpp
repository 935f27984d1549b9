// Command line and settings file of brakvel-events. One table names every
// setting once; the command line and the key file both go through it, so
// the two can never disagree on a name or on how a value is read.
#include "settings.h"

#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string_view>
#include <vector>

#include "core/version.h"
#include "file_io.h"
#include "report.h"

namespace {

// Turns the command line, the environment and an optional key file into one checked
// events_settings. GLib's parser hands each option to a callback that just remembers its text,
// because the settings file has to be applied first although its name is known only after parsing.
// load_events_settings() then applies the password variable, the file and the remembered options
// in that order, so a later source overwrites an earlier one. Options and file keys are looked up
// in the same table, whose readers check a text and store its value. Defaults that depend on other
// settings and the checks between settings come last, when each source has been read.
const char* const EVENTS_SUMMARY =
    "Takes every record out of brakvel's event queue as it arrives and writes\n"
    "it as one JSON object per line; with a broker, also publishes it (QoS 1)\n"
    "after keeping it in a spool until the broker has acknowledged it.";

// How one setting's text becomes a value; false with message when it cannot.
using setting_reader = bool (*)(events_settings&, const char* value, std::string& message);

// One row of the table. A null argument marks a switch: GLib then takes no value for it, and the
// settings file refuses it as a key.
struct setting_entry {
    const char* name;         // long option and key in the settings file
    const char* argument;     // shown in --help; null for a switch
    const char* description;  // shown in --help
    setting_reader read;
};

// Reads a whole decimal number with an optional suffix, and leaves number untouched on failure.
// The suffix works for every setting read through here, so a keepalive of 1K is 1024 seconds.
bool read_number(const char* value, long long low, long long high, long long& number, std::string& message) {
    char* end = nullptr;
    errno = 0;
    long long parsed = strtoll(value, &end, 10);
    // An empty text has no digits, so end stays at value; a number too large for long long shows
    // up in errno, which is why it is cleared before the call.
    if (end == value || errno != 0) {
        message = "not a number";
        return false;
    }
    // Sizes may carry a binary suffix: 64K, 16M, 1G.
    std::string_view suffix(end);
    long long scale = suffix == ""    ? 1
                      : suffix == "K" ? 1024
                      : suffix == "M" ? 1024 * 1024
                      : suffix == "G" ? 1024LL * 1024 * 1024
                                      : 0;
    if (scale == 0) {
        message = "not a number";
        return false;
    }
    // The limits are divided instead of the number multiplied, so a huge number cannot overflow:
    // for a port, 64K fails because 64 > 65535 / 1024 = 63. The division rounds low down, so the
    // last test is still needed: 0K passes 0 < 1 / 1024 = 0 but gives 0, below 1.
    if (parsed < low / scale || parsed > high / scale || parsed * scale < low) {
        message = "must lie between " + std::to_string(low) + " and " + std::to_string(high);
        return false;
    }
    number = parsed * scale;
    return true;
}

// The range passed in must itself fit an int, since the cast does not check. The field keeps its
// old value on failure.
bool read_int(const char* value, long long low, long long high, int& field, std::string& message) {
    long long number = 0;
    if (!read_number(value, low, high, number, message)) return false;
    field = static_cast<int>(number);
    return true;
}

// Splits HOST, HOST:PORT, [ADDRESS] or [ADDRESS]:PORT. An IPv6 address needs the brackets to carry
// a port, because its own colons cannot be told from the one before a port.
bool read_broker(events_settings& s, const char* value, std::string& message) {
    std::string text(value);
    std::string host = text;
    std::string port;
    if (text.starts_with("[")) {  // [::1]:1883
        size_t close = text.find(']');
        if (close == std::string::npos) {
            message = "an opening [ without ]";
            return false;
        }
        // The brackets are dropped: [::1]:1883 gives the host ::1 and the port text 1883.
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                message = "expected :PORT after ]";
                return false;
            }
            port = text.substr(close + 2);
        }
    } else if (size_t colon = text.rfind(':'); colon != std::string::npos && text.find(':') == colon) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Catches an empty value as well as :1883 and [].
    if (host.empty()) {
        message = "no host";
        return false;
    }
    s.broker_host = host;
    // Set anew for each value, so a broker without a port on the command line does not inherit the
    // port of the one in the settings file: a:8883 there and b here give b with 1883.
    s.broker_port = EVENTS_DEFAULT_BROKER_PORT;
    // A colon with nothing after it is an error rather than the default port: the empty text goes
    // to read_int(), which finds no number in it.
    if (!port.empty() || text.ends_with(":")) {
        std::string port_message;
        if (!read_int(port.c_str(), 1, 65535, s.broker_port, port_message)) {
            message = "the port " + port_message;
            return false;
        }
    }
    return true;
}

// Reads the file while the settings are being applied, so a missing or oversized file ends the
// start with a message. The text is cut at the first CR, LF or NUL; the explicit length 3 is what
// puts the NUL into that set. The result replaces a password taken from the environment.
bool read_password_file(events_settings& s, const char* value, std::string& message) {
    std::string text;
    if (!read_regular_file(value, EVENTS_PASSWORD_FILE_LIMIT, text, message)) return false;
    // The password is the first line: a file written with echo ends in a line feed.
    s.password = text.substr(0, text.find_first_of(std::string("\r\n\0", 3)));
    return true;
}

// The words must match exactly, so Yes or TRUE is refused; the field then keeps its value.
bool read_yes_no(const char* value, bool& field, std::string& message) {
    std::string_view text(value);
    if (text == "yes" || text == "true" || text == "1") {
        field = true;
    } else if (text == "no" || text == "false" || text == "0") {
        field = false;
    } else {
        message = "expected yes or no";
        return false;
    }
    return true;
}

bool read_mqtt_version(events_settings& s, const char* value, std::string& message) {
    std::string_view text(value);
    if (text == "3.1.1") {
        // 4 is the protocol level that MQTT 3.1.1 sends on the wire, not a version that users
        // would write.
        s.mqtt_version = 4;
    } else if (text == "5") {
        s.mqtt_version = 5;
    } else {
        message = "expected 3.1.1 or 5";
        return false;
    }
    return true;
}

// The lambdas capture nothing, so they convert to the plain function pointer in setting_entry. A
// text setting accepts any value, the empty one too; where a default is filled in later, empty
// means not given.
#define TEXT_SETTING(field)                               \
    [](events_settings& s, const char* v, std::string&) { \
        s.field = v;                                      \
        return true;                                      \
    }
// The limits are pasted into a lambda without captures, so they have to be constants.
#define RANGE_SETTING(field, low, high) \
    [](events_settings& s, const char* v, std::string& m) { return read_int(v, low, high, s.field, m); }
#define YES_NO_SETTING(field) \
    [](events_settings& s, const char* v, std::string& m) { return read_yes_no(v, s.field, m); }

// A new setting needs a row here and a field in events_settings; --help, the command line and the
// file then know it. Names must be unique, because find_setting() stops at the first match.
// Defaults named in the descriptions are only text: the values come from the field initialisers
// and from load_events_settings().
const setting_entry SETTINGS[] = {
    {"output", "FILE", "Append the JSON lines to FILE (default: standard output)", TEXT_SETTING(output)},
    {"spool", "DIR", "Keep the spool and the sequence number in DIR", TEXT_SETTING(spool_dir)},
    {"spool-limit", "BYTES", "Take no more records while the spool holds BYTES (K, M, G allowed)",
     [](events_settings& s, const char* v, std::string& m) {
         // The upper limit is 1 TiB, so 1024G is the largest value with that suffix.
         return read_number(v, EVENTS_MIN_SPOOL_LIMIT, 1LL << 40, s.spool_limit, m);
     }},
    {"broker", "HOST[:PORT]", "Publish every record to the MQTT broker at HOST (port 1883)", read_broker},
    {"topic", "TOPIC", "Publish to TOPIC (default: brakvel/<host>/events)", TEXT_SETTING(topic)},
    {"client-id", "ID", "MQTT client identifier (default: brakvel-events-<host>)", TEXT_SETTING(client_id)},
    {"username", "NAME", "MQTT user name", TEXT_SETTING(username)},
    {"password-file", "FILE", "Read the MQTT password from the first line of FILE", read_password_file},
    {"ca-file", "FILE", "Use TLS, trusting the CA certificate in FILE", TEXT_SETTING(ca_file)},
    {"cert-file", "FILE", "TLS client certificate", TEXT_SETTING(cert_file)},
    {"key-file", "FILE", "TLS client key", TEXT_SETTING(key_file)},
    {"keepalive", "SECONDS", "MQTT keep-alive and connect time limit (default: 30)",
     RANGE_SETTING(keepalive_s, 5, 3600)},
    {"retry-min", "MS", "First pause before reconnecting (default: 500)", RANGE_SETTING(retry_min_ms, 1, 3600000)},
    {"retry-max", "MS", "Longest pause before reconnecting (default: 30000)", RANGE_SETTING(retry_max_ms, 1, 3600000)},
    {"no-sync", nullptr, "Do not fdatasync the spool (for measuring only: a crash may lose records)",
     [](events_settings& s, const char*, std::string&) {
         s.spool_sync = false;
         return true;
     }},
    {"feed", "PATH", "Bind the daemon's feed socket at PATH: events in full, points, metrics",
     TEXT_SETTING(feed_socket)},
    {"points", "yes|no", "Publish every point from the feed, retained, to a topic of its own (default: no)",
     YES_NO_SETTING(points)},
    {"points-topic", "TOPIC", "Publish points under TOPIC/<device>/<point> (default: brakvel/<host>/points)",
     TEXT_SETTING(points_topic)},
    {"points-qos", "QOS", "QoS of the points' publications, 0, 1 or 2 (default: 0)", RANGE_SETTING(points_qos, 0, 2)},
    {"alarms", "yes|no", "Publish every alarm's state, retained, to a topic of its own (default: no; needs config)",
     YES_NO_SETTING(alarms)},
    {"alarms-topic", "TOPIC", "Publish alarm states under TOPIC/<rule> (default: brakvel/<host>/alarms)",
     TEXT_SETTING(alarms_topic)},
    {"availability", "yes|no", "Keep a retained online/offline topic, offline also as the Will (default: no)",
     YES_NO_SETTING(availability)},
    {"availability-topic", "TOPIC", "The availability topic (default: brakvel/<host>/status)",
     TEXT_SETTING(availability_topic)},
    {"mqtt-version", "3.1.1|5", "The MQTT protocol version (default: 3.1.1)", read_mqtt_version},
    {"discovery", "yes|no", "Announce points and rules to Home Assistant (default: no; needs config)",
     YES_NO_SETTING(discovery)},
    {"discovery-prefix", "PREFIX", "Home Assistant's discovery prefix (default: homeassistant)",
     TEXT_SETTING(discovery_prefix)},
    {"discovery-status-topic", "TOPIC", "Home Assistant's status topic (default: <discovery-prefix>/status)",
     TEXT_SETTING(discovery_status_topic)},
    {"config", "FILE", "The daemon's configuration, read with its own loader (for discovery)",
     TEXT_SETTING(config_file)},
    {"metrics-port", "PORT", "Serve /metrics and /healthz over HTTP on PORT (default: none)",
     RANGE_SETTING(metrics_port, 1, 65535)},
    {"metrics-address", "ADDRESS", "The address the metrics listen on (default: 127.0.0.1)",
     TEXT_SETTING(metrics_address)},
};

#undef TEXT_SETTING
#undef RANGE_SETTING
#undef YES_NO_SETTING

// Null for an unknown name. The settings option is not in the table, so a settings file cannot
// name another one.
const setting_entry* find_setting(std::string_view name) {
    for (const setting_entry& entry : SETTINGS)
        if (name == entry.name) return &entry;
    return nullptr;
}

// The command line's settings by name, in the order given; applied after the file.
std::vector<std::pair<std::string, std::string>> command_line_values;
// Set by remember_option(). When the option is given more than once the last file wins, and only
// that one is read.
std::string settings_file;

// GLib calls this for each option while it parses. Nothing is checked here but the name; values
// are read later by apply(), so that they can override the file's. A FALSE return must come with
// error set, because the caller prints its message.
gboolean remember_option(const gchar* option_name, const gchar* value, gpointer, GError** error) {
    std::string name(option_name + 2);  // without "--"
    if (name == "settings") {
        settings_file = value;
        return TRUE;
    }
    // Names that get past this test are in the table, which lets load_events_settings() use the
    // lookup's result without a null test.
    if (!find_setting(name)) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_UNKNOWN_OPTION, "unknown option --%s", name.c_str());
        return FALSE;
    }
    // A switch arrives with a null value, which a std::string cannot be built from.
    command_line_values.emplace_back(name, value ? value : "");
    return TRUE;
}

// Reads one setting; where is how the message names it ("--broker x" or
// "FILE: broker=x").
bool apply(events_settings& settings, const setting_entry& entry, const char* value, const std::string& where) {
    std::string message;
    if (entry.read(settings, value, message)) return true;
    report("%s: %s", where.c_str(), message.c_str());
    return false;
}

// Applies the keys of the one group in turn and stops at the first bad one. Settings applied
// before it stay changed, so the caller has to give up on false.
bool apply_settings_file(events_settings& settings, const std::string& path) {
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    std::string text;
    std::string problem;
    bool good = read_regular_file(path, EVENTS_SETTINGS_FILE_LIMIT, text, problem);
    if (!good) {
        report("cannot read the settings file %s: %s", path.c_str(), problem.c_str());
    } else if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
        report("cannot read the settings file %s: %s", path.c_str(), error->message);
        g_error_free(error);
        good = false;
    }
    gsize count = 0;
    // Null when the file could not be used or the group is missing; good tells the two apart, so
    // that one fault gives one message.
    gchar** keys = good ? g_key_file_get_keys(file, EVENTS_SETTINGS_GROUP, &count, nullptr) : nullptr;
    if (good && !keys) {
        report("the settings file %s has no [%s] group", path.c_str(), EVENTS_SETTINGS_GROUP);
        good = false;
    }
    for (gsize i = 0; good && i < count; ++i) {
        gchar* value = g_key_file_get_string(file, EVENTS_SETTINGS_GROUP, keys[i], nullptr);
        if (!find_setting(keys[i]) || !find_setting(keys[i])->argument) {
            // A switch has no place in the file, and a password never does.
            report("%s: unknown key in %s%s", keys[i], path.c_str(),
                   strcmp(keys[i], "password") == 0 ? " (use password-file or the environment)" : "");
            good = false;
        } else {
            good = apply(settings, *find_setting(keys[i]), value ? value : "",
                         path + ": " + keys[i] + "=" + (value ? value : ""));
        }
        g_free(value);
    }
    // Every path comes through here, the failed ones too: g_strfreev() accepts null, and the key
    // file object exists from the first line on.
    g_strfreev(keys);
    g_key_file_free(file);
    return good;
}

std::string host_name() {
    // One byte is kept back from gethostname(), so a name cut to fit still ends in a NUL.
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// Where the spool lives when --spool is not given: the unit's state
// directory under systemd, otherwise the user's state directory.
std::string default_spool_dir() {
    // A variable that is set but empty counts as unset, here and below; otherwise an empty HOME
    // would put the spool under the root directory.
    if (const char* state = getenv("STATE_DIRECTORY"); state && *state) {
        std::string first(state);
        // For /a:/b this gives /a; without a colon find() returns npos and the whole text is kept.
        return first.substr(0, first.find(':'));  // systemd lists several with ':'
    }
    if (const char* xdg = getenv("XDG_STATE_HOME"); xdg && *xdg) return std::string(xdg) + "/brakvel-events";
    if (const char* home = getenv("HOME"); home && *home) return std::string(home) + "/.local/state/brakvel-events";
    return "/var/lib/brakvel-events";
}

}  // namespace

// Seven letters of prefix, at most eight from the name and eight of the hash make 23 at most. The
// host web-01.example gives brakvelweb01exa and then the hash.
std::string default_client_id(const std::string& host) {
    std::string id = "brakvel";
    for (char c : host)
        if (g_ascii_isalnum(c) && id.size() < 15) id += c;
    uint32_t hash = 2166136261u;  // FNV-1a over the whole name
    // Covers the characters left out above too, so web-1 and web1 get different hashes although
    // both shorten to web1. The multiplication is meant to wrap at 32 bits, and unsigned char
    // keeps bytes above 127 from being sign-extended.
    for (unsigned char c : host) hash = (hash ^ c) * 16777619u;
    char hex[9];
    // Padding with zeros keeps the hash at eight digits, which with the final NUL fills hex
    // exactly.
    snprintf(hex, sizeof hex, "%08x", hash);
    return id + hex;
}

// The order of the steps matters: parse, apply the sources from weakest to strongest, fill in the
// defaults, then check the settings against each other. A check placed before the defaults or
// before the last source would judge values that can still change.
int load_events_settings(int argc, char** argv, events_settings& settings) {
    std::vector<GOptionEntry> entries;
    for (const setting_entry& entry : SETTINGS) {
        GOptionFlags flags = entry.argument ? G_OPTION_FLAG_NONE : G_OPTION_FLAG_NO_ARG;
        // GLib keeps the callback in a data pointer, hence the cast; the signature of
        // remember_option() must stay that of GOptionArgFunc, as the compiler can no longer check
        // it.
        entries.push_back({entry.name, 0, flags, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(remember_option),
                           entry.description, entry.argument});
    }
    entries.push_back({"settings", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_CALLBACK,
                       reinterpret_cast<gpointer>(remember_option),
                       "Read settings from FILE, a key file with an [events] group (same names)", "FILE"});
    gboolean version = FALSE;
    entries.push_back({"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and exit", nullptr});
    // GLib finds the end of the array by this entry with a null name.
    entries.push_back({nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});

    GOptionContext* context = g_option_context_new("- drain brakvel's event queue into JSON lines and MQTT");
    g_option_context_set_summary(context, EVENTS_SUMMARY);
    g_option_context_set_description(context,
                                     "The broker's password comes from --password-file or the environment\n"
                                     "variable BRAKVEL_EVENTS_PASSWORD, never from the command line.\n");
    g_option_context_add_main_entries(context, entries.data(), nullptr);
    GError* error = nullptr;
    // Takes the options it knows out of argv and lowers argc, so that whatever is left after the
    // program's name is a stray argument. For --help it prints the text and ends the process with
    // status 0.
    bool parsed = g_option_context_parse(context, &argc, &argv, &error);
    g_option_context_free(context);
    if (!parsed) {
        report("%s (try --help)", error->message);
        g_error_free(error);
        return EVENTS_EXIT_USAGE;
    }
    if (argc > 1) {
        report("unexpected argument %s (try --help)", argv[1]);
        return EVENTS_EXIT_USAGE;
    }
    // Answered before any setting is applied, so --version works even with a broken settings file.
    if (version) {
        print_version("brakvel-events");
        return 0;
    }

    // Applied first, so that a password-file from either of the other sources replaces it.
    if (const char* password = getenv(EVENTS_PASSWORD_VARIABLE)) settings.password = password;
    if (!settings_file.empty() && !apply_settings_file(settings, settings_file)) return EVENTS_EXIT_USAGE;
    // In the order given, so of two options with the same name the later one wins.
    for (const auto& [name, value] : command_line_values) {
        const setting_entry& entry = *find_setting(name);
        std::string where = "--" + name + (entry.argument ? " " + value : "");
        if (!apply(settings, entry, value.c_str(), where)) return EVENTS_EXIT_USAGE;
    }

    settings.host = host_name();
    // The defaults replace empty values, so an empty topic in the file or on the command line
    // means the default one.
    if (settings.spool_dir.empty()) settings.spool_dir = default_spool_dir();
    if (settings.topic.empty()) settings.topic = "brakvel/" + settings.host + "/events";
    if (settings.client_id.empty()) settings.client_id = default_client_id(settings.host);
    if (settings.points_topic.empty()) settings.points_topic = "brakvel/" + settings.host + "/points";
    if (settings.alarms_topic.empty()) settings.alarms_topic = "brakvel/" + settings.host + "/alarms";
    if (settings.availability_topic.empty()) settings.availability_topic = "brakvel/" + settings.host + "/status";
    // Filled in after the prefix is final: with the prefix ha the topic becomes ha/status.
    if (settings.discovery_status_topic.empty())
        settings.discovery_status_topic = settings.discovery_prefix + "/status";
    if ((settings.points || settings.discovery) && (settings.feed_socket.empty() || settings.broker_host.empty())) {
        report("points and discovery need both feed and broker");
        return EVENTS_EXIT_USAGE;
    }
    if (settings.alarms && (settings.feed_socket.empty() || settings.broker_host.empty() || settings.config_file.empty())) {
        report("alarms need feed, broker and config (the daemon's configuration)");
        return EVENTS_EXIT_USAGE;
    }
    // 0 can only mean that no port was given, since the reader accepts 1 and up.
    if (settings.metrics_port != 0 && settings.feed_socket.empty()) {
        report("metrics need feed");
        return EVENTS_EXIT_USAGE;
    }
    if (settings.discovery && settings.config_file.empty()) {
        report("discovery needs config (the daemon's configuration)");
        return EVENTS_EXIT_USAGE;
    }
    // Home Assistant shows a device as unavailable by this topic.
    if (settings.discovery) settings.availability = true;
    // Equal values are accepted and give a constant pause. The defaults take part as well:
    // retry-min 60000 alone fails against the default maximum of 30000.
    if (settings.retry_max_ms < settings.retry_min_ms) {
        report("retry-max (%d ms) is shorter than retry-min (%d ms)", settings.retry_max_ms, settings.retry_min_ms);
        return EVENTS_EXIT_USAGE;
    }
    // A CA file is what turns TLS on, so a certificate or key without it would go unused.
    if ((!settings.cert_file.empty() || !settings.key_file.empty()) && settings.ca_file.empty()) {
        report("cert-file and key-file need ca-file (TLS)");
        return EVENTS_EXIT_USAGE;
    }
    // MQTT 3.1.1 does not allow a password without a user name. The environment's password counts
    // here too, so a set variable needs the username setting.
    if (!settings.password.empty() && settings.username.empty()) {
        report("a password without a username");
        return EVENTS_EXIT_USAGE;
    }
    // Differs from every exit status returned above, 0 and EVENTS_EXIT_USAGE, so the caller can
    // tell going on from ending.
    return -1;
}
