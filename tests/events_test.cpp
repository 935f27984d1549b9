// Events and the event queue, run in this process against the real System V
// queue: the quantize limit and the report of an event as they show in the
// log file and the queue, the queue record, and sends that fail or must wait.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/signals.h"
#include "core/wait.h"
#include "log/log.h"
#include "model_test.h"
#include "rules/events.h"
#include "rules/queue_message.h"

namespace {

// Whatever was sent is already in the queue: sends here are synchronous.
std::optional<queue_record> take_record() { return receive_any_queue_record(0); }

// The body is empty because take_record() itself takes a record off the queue; the loop ends at
// the first call that finds none.
void drain_queue() {
    while (take_record()) {
    }
}

const char* const TANK_ID = "state_tank_high";

// Fixture that starts each test with an open log, no queue, and a rule that logs at level 4, which
// shows up as WARNING. A test that wants the queue calls open_queue() itself.
class Events : public model_test {
protected:
    void SetUp() override {
        model_test::SetUp();
        // The log echo goes to a file rather than the test's output.
        echo = std::make_unique<output_capture>(err_path);
        ASSERT_EQ(open_log(log_path.c_str(), "brakvel-events-test"), 1);
        settings.quantize = 600;
        settings.queue_id = QUEUE_NONE;
        device.name = "tank-3";
        rule.id = TANK_ID;
        rule.name = "Tank high";
        rule.message = "Tank 3 above 800";
        rule.reaction = REACTION_LOG;
        rule.level = 4;
    }
    // The base teardown runs while the echo is still captured; only then is the capture given up.
    void TearDown() override {
        model_test::TearDown();
        echo.reset();
    }
    // A failed ASSERT here returns from this helper only, so the calling test still runs on,
    // marked as failed.
    void open_queue() {
        settings.queue_id = create_event_queue();
        ASSERT_GE(settings.queue_id, 0) << strerror(errno);
    }
    void clear_log() { ASSERT_EQ(truncate(log_path.c_str(), 0), 0); }
    // The entries of the log, which ends with a whole entry.
    std::vector<std::string> log_entries() const {
        std::string text = log_file.text();
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "an entry cut short: " << text;
        // The leading :: is needed: this member hides the free function of the same name, which
        // splits the text into entries.
        return ::log_entries(text);
    }

    // Members are destroyed in reverse order, so the guard, declared first, outlives the capture
    // and the rule.
    queue_guard guard;
    std::string err_path = dir.path() + "/stderr";
    std::unique_ptr<output_capture> echo;
    device_config device;
    state_rule rule;
};

struct quantize_case {
    const char* what;
    int32_t quantize;
    bool never_fired;       // last_fired still 0 from the load
    // May be negative, which puts last_fired in the future, as after a clock set back.
    int64_t seconds_since;  // otherwise last_fired = now - seconds_since
    bool fires;
};

// An event needs more than quantize seconds since the last one: 600 is still too soon, 601 is
// enough. The last three rows go against a plain signed comparison: -3600 > 600 is false, yet the
// event is expected, while a year, 31536000 > -600, is true, yet none is. A negative quantize thus
// silences a rule even if it has never fired.
const quantize_case QUANTIZE_CASES[] = {
    {"first holding fires at once", 600, true, 0, true},
    {"500 s after the last event", 600, false, 500, false},
    {"600 s after: not more than quantize", 600, false, 600, false},
    {"601 s after", 600, false, 601, true},
    {"quantize 0, same second", 0, false, 0, false},
    {"quantize 0, a second later", 0, false, 1, true},
    {"clock set back an hour", 600, false, -3600, true},
    {"negative quantize, never fired", -1, true, 0, false},
    {"negative quantize, a year after", -600, false, 365LL * 24 * 3600, false},
};

}  // namespace

