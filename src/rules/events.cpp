#include "rules/rules.h"

void raise_event(state_rule&, const device_config&, const char*) {}
void queue_send(const char*) {}
int create_event_queue() { return -1; }
void remove_event_queue() {}
