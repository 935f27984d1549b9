// Text devices: the say/receive script that produces a device's transcript.
#pragma once

struct device_config;

// Opens the port, plays the script into a transcript, closes the port and
// has every rule evaluated once over the transcript.
void poll_text_device(device_config& device);