TEST_F(Events, QuantizeLimitDecidesWhetherAHoldingRuleIsReported) {
    open_queue();
    for (const quantize_case& c : QUANTIZE_CASES) {
        SCOPED_TRACE(c.what);
        int32_t now = 0;
        int32_t before_event = 0;
        // Repeated when the clock ticks during the call, so that the test's
        // idea of "now" is the event's.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Each attempt starts from an empty log and queue, since a discarded attempt may have
            // left its own entries and record behind.
            clear_log();
            drain_queue();
            settings.quantize = c.quantize;
            now = static_cast<int32_t>(time(nullptr));
            // Set again on each attempt because raise_event() writes last_fired when it reports.
            // With seconds_since at -3600 this gives now + 3600.
            rule.last_fired = c.never_fired ? 0 : static_cast<int32_t>(now - c.seconds_since);
            before_event = rule.last_fired;
            raise_event(rule, device, rule.message.c_str());
            if (static_cast<int32_t>(time(nullptr)) == now) break;
        }
        if (c.fires) {
            EXPECT_EQ(log_entries(), (std::vector<std::string>{
                                         "NOTICE    Level reached: Tank high on device tank-3",
                                         "WARNING   Tank 3 above 800",
                                     }));
            EXPECT_EQ(rule.last_fired, now);
            std::optional<queue_record> record = take_record();
            ASSERT_TRUE(record);
            // The record holds the whole zero-padded field, so the id is what stands before the
            // first zero byte.
            EXPECT_EQ(record->text.substr(0, record->text.find('\0')), TANK_ID);
        } else {
            EXPECT_EQ(log_entries(), std::vector<std::string>{});
            EXPECT_EQ(rule.last_fired, before_event);
        }
        // Checked for both outcomes: a reported event sends exactly one record, a suppressed one
        // sends none.
        EXPECT_FALSE(take_record());
    }
}

TEST_F(Events, LimitAppliesPerRuleWhicheverDeviceFindsItHolding) {
    open_queue();
    device_config other_device;
    other_device.name = "tank-4";
    // Copied before the first raise_event(), so the copy does not inherit the last_fired which
    // that call stores in rule.
    state_rule other_rule = rule;
    other_rule.id = "state_pump_off";
    other_rule.name = "Pump off";
    other_rule.message = "Pump stopped";

    raise_event(rule, device, rule.message.c_str());
    raise_event(rule, other_device, rule.message.c_str());  // same rule, within the period
    raise_event(other_rule, other_device, other_rule.message.c_str());

    // A limit kept per device would add a pair of lines for Tank high on tank-4. The second rule
    // is reported although the first has just used up its own period.
    EXPECT_EQ(log_entries(), (std::vector<std::string>{
                                 "NOTICE    Level reached: Tank high on device tank-3",
                                 "WARNING   Tank 3 above 800",
                                 "NOTICE    Level reached: Pump off on device tank-4",
                                 "WARNING   Pump stopped",
                             }));
    EXPECT_EQ(receive_queue_text(0), TANK_ID);
    EXPECT_EQ(receive_queue_text(0), "state_pump_off");
    EXPECT_FALSE(take_record());
}

struct reaction_case {
    int level;
    int32_t reaction;
    const char* message;
    std::vector<std::string> entries;
};

// The reaction line takes its text from the argument, not from rule.message, and its level word
// from the rule; "%s%n" must come out unchanged, so the text may not serve as a format. With
// reaction 0 only the "Level reached" line is written, but the record is still sent.
TEST_F(Events, ReactionLineCarriesTheGivenMessageAtTheRuleLevel) {
    const std::string reached = "NOTICE    Level reached: Tank high on device tank-3";
    const reaction_case cases[] = {
        {0, REACTION_LOG, "Tank 25", {reached, "EMERGENCY Tank 25"}},  // level word not recognised
        {3, REACTION_LOG, "reply %s%n 100%", {reached, "ERROR     reply %s%n 100%"}},
        {7, REACTION_LOG, "quiet", {reached, "DEBUG     quiet"}},
        {5, 0, "no reaction", {reached}},
    };
    open_queue();
    for (const reaction_case& c : cases) {
        SCOPED_TRACE(c.message);
        clear_log();
        rule.level = c.level;
        rule.reaction = c.reaction;
        // Without this the quantize of 600 s would suppress every case after the first.
        rule.last_fired = 0;
        raise_event(rule, device, c.message);
        EXPECT_EQ(log_entries(), c.entries);
        EXPECT_EQ(receive_queue_text(0), TANK_ID);
    }
}

