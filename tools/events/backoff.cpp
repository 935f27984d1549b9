// Jittered exponential backoff, seeded per process so that no two sites
// draw the same pauses.
#include "backoff.h"

#include <algorithm>

backoff::backoff(int shortest_ms, int longest_ms)
    : shortest_ms_(shortest_ms), longest_ms_(longest_ms), random_(std::random_device{}()) {
    reset();
}

int backoff::next_pause_ms() {
    std::uniform_int_distribution<long long> draw(window_ms_ / 2, window_ms_);
    long long pause = std::clamp<long long>(draw(random_), shortest_ms_, longest_ms_);
    window_ms_ = std::max<long long>(std::min<long long>(window_ms_ * 2, longest_ms_), 2LL * shortest_ms_);
    return static_cast<int>(pause);
}

void backoff::reset() { window_ms_ = 2LL * shortest_ms_; }
