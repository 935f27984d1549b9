// The alarm state file. A text file, one line per alarm between a header and
// a trailer that counts the lines and carries the SHA-256 of all before it:
//
//   brakvel alarm states 1
//   alarm <TAB> id <TAB> active|normal <TAB> since_ms <TAB> last_fired <TAB> device <TAB> message
//   end <TAB> count <TAB> sha256
//
// Texts are escaped as C strings (g_strescape), so a tab, a line feed or any
// byte of a message stays on its line. A file without its trailer was cut
// short; one whose sum does not match was damaged; either way none of it is
// used.
#include "rules/alarm_store.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "config/alarm_config.h"
#include "config/config.h"
#include "core/write_all.h"
#include "log/log.h"
#include "rules/alarm.h"
#include "rules/event_clock.h"

namespace {

constexpr const char* STATE_FILE_HEADER = "brakvel alarm states 1";
constexpr const char* STATE_FILE_NEW_SUFFIX = ".new";
constexpr const char* STATE_FILE_DAMAGED_SUFFIX = ".damaged";
// A state file larger than this is not one the daemon wrote (10,000 alarms
// with long messages take a few MiB).
constexpr off_t STATE_FILE_MAX_BYTES = 64LL * 1024 * 1024;

bool store_open = false;
std::string state_dir;   // absolute
std::string state_path;  // state_dir/ALARM_STATE_FILE
bool save_failing = false;

std::string escaped(const std::string& text) {
    gchar* escaped_text = g_strescape(text.c_str(), nullptr);
    std::string result(escaped_text);
    g_free(escaped_text);
    return result;
}

std::string unescaped(const std::string& text) {
    gchar* plain = g_strcompress(text.c_str());
    std::string result(plain);
    g_free(plain);
    return result;
}

std::string sha256_of(const std::string& text) {
    gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()),
                                             text.size());
    std::string result(sum);
    g_free(sum);
    return result;
}

std::string state_file_text() {
    std::string text = STATE_FILE_HEADER;
    text += '\n';
    size_t count = 0;
    for (const state_rule& rule : states) {
        if (!rule.alarm) continue;
        const rule_alarm& alarm = *rule.alarm;
        text += "alarm\t" + escaped(rule.id) + '\t' + (alarm.active ? "active" : "normal") + '\t' +
                std::to_string(alarm.since_ms) + '\t' + std::to_string(rule.last_fired) + '\t' +
                escaped(alarm.device) + '\t' + escaped(alarm.last_message) + '\n';
        ++count;
    }
    std::string sum = sha256_of(text);
    text += "end\t" + std::to_string(count) + '\t' + sum + '\n';
    return text;
}

// The whole file anew beside the old one, synced, renamed over it, and the
// directory synced, so that after a crash at any moment the file is either
// the old one or the new one. The errno of the failed step, or 0.
int write_state_file(const std::string& text) {
    int dir_fd = open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return errno;
    std::string new_name = std::string(ALARM_STATE_FILE) + STATE_FILE_NEW_SUFFIX;
    int error = 0;
    int fd = openat(dir_fd, new_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = errno;
    } else {
        errno = 0;  // a write that takes nothing sets none
        if (!write_all(fd, text.data(), text.size()) || fsync(fd) != 0) error = errno ? errno : EIO;
        if (close(fd) != 0 && error == 0) error = errno;
        if (error == 0 && renameat(dir_fd, new_name.c_str(), dir_fd, ALARM_STATE_FILE) != 0) error = errno;
        if (error == 0 && fsync(dir_fd) != 0) error = errno;
        if (error != 0) unlinkat(dir_fd, new_name.c_str(), 0);
    }
    close(dir_fd);
    return error;
}

bool parse_integer(const std::string& text, long long low, long long high, long long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// The fields of one alarm line, or false.
bool parse_alarm_line(const std::string& line, saved_alarm_state& saved) {
    gchar** fields = g_strsplit(line.c_str(), "\t", -1);
    bool ok = g_strv_length(fields) == 7 && strcmp(fields[0], "alarm") == 0;
    long long since = 0;
    long long last_fired = 0;
    if (ok) {
        saved.id = unescaped(fields[1]);
        ok = (strcmp(fields[2], "active") == 0 || strcmp(fields[2], "normal") == 0) &&
             parse_integer(fields[3], 0, INT64_MAX, since) && parse_integer(fields[4], INT32_MIN, INT32_MAX, last_fired);
        saved.active = strcmp(fields[2], "active") == 0;
        saved.since_ms = since;
        saved.last_fired = static_cast<int32_t>(last_fired);
        saved.device = unescaped(fields[5]);
        saved.message = unescaped(fields[6]);
    }
    g_strfreev(fields);
    return ok;
}

// The saved alarms in file order, or false with what is wrong in problem.
bool parse_state_file(const std::string& text, std::vector<saved_alarm_state>& saved, std::string& problem) {
    const std::string header = std::string(STATE_FILE_HEADER) + '\n';
    if (text.size() < header.size() && header.compare(0, text.size(), text) == 0) {
        problem = "cut short";
        return false;
    }
    if (text.compare(0, header.size(), header) != 0) {
        problem = "not an alarm state file";
        return false;
    }
    if (text.back() != '\n') {
        problem = "cut short";
        return false;
    }
    size_t trailer = text.rfind("\nend\t", text.size() - 1);
    if (trailer == std::string::npos) {
        problem = "cut short";
        return false;
    }
    std::string body = text.substr(0, trailer + 1);
    gchar** end_fields = g_strsplit(text.substr(trailer + 1, text.size() - trailer - 2).c_str(), "\t", -1);
    long long count = -1;
    bool trailer_ok = g_strv_length(end_fields) == 3 && parse_integer(end_fields[1], 0, INT32_MAX, count) &&
                      sha256_of(body) == end_fields[2];
    g_strfreev(end_fields);
    if (!trailer_ok) {
        problem = "its checksum does not match";
        return false;
    }
    size_t start = strlen(STATE_FILE_HEADER) + 1;
    long long lines = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        saved_alarm_state alarm;
        if (!parse_alarm_line(body.substr(start, end - start), alarm)) {
            problem = "line " + std::to_string(lines + 2) + " cannot be read";
            return false;
        }
        saved.push_back(std::move(alarm));
        ++lines;
        start = end + 1;
    }
    if (lines != count) {
        problem = "it counts " + std::to_string(count) + " alarms and holds " + std::to_string(lines);
        return false;
    }
    return true;
}

