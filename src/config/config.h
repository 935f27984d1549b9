// Configuration model: the one settings record and the ports, devices and
// states tables, filled once by load_config (config/loader.h) and released
// only by the fatal exit.
#pragma once

#include <glib.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serial/serial_port.h"

constexpr int32_t QUEUE_NONE = -1;    // no event queue
constexpr int32_t QUEUE_WANTED = -2;  // an init section asked for one

constexpr int32_t PROTOCOL_MODBUS = 1;
constexpr int32_t PROTOCOL_TEXTIO = 2;

constexpr int32_t REACTION_LOG = 1;  // the only reaction there is

constexpr const char* DEFAULT_LOG_PATH = "brakvel.log";

struct settings_record {
    int32_t poll_time = 0;          // ms: reply time limit; cycle pause is 4x this
    int32_t quantize = 0;           // s: least time between two events of a rule
    int32_t queue_id = QUEUE_NONE;  // QUEUE_NONE, QUEUE_WANTED or the open queue
    char log_path[256] = {};        // at most 255 characters, always terminated
    char* config_path = nullptr;    // the -c/--config value, or none
    std::string feed_socket;        // [feed] socket=, made absolute; empty: no feed
    // on_port_failure=continue: a line that cannot be opened fails its
    // devices' readings for the cycle instead of ending the daemon.
    bool continue_on_port_failure = false;
    std::string state_dir;          // [common] state_dir: where alarm states are kept
};
extern settings_record settings;

struct port_config {
    std::string name;    // full section name; devices look ports up by it
    std::string device;  // path of the serial device
    line_settings line;  // speed, parity, data and stop bits as the section gives them
    int32_t fd = 0;      // 0 before first use, the descriptor while in use, -1 after
    // Which variant opened fd (PROTOCOL_MODBUS or PROTOCOL_TEXTIO), so the
    // fatal exit closes it the same way: only a Modbus open saved settings.
    int32_t opened_by = 0;
    // With continue_on_port_failure: the line could not be opened at its last
    // try (logged once when it went), and whether that try was in this cycle,
    // which tries it no more.
    bool lost = false;
    bool failed_this_cycle = false;
};

struct register_block {
    std::string name;     // key name as written
    int32_t address = 0;  // first register; the frame carries its low 16 bits
    uint32_t count = 0;   // 1..MODBUS_MAX_COUNT
    // Allocated once at load; the expression parser holds each element's
    // address, so this array never moves or grows.
    std::unique_ptr<double[]> values;
    // With a variable prefix P: P_ok, P_age and what they are made from
    // (rules/freshness.h), allocated once at load for the same reason.
    std::unique_ptr<double[]> freshness;
    // The variable prefix as written (commas and all), or none: the rules
    // bind <prefix>0 .. <prefix><count-1> to values after the load.
    std::optional<std::string> prefix;
};

struct script_step {
    std::string say;      // with <nl> and <cr> already turned into LF and CR
    std::string receive;  // must occur in this step's own answer
};

// A point of a Modbus device: point_NAME=EXPRESSION with the optional
// deadband_NAME=, unit_NAME= and heartbeat_NAME= (seconds).
struct point_config {
    std::string name;
    std::string expression;
    double deadband = 0;
    std::string unit;
    double heartbeat = 0;  // 0: none
};

struct device_config {
    std::string name;
    int32_t address = 0;                    // Modbus slave address; 0 for text devices
    int32_t protocol = 0;                   // PROTOCOL_MODBUS or PROTOCOL_TEXTIO
    port_config* port = nullptr;            // points into ports, which never relocates
    std::vector<register_block> registers;  // Modbus devices only
    std::vector<script_step> steps;         // text devices only
    std::vector<point_config> points;       // Modbus devices only, in key order

    uint32_t register_count() const { return static_cast<uint32_t>(registers.size()); }
    uint32_t step_count() const { return static_cast<uint32_t>(steps.size()); }
};

struct expr_condition;
struct rule_alarm;  // config/alarm_config.h

struct state_rule {
    std::string id;                        // section name; sent to the queue
    std::string name;                      // named in "Level reached"
    std::optional<std::string> condition;  // expression text, or none
    // The condition's compiled form, shared by the rules with the same text;
    // made at the rule's first evaluation (owned by the expression environment).
    expr_condition* compiled = nullptr;
    GRegex* regex = nullptr;  // compiled regexp key, or none (owned)
    std::string message;
    int32_t reaction = 0;
    int32_t level = 0;       // syslog priority of the reaction line
    int32_t last_fired = 0;  // s since the epoch of the last event
    // alarm=yes: the rule's alarm keys and state; none for a plain rule.
    std::shared_ptr<rule_alarm> alarm;
    // The alarm is active or on its way to the other state, so an evaluation
    // in which the condition does not hold still concerns it.
    bool alarm_busy = false;
};

// Tables in file order. ports is a deque so that appending never moves a
// record a device already points at.
extern std::deque<port_config> ports;
extern std::vector<device_config> devices;
extern std::vector<state_rule> states;

inline uint32_t port_count() { return static_cast<uint32_t>(ports.size()); }
inline uint32_t device_count() { return static_cast<uint32_t>(devices.size()); }
inline uint32_t state_count() { return static_cast<uint32_t>(states.size()); }

// Appends a port record named name to ports and indexes it for find_port.
port_config& add_port(const char* name);
// The first port added with add_port whose section name equals name
// exactly, or null; found through an index, so a load stays linear.
port_config* find_port(const char* name);

// Releases rules, devices and ports (after the open ports have been closed).
// Only the fatal exit calls it.
void release_config();
