// The alarm states kept across restarts: each alarm's state, since when, its
// last event time, device and message, in one file under the state directory
// ([common] state_dir), written anew beside the old one, synced and renamed
// over it. A missing, cut or damaged file means every alarm starts normal,
// with one warning. Nothing is read or written without an alarm rule.
#pragma once

#include <string>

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