// The file's text; the errno of a failure, or 0. A file that is not a regular
// one, or is far too large, reads as EINVAL / EFBIG.
int read_state_file(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return errno;
    struct stat status;
    int error = 0;
    if (fstat(fd, &status) != 0)
        error = errno;
    else if (!S_ISREG(status.st_mode))
        error = EINVAL;
    else if (status.st_size > STATE_FILE_MAX_BYTES)
        error = EFBIG;
    char piece[65536];
    while (error == 0) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        text.append(piece, static_cast<size_t>(n));
        if (static_cast<off_t>(text.size()) > STATE_FILE_MAX_BYTES) error = EFBIG;
    }
    close(fd);
    return error;
}

// The saved states onto the alarm rules of the same id; a later line of an
// id wins.
void apply(const std::vector<saved_alarm_state>& saved) {
    std::unordered_map<std::string, const saved_alarm_state*> by_id;
    for (const saved_alarm_state& alarm : saved) by_id[alarm.id] = &alarm;
    for (state_rule& rule : states) {
        if (!rule.alarm) continue;
        auto found = by_id.find(rule.id);
        if (found == by_id.end()) continue;
        const saved_alarm_state& state = *found->second;
        rule_alarm& alarm = *rule.alarm;
        alarm.active = state.active;
        alarm.since_ms = state.since_ms;
        alarm.device = state.device;
        alarm.last_message = state.message;
        rule.last_fired = state.last_fired;
        rule.alarm_busy = alarm.active;
    }
    alarm_states_replaced();
}

// What stands where the file should be and cannot be used (a damaged file,
// a directory, a FIFO, a link) is kept beside for a look, out of the way of
// the next save, in place of one kept so earlier. When even that fails, the
// next save says why.
void put_aside() { rename(state_path.c_str(), (state_path + STATE_FILE_DAMAGED_SUFFIX).c_str()); }

// The directory as an absolute path, a relative one taken from the current
// directory, with "." and ".." resolved.
std::string absolute(const std::string& dir) {
    gchar* canonical = g_canonicalize_filename(dir.c_str(), nullptr);
    std::string result(canonical);
    g_free(canonical);
    return result;
}

}  // namespace

void restore_alarm_states() {
    if (!any_alarm_rule()) return;
    state_dir = absolute(settings.state_dir.empty() ? DEFAULT_STATE_DIR : settings.state_dir);
    state_path = state_dir + "/" + ALARM_STATE_FILE;
    store_open = true;
    save_failing = false;

    // Normal since this start, unless the file says otherwise.
    int64_t start_ms = event_clock_now().wall_ms;
    for (state_rule& rule : states)
        if (rule.alarm) rule.alarm->since_ms = start_ms;

    std::string text;
    int error = read_state_file(state_path, text);
    std::vector<saved_alarm_state> saved;
    std::string problem;
    if (error == ENOENT) {
        log_printf(LOG_WARNING, "No saved alarm states in %s, every alarm starts normal\n", state_path.c_str());
    } else if (error != 0) {
        log_printf(LOG_WARNING, "Couldn't read the saved alarm states in %s (%s), every alarm starts normal\n",
                   state_path.c_str(), strerror(error));
        put_aside();
    } else if (!parse_state_file(text, saved, problem)) {
        log_printf(LOG_WARNING, "Saved alarm states in %s are damaged (%s), every alarm starts normal\n",
                   state_path.c_str(), problem.c_str());
        put_aside();
    } else {
        apply(saved);
    }
    // Written at once: the file then holds exactly this configuration's
    // alarms, and a directory that cannot be written is known from the start.
    save_alarm_states();
}

void save_alarm_states() {
    if (!store_open) return;
    int error = write_state_file(state_file_text());
    if (error != 0 && !save_failing) {
        log_printf(LOG_WARNING, "Couldn't save the alarm states in %s: %s\n", state_path.c_str(), strerror(error));
    } else if (error == 0 && save_failing) {
        log_printf(LOG_NOTICE, "Alarm states saved in %s again\n", state_path.c_str());
    }
    save_failing = error != 0;
}

const std::string& alarm_state_path() { return state_path; }

int read_alarm_state_file(const std::string& path, std::vector<saved_alarm_state>& alarms, std::string& problem) {
    std::string text;
    int error = read_state_file(path, text);
    if (error != 0) return error;
    alarms.clear();
    return parse_state_file(text, alarms, problem) ? 0 : -1;
}

void close_alarm_store() {
    store_open = false;
    save_failing = false;
    state_dir.clear();
    state_path.clear();
}
