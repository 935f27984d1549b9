// The feed's sender. The batch is one buffer that keeps its capacity from
// cycle to cycle, cut into datagrams of whole records; a datagram is one
// sendto with MSG_DONTWAIT on an unconnected socket, so a reader that comes
// and goes is found again at the next send. Every failure of a send is a
// drop (a full socket queue, no reader bound, no socket file, no buffers).
#include "feed/feed.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <vector>

#include "feed/feed_json.h"
#include "log/log.h"

namespace {

// Asked of the kernel for the bytes in flight towards the reader: a
// cycle's datagrams fit while the reader keeps up (capped by wmem_max).
constexpr int FEED_SEND_BUFFER_BYTES = 1 << 20;
constexpr size_t FEED_BATCH_RESERVE = 8 * FEED_DATAGRAM_BYTES;
// Room kept for the end of a cycle record while its devices are written.
constexpr size_t CYCLE_TAIL_BYTES = 64;

struct feed_state {
    int fd = -1;
    sockaddr_un address{};
    socklen_t address_length = 0;
    std::vector<char> batch;                     // the cycle's records, datagram after datagram
    std::vector<size_t> datagram_ends;           // where each closed datagram ends in batch
    std::vector<uint32_t> record_counts;         // records per datagram, the open one last
    unsigned long long dropped_since_cycle = 0;  // since the last cycle record that got through
    unsigned long long dropped_total = 0;
    bool dropping = false;
};
feed_state feed;

char scratch[FEED_DATAGRAM_BYTES];  // the record being formatted

void count_drop(unsigned long long records, int error) {
    feed.dropped_since_cycle += records;
    feed.dropped_total += records;
    if (feed.dropping) return;
    feed.dropping = true;
    log_printf(LOG_WARNING, "Feed: cannot send to %s (%s) -- dropping records until it takes them\n",
               feed.address.sun_path, strerror(error));
}

// One datagram; true when it went out.
bool send_datagram(const char* data, size_t length, uint32_t records) {
    ssize_t sent = sendto(feed.fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&feed.address), feed.address_length);
    if (sent < 0) {
        count_drop(records, errno);
        return false;
    }
    if (feed.dropping) {
        feed.dropping = false;
        log_printf(LOG_NOTICE, "Feed: %s takes records again, %llu dropped so far\n", feed.address.sun_path,
                   feed.dropped_total);
    }
    return true;
}

size_t open_datagram_start() { return feed.datagram_ends.empty() ? 0 : feed.datagram_ends.back(); }

// Appends the record in scratch[0..length) (its line feed included) to the batch.
void batch_record(size_t length) {
    if (feed.record_counts.empty()) feed.record_counts.push_back(0);
    if (feed.batch.size() - open_datagram_start() + length > FEED_DATAGRAM_BYTES) {
        feed.datagram_ends.push_back(feed.batch.size());
        feed.record_counts.push_back(0);
    }
    feed.batch.insert(feed.batch.end(), scratch, scratch + length);
    ++feed.record_counts.back();
}

// Ends the record the writer holds with its line feed; its length, or 0
// when it did not fit a datagram (then it is dropped).
size_t finish_record(json_writer& out) {
    out.raw("}\n", 2);
    if (!out.full) return out.length();
    count_drop(1, EMSGSIZE);
    return 0;
}

// Sends the batch's datagrams, the last of them only when send_last
// (otherwise it stays, as the open one). Whether the last one sent got through.
bool send_batch(bool send_last) {
    size_t start = 0;
    size_t datagrams = feed.record_counts.size();
    bool through = true;
    for (size_t i = 0; i < datagrams; ++i) {
        size_t end = i < feed.datagram_ends.size() ? feed.datagram_ends[i] : feed.batch.size();
        if (i + 1 == datagrams && !send_last) {
            feed.batch.erase(feed.batch.begin(), feed.batch.begin() + static_cast<long>(start));
            feed.datagram_ends.clear();
            feed.record_counts[0] = feed.record_counts[i];
            feed.record_counts.resize(1);
            return through;
        }
        if (end > start) through = send_datagram(feed.batch.data() + start, end - start, feed.record_counts[i]);
        start = end;
    }
    feed.batch.clear();
    feed.datagram_ends.clear();
    feed.record_counts.clear();
    return through;
}

// Milliseconds kept to the microsecond.
double to_microseconds(double ms) { return static_cast<double>(static_cast<long long>(ms * 1000 + 0.5)) / 1000; }

void begin_record(json_writer& out, const char* type, const timespec& when) {
    out.raw("{\"type\":");
    out.string(type);
    out.raw(",\"time\":");
    out.time(when);
}

void field(json_writer& out, const char* name) {
    out.raw(",\"");
    out.raw(name);
    out.raw("\":");
}

void string_field(json_writer& out, const char* name, const char* value) {
    field(out, name);
    out.string(value);
}

// Sends a record of its own at once, after what the batch holds.
void send_now(json_writer& out) {
    size_t length = finish_record(out);
    send_batch(true);
    if (length > 0) send_datagram(scratch, length, 1);
}

