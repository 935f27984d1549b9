// The line lock: flock without blocking, tried again in short pauses of the
// one wait primitive, so a termination signal still ends the process during
// the wait and the wait keeps to its limit.
#include "serial/line_lock.h"

#include <errno.h>
#include <sys/file.h>
#include <time.h>

#include "core/block_path.h"
#include "core/wait.h"

namespace {

// How long one pause between two tries lasts.
constexpr int LINE_LOCK_RETRY_MS = 1;

}  // namespace

BLOCK_PATH bool lock_serial_line(int fd, int timeout_ms) {
    long long deadline = -1;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return true;  // no locks here: nobody else can hold one either
        long long now = monotonic_now_ms();
        if (deadline < 0) deadline = now + (timeout_ms < 0 ? 0 : timeout_ms);
        if (now >= deadline) return false;
        pause_ms(LINE_LOCK_RETRY_MS);
    }
}