TEST_F(Events, WithoutAQueueOnlyTheLogLinesAreWritten) {
    raise_event(rule, device, "Tank 3 above 800");
    EXPECT_EQ(log_entries(), (std::vector<std::string>{
                                 "NOTICE    Level reached: Tank high on device tank-3",
                                 "WARNING   Tank 3 above 800",
                             }));
    // Raising an event must not create a queue as a side effect.
    EXPECT_LT(existing_queue_id(), 0);
}

// The field is always 255 bytes: a 10-character id is followed by 245 zeros, 254 characters leave
// room for one zero, 255 leave none, and 300 are cut to 255. A reader therefore can't count on a
// terminator. An empty id still sends a record.
TEST_F(Events, QueueRecordIsTypeOneWithTheTextZeroPaddedTo255Bytes) {
    struct record_case {
        std::string text;
        std::string field;
    };
    const std::string long_id(300, 'L');
    const record_case cases[] = {
        {"state_ab12", "state_ab12" + std::string(245, '\0')},
        {std::string(254, 'a'), std::string(254, 'a') + '\0'},
        {std::string(255, 'b'), std::string(255, 'b')},
        {long_id, long_id.substr(0, 255)},  // no terminator
        {"", std::string(255, '\0')},
    };
    open_queue();
    for (const record_case& c : cases) {
        SCOPED_TRACE(c.text.size());
        queue_send(c.text.c_str());
        std::optional<queue_record> record = take_record();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->type, 1);
        EXPECT_EQ(record->text, c.field);
    }
    EXPECT_EQ(log_entries(), std::vector<std::string>{});
}

TEST_F(Events, NothingIsSentWhileTheQueueIsNotOpen) {
    open_queue();
    for (int32_t closed_state : {QUEUE_NONE, QUEUE_WANTED}) {
        // Only the stored id changes; the queue itself still exists, so a record sent in spite of
        // it would be found below.
        settings.queue_id = closed_state;
        queue_send("state_ignored");
        EXPECT_FALSE(take_record());
    }
    EXPECT_EQ(log_entries(), std::vector<std::string>{});
}

TEST_F(Events, SendToARemovedQueueIsLoggedAndTheEventStands) {
    open_queue();
    // settings.queue_id keeps the stale id, so the send fails with EINVAL.
    ASSERT_EQ(msgctl(settings.queue_id, IPC_RMID, nullptr), 0);  // removed by somebody else
    int32_t before = static_cast<int32_t>(time(nullptr));
    raise_event(rule, device, rule.message.c_str());
    EXPECT_EQ(log_entries(), (std::vector<std::string>{
                                 "NOTICE    Level reached: Tank high on device tank-3",
                                 "WARNING   Tank 3 above 800",
                                 std::string("WARNING   Couldn't sent message to message queue: ") + strerror(EINVAL),
                             }));
    // last_fired moves on although the send failed, so the lost record is not sent again within
    // the quantize period.
    EXPECT_GE(rule.last_fired, before);
}

// Lets the queue take one record only, and puts one in.
void fill_queue(int id) {
    limit_queue_to_one_record(id);
    // Zeroed so that the bytes after "filler" are defined, as the whole text field is sent.
    queue_message filler = {};
    filler.type = 1;
    strcpy(filler.text, "filler");
    ASSERT_EQ(msgsnd(id, &filler, QUEUE_TEXT_SIZE, IPC_NOWAIT), 0);
    // The second send proves the queue is full: with IPC_NOWAIT it fails with EAGAIN where a
    // blocking send would wait.
    ASSERT_EQ(msgsnd(id, &filler, QUEUE_TEXT_SIZE, IPC_NOWAIT), -1);
    ASSERT_EQ(errno, EAGAIN);
}

