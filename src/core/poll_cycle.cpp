#include "core/poll_cycle.h"

#include "config/config.h"
#include "core/wait.h"
#include "modbus/modbus_rtu.h"
#include "textio/textio.h"

namespace {

constexpr int DEVICE_PAUSE_MS = 5;

// 4 x poll_time. A negative poll_time (which the loader lets through) is
// taken by its magnitude here, so the cycle neither spins nor sleeps for
// practically ever; its reads fail like a select with a negative timeout.
int cycle_pause_ms() {
    long long pause = 4LL * settings.poll_time;
    if (pause < 0) pause = -pause;
    return pause > 0x7fffffff ? 0x7fffffff : static_cast<int>(pause);
}

}  // namespace

void poll_cycle() {
    for (;;) {
        for (device_config& device : devices) {
            if (device.protocol == PROTOCOL_MODBUS)
                poll_modbus_device(device);
            else if (device.protocol == PROTOCOL_TEXTIO)
                poll_text_device(device);
            pause_ms(DEVICE_PAUSE_MS);
        }
        pause_ms(cycle_pause_ms());
    }
}
