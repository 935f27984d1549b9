// Log sink: a timestamped line per entry to the log file and standard
// error, and the bare text to syslog.
#include "log/log.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

// The one log file of the process; none until open_log and after close_log.
FILE* log_stream = nullptr;

// syslog keeps the ident pointer it is given, so the text must outlive the
// caller's buffer.
std::string syslog_ident;

// Tags by syslog priority; every tag is 9 characters, padded with blanks.
// LOG_ALERT shares the ERROR tag: there is no ALERT tag.
constexpr const char* LOG_TAGS[] = {
    "EMERGENCY", "ERROR    ", "CRITICAL ", "ERROR    ", "WARNING  ", "NOTICE   ", "INFO     ", "DEBUG    ",
};
constexpr unsigned LOG_LEVEL_COUNT = sizeof LOG_TAGS / sizeof LOG_TAGS[0];

// Tested unsigned, so every negative level gets the empty tag too.
const char* level_tag(int level) {
    unsigned index = static_cast<unsigned>(level);
    return index < LOG_LEVEL_COUNT ? LOG_TAGS[index] : "";
}

// A level outside 0..7 ORed with LOG_LOCAL0 would be no valid priority (a
// negative one would even change the facility), so such levels go to syslog
// as notices.
int syslog_priority(int level) {
    unsigned index = static_cast<unsigned>(level);
    return (index < LOG_LEVEL_COUNT ? level : LOG_NOTICE) | LOG_LOCAL0;
}

void write_entry(FILE* stream, const char* stamp, const char* prefix, const char* text) {
    fputs(stamp, stream);
    fputs(prefix, stream);
    fputs(text, stream);
}

}  // namespace

int open_log(const char* path, const char* ident) {
    // "c": the stream's operations are no cancellation points.
    log_stream = fopen(path, "a+c");
    if (!log_stream) return 0;

    // Each entry reaches the file as soon as its line feed is written.
    if (setvbuf(log_stream, nullptr, _IOLBF, 0) != 0) perror("setvbuf()");

    int fd = fileno(log_stream);
    if (fd < 0) perror("fileno()");

    // No SIGIO for log writes; with a bad descriptor both calls fail and only
    // the write-back is reported.
    int status_flags = fcntl(fd, F_GETFL);
    if (status_flags < 0) status_flags = 0;
    if (fcntl(fd, F_SETFL, status_flags & ~O_ASYNC) < 0) perror("fcntl()");

    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) perror("fcntl()");

    syslog_ident = ident ? ident : "";
    openlog(syslog_ident.c_str(), LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL0);
    return 1;
}

void log(int level, const char* text) {
    if (!log_stream) return;

    time_t now = time(nullptr);
    struct tm local_time = {};
    localtime_r(&now, &local_time);
    char stamp[16];
    if (strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &local_time) == 0) stamp[0] = '\0';

    // Blank, "[", pid, "]", blank, the 9-character tag (or none), blank.
    char prefix[64];
    snprintf(prefix, sizeof prefix, " [%u] %s ", static_cast<unsigned>(getpid()), level_tag(level));

    write_entry(log_stream, stamp, prefix, text);
    if (level != LOG_DEBUG)  // written to the file and syslog only
        write_entry(stderr, stamp, prefix, text);
    // The text comes from outside (rule messages, device answers): never a format.
    syslog(syslog_priority(level), "%s", text);
}

void log_printf(int level, const char* format, ...) {
    char text[LOG_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log(level, text);
}

int close_log() {
    closelog();
    if (!log_stream) return 1;
    int closed = fclose(log_stream);
    log_stream = nullptr;
    if (closed != 0) {
        perror("fclose()");
        return 0;
    }
    return 1;
}