TEST_F(Events, SendOnAFullQueueWaitsUntilAReaderMakesRoom) {
    open_queue();
    fill_queue(settings.queue_id);
    std::atomic<bool> reader_took_filler = false;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        reader_took_filler = receive_queue_text(0) == "filler";
    });
    queue_send("state_late");
    // Read before the join; afterwards the flag would be set whether or not the send had waited.
    bool room_was_made = reader_took_filler;
    reader.join();
    EXPECT_TRUE(room_was_made);
    EXPECT_EQ(receive_queue_text(0), "state_late");
    EXPECT_EQ(log_entries(), std::vector<std::string>{});
}

TEST_F(Events, SendThatWaitsOnAFullQueueForMoreThanFiveSecondsIsLoggedOnceAndWhenItGoesOn) {
    open_queue();
    fill_queue(settings.queue_id);
    std::thread reader([&] {
        // Long enough to pass the 5 s warning and to be reported as 6 whole seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(6400));
        receive_queue_text(0);
    });
    long long start = now_ms();
    queue_send("state_stuck");
    long long waited = now_ms() - start;
    reader.join();
    // Looser than 6400 because the reader's sleep may begin before start is taken.
    EXPECT_GE(waited, 6000);
    EXPECT_EQ(log_entries(),
              (std::vector<std::string>{
                  "WARNING   Event queue full for 5 s: polling waits for a reader to take records",
                  "NOTICE    Event queue has room again after 6 s: polling goes on"}));
    // A wait shorter than that says nothing.
    clear_log();
    // The queue is full again, now with "state_stuck", so the next send has to wait until this
    // reader takes it.
    std::thread quick_reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        receive_queue_text(0);
    });
    queue_send("state_quick");
    quick_reader.join();
    EXPECT_EQ(log_entries(), std::vector<std::string>{});
}

TEST_F(Events, TerminationSignalEndsASendThatWaitsOnAFullQueue) {
    open_queue();
    fill_queue(settings.queue_id);
    // The block runs in a child process, so the handlers and the signal leave the test itself
    // alone. The queue and the log file are shared with it, which lets the parent check both
    // afterwards. Reaching _exit(0) would mean the send had returned, and fails the expected code
    // 1.
    EXPECT_EXIT(
        {
            install_signal_handlers();
            raise(SIGTERM);  // blocked now; it comes in at the send's first pause
            queue_send("state_never");
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "Received signal: 15\n");
    // The fatal exit removed the queue on its way out.
    EXPECT_LT(existing_queue_id(), 0);
    std::vector<std::string> entries = log_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], "ERROR     Received signal: 15");
    // The child cleared nothing in this process, which still holds the id of the removed queue.
    settings.queue_id = QUEUE_NONE;
}

TEST_F(Events, QueueIsCreatedExclusivelyWithTheFixedKeyAndRemoved) {
    open_queue();
    EXPECT_EQ(existing_queue_id(), settings.queue_id);
    msqid_ds state = {};
    ASSERT_EQ(msgctl(settings.queue_id, IPC_STAT, &state), 0);
    EXPECT_EQ(state.msg_perm.mode & 0777, 0644u);
    EXPECT_EQ(state.msg_perm.__key, QUEUE_KEY);

    // The failed call only returns -1; settings.queue_id still names the first queue, which the
    // removal below depends on.
    EXPECT_EQ(create_event_queue(), -1);  // a second creator fails
    EXPECT_EQ(errno, EEXIST);

    remove_event_queue();
    EXPECT_EQ(settings.queue_id, QUEUE_NONE);
    EXPECT_LT(existing_queue_id(), 0);
    EXPECT_EQ(echo->so_far(), "");
}

TEST_F(Events, FailedRemovalIsReportedWithPerror) {
    open_queue();
    ASSERT_EQ(msgctl(settings.queue_id, IPC_RMID, nullptr), 0);
    remove_event_queue();
    // The id is given up even when the removal fails.
    EXPECT_EQ(settings.queue_id, QUEUE_NONE);
    EXPECT_EQ(echo->so_far(), std::string("msgctl(): ") + strerror(EINVAL) + "\n");
}
