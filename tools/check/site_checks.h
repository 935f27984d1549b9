// The checker's findings that show only beside the rest of the site or on
// the machine it runs on: a device path that is not there, two ports on one
// device, one slave address twice on a line, a Modbus line of 7 bits, the
// pseudo-terminal trap of a text line, a relative log path, a condition
// that assigns, a comment written after a regexp, a section given twice.
// Each finding names its section and key.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

struct device_config;
struct port_config;
struct state_rule;

class site_checks {
public:
    // Takes each finding: section, key, the words after "key: ".
    using warn_fn = std::function<void(const std::string& section, const char* key, const std::string& text)>;
    explicit site_checks(warn_fn warn) : warn_(std::move(warn)) {}

    // The [common] settings (the log path as the loader kept it).
    void common();
    // A port section as loaded.
    void port(const std::string& section, const port_config& port);
    // A device section as loaded; its port was seen before.
    void device(const std::string& section, const device_config& device);
    // A rule as loaded.
    void rule(const std::string& section, const state_rule& rule);
    // A section whose header stands in the file more than once.
    void section_repeated(const std::string& section, int times);

private:
    warn_fn warn_;
    std::map<std::string, std::string> port_of_path_;                     // device path -> port section
    std::map<std::pair<const port_config*, int>, std::string> slave_of_;  // line and address -> device section
    std::set<const port_config*> modbus_bits_warned_;
    std::set<const port_config*> pty_warned_;
};
