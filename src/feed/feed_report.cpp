// The feed's reader of the poll: block records, point records by exception
// and one cycle record per cycle, with the reads of each device counted.
#include "feed/feed_report.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <vector>

#include "config/config.h"
#include "feed/feed.h"
#include "feed/feed_json.h"
#include "log/log.h"
#include "modbus/exception_reply.h"
#include "modbus/modbus_rtu.h"
#include "rules/freshness.h"
#include "rules/points.h"

namespace {

struct report_state {
    std::vector<feed_device_reads> reads;  // per device, in file order
    double cycle_started_s = 0;            // since the last cycle record
};
report_state report;

// The index comes from the address, so device must be an element of devices itself; a reference to
// a copy gives a meaningless index.
size_t device_index(const device_config& device) { return static_cast<size_t>(&device - devices.data()); }

void count_read(const device_config& device, bool ok) {
    size_t index = device_index(device);
    // reads is sized in feed_report_start; an index past that size, as while it is still empty, is
    // dropped instead of written out of bounds.
    if (index >= report.reads.size()) return;
    if (ok)
        ++report.reads[index].ok;
    else
        ++report.reads[index].failed;
}

timespec point_time;  // the time of the points being published

// Handed to points_after_device as a callback; its parameters carry no time, so it takes the stamp
// from point_time.
void publish_point(const device_config& device, const point_config& point, double value, bool good) {
    feed_point(point_time, device.name.c_str(), point.name.c_str(), value, good, point.unit.c_str());
}

}  // namespace

void feed_report_start() {
    if (settings.feed_socket.empty()) return;
    if (!feed_open(settings.feed_socket.c_str())) {
        log_printf(LOG_WARNING, "Feed: cannot make a socket for %s: %s\n", settings.feed_socket.c_str(),
                   strerror(errno));
        return;
    }
    // One zeroed counter pair per device. The entries borrow each name's c_str(), so devices must
    // not be resized or renamed while the feed reports.
    report.reads.assign(devices.size(), feed_device_reads{});
    for (size_t i = 0; i < devices.size(); ++i) report.reads[i].device = devices[i].name.c_str();
    points_prepare();
    report.cycle_started_s = freshness_clock_s();
}

const char* feed_result_word(int result, int exception_code) {
    switch (result) {
        case MODBUS_OK: return "ok";
        case MODBUS_ERR_TIMEOUT: return "timeout";
        case MODBUS_ERR_CRC: return exception_code != 0 ? "exception" : "crc";
        case MODBUS_ERR_SLAVE: return "slave";
        case MODBUS_ERR_FUNCTION: return "function";
        default: return "port";
    }
}

// Fixed reasons come back as literals, the others in one static buffer that the next formatted
// reason overwrites, so two threads must not call this at once.
const char* feed_failure_reason(int result, int exception_code) {
    static char reason[96];
    switch (result) {
        case MODBUS_ERR_TIMEOUT: snprintf(reason, sizeof reason, "no reply within %d ms", settings.poll_time); break;
        case MODBUS_ERR_CRC:
            if (exception_code == 0) return "reply failed its CRC check";
            // Code 2 gives "exception reply 2 (illegal data address)"; code 7 has no words in the
            // table and gives "exception reply 7".
            if (const char* words = modbus_exception_text(exception_code))
                snprintf(reason, sizeof reason, "exception reply %d (%s)", exception_code, words);
            else
                snprintf(reason, sizeof reason, "exception reply %d", exception_code);
            break;
        case MODBUS_ERR_SLAVE: return "reply from another slave";
        case MODBUS_ERR_FUNCTION: return "reply with an unexpected function code";
        default: snprintf(reason, sizeof reason, "failed read (%d)", result); break;
    }
    return reason;
}

void feed_report_block_read(const device_config& device, const register_block& block, int result, int exception_code,
                            double reply_ms) {
    if (!feed_enabled()) return;
    count_read(device, result == MODBUS_OK);
    feed_block(feed_clock_now(), device.name.c_str(), block.name.c_str(), feed_result_word(result, exception_code),
               result == MODBUS_ERR_CRC ? exception_code : 0, reply_ms);
}

// A script counts as one read of its device, completed or not, but sends no block record.
void feed_report_script(const device_config& device, bool completed) {
    if (feed_enabled()) count_read(device, completed);
}

void feed_report_device_done(const device_config& device) {
    if (!feed_enabled() || device.points.empty()) return;
    // Set before the call below, as publish_point reads it; the points of this pass share one
    // stamp.
    point_time = feed_clock_now();
    points_after_device(device, freshness_clock_s(), publish_point);
}

void feed_report_cycle_end() {
    if (!feed_enabled()) return;
    double now_s = freshness_clock_s();
    // now_s both ends this cycle and starts the next, so no time falls between them: a cycle from
    // 12.0 to 12.25 s is sent as 250 ms.
    feed_cycle((now_s - report.cycle_started_s) * 1000, settings.poll_time, report.reads.data(), report.reads.size());
    report.cycle_started_s = now_s;
    // Zeroed only after feed_cycle was handed the counters; the device pointers stay for the next
    // cycle.
    for (feed_device_reads& reads : report.reads) reads.ok = reads.failed = 0;
}
