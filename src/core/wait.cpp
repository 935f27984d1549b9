// The one wait primitive: ppoll with the termination signals let in for the
// wait's duration only. One system call per wait, rebuilt each time; ppoll
// has no descriptor-number limit and takes the timeout as a timespec.
#include "core/wait.h"

#include <errno.h>
#include <poll.h>

#include "core/signals.h"

int wait_readable(int fd, int timeout_ms) {
    if (timeout_ms < 0) {
        errno = EINVAL;
        return -1;
    }
    timespec timeout = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    pollfd watched = {fd, POLLIN, 0};
    // ppoll ignores a negative fd, which makes the same call a plain sleep.
    int result = ppoll(&watched, 1, &timeout, &signal_mask_inside_wait);
    int saved_errno = errno;
    exit_if_signalled();
    if (result < 0) {
        errno = saved_errno;
        return -1;
    }
    if (result == 0) return 0;
    // A descriptor that is not open fails, as it does with select.
    if (watched.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    // POLLHUP or POLLERR count as readable: the read then reports what is wrong.
    return 1;
}

void pause_ms(int ms) {
    if (ms > 0) wait_readable(-1, ms);
}

void check_for_signal() { wait_readable(-1, 0); }
