// The settings of brakvel-events: its command line and an optional settings
// file (a key file with one [events] group) that uses the same names. The
// command line wins over the file.
#pragma once

#include <stddef.h>

#include <string>

// Exit status for a bad command line or settings file.
constexpr int EVENTS_EXIT_USAGE = 2;
// Exit status when the output, the spool or the queue cannot be used.
constexpr int EVENTS_EXIT_FAILURE = 1;

// The port of a broker given without one (MQTT's registered port).
constexpr int EVENTS_DEFAULT_BROKER_PORT = 1883;
// The spool's limit when none is given: 16 MiB, some 50,000 records.
constexpr long long EVENTS_DEFAULT_SPOOL_LIMIT = 16LL * 1024 * 1024;
// The smallest limit accepted: room for a few records of any size.
constexpr long long EVENTS_MIN_SPOOL_LIMIT = 4096;
// The environment variable that may hold the broker's password.
constexpr const char* EVENTS_PASSWORD_VARIABLE = "BRAKVEL_EVENTS_PASSWORD";
// The most a password file and a settings file may hold: a device or a FIFO
// given by mistake is refused instead of read without end.
constexpr size_t EVENTS_PASSWORD_FILE_LIMIT = 4096;
constexpr size_t EVENTS_SETTINGS_FILE_LIMIT = 1024 * 1024;
// The group of the settings file.
constexpr const char* EVENTS_SETTINGS_GROUP = "events";

struct events_settings {
    std::string output;                                  // file the JSON lines are appended to; empty: standard output
    std::string spool_dir;                               // holds the spool and the sequence number
    long long spool_limit = EVENTS_DEFAULT_SPOOL_LIMIT;  // undelivered bytes at most
    bool spool_sync = true;                              // fdatasync every append and mark (off only to measure)
    std::string broker_host;                             // empty: nothing is published
    int broker_port = EVENTS_DEFAULT_BROKER_PORT;
    std::string topic;         // default brakvel/<host>/events
    std::string client_id;     // default brakvel-events-<host>
    std::string username;      // empty: none sent
    std::string password;      // from password-file or the environment only
    std::string ca_file;       // TLS: the broker's CA certificate; enables TLS
    std::string cert_file;     // TLS: this client's certificate
    std::string key_file;      // TLS: this client's key
    int keepalive_s = 30;      // MQTT keep-alive, also the connect time limit
    int retry_min_ms = 500;    // first pause after a failed connection
    int retry_max_ms = 30000;  // the pause doubles up to this
    std::string host;          // this machine's name, in every record

    // The daemon's feed and what is built on it; all off unless asked for.
    std::string feed_socket;         // binds the feed here; empty: no feed
    bool points = false;             // publish each point, retained, to its own topic
    std::string points_topic;        // default brakvel/<host>/points
    int points_qos = 0;              // QoS of the points' publications
    bool alarms = false;             // publish each alarm rule's state, retained, to its own topic
    std::string alarms_topic;        // default brakvel/<host>/alarms
    bool availability = false;       // a retained online/offline topic, "offline" as the Will
    std::string availability_topic;  // default brakvel/<host>/status
    int mqtt_version = 4;            // 4: MQTT 3.1.1; 5: MQTT 5
    bool discovery = false;          // Home Assistant discovery configs
    std::string discovery_prefix = "homeassistant";
    std::string discovery_status_topic;  // default <discovery-prefix>/status
    std::string config_file;             // the daemon's configuration, for discovery
    int metrics_port = 0;                // serves /metrics and /healthz; 0: not
    std::string metrics_address = "127.0.0.1";
};

// The longest client identifier made from the host name: the length every
// MQTT 3.1.1 broker must accept.
constexpr size_t EVENTS_CLIENT_ID_LIMIT = 23;
// The client identifier made from a host name: "brakvel", up to eight of
// the name's letters and digits, and eight hex digits of a hash of all of
// it; only letters and digits, at most EVENTS_CLIENT_ID_LIMIT characters,
// the same on every start.
std::string default_client_id(const std::string& host);

// Reads the command line (and the settings file it names) into settings.
// Returns -1 to go on, or the exit status after --help (0) or after an error
// (EVENTS_EXIT_USAGE, with the message on standard error).
int load_events_settings(int argc, char** argv, events_settings& settings);
