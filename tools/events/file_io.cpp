// Whole writes and reads on a descriptor: short and interrupted calls are
// carried on until the work is done or a call fails. Files are opened with
// O_NONBLOCK and checked before they are read: a FIFO would otherwise hold
// the open (or the first read) for good, with the termination signals
// blocked outside the wait.
#include "file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

int open_regular(const std::string& path, int flags, std::string& error) {
    int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = strerror(errno);
        return -1;
    }
    struct stat about;
    if (fstat(fd, &about) != 0 || !S_ISREG(about.st_mode)) {
        error = "not a regular file";
        close(fd);
        return -1;
    }
    // On a regular file the flag changes nothing; it goes for clarity.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool read_regular_file(const std::string& path, size_t limit, std::string& contents, std::string& error) {
    int fd = open_regular(path, O_RDONLY, error);
    if (fd < 0) return false;
    contents.clear();
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = strerror(errno);
            break;
        }
        if (got == 0) {
            close(fd);
            return true;
        }
        contents.append(buffer, static_cast<size_t>(got));
        if (contents.size() > limit) {
            error = "longer than " + std::to_string(limit) + " bytes";
            break;
        }
    }
    close(fd);
    return false;
}

std::string keep_aside(const std::string& path, const std::string& content) {
    for (int n = 0; n < 100; ++n) {
        std::string aside = path + ".damaged" + (n == 0 ? "" : "." + std::to_string(n));
        int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return "";
        bool kept = write_all(fd, content.data(), content.size()) && fsync(fd) == 0;
        close(fd);
        if (!kept) unlink(aside.c_str());
        return kept ? aside : "";
    }
    return "";
}
