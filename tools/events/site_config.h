// What brakvel-events needs to know of the daemon's configuration to
// announce the site: its devices with their points, and its rules. Read
// with the daemon's own loader, so it means exactly what the daemon reads.
#pragma once

#include <string>
#include <vector>

struct site_point {
    std::string name;
    std::string unit;  // empty when none is set
};

struct site_device {
    std::string name;
    bool modbus = false;  // a Modbus RTU device; otherwise a text device
    std::vector<site_point> points;
};

struct site_rule {
    std::string id;     // the section name, the text of its queue record
    std::string name;   // the rule's name
    std::string level;  // the level word of its reaction, lower case
    bool alarm = false;  // alarm=yes: it has a state, active or normal
};

struct site_description {
    std::vector<site_device> devices;
    std::vector<site_rule> rules;
    // The daemon's alarm state file (state_dir, a relative one taken from
    // here); empty without an alarm rule.
    std::string alarm_state_path;
};

// Loads the daemon's configuration at path without opening its log. A
// configuration the daemon would refuse ends the process as the loader
// does: its message and the daemon's exit status.
site_description load_site(const std::string& path);
