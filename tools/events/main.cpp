// brakvel-events: drains brakvel's event queue for good. Each record is
// copied out of the queue, given the next sequence number, appended to the
// spool and synced (with a broker), written as a JSON line, and only then
// taken out of the queue; the spool hands it to the broker and lets it go on
// the broker's acknowledgement. One thread, one wait: the queue is looked at
// between waits, the broker's socket is watched during them.
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <mosquitto.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>

#include "broker_link.h"
#include "core/signals.h"
#include "file_io.h"
#include "queue_reader.h"
#include "record_json.h"
#include "report.h"
#include "sequence.h"
#include "settings.h"
#include "site_feed.h"
#include "spool.h"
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
    explicit drain(const events_settings& settings) : settings_(settings) {}

    // Opens the output, the spool directory, the spool and the sequence.
    bool start();
    // Runs until a termination signal (0) or a failure (EVENTS_EXIT_FAILURE).
    int run();

private:
    bool publishing() const { return static_cast<bool>(link_); }
    bool write_output(const std::string& line);
    void say_spool_state(bool full);
    // Takes records while there are some and there is room; the pause
    // before the next look, or -1 after a failure.
    int take_records();
    bool settle_acknowledgements();
    void publish_pending();
    int fail(const std::string& message);

    const events_settings& settings_;
    int output_ = STDOUT_FILENO;
    spool spool_;
    sequence_counter sequence_;
    std::unique_ptr<broker_link> link_;
    std::unique_ptr<site_feed> site_;  // with the daemon's feed only
    queue_reader reader_;
    int queue_pause_ms_ = QUEUE_PAUSE_MIN_MS;
    bool spool_full_ = false;
    std::deque<in_flight> flight_;  // the oldest pending records, as published
    unsigned losses_seen_ = 0;
};

int drain::fail(const std::string& message) {
    report("%s", message.c_str());
    return EVENTS_EXIT_FAILURE;
}

bool drain::start() {
    if (!settings_.output.empty()) {
        output_ = open(settings_.output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (output_ < 0) {
            report("cannot open the output %s: %s", settings_.output.c_str(), strerror(errno));
            return false;
        }
    }
    if (g_mkdir_with_parents(settings_.spool_dir.c_str(), 0700) != 0) {
        report("cannot create the spool directory %s: %s", settings_.spool_dir.c_str(), strerror(errno));
        return false;
    }
    std::string error;
    if (!settings_.broker_host.empty()) {
        if (mosquitto_pub_topic_check(settings_.topic.c_str()) != MOSQ_ERR_SUCCESS) {
            report("the topic %s cannot be published to (no + or #)", settings_.topic.c_str());
            return false;
        }
        if (!spool_.open(settings_.spool_dir, settings_.spool_sync, error)) {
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
    if (!reader_.open_intake(settings_.spool_dir, spool_.last_seq(), error) ||
        !sequence_.open(settings_.spool_dir, spool_.last_seq(), error)) {
        report("%s", error.c_str());
        return false;
    }
    if (publishing()) {
        report("publishing to %s:%d, topic %s; spool %s, limit %lld bytes", settings_.broker_host.c_str(),
               settings_.broker_port, settings_.topic.c_str(), settings_.spool_dir.c_str(), settings_.spool_limit);
        if (!spool_.pending().empty())
            report("the spool holds %zu records not yet delivered; they go first", spool_.pending().size());
    }
    return true;
}

bool drain::write_output(const std::string& line) {
    std::string with_end = line + "\n";
    return write_all(output_, with_end.data(), with_end.size());
}

void drain::say_spool_state(bool full) {
    if (full == spool_full_) return;
    spool_full_ = full;
    std::string text = full ? "the spool is full (" + std::to_string(spool_.pending_bytes()) + " bytes, limit " +
                                  std::to_string(settings_.spool_limit) +
                                  "): taking no more records until the broker has some"
                            : "the spool has room again: taking records";
    report("%s", text.c_str());
    // The output is where a person watches the records; it says so too. A
    // failure here shows again at the next record.
    write_output(notice_line(wall_clock(), settings_.host, text));
}

int drain::take_records() {
    for (int taken = 0; taken < TAKE_BATCH; ++taken) {
        if (publishing()) {
            say_spool_state(spool_.pending_bytes() >= settings_.spool_limit);
            if (spool_full_) return 0;  // the broker decides when there is room
        }
        std::string text;
        queue_look look = reader_.peek(text);
        if (look != queue_look::record) {
            if (taken > 0) queue_pause_ms_ = QUEUE_PAUSE_MIN_MS;
            if (look != queue_look::empty) return QUEUE_LOOKUP_MS;
            int pause = queue_pause_ms_;
            queue_pause_ms_ = std::min(queue_pause_ms_ * 2, QUEUE_PAUSE_MAX_MS);
            return pause;
        }
        std::string error;
        uint64_t seq = sequence_.next(!publishing(), error);
        if (seq == 0) return fail(error), -1;
        std::string line = site_ ? site_->record_line(seq, wall_clock(), settings_.host, text)
                                 : record_line(seq, wall_clock(), settings_.host, text);
        // The record stays in the queue until it is safe in the spool: a
        // crash before this point finds it there again, and the intake note
        // keeps a crash after it from storing it twice.
        reader_.storing(seq);
        if (publishing() && !spool_.append(seq, line, error)) return fail(error), -1;
        if (!write_output(line)) return fail(std::string("cannot write the output: ") + strerror(errno)), -1;
        reader_.stored(seq);
        reader_.take_done(seq);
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
    size_t settled = 0;
    while (settled < flight_.size() && flight_[settled].acknowledged) ++settled;
    if (settled > 0) {
        std::string error;
        if (!spool_.mark_delivered(settled, error)) {
            report("%s", error.c_str());
            return false;
        }
        flight_.erase(flight_.begin(), flight_.begin() + static_cast<long>(settled));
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
            pause_us = spool_full_ ? limit_us : std::min(pause_us, limit_us);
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
