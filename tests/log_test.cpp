// The log sink, run in this process: the entries on the log file and on
// standard error, and the text and priority that reach syslog through a
// datagram socket bound at /dev/log for the test.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "model_test.h"

namespace {

const char* const SYSLOG_PATH = "/dev/log";
const char* const IDENT = "brakvel-log-test";

struct syslog_record {
    int priority;
    std::string text;  // what follows "ident[pid]: "
};

// A stand-in system logger: a datagram socket at /dev/log, owned by the test
// only when the machine has none there (otherwise inactive).
class syslog_listener {
public:
    syslog_listener() {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, SYSLOG_PATH, sizeof address.sun_path - 1);
        struct stat existing;
        if (lstat(SYSLOG_PATH, &existing) == 0 && !left_behind(address)) return;
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct stat bound;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            lstat(SYSLOG_PATH, &bound) != 0) {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            return;
        }
        inode_ = bound.st_ino;
    }
    ~syslog_listener() {
        if (fd_ < 0) return;
        struct stat current;
        if (lstat(SYSLOG_PATH, &current) == 0 && current.st_ino == inode_) unlink(SYSLOG_PATH);
        close(fd_);
    }
    bool active() const { return fd_ >= 0; }

    // This process's records, in arrival order, until none came for quiet_ms.
    // Other daemons under test may log here meanwhile; their records differ
    // in ident or pid and are dropped.
    std::vector<syslog_record> records(int quiet_ms = 300) const {
        std::vector<syslog_record> mine;
        std::string marker = std::string(IDENT) + "[" + std::to_string(getpid()) + "]: ";
        pollfd watched = {fd_, POLLIN, 0};
        while (poll(&watched, 1, quiet_ms) == 1) {
            char datagram[8192];
            ssize_t n = recv(fd_, datagram, sizeof datagram, 0);
            if (n <= 0) break;
            std::string raw(datagram, static_cast<size_t>(n));
            size_t at = raw.find(marker);
            if (raw[0] != '<' || at == std::string::npos) continue;
            mine.push_back({std::stoi(raw.substr(1)), raw.substr(at + marker.size())});
        }
        return mine;
    }

private:
    // A socket file at /dev/log that nobody listens on any more (one of
    // these tests was killed while it held it): it is removed, since every
    // daemon's syslog would otherwise fail at it.
    static bool left_behind(const sockaddr_un& address) {
        struct stat existing;
        if (lstat(SYSLOG_PATH, &existing) != 0 || !S_ISSOCK(existing.st_mode)) return false;
        int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return false;
        bool refused = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       errno == ECONNREFUSED;
        close(probe);
        return refused && unlink(SYSLOG_PATH) == 0;
    }

    int fd_ = -1;
    ino_t inode_ = 0;
};

std::string timestamp(time_t at) {
    struct tm local_time;
    localtime_r(&at, &local_time);
    char stamp[16];
    strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &local_time);
    return stamp;
}

std::string prefix(const std::string& tag) { return " [" + std::to_string(getpid()) + "] " + tag + " "; }

// Each test starts with no log open and leaves none open.
class LogSink : public model_test {
protected:
    std::string err_path = dir.path() + "/stderr";
};

struct level_case {
    int level;
    const char* tag;
    int priority;
    bool echoed;
};

// clang-format off
const level_case LEVEL_CASES[] = {
    {0, "EMERGENCY", 128, true}, {1, "ERROR    ", 129, true}, {2, "CRITICAL ", 130, true},
    {3, "ERROR    ", 131, true}, {4, "WARNING  ", 132, true}, {5, "NOTICE   ", 133, true},
    {6, "INFO     ", 134, true}, {7, "DEBUG    ", 135, false},
    // No tag (the prefix ends in two blanks); syslog gets a valid notice.
    {8, "", 133, true},          {-3, "", 133, true},
};
// clang-format on

std::string case_text(const level_case& c) { return "abc at level " + std::to_string(c.level) + "\n"; }

}  // namespace

TEST_F(LogSink, WritesOneEntryPerLevelToFileStderrAndSyslog) {
    syslog_listener syslog_socket;  // bound before the open: LOG_NDELAY connects at once
    ASSERT_EQ(open_log(log_path.c_str(), IDENT), 1);
    output_capture err(err_path);
    std::string first_stamp = timestamp(time(nullptr));
    for (const level_case& c : LEVEL_CASES) log(c.level, case_text(c).c_str());
    std::string last_stamp = timestamp(time(nullptr));
    std::string echoed = err.text();

    std::vector<std::string> file_lines = lines_of(read_file(log_path));
    std::vector<std::string> err_lines = lines_of(echoed);
    ASSERT_EQ(file_lines.size(), std::size(LEVEL_CASES));
    ASSERT_EQ(err_lines.size(), std::size(LEVEL_CASES) - 1);  // not the debug entry
    size_t err_index = 0;
    for (size_t i = 0; i < std::size(LEVEL_CASES); ++i) {
        const level_case& c = LEVEL_CASES[i];
        SCOPED_TRACE("level " + std::to_string(c.level));
        const std::string& line = file_lines[i];
        std::string stamp = line.substr(0, 15);
        EXPECT_TRUE(stamp == first_stamp || stamp == last_stamp) << line;
        EXPECT_EQ(line.substr(15), prefix(c.tag) + case_text(c));
        if (c.echoed) {
            EXPECT_EQ(err_lines[err_index++], line);
        }
    }
    EXPECT_NE(file_lines[8].find("]  abc at level 8"), std::string::npos);  // two blanks, no tag

    if (!syslog_socket.active()) GTEST_SKIP() << "/dev/log belongs to another logger; syslog not checked";
    std::vector<syslog_record> records = syslog_socket.records();
    ASSERT_EQ(records.size(), std::size(LEVEL_CASES));
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("level " + std::to_string(LEVEL_CASES[i].level));
        EXPECT_EQ(records[i].priority, LEVEL_CASES[i].priority);
        EXPECT_EQ(records[i].text, case_text(LEVEL_CASES[i]));
    }
}

