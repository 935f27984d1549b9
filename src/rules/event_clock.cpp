// The clock of events and alarms, which a test can stop.
#include "rules/event_clock.h"

#include <time.h>

namespace {

bool stopped = false;
int64_t stopped_at_ms = 0;

int64_t milliseconds_of(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

event_time event_clock_now() {
    if (stopped) return {static_cast<int32_t>(stopped_at_ms / 1000), stopped_at_ms, stopped_at_ms};
    // time() may lag the fine wall clock by a tick; the seconds are taken
    // from it so that they agree with every other reader of time().
    return {static_cast<int32_t>(time(nullptr)), milliseconds_of(CLOCK_REALTIME), milliseconds_of(CLOCK_MONOTONIC)};
}

int32_t event_clock_seconds() {
    if (stopped) return static_cast<int32_t>(stopped_at_ms / 1000);
    return static_cast<int32_t>(time(nullptr));
}

void event_clock_stop_at(int64_t wall_ms) {
    stopped = true;
    stopped_at_ms = wall_ms;
}

void event_clock_release() { stopped = false; }
