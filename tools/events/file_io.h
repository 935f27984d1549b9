// Whole writes and reads on a descriptor, for the spool and the JSON lines.
#pragma once

#include <stddef.h>

#include <string>

// Writes all size bytes of data to fd, going on after a short write or an
// interrupted one; false when a write fails.
bool write_all(int fd, const char* data, size_t size);

// Appends everything fd has from its position to its end to contents; false
// when a read fails.
bool read_whole(int fd, std::string& contents);
