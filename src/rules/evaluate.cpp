#include "rules/rules.h"

void evaluate_states_modbus(const device_config&) {}
void evaluate_states_textio(const device_config&, const char*) {}
