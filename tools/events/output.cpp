// The output's lines, each written with one write (a pipe takes a line of
// up to 4096 bytes whole) and, on a regular file, finished exactly after a
// kill because the intake note says where the line began.
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.h"

output_sink::~output_sink() {
    if (own_) close(fd_);
}

bool output_sink::open(const std::string& path, std::string& error) {
    if (path.empty()) return true;
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = "cannot open the output " + path + ": " + strerror(errno);
        fd_ = 1;
        return false;
    }
    own_ = true;
    return true;
}

void output_sink::position(intake_note& note) const {
    struct stat about;
    note.output_offset = -1;
    if (fstat(fd_, &about) != 0 || !S_ISREG(about.st_mode)) return;
    note.output_dev = static_cast<long long>(about.st_dev);
    note.output_ino = static_cast<long long>(about.st_ino);
    note.output_offset = static_cast<long long>(about.st_size);
}

bool output_sink::write_line(const std::string& line) const {
    std::string with_end = line + "\n";
    return write_all(fd_, with_end.data(), with_end.size());
}

bool output_sink::finish_line(const intake_note& note, bool& wrote_again) const {
    wrote_again = false;
    std::string whole = note.line + "\n";
    struct stat about;
    bool same_file = note.output_offset >= 0 && fstat(fd_, &about) == 0 && S_ISREG(about.st_mode) &&
                     static_cast<long long>(about.st_dev) == note.output_dev &&
                     static_cast<long long>(about.st_ino) == note.output_ino && about.st_size >= note.output_offset;
    if (same_file) {
        // What stands after the line's start: all of it, a beginning of it
        // (the rest is written), or nothing.
        // The output is open for writing only; the same file is read anew.
        std::string there(std::min<size_t>(whole.size(), static_cast<size_t>(about.st_size - note.output_offset)), '\0');
        int reading = ::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t got = reading < 0 ? -1 : pread(reading, there.data(), there.size(), note.output_offset);
        if (reading >= 0) close(reading);
        if (got == static_cast<ssize_t>(there.size()) && whole.compare(0, there.size(), there) == 0) {
            return write_all(fd_, whole.data() + there.size(), whole.size() - there.size());
        }
    }
    wrote_again = !same_file;
    return write_all(fd_, whole.data(), whole.size());
}

void output_sink::end_torn_line() const {
    struct stat about;
    if (fstat(fd_, &about) != 0 || !S_ISREG(about.st_mode) || about.st_size == 0) return;
    char last = '\n';
    int reading = ::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_RDONLY | O_CLOEXEC);
    if (reading < 0) return;
    if (pread(reading, &last, 1, about.st_size - 1) == 1 && last != '\n') write_all(fd_, "\n", 1);
    close(reading);
}
