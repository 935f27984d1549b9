// The one wait primitive: readiness, time-outs and failures as select would
// give them, and a termination signal that ends every wait at once, also
// one that arrived just before the wait began.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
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
        temp_dir dir;
        std::string err_path = dir.path() + "/stderr";
        long long started = now_ms();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!freopen(err_path.c_str(), "w", stderr)) _exit(98);
            install_signal_handlers();
            kill(getpid(), signal_number);  // blocked: stays pending
            pause_ms(5000);
            _exit(99);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_LT(now_ms() - started, 2000);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(read_file(err_path), "Received signal: " + std::to_string(signal_number) + "\n");
    }
}

}  // namespace
