// The wait of brakvel-events: ppoll under the daemon's mask inside a wait,
// which lets the termination signals in for the time of the wait only.
#include "termination.h"

#include <poll.h>

#include "core/signals.h"

bool termination_requested() { return received_signal != 0; }

wait_result wait_for(int fd, bool want_write, int timeout_ms) {
    wait_result result;
    if (termination_requested()) return result;
    if (timeout_ms < 0) timeout_ms = 0;
    timespec timeout = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    short events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
    pollfd watched = {fd, events, 0};
    if (ppoll(&watched, 1, &timeout, &signal_mask_inside_wait) > 0) {
        // An error or hang-up counts as readable: the read then says what it is.
        result.readable = watched.revents & (POLLIN | POLLERR | POLLHUP);
        result.writable = watched.revents & POLLOUT;
    }
    return result;
}
