/*
 * Polling a text device returns at once and leaves the device unchanged.
 */
#include "config/config.h"
#include "textio/textio.h"

void poll_text_device(device_config&) {}
