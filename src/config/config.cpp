// The configuration model's tables, the lookup of a port by name, and the
// release of everything the loader filled in.
#include "config/config.h"

#include <string.h>

settings_record settings;
std::deque<port_config> ports;
std::vector<device_config> devices;
std::vector<state_rule> states;

port_config* find_port(const char* name) {
    for (port_config& port : ports)
        if (port.name == name) return &port;
    return nullptr;
}

void release_config() {
    for (state_rule& rule : states)
        if (rule.regex) g_regex_unref(rule.regex);
    states.clear();
    states.shrink_to_fit();
    devices.clear();
    devices.shrink_to_fit();
    ports.clear();
    ports.shrink_to_fit();
    g_free(settings.config_path);
    settings.config_path = nullptr;
}
