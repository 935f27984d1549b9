// Text devices: the say/receive script that produces a device's transcript.
#pragma once

#include <stddef.h>

struct device_config;
struct poll_context;

constexpr int TEXTIO_SAY_PAUSE_MS = 20;      // before every say, the first one included
constexpr size_t TEXTIO_REPLY_SIZE = 65536;  // one answer's buffer

// Opens the port, plays the script into a transcript (each step told to
// context's readers), closes the port and has every rule evaluated once over
// the transcript.
void poll_text_device(device_config& device, const poll_context& context);
