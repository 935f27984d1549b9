// The daemon's loader over the daemon's model, read once at the start and
// let go at once: brakvel-events keeps only the description.
#include "site_config.h"

#include <glib.h>
#include <syslog.h>

#include "config/alarm_config.h"
#include "config/config.h"
#include "rules/alarm.h"
#include "core/fatal.h"
#include "rules/expr.h"
#include "rules/model.h"

namespace {

// The syslog level of a rule as a word; a level without a case of its own becomes "event".
const char* level_word(int32_t level) {
    switch (level) {
        case LOG_NOTICE:
            return "notice";
        case LOG_WARNING:
            return "warning";
        case LOG_ERR:
            return "error";
        case LOG_INFO:
            return "info";
        default:
            return "event";
    }
}

}  // namespace

site_description load_site(const std::string& path) {
    // This fills the loader's global devices, states and settings, which the loops below read.
    start_model("brakvel-events", path.c_str(), log_file_use::path_only);
    site_description site;
    for (const device_config& device : devices) {
        site_device entry;
        entry.name = device.name;
        entry.modbus = device.protocol == PROTOCOL_MODBUS;
        for (const point_config& point : device.points) entry.points.push_back({point.name, point.unit});
        site.devices.push_back(std::move(entry));
    }
    for (const state_rule& rule : states) site.rules.push_back({rule.id, rule.name, level_word(rule.level), rule.alarm != nullptr});
    if (any_alarm_rule()) {
        // A relative state_dir is resolved against the current directory: "state" under /srv
        // becomes /srv/state. The result is allocated by GLib and freed below.
        gchar* dir = g_canonicalize_filename(settings.state_dir.c_str(), nullptr);
        site.alarm_state_path = std::string(dir) + "/" + ALARM_STATE_FILE;
        g_free(dir);
    }
    // Comes last, since the model is let go here; site holds its own strings by then and does not
    // point into it.
    run_exit_releases();
    return site;
}
