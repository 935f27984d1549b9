// The wait of brakvel-events: ppoll under the daemon's mask inside a wait,
// which lets the termination signals in for the time of the wait only.
#include "termination.h"

#include <poll.h>

#include "core/signals.h"

bool termination_requested() { return received_signal != 0; }

wait_result wait_for(int fd, bool want_write, int timeout_ms) {
    return wait_for_us(fd, want_write, -1, timeout_ms * 1000LL);
}

wait_result wait_for_us(int fd, bool want_write, int other_fd, long long timeout_us) {
    wait_result result;
    if (termination_requested()) return result;
    if (timeout_us < 0) timeout_us = 0;
    timespec timeout = {static_cast<time_t>(timeout_us / 1000000), static_cast<long>(timeout_us % 1000000) * 1000L};
    short events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
    pollfd watched[2] = {{fd, events, 0}, {other_fd, POLLIN, 0}};
    if (ppoll(watched, 2, &timeout, &signal_mask_inside_wait) > 0) {
        // An error or hang-up counts as readable: the read then says what it is.
        result.readable = watched[0].revents & (POLLIN | POLLERR | POLLHUP);
        result.writable = watched[0].revents & POLLOUT;
        result.other_readable = watched[1].revents & (POLLIN | POLLERR | POLLHUP);
    }
    return result;
}
