// The settings of brakvel-events: its command line and an optional settings
// file (a key file with one [events] group) that uses the same names. The
// command line wins over the file.
#pragma once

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
};

// Reads the command line (and the settings file it names) into settings.
// Returns -1 to go on, or the exit status after --help (0) or after an error
// (EVENTS_EXIT_USAGE, with the message on standard error).
int load_events_settings(int argc, char** argv, events_settings& settings);
