// The alarm states kept across restarts: each alarm's state, since when, its
// last event time, device and message, in one file under the state directory
// ([common] state_dir), written anew beside the old one, synced and renamed
// over it. A missing, cut or damaged file means every alarm starts normal,
// with one warning. Nothing is read or written without an alarm rule.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// Reads the saved states into the alarm rules (once, at start, before the
// daemon switch: a relative state directory is taken from the start
// directory) and saves them from then on. A damaged file is kept beside as
// "<file>.damaged".
void restore_alarm_states();
// Writes every alarm's state anew when restore_alarm_states has run; does
// nothing otherwise (a program that only looks at a configuration). A failure
// is logged when it begins and when it ends.
void save_alarm_states();
// The state file's path (empty before restore_alarm_states).
const std::string& alarm_state_path();
// Saving off again, as before restore_alarm_states (for tests).
void close_alarm_store();

// One alarm as the state file holds it.
struct saved_alarm_state {
    std::string id;  // the rule's section name
    bool active = false;
    int64_t since_ms = 0;  // wall clock of its last change
    int32_t last_fired = 0;
    std::string device;
    std::string message;
};
// Reads the state file at path as the daemon wrote it (for a reader beside
// the daemon). 0 with the alarms; an errno when it cannot be read (ENOENT
// when there is none); -1 with what is wrong in problem when it is damaged.
int read_alarm_state_file(const std::string& path, std::vector<saved_alarm_state>& alarms, std::string& problem);
