// Whole writes and reads on a descriptor: short and interrupted calls are
// carried on until the work is done or a call fails.
#include "file_io.h"

#include <errno.h>
#include <unistd.h>

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool read_whole(int fd, std::string& contents) {
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        contents.append(buffer, static_cast<size_t>(got));
    }
}
