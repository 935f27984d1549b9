// The configuration model's tables, the lookup of a port by name, and the
// release of everything the loader filled in.
#include "config/config.h"

#include <string.h>

#include <unordered_map>

settings_record settings;
std::deque<port_config> ports;
std::vector<device_config> devices;
std::vector<state_rule> states;

namespace {

// Ports by section name. The deque never moves a record, so the pointers
// stay valid until release_config clears both.
std::unordered_map<std::string, port_config*> port_index;

}  // namespace

port_config& add_port(const char* name) {
    port_config& port = ports.emplace_back();
    port.name = name;
    // The first port of a name stays the one found, as a search in file
    // order would find it.
    port_index.try_emplace(port.name, &port);
    return port;
}

port_config* find_port(const char* name) {
    auto found = port_index.find(name);
    return found == port_index.end() ? nullptr : found->second;
}

void release_config() {
    for (state_rule& rule : states)
        if (rule.regex) g_regex_unref(rule.regex);
    states.clear();
    states.shrink_to_fit();
    devices.clear();
    devices.shrink_to_fit();
    port_index.clear();
    ports.clear();
    ports.shrink_to_fit();
    g_free(settings.config_path);
    settings.config_path = nullptr;
}
