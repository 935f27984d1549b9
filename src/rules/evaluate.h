// Rule evaluation: every rule decided after a register block by its
// condition, or after a text device's script over its transcript.
#pragma once

struct device_config;
struct register_block;

// Decides every rule by its condition, after one register block of device
// (polled, when the caller says which).
void evaluate_states_modbus(const device_config& device, const register_block* polled = nullptr);
// Decides every rule over a text device's transcript (may be null), with
// captures turned into match variables and substituted into the message.
// A transcript that is not valid UTF-8 is matched with U+FFFD in place of
// each byte that does not begin a valid sequence.
void evaluate_states_textio(const device_config& device, const char* transcript);
