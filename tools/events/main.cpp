// brakvel-events: drains brakvel's event queue for good. Each record is
// copied out of the queue, given the next sequence number, appended to the
// spool and synced (with a broker), written as a JSON line, and only then
// taken out of the queue (take.h has the steps and what a kill at each one
// leaves); the spool hands it to the broker, while the sync runs, and lets
// it go on the broker's acknowledgement. A full spool or a full file system
// only pauses the taking: what the spool holds is published all the same,
// and the space it gives back lets the taking go on. One thread, one wait:
// the queue is looked at between waits, the broker's socket is watched
// during them.
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <mosquitto.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>

#include "broker_link.h"
#include "core/signals.h"
#include "intake.h"
#include "output.h"
#include "queue_reader.h"
#include "record_json.h"
#include "report.h"
#include "sequence.h"
#include "settings.h"
#include "site_feed.h"
#include "spool.h"
#include "take.h"
#include "termination.h"

namespace {

// The queue has no descriptor to wait on, so it is looked at between waits.
// After a record the next look comes at once; while the queue stays empty
// the pause doubles from the shortest to the longest. Idle, that is 50 looks
// a second (a system call each); a record that comes into an idle queue
// waits 20 ms at the most, far below a poll cycle of the daemon.
constexpr int QUEUE_PAUSE_MIN_MS = 1;
constexpr int QUEUE_PAUSE_MAX_MS = 20;
// How often a missing queue is looked for.
constexpr int QUEUE_LOOKUP_MS = 100;
// Records taken in a row before the broker is served again.
constexpr int TAKE_BATCH = 64;
// While the spool's file system is full, how often an append is tried
// again when the spool itself has given nothing back (someone else may have).
constexpr int FULL_DISK_RETRY_MS = 1000;
// The notices have hysteresis, so a spool that hovers at its limit does not
// flap: room again is said only once the undelivered records have fallen to
// this share of the limit, or the file system has this share of its size
// free (up to FULL_DISK_ROOM_BYTES). The taking goes on as soon as a record
// fits, said or not.
constexpr long long ROOM_AGAIN_PERCENT = 75;
constexpr long long FULL_DISK_ROOM_PERCENT = 12;
constexpr long long FULL_DISK_ROOM_BYTES = 64LL * 1024 * 1024;

// A published record waiting for its acknowledgement.
struct in_flight {
    int mid;
    bool acknowledged;
};

timespec wall_clock() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

class drain {
public:
    explicit drain(const events_settings& settings)
        : settings_(settings),
          taker_(reader_, intake_, output_, settings.broker_host.empty() ? nullptr : &spool_, sequence_,
                 [this](uint64_t seq, const timespec& taken, std::string_view text) {
                     return site_ ? site_->record_line(seq, taken, settings_.host, text)
                                  : record_line(seq, taken, settings_.host, text);
                 }) {}

    // Opens the output, the spool directory, the spool and the sequence.
    bool start();
    // Runs until a termination signal (0) or a failure (EVENTS_EXIT_FAILURE).
    int run();

private:
    bool publishing() const { return static_cast<bool>(link_); }
    void notice(const std::string& text);
    void say_spool_state(bool full);
    void say_disk_state(bool full, const std::string& why);
    bool disk_has_room() const;
    // Whether a take may be tried now (no full disk in the way).
    bool may_take();
    // Takes records while there are some and there is room; the pause
    // before the next look, or -1 after a failure.
    int take_records();
    bool settle_acknowledgements();
    void publish_pending();
    // Publishes what a take has just stored, unless a lost connection's
    // acknowledgements are still to be settled.
    void publish_stored();
    int fail(const std::string& message);

