// The loader's reads of the key file it is loading, for the config units
// that read a part of a section (config/alarm_keys.cpp). Each read records
// the key it asks for, so that the load report does not tell it as passed
// over.
#pragma once

#include <glib.h>

// The key's value as text, or null when it is absent or not valid text.
// Valid until the next read.
gchar* read_text(const char* section, const char* key);