TEST_F(LogSink, WritesConversionSpecificationsLiterally) {
    syslog_listener syslog_socket;
    ASSERT_EQ(open_log(log_path.c_str(), IDENT), 1);
    output_capture err(err_path);
    const std::string literal = "reply %s%n %d 100%\n";
    log(4, literal.c_str());
    log_printf(4, "%s", literal.c_str());
    std::string echoed = err.text();

    std::string expected_tail = prefix("WARNING  ") + literal;
    for (const std::string& text : {read_file(log_path), echoed}) {
        std::vector<std::string> lines = lines_of(text);
        ASSERT_EQ(lines.size(), 2u) << text;
        for (const std::string& line : lines) EXPECT_EQ(line.substr(15), expected_tail);
    }

    if (!syslog_socket.active()) GTEST_SKIP() << "/dev/log belongs to another logger; syslog not checked";
    std::vector<syslog_record> records = syslog_socket.records();
    ASSERT_EQ(records.size(), 2u);
    for (const syslog_record& record : records) EXPECT_EQ(record.text, literal);
}

TEST_F(LogSink, CutsFormattedTextAt2047CharactersAndAddsNoLineFeed) {
    ASSERT_EQ(open_log(log_path.c_str(), IDENT), 1);
    output_capture err(err_path);
    log_printf(6, "%s\n", std::string(3000, 'y').c_str());
    log(6, "next\n");
    std::string echoed = err.text();

    // The cut takes the line feed, so the next entry follows on the same line.
    std::string log_text = read_file(log_path);
    std::vector<std::string> lines = lines_of(log_text);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    std::string first = prefix("INFO     ") + std::string(2047, 'y');
    ASSERT_EQ(line.substr(15, first.size()), first);
    std::string rest = line.substr(15 + first.size());
    EXPECT_EQ(rest.substr(15), prefix("INFO     ") + "next\n");
    EXPECT_EQ(echoed, log_text);
}

TEST_F(LogSink, IsSilentBeforeOpenAndAfterClose) {
    syslog_listener syslog_socket;
    output_capture err(err_path);
    log(3, "before open\n");
    log_printf(5, "%s\n", "before open, formatted");
    ASSERT_EQ(open_log(log_path.c_str(), IDENT), 1);
    log(5, "while open\n");
    EXPECT_EQ(close_log(), 1);
    log(3, "after close\n");
    log_printf(0, "%s\n", "after close, formatted");
    EXPECT_EQ(close_log(), 1);  // nothing left to close
    std::string echoed = err.text();

    std::string only_entry = prefix("NOTICE   ") + "while open\n";
    std::string log_text = read_file(log_path);
    ASSERT_EQ(lines_of(log_text).size(), 1u) << log_text;
    EXPECT_EQ(log_text.substr(15), only_entry);
    EXPECT_EQ(echoed, log_text);

    if (!syslog_socket.active()) GTEST_SKIP() << "/dev/log belongs to another logger; syslog not checked";
    std::vector<syslog_record> records = syslog_socket.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "while open\n");
}

TEST_F(LogSink, StaysSilentWhenTheFileCannotBeOpened) {
    output_capture err(err_path);
    EXPECT_EQ(open_log((dir.path() + "/missing/brakvel.log").c_str(), IDENT), 0);
    log(1, "nowhere\n");
    log_printf(7, "%s\n", "nowhere either");
    EXPECT_EQ(close_log(), 1);
    EXPECT_EQ(err.text(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
}

// The descriptor that this process holds on path, or -1.
int descriptor_of(const std::string& path) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) return std::stoi(entry.path().filename());
    }
    return -1;
}

TEST_F(LogSink, AppendsToAnExistingFileAndOpensAReadableCloseOnExecStream) {
    dir.write("brakvel.log", "earlier run\n");
    ASSERT_EQ(open_log(log_path.c_str(), IDENT), 1);
    int fd = descriptor_of(log_path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    int status_flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(status_flags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(status_flags & O_APPEND, O_APPEND);
    EXPECT_EQ(status_flags & O_ASYNC, 0);
    {
        output_capture err(err_path);
        log(7, "appended\n");
    }
    EXPECT_EQ(close_log(), 1);

    std::vector<std::string> lines = lines_of(read_file(log_path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier run\n");
    EXPECT_EQ(lines[1].substr(15), prefix("DEBUG    ") + "appended\n");
}

TEST_F(LogSink, CreatesAMissingFileWithModeReducedByUmask) {
    mode_t previous = umask(027);
    int opened = open_log(log_path.c_str(), IDENT);
    umask(previous);
    ASSERT_EQ(opened, 1);
    struct stat created;
    ASSERT_EQ(stat(log_path.c_str(), &created), 0);
    EXPECT_EQ(created.st_mode & 0777, 0640u);
}
