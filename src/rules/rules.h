// State rules and events: the expression environment, rule evaluation for
// both device kinds, events and the event queue.
#pragma once

#include <muParserDLL.h>
#include <stdint.h>

struct device_config;
struct state_rule;

// The one expression parser of the process.
extern muParserHandle_t expr_parser;

// Creates expr_parser (before the configuration is read).
void create_expr_parser();
// Registers "&", "|", ">>" and "<<" (after the configuration is read).
void register_operators();

// Truncates toward zero; NaN, infinities and out-of-range values give INT32_MIN.
int32_t to_int32(double value);
// A condition holds when its value, converted as above, is not 0.
bool condition_holds(double value);
// Makes text the current expression and evaluates it; 0 when it cannot be
// parsed or evaluated (syntax error, undefined variable), which never holds.
double evaluate_expression(const char* text);

double op_and(double a, double b);
double op_or(double a, double b);
double op_shr(double a, double b);
double op_shl(double a, double b);

// Decides every rule by its condition, after one register block of device.
void evaluate_states_modbus(const device_config& device);
// Decides every rule over a text device's transcript (may be null), with
// captures turned into match variables and substituted into the message.
void evaluate_states_textio(const device_config& device, const char* transcript);

// Reports a rule that holds, at most once per quantize seconds.
void raise_event(state_rule& rule, const device_config& device, const char* message);

// Sends text (cut to 255 bytes) on the event queue when it is open.
void queue_send(const char* text);

// Creates the event queue exclusively; the identifier, or -1 with errno.
int create_event_queue();
// Removes the open queue (perror "msgctl()" on failure) and forgets it.
void remove_event_queue();
