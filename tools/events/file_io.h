// Whole writes and reads on a descriptor, for the spool and the JSON lines,
// and the opening of the files brakvel-events keeps: never blocking on a
// FIFO put where a file belongs, and refusing anything but a regular file.
#pragma once

#include <stddef.h>

#include <string>

// write_all: the house's one whole write.
#include "core/write_all.h"

// Appends everything fd has from its position to its end to contents; false
// when a read fails.
bool read_whole(int fd, std::string& contents);

// Opens path with flags (O_CLOEXEC added) without waiting for a FIFO's
// other end, and keeps it only when it is a regular file. The descriptor, or
// -1 with error set to the reason ("not a regular file", or the system's).
int open_regular(const std::string& path, int flags, std::string& error);

// Reads a whole regular file of at most limit bytes into contents; false
// with error set to the reason when it cannot be opened or read, is no
// regular file, or is larger.
bool read_regular_file(const std::string& path, size_t limit, std::string& contents, std::string& error);

// Keeps a damaged file's content (as read) in a new file under the first
// free name of PATH.damaged, PATH.damaged.1, ..., before the file itself is
// put right. The name, or "" when it cannot be written.
std::string keep_aside(const std::string& path, const std::string& content);
