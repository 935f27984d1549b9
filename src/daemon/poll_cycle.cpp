// The poll cycle: the daemon's main loop over the devices, with the fixed
// pauses of its schedule.
#include "daemon/poll_cycle.h"

#include <limits.h>

#include "config/config.h"
#include "core/block_path.h"
#include "core/wait.h"
#include "daemon/poll_feed.h"
#include "poll/device_port.h"
#include "poll/poll_report.h"
#include "poll/register_poll.h"
#include "poll/script.h"
#include "rules/freshness.h"

namespace {

constexpr int DEVICE_PAUSE_MS = 5;

// 4 x poll_time. A negative poll_time (which the loader lets through) is
// taken by its magnitude here, so the cycle neither spins nor sleeps for
// practically ever; its reads fail like a select with a negative timeout.
long long cycle_pause_ms(int32_t poll_time) {
    long long pause = 4LL * poll_time;
    return pause < 0 ? -pause : pause;
}

// The wait primitive takes an int; a pause longer than that goes in pieces.
void pause_long(long long ms) {
    while (ms > 0) {
        int piece = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        pause_ms(piece);
        ms -= piece;
    }
}

}  // namespace

BLOCK_PATH void poll_cycle(const poll_context& context) {
    poll_feed_start();
    for (;;) {
        if (freshness_ages_read()) freshness_refresh_ages(freshness_clock_s());
        retry_lost_ports();
        // The last device's pause and the cycle's are one sleep of the
        // same length: one wake-up fewer per cycle, and one oversleep fewer.
        // The feed hears of the cycle's end before it.
        long long pause_after_cycle = cycle_pause_ms(context.poll_time);
        for (size_t i = 0; i < devices.size(); ++i) {
            device_config& device = devices[i];
            if (device.protocol == PROTOCOL_MODBUS)
                poll_modbus_device(device, context);
            else if (device.protocol == PROTOCOL_TEXTIO)
                poll_text_device(device, context);
            poll_feed_device_done(device);
            if (i + 1 < devices.size())
                pause_ms(DEVICE_PAUSE_MS);
            else
                pause_after_cycle += DEVICE_PAUSE_MS;
        }
        poll_feed_cycle_end(context.poll_time);
        pause_long(pause_after_cycle);
    }
}
