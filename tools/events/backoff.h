// The pause before the next attempt to reach the broker: exponential with
// jitter, so that sites which lost the same broker at the same moment do not
// come back to it in lockstep. The window starts at twice the shortest pause
// and doubles after every failure up to the longest pause; each pause is drawn at
// random from the upper half of the window, and never shorter than the
// shortest pause nor longer than the longest.
#pragma once

#include <random>

class backoff {
public:
    backoff(int shortest_ms, int longest_ms);
    // The pause before the next attempt, after a failure; widens the window.
    int next_pause_ms();
    // After a success: the next failure starts from the smallest window.
    void reset();

private:
    int shortest_ms_;
    int longest_ms_;
    long long window_ms_;
    std::mt19937 random_;
};
