// brakvel-check's findings about alarms: alarm keys on a rule without
// alarm=yes (ignored by the daemon), an alarm value that is not yes, and a
// clear condition whose form shows that it gives no hysteresis or holds
// together with the raise condition.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

struct state_rule;

struct alarm_finding {
    const char* key;
    std::string text;
};

// What is wrong with the alarm keys of section, whose rule the loader made;
// ignored: the keys only an alarm reads that the loader told ignored.
std::vector<alarm_finding> alarm_findings(GKeyFile* keys, const char* section, const state_rule& rule,
                                          const std::vector<std::string>& ignored);
