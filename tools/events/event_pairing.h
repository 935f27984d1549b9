// Pairs the queue's records with the feed's records of the same events. The
// daemon sends an event's (or a communication error's) feed record before
// its queue record, so the feed's record is waiting by the time the queue's
// is taken. The feed's records are kept in arrival order; a queue record
// with text Q takes the oldest kept record whose queue_text is Q, and the
// older ones before it, whose queue records never came, are let go. A queue
// record with no such feed record is published from the queue alone: the
// queue decides what happened, the feed only adds to it.
//
// With a backlog in the queue, the feed may already hold a later event of
// the same text while the earlier one's feed record was dropped. The
// daemon's counter tells them apart: once a record has been paired, the
// next queue record of the same daemon (pid) is the counter after it, so a
// feed record with a higher counter belongs to a later queue record and is
// left for it.
#pragma once

#include <stddef.h>
#include <time.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Feed records kept for pairing at the most; the oldest goes first.
constexpr size_t PAIRING_LIMIT = 4096;

class event_pairing {
public:
    // Keeps an "event" or "comm_error" record from the feed; others are
    // ignored. arrived_ms: a monotonic time in milliseconds.
    void keep(const nlohmann::json& record, long long arrived_ms);
    // The feed's record for the queue record with this text, or none.
    std::optional<nlohmann::json> pair(std::string_view queue_text);
    // Whether a feed record arrived since since_ms whose queue record has
    // not been taken yet: the queue should be looked at again soon.
    bool awaiting(long long since_ms) const;
    // Records let go unpaired (their queue record never came, or the
    // limit was reached), since the start.
    unsigned long long let_go() const { return let_go_; }

private:
    struct kept {
        std::string queue_text;
        nlohmann::json record;
        long long arrived_ms;
    };
    std::deque<kept> kept_;
    unsigned long long let_go_ = 0;
    // The daemon's pid and the counter the next queue record should have,
    // once a record has been paired (next_counter_ 0 before).
    long long pid_ = 0;
    long long next_counter_ = 0;
};
