// The one wait primitive: readiness, time-outs and failures as select would
// give them, and a termination signal that ends every wait at once, also
// one that arrived just before the wait began.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/signals.h"
#include "core/wait.h"
#include "test_support.h"

namespace {

TEST(WaitReadable, ReportsReadinessTimeoutsAndFailures) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(wait_readable(fds[0], 0), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(wait_readable(fds[0], 1000), 1);

    errno = 0;
    EXPECT_EQ(wait_readable(fds[0], -1), -1);
    EXPECT_EQ(errno, EINVAL);

    close(fds[0]);
    close(fds[1]);
    errno = 0;
    EXPECT_EQ(wait_readable(fds[0], 100), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(WaitReadable, SleepsItsWholeTimeWithoutADescriptor) {
    long long started = now_ms();
    pause_ms(60);
    EXPECT_GE(now_ms() - started, 60);
}

// In a child: signals installed as the daemon installs them, a termination
// signal made pending before the wait, then a long pause. The pause must not
// be slept out.
TEST(WaitReadable, ASignalPendingBeforeThePauseEndsItAtOnce) {
    for (int signal_number : {SIGTERM, SIGINT}) {
        long long started = now_ms();
        background_program child([&] {
            install_signal_handlers();
            kill(getpid(), signal_number);  // blocked: stays pending
            pause_ms(5000);
            _exit(99);
        });
        std::optional<int> status = child.wait_exit(10000);
        ASSERT_TRUE(status);
        EXPECT_LT(now_ms() - started, 2000);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(child.err(), "Received signal: " + std::to_string(signal_number) + "\n");
    }
}

}  // namespace
