#include "config/config.h"

char* replace_token(const char*, const char*, char* buffer, size_t) { return buffer; }
