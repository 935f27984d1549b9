// The feed's reader of the poll. A text device's script counts as one read,
// good when it ran to its end.
#include "daemon/poll_feed.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>

#include <vector>

#include "config/config.h"
#include "core/block_path.h"
#include "feed/feed.h"
#include "feed/feed_json.h"
#include "feed/feed_words.h"
#include "log/log.h"
#include "modbus/modbus_rtu.h"
#include "poll/device_port.h"
#include "rules/freshness.h"
#include "rules/points.h"

namespace {

// A text device's script in this cycle.
enum class script_state { none, failed, held };

// The vectors are filled by poll_feed_start once the socket is open and stay empty otherwise. Both
// are indexed by a device's position in devices.
struct feed_state {
    std::vector<feed_device_reads> reads;  // per device, in file order
    std::vector<script_state> scripts;     // per device
    double cycle_started_s = 0;            // since the last cycle record
    timespec point_time{};                 // the time of the points being published
};
feed_state state;

// Pointer arithmetic gives the position, so device must be the element of devices itself; a copy
// would yield a meaningless index.
size_t index_of(const device_config& device) { return static_cast<size_t>(&device - devices.data()); }

void count_read(const device_config& device, bool ok) {
    size_t index = index_of(device);
    if (index >= state.reads.size()) return;
    if (ok)
        ++state.reads[index].ok;
    else
        ++state.reads[index].failed;
}

// A failure sticks for the rest of the cycle: steps that go held, failed, held leave failed. Only
// poll_feed_device_done sets the state back to none.
void set_script(const device_config& device, script_state script) {
    size_t index = index_of(device);
    if (index < state.scripts.size() && state.scripts[index] != script_state::failed) state.scripts[index] = script;
}

void publish_point(const device_config& device, const point_config& point, double value, bool good) {
    feed_point(state.point_time, device.name.c_str(), point.name.c_str(), value, good, point.unit.c_str());
}

class feed_reader : public poll_reader {
public:
    bool reads_reply_times() const override { return true; }

    void block_done(const block_read& read) override {
        if (!feed_enabled()) return;
        count_read(read.device, read.result == MODBUS_OK);
        // The slave's code goes into the record only with MODBUS_ERR_CRC; for any other result the
        // field is 0.
        int exception = read.result == MODBUS_ERR_CRC ? read.exception_code : 0;
        feed_block(feed_clock_now(), read.device.name.c_str(), read.block.name.c_str(),
                   feed_result_word(read.result, read.exception_code), exception, read.reply_ms);
    }

    void step_done(const step_played& played) override {
        if (feed_enabled())
            set_script(played.device, played.handshake_held ? script_state::held : script_state::failed);
    }

    // A lost line fails the script; a held one too, unless it has no step.
    void script_unplayed(const device_config& device, int port_state) override {
        if (!feed_enabled()) return;
        bool nothing_to_play = port_state == DEVICE_PORT_BUSY && device.steps.empty();
        set_script(device, nothing_to_play ? script_state::held : script_state::failed);
    }
};
feed_reader reader;

}  // namespace

OFF_BLOCK_PATH void poll_feed_start() {
    if (settings.feed_socket.empty()) return;
    if (!feed_open(settings.feed_socket.c_str())) {
        log_printf(LOG_WARNING, "Feed: cannot make a socket for %s: %s\n", settings.feed_socket.c_str(),
                   strerror(errno));
        return;
    }
    state.reads.assign(devices.size(), feed_device_reads{});
    // The pointer is borrowed from the device's name and read again at each cycle's end, so
    // devices must not be resized or renamed while the feed runs.
    for (size_t i = 0; i < devices.size(); ++i) state.reads[i].device = devices[i].name.c_str();
    state.scripts.assign(devices.size(), script_state::none);
    points_prepare();
    state.cycle_started_s = freshness_clock_s();
}

poll_reader& poll_feed_reader() { return reader; }

OFF_BLOCK_PATH void poll_feed_device_done(const device_config& device) {
    if (!feed_enabled()) return;
    if (device.protocol == PROTOCOL_TEXTIO) {
        size_t index = index_of(device);
        // A script without steps that was played ran to its end.
        if (index < state.scripts.size()) {
            script_state script = state.scripts[index];
            // A script still at none although the device has steps counts as a failed read.
            count_read(device, script == script_state::held || (script == script_state::none && device.steps.empty()));
            // Without this reset a failure would carry over into the following cycles, since
            // set_script never replaces it.
            state.scripts[index] = script_state::none;
        }
        return;
    }
    if (device.points.empty()) return;
    // Taken once, so that all points published in this call carry the same time; publish_point has
    // no time parameter and reads it from state.
    state.point_time = feed_clock_now();
    points_after_device(device, freshness_clock_s(), publish_point);
}

OFF_BLOCK_PATH void poll_feed_cycle_end(int32_t poll_time) {
    if (!feed_enabled()) return;
    double now_s = freshness_clock_s();
    // The period runs from one cycle record to the next, so it includes the pause after the
    // previous cycle: 10.0 s to 12.5 s gives 2500 ms. The first one runs from poll_feed_start.
    feed_cycle((now_s - state.cycle_started_s) * 1000, poll_time, state.reads.data(), state.reads.size());
    state.cycle_started_s = now_s;
    // Cleared only after feed_cycle has read the counts; the device pointers stay, as they are set
    // just once.
    for (feed_device_reads& reads : state.reads) reads.ok = reads.failed = 0;
}
