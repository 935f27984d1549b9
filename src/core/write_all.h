// The one whole write of the house.
#pragma once

#include <stddef.h>

// Writes all size bytes of data to fd, going on after a short write or an
// interrupted one; false when a write fails or writes nothing (a full
// non-blocking descriptor: the rest is then not written).
bool write_all(int fd, const char* data, size_t size);