// Ends a record that goes with a queue record (its text, the count of queue
// records raised, this process) and sends it at once.
void send_queue_linked(json_writer& out, const char* queue_text, unsigned long long counter) {
    string_field(out, "queue_text", queue_text);
    field(out, "counter");
    out.integer(static_cast<long long>(counter));
    field(out, "pid");
    out.integer(getpid());
    send_now(out);
}

}  // namespace

bool feed_open(const char* path) {
    feed_close();
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int size = FEED_SEND_BUFFER_BYTES;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    feed.fd = fd;
    feed.address.sun_family = AF_UNIX;
    strncpy(feed.address.sun_path, path, sizeof feed.address.sun_path - 1);
    feed.address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(feed.address.sun_path) + 1);
    feed.batch.reserve(FEED_BATCH_RESERVE);
    feed.datagram_ends.reserve(FEED_BATCH_RESERVE / FEED_DATAGRAM_BYTES);
    feed.record_counts.reserve(FEED_BATCH_RESERVE / FEED_DATAGRAM_BYTES);
    return true;
}

bool feed_enabled() { return feed.fd >= 0; }

void feed_close() {
    if (feed.fd >= 0) close(feed.fd);
    feed = feed_state{};
}

void feed_point(const timespec& when, const char* device, const char* name, double value, bool good, const char* unit) {
    if (feed.fd < 0) return;
    json_writer out(scratch, sizeof scratch);
    begin_record(out, "point", when);
    string_field(out, "device", device);
    string_field(out, "name", name);
    field(out, "value");
    out.number(value);
    string_field(out, "quality", good ? "good" : "stale");
    string_field(out, "unit", unit);
    if (size_t length = finish_record(out)) batch_record(length);
}

void feed_block(const timespec& when, const char* device, const char* block, const char* result, int exception,
                double reply_ms) {
    if (feed.fd < 0) return;
    json_writer out(scratch, sizeof scratch);
    begin_record(out, "block", when);
    string_field(out, "device", device);
    string_field(out, "block", block);
    string_field(out, "result", result);
    field(out, "exception");
    out.integer(exception);
    field(out, "reply_ms");
    out.number(to_microseconds(reply_ms));
    if (size_t length = finish_record(out)) batch_record(length);
}

void feed_event(const char* id, const char* name, const char* level, const char* message, const char* device,
                const char* queue_text, unsigned long long counter) {
    if (feed.fd < 0) return;
    json_writer out(scratch, sizeof scratch);
    begin_record(out, "event", feed_clock_now());
    string_field(out, "id", id);
    string_field(out, "name", name);
    string_field(out, "level", level);
    string_field(out, "message", message);
    string_field(out, "device", device);
    send_queue_linked(out, queue_text, counter);
}

void feed_comm_error(const char* device, const char* block, const char* reason, const char* queue_text,
                     unsigned long long counter) {
    if (feed.fd < 0) return;
    json_writer out(scratch, sizeof scratch);
    begin_record(out, "comm_error", feed_clock_now());
    string_field(out, "device", device);
    string_field(out, "block", block);
    string_field(out, "reason", reason);
    send_queue_linked(out, queue_text, counter);
}

void feed_alarm(const char* id, const char* name, bool active, const timespec& since, const char* message,
                const char* device) {
    if (feed.fd < 0) return;
    json_writer out(scratch, sizeof scratch);
    begin_record(out, "alarm", feed_clock_now());
    string_field(out, "id", id);
    string_field(out, "name", name);
    string_field(out, "state", active ? "active" : "normal");
    field(out, "since");
    out.time(since);
    string_field(out, "message", message);
    string_field(out, "device", device);
    send_now(out);
}

void feed_cycle(double period_ms, int poll_time_ms, const feed_device_reads* devices, size_t count) {
    if (feed.fd < 0) return;
    // Every datagram but the last goes first, so that the record counts the
    // drops among them.
    send_batch(false);
    json_writer out(scratch, sizeof scratch);
    begin_record(out, "cycle", feed_clock_now());
    field(out, "period_ms");
    out.number(to_microseconds(period_ms));
    field(out, "poll_time_ms");
    out.integer(poll_time_ms);
    field(out, "devices");
    out.raw("[");
    out.end -= CYCLE_TAIL_BYTES;
    for (size_t i = 0; i < count && !out.full; ++i) {
        char* before = out.at;
        if (i > 0) out.raw(",");
        out.raw("{\"device\":");
        out.string(devices[i].device);
        out.raw(",\"ok\":");
        out.integer(devices[i].ok);
        out.raw(",\"failed\":");
        out.integer(devices[i].failed);
        out.raw("}");
        if (out.full) out.at = before;  // the devices that fit
    }
    out.end += CYCLE_TAIL_BYTES;
    out.full = false;
    out.raw("]");
    field(out, "dropped");
    out.integer(static_cast<long long>(feed.dropped_since_cycle));
    size_t length = finish_record(out);
    if (length == 0) {
        send_batch(true);
        return;
    }
    // The cycle record ends the last datagram: when that one gets through,
    // the drops it reports have been told.
    unsigned long long reported = feed.dropped_since_cycle;
    batch_record(length);
    if (send_batch(true)) feed.dropped_since_cycle -= reported;
}

unsigned long long feed_dropped_total() { return feed.dropped_total; }
