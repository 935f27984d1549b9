// The wait of brakvel-events: the house's wait in the form that does not
// exit, which lets the termination signals in for the time of the wait only.
#include "termination.h"

#include "core/signals.h"
#include "core/wait.h"

bool termination_requested() { return received_signal != 0; }

wait_result wait_for(int fd, bool want_write, int timeout_ms) {
    return wait_for_us(fd, want_write, -1, timeout_ms * 1000LL);
}

wait_result wait_for_us(int fd, bool want_write, int other_fd, long long timeout_us) {
    wait_result result;
    if (termination_requested()) return result;
    wait_outcome seen = wait_ready(fd, want_write, timeout_us < 0 ? 0 : timeout_us, other_fd);
    result.readable = seen.readable;
    result.writable = seen.writable;
    result.other_readable = seen.other_readable;
    return result;
}
