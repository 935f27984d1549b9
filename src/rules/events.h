// Events: a rule that holds is logged and its id sent on the event queue,
// at most once per quantize seconds; a device that does not communicate is
// announced on the queue too. The queue itself is created and removed here.
#pragma once

#include <stdint.h>

struct device_config;
struct state_rule;

// Reports a rule that holds, at most once per quantize seconds: "Level
// reached", then message (the rule's own message when null) at the rule's
// level, then the rule's id on the queue.
void raise_event(state_rule& rule, const device_config& device, const char* message);
// raise_event with the time already read: now in seconds since the epoch.
void raise_event_at(state_rule& rule, const device_config& device, const char* message, int32_t now);
// Whether a rule that holds at now would be reported: its quantize period
// since its last event is over.
bool event_due(const state_rule& rule, int32_t now);
// The same report without the limit, stamped with now (an alarm that
// becomes active is reported whenever its last event was).
void report_event(state_rule& rule, const device_config& device, const char* message, int32_t now);

// Announces on the queue that device did not communicate:
// "state_comm_error_<name>", cut to what the record holds with its terminator.
void raise_comm_error(const device_config& device);
// The same, telling the feed (when open) which block failed and why in words
// ("" for a text device's script).
void raise_comm_error(const device_config& device, const char* block, const char* reason);

// Sends text (cut to QUEUE_TEXT_SIZE bytes) on the event queue when it is open.
void queue_send(const char* text);

// Creates the event queue exclusively; the identifier, or -1 with errno.
int create_event_queue();
// Removes the open queue (perror "msgctl()" on failure) and forgets it;
// nothing when none is open.
void remove_event_queue();
