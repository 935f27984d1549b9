// Findings over the whole site and the machine. A device path is looked up
// on this machine only (stat, never an open), so a configuration written for
// another machine shows its missing devices.
#include "site_checks.h"

#include <glib.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "config/config.h"
#include "rules/expr.h"

namespace {

// The device numbers of Unix 98 pseudo-terminal slaves (/dev/pts/N).
constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136;
constexpr unsigned PTY_SLAVE_MAJOR_LAST = 143;

// The path with its links resolved, or the path itself when it is not there.
std::string resolved(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? std::string(real) : path;
}

bool is_pseudo_terminal(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return false;
    unsigned number = major(info.st_rdev);
    return number >= PTY_SLAVE_MAJOR_FIRST && number <= PTY_SLAVE_MAJOR_LAST;
}

// Characters that give a regular expression its meaning: a trailing piece
// that holds one of them is part of the expression, not a comment.
bool is_regex_special(char c) { return strchr("\\()[]{}|*+?^$", c) != nullptr; }

// Where a comment begins in pattern: a blank, "#", and words to the end
// ("T=(\d+)  # the temperature"); npos when there is none. "Sensor #(\d+)"
// and "Pump #2" are expressions.
size_t trailing_comment(const std::string& pattern) {
    for (size_t hash = pattern.find('#'); hash != std::string::npos; hash = pattern.find('#', hash + 1)) {
        if (hash == 0 || (pattern[hash - 1] != ' ' && pattern[hash - 1] != '\t')) continue;
        size_t word = pattern.find_first_not_of(" \t", hash + 1);
        if (word == std::string::npos || !g_ascii_isalpha(pattern[word])) continue;
        bool words_only = true;
        for (size_t i = word; i < pattern.size() && words_only; ++i) words_only = !is_regex_special(pattern[i]);
        if (words_only) return pattern.find_last_not_of(" \t", hash - 1) + 1;
    }
    return std::string::npos;
}

}  // namespace

void site_checks::common() {
    if (settings.log_path[0] != '\0' && settings.log_path[0] != '/')
        warn_("common", "logfile",
              std::string(settings.log_path) +
                  " is relative: the daemon takes it from its start directory (/ under the service unit, where it "
                  "cannot write)");
}

void site_checks::port(const std::string& section, const port_config& port) {
    struct stat info;
    if (stat(port.device.c_str(), &info) != 0)
        warn_(section, "device",
              port.device +
                  " does not exist here: the daemon ends with status 4 at the line's first poll (with "
                  "on_port_failure=continue its devices fail every cycle)");
    auto [known, first] = port_of_path_.emplace(resolved(port.device), section);
    if (!first)
        warn_(section, "device",
              port.device + " is also the device of [" + known->second +
                  "]: two ports drive one line, each with its own settings");
}

void site_checks::device(const std::string& section, const device_config& device) {
    if (!device.port) return;
    const port_config& port = *device.port;
    if (device.protocol == PROTOCOL_MODBUS) {
        auto [known, first] = slave_of_.emplace(std::make_pair(&port, device.address), section);
        if (!first)
            warn_(section, "address",
                  std::to_string(device.address) + " is also the address of [" + known->second +
                      "] on the same line: both read the one meter's replies");
        if (port.line.databits == 7 && modbus_bits_warned_.insert(&port).second)
            warn_(port.name, "databits",
                  "7 on the line of the Modbus device [" + section +
                      "]: an RTU frame has 8 data bits, so no reply passes its CRC");
    } else if (device.protocol == PROTOCOL_TEXTIO && is_pseudo_terminal(port.device) &&
               (port.line.parity == 1 || port.line.parity == -1 || port.line.databits == 7) &&
               pty_warned_.insert(&port).second) {
        const char* key = port.line.databits == 7 ? "databits" : "parity";
        int value = port.line.databits == 7 ? 7 : port.line.parity;
        warn_(port.name, key,
              std::to_string(value) + " on a pseudo-terminal that the text device [" + section +
                  "] uses: the terminal keeps no parity or 7 bits, and the daemon's second open of it fails "
                  "(status 4); use parity=0 and databits=8 there");
    }
}

void site_checks::rule(const std::string& section, const state_rule& rule) {
    if (rule.condition) {
        expr_condition* condition = expr_compile(rule.condition->c_str());
        if (condition && expr_assigns(condition))
            warn_(section, "condition",
                  "\"" + *rule.condition +
                      "\" assigns to a variable (= where == compares): the rule always holds and changes what the "
                      "other rules read");
    }
    if (rule.regex) {
        std::string pattern = g_regex_get_pattern(rule.regex);
        size_t comment = trailing_comment(pattern);
        if (comment != std::string::npos)
            warn_(section, "regexp",
                  "\"" + pattern + "\" ends in \"" + pattern.substr(comment) +
                      "\", which a key file takes as part of the value (a comment stands on a line of its own): "
                      "the rule never matches what was meant");
    }
}

void site_checks::section_repeated(const std::string& section, int times) {
    warn_(section, nullptr,
          "given " + std::to_string(times) +
              " times: the loader reads them as one section, a later key overriding the same key before it");
}
