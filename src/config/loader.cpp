#include "config/config.h"

void load_config(const char*, const char*) {}
