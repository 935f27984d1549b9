// The clock of events and alarms: the wall clock in seconds (as time()
// gives them, for the quantize limit) and in milliseconds (for the times an
// alarm reports), and a steady clock for an alarm's delays. A test can stop
// it at a time of its choosing and move it on by hand.
#pragma once

#include <stdint.h>

struct event_time {
    int32_t seconds;    // wall clock, s since the epoch
    int64_t wall_ms;    // wall clock, ms since the epoch
    int64_t steady_ms;  // monotonic, ms; only differences mean anything
};

// Now.
event_time event_clock_now();
// Now, in wall-clock seconds only (what raise_event needs).
int32_t event_clock_seconds();

// From here on the clock stands at wall_ms (all three readings derived from
// it) until it is set again or released.
void event_clock_stop_at(int64_t wall_ms);
// Back to the system's clocks.
void event_clock_release();