    const events_settings& settings_;
    output_sink output_;
    intake intake_;
    spool spool_;
    sequence_counter sequence_;
    std::unique_ptr<broker_link> link_;
    std::unique_ptr<site_feed> site_;  // with the daemon's feed only
    queue_reader reader_;
    record_taker taker_;
    int queue_pause_ms_ = QUEUE_PAUSE_MIN_MS;
    bool spool_full_ = false;      // at the limit, said
    bool disk_full_ = false;       // the last take found no room on the file system
    bool disk_full_said_ = false;  // said, and room not said since
    timespec disk_retry_at_{};     // when a take is tried again without space given back
    bool stuck_ = false;           // the sequence number is used up
    std::deque<in_flight> flight_;  // the oldest pending records, as published
    unsigned losses_seen_ = 0;
};

int drain::fail(const std::string& message) {
    report("%s", message.c_str());
    return EVENTS_EXIT_FAILURE;
}

bool drain::start() {
    std::string error;
    if (!output_.open(settings_.output, error)) {
        report("%s", error.c_str());
        return false;
    }
    if (g_mkdir_with_parents(settings_.spool_dir.c_str(), 0700) != 0) {
        report("cannot create the spool directory %s: %s", settings_.spool_dir.c_str(), strerror(errno));
        return false;
    }
    if (!settings_.broker_host.empty() && mosquitto_pub_topic_check(settings_.topic.c_str()) != MOSQ_ERR_SUCCESS) {
        report("the topic %s cannot be published to (no + or #)", settings_.topic.c_str());
        return false;
    }
    // What the last run left: the take it was in, then the spool and the
    // sequence that must agree with it. Damage is said, never fatal.
    std::vector<std::string> problems;
    intake_note last;
    std::string problem;
    if (!intake_.open(settings_.spool_dir, error)) {
        report("%s", error.c_str());
        return false;
    }
    if (!intake_.load(last, problem)) problems.push_back(problem);
    // The highest number a stored record has, as far as the note knows: a
    // record it was storing is stored for good once the spool holds it, or,
    // without a spool, once its line is finished in the output at the
    // settling; one it gave up on (none) is still in the queue and keeps
    // its number.
    bool note_stored = last.state == intake_state::stored || last.state == intake_state::taken ||
                       (last.state == intake_state::storing && settings_.broker_host.empty());
    uint64_t last_stored = note_stored ? last.seq : last.seq > 0 ? last.seq - 1 : 0;
    if (!settings_.broker_host.empty()) {
        std::string torn = last.state == intake_state::storing ? last.line : "";
        if (!spool_.open(settings_.spool_dir, settings_.spool_sync, torn, last_stored, error, problems)) {
            report("%s", error.c_str());
            return false;
        }
        link_ = std::make_unique<broker_link>(settings_);
    }
    if (!settings_.feed_socket.empty()) {
        site_ = std::make_unique<site_feed>(settings_, link_.get());
        if (!site_->start(error)) {
            report("%s", error.c_str());
            return false;
        }
    }
    problem.clear();
    if (!sequence_.open(settings_.spool_dir, std::max(spool_.last_seq(), last_stored), error, problem)) {
        report("%s", error.c_str());
        return false;
    }
    if (!problem.empty()) problems.push_back(problem);
    problem.clear();
    if (publishing() && !sequence_.open_published(settings_.spool_dir, error, problem)) {
        report("%s", error.c_str());
        return false;
    }
    if (!problem.empty()) problems.push_back(problem);
    for (const std::string& line : problems) report("%s", line.c_str());
    if (publishing()) {
        report("publishing to %s:%d, topic %s; spool %s, limit %lld bytes", settings_.broker_host.c_str(),
               settings_.broker_port, settings_.topic.c_str(), settings_.spool_dir.c_str(), settings_.spool_limit);
        if (!spool_.pending().empty())
            report("the spool holds %zu records not yet delivered; they go first", spool_.pending().size());
    }
    take_result settled = taker_.settle(error);
    if (intake_.current().state != intake_state::storing) output_.end_torn_line();
    if (settled == take_result::taken) settled = taker_.resume(error);
    if (settled == take_result::failed) {
        report("%s", error.c_str());
        return false;
    }
    if (settled == take_result::no_room) say_disk_state(true, error);
    return true;
}

void drain::notice(const std::string& text) {
    report("%s", text.c_str());
    // The output is where a person watches the records; it says so too,
    // unless a record's line is unfinished there. A failure here shows again
    // at the next record.
    if (intake_.current().state != intake_state::storing)
        output_.write_line(notice_line(wall_clock(), settings_.host, text));
}

void drain::say_spool_state(bool full) {
    // Full at the limit; room again only well below it.
    if (full == spool_full_) return;
    if (!full && spool_.pending_bytes() > settings_.spool_limit * ROOM_AGAIN_PERCENT / 100) return;
    spool_full_ = full;
    notice(full ? "the spool is full (" + std::to_string(spool_.pending_bytes()) + " bytes, limit " +
                      std::to_string(settings_.spool_limit) + "): taking no more records until the broker has some"
                : "the spool has room again: taking records");
}

bool drain::disk_has_room() const {
    struct statvfs about;
    if (statvfs(settings_.spool_dir.c_str(), &about) != 0) return true;
    long long size = static_cast<long long>(about.f_blocks) * static_cast<long long>(about.f_frsize);
    long long free = static_cast<long long>(about.f_bavail) * static_cast<long long>(about.f_frsize);
    return free >= std::min(FULL_DISK_ROOM_BYTES, size * FULL_DISK_ROOM_PERCENT / 100);
}

void drain::say_disk_state(bool full, const std::string& why) {
    disk_full_ = full;
    spool_.set_short_of_room(full);
    if (full) {
        clock_gettime(CLOCK_MONOTONIC, &disk_retry_at_);
        disk_retry_at_.tv_sec += FULL_DISK_RETRY_MS / 1000;
        if (disk_full_said_) return;
        disk_full_said_ = true;
        notice("the file system is full (" + why + "): taking no more records until there is room" +
               (publishing() ? "; the spool's records go on to the broker" : ""));
    } else if (disk_full_said_ && disk_has_room()) {
        disk_full_said_ = false;
        notice("the file system has room again: taking records");
    }
}

bool drain::may_take() {
    if (stuck_) return false;
    if (!disk_full_) return true;
    // Try again at once when the spool gave space back, else now and then.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    bool due = now.tv_sec > disk_retry_at_.tv_sec ||
               (now.tv_sec == disk_retry_at_.tv_sec && now.tv_nsec >= disk_retry_at_.tv_nsec);
    return spool_.take_gave_back() || due;
}

int drain::take_records() {
    for (int taken = 0; taken < TAKE_BATCH; ++taken) {
        if (publishing()) {
            say_spool_state(spool_.pending_bytes() >= settings_.spool_limit);
            if (spool_.pending_bytes() >= settings_.spool_limit) return 0;  // the broker decides when there is room
        }
        if (!may_take()) return disk_full_ ? FULL_DISK_RETRY_MS : QUEUE_LOOKUP_MS;
        std::string error;
        queue_look look = queue_look::empty;
        // With a spool, what the queue holds goes in one batch, one sync for
        // all, and to the broker as soon as it is stored; then the broker is
        // served (its acknowledgements free the window) before the next look.
        take_result result =
            publishing() ? taker_.take_batch(TAKE_BATCH, settings_.spool_limit - spool_.pending_bytes(),
                                             [this] { publish_stored(); }, look, error)
                         : taker_.take_one(look, error);
        // A batch published while its sync failed is pending no more: what
        // is in flight of it goes again, under the same numbers, when the
        // batch is stored.
        if (publishing() && flight_.size() > spool_.pending().size()) flight_.resize(spool_.pending().size());
        if (publishing() && result == take_result::taken) {
            if (disk_full_ || disk_full_said_) say_disk_state(false, "");
            queue_pause_ms_ = QUEUE_PAUSE_MIN_MS;
            return 0;
        }
        if (result == take_result::failed) return fail(error), -1;
        if (result == take_result::no_room) {
            say_disk_state(true, error);
            return FULL_DISK_RETRY_MS;
        }
        if (result == take_result::stuck) {
            stuck_ = true;
            notice(error + ": taking no more records; the spool's records go on to the broker");
            return QUEUE_LOOKUP_MS;
        }
        if ((disk_full_ || disk_full_said_) && result == take_result::taken) say_disk_state(false, "");
        if (result == take_result::nothing) {
            if (taken > 0) queue_pause_ms_ = QUEUE_PAUSE_MIN_MS;
            if (look != queue_look::empty) return QUEUE_LOOKUP_MS;
            int pause = queue_pause_ms_;
            queue_pause_ms_ = std::min(queue_pause_ms_ * 2, QUEUE_PAUSE_MAX_MS);
            return pause;
        }
    }
    queue_pause_ms_ = QUEUE_PAUSE_MIN_MS;
    return 0;
}

bool drain::settle_acknowledgements() {
    // The acknowledgements in hand all came on the connection that flight_
    // was published on (a new one publishes only after this), even when that
    // connection has been lost since: they still count, so a record the
    // broker has confirmed is not sent twice.
    for (int mid : link_->take_acknowledged()) {
        auto found = std::find_if(flight_.begin(), flight_.end(), [mid](const in_flight& f) { return f.mid == mid; });
        if (found != flight_.end()) found->acknowledged = true;
    }
    // The mark moves over acknowledged records at the head only: it never
    // passes a record the broker has not confirmed.
    // Nor a record that is not yet out of the queue: a start after a kill
    // finds it in the spool to take it.
    uint64_t untaken = taker_.first_untaken();
    const auto& pending = spool_.pending();
    std::string error;
    size_t settled = 0;
    while (settled < flight_.size() && flight_[settled].acknowledged &&
           (untaken == 0 || pending[settled].seq < untaken))
        ++settled;
    if (settled > 0) {
        bool no_room = false;
        if (spool_.mark_delivered(settled, error, no_room)) {
            flight_.erase(flight_.begin(), flight_.begin() + static_cast<long>(settled));
        } else if (no_room) {
            // The acknowledgements stay noted; the mark is tried again.
            say_disk_state(true, error);
        } else {
            report("%s", error.c_str());
            return false;
        }
    }
    if (!spool_.sync_mark(true, error)) {
        report("%s", error.c_str());
        return false;
    }
    if (link_->losses() != losses_seen_) {
        // What was in flight on the lost connection and not confirmed is sent
        // again, from the oldest such record: a subscriber may see some twice.
        // A new connection numbers its messages afresh, so none of the old
        // numbers may stay.
        losses_seen_ = link_->losses();
        flight_.clear();
    }
    return true;
}

void drain::publish_stored() {
    // After a lost connection the acknowledgements are settled first (the
    // wait's round does it): what was in flight goes again from the oldest.
    if (link_->losses() == losses_seen_) publish_pending();
}

void drain::publish_pending() {
    const auto& pending = spool_.pending();
    while (link_->connected() && flight_.size() < static_cast<size_t>(PUBLISH_WINDOW) &&
           flight_.size() < pending.size()) {
        int mid = link_->publish(pending[flight_.size()].line);
        if (mid < 0) return;
        flight_.push_back({mid, false});
    }
}

int drain::run() {
    for (;;) {
        bool more_feed = site_ && site_->read();
        int pause = take_records();
        if (pause < 0) return EVENTS_EXIT_FAILURE;
        // An event's feed record comes just before its queue record: the
        // queue is looked at again soon rather than after the usual pause.
        long long pause_us = more_feed ? 0 : pause * 1000LL;
        if (site_ && pause > 0 && site_->queue_record_announced())
            pause_us = std::min(pause_us, FEED_ANNOUNCED_PAUSE_US);
        int fd = -1;
        bool want_write = false;
        if (publishing()) {
            if (!settle_acknowledgements()) return EVENTS_EXIT_FAILURE;
            publish_pending();
            fd = link_->socket();
            want_write = link_->wants_write();
            long long limit_us = link_->wait_limit_ms() * 1000LL;
            bool at_limit = spool_.pending_bytes() >= settings_.spool_limit;
            pause_us = at_limit ? limit_us : std::min(pause_us, limit_us);
            // Space given back on a full disk: the next take at once.
            if (disk_full_ && spool_.gave_back()) pause_us = 0;
        }
        if (site_) site_->note_drain(publishing() ? &spool_ : nullptr, publishing(), publishing() && link_->connected());
        if (termination_requested()) break;
        wait_result seen = wait_for_us(fd, want_write, site_ ? site_->socket() : -1, pause_us);
        if (termination_requested()) break;
        if (publishing()) link_->service(seen.readable, seen.writable);
        if (site_) site_->serve_broker();
    }
    if (publishing()) {
        // Acknowledgements already read still move the mark.
        settle_acknowledgements();
        std::string error;
        if (!spool_.sync_mark(false, error)) report("%s", error.c_str());
        link_->close();
    }
    sequence_.close_exact();
    report("stopping on a termination signal");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // SIGHUP and SIGPIPE ignored (a closed output fails a write instead of
    // ending the process), SIGTERM and SIGINT let in only inside the wait.
    install_signal_handlers();
    events_settings settings;
    int status = load_events_settings(argc, argv, settings);
    if (status >= 0) return status;
    drain events(settings);
    if (!events.start()) return EVENTS_EXIT_FAILURE;
    return events.run();
}
