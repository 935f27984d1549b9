// Events and the event queue, run in this process against the real System V
// queue: the quantize limit and the report of an event as they show in the
// log file and the queue, the queue record, and sends that fail or must wait.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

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
#include "rules/queue_message.h"
#include "rules/events.h"
#include "test_support.h"

namespace {

struct received_record {
    long type;
    std::string text;  // all bytes the receive returned
};

// Takes the next record of any type without waiting: sends here are
// synchronous, so whatever was sent is already in the queue.
std::optional<received_record> take_record() {
    int id = existing_queue_id();
    if (id < 0) return std::nullopt;
    queue_message message = {};
    ssize_t n = msgrcv(id, &message, QUEUE_TEXT_SIZE, 0, IPC_NOWAIT);
    if (n < 0) return std::nullopt;
    return received_record{message.type, std::string(message.text, static_cast<size_t>(n))};
}

void drain_queue() {
    while (take_record()) {
    }
}

// The log entries' texts without timestamp and pid: "TAG text".
std::vector<std::string> logged(const std::string& path) {
    std::vector<std::string> entries;
    std::string text = read_file(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        size_t after_pid = line.find("] ");
        entries.push_back(after_pid == std::string::npos ? line : line.substr(after_pid + 2));
        start = end;
    }
    return entries;
}

const char* const TANK_ID = "state_tank_high";

class Events : public ::testing::Test {
protected:
    void SetUp() override {
        // The log echo goes to a file rather than the test's output.
        fflush(stderr);
        saved_stderr = dup(2);
        int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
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
    void TearDown() override {
        close_log();
        settings.queue_id = QUEUE_NONE;
        settings.quantize = 0;
        dup2(saved_stderr, 2);
        close(saved_stderr);
    }
    void open_queue() {
        settings.queue_id = create_event_queue();
        ASSERT_GE(settings.queue_id, 0) << strerror(errno);
    }
    void clear_log() { ASSERT_EQ(truncate(log_path.c_str(), 0), 0); }
    std::vector<std::string> log_entries() const { return logged(log_path); }

    queue_guard guard;
    temp_dir dir;
    std::string log_path = dir.path() + "/brakvel.log";
    std::string err_path = dir.path() + "/stderr";
    int saved_stderr = -1;
    device_config device;
    state_rule rule;
};

struct quantize_case {
    const char* what;
    int32_t quantize;
    bool never_fired;        // last_fired still 0 from the load
    int64_t seconds_since;   // otherwise last_fired = now - seconds_since
    bool fires;
};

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
            clear_log();
            drain_queue();
            settings.quantize = c.quantize;
            now = static_cast<int32_t>(time(nullptr));
            rule.last_fired = c.never_fired ? 0 : static_cast<int32_t>(now - c.seconds_since);
            before_event = rule.last_fired;
            raise_event(rule, device, rule.message.c_str());
            if (static_cast<int32_t>(time(nullptr)) == now) break;
        }
        if (c.fires) {
            EXPECT_EQ(log_entries(), (std::vector<std::string>{
                                         "NOTICE    Level reached: Tank high on device tank-3\n",
                                         "WARNING   Tank 3 above 800\n",
                                     }));
            EXPECT_EQ(rule.last_fired, now);
            std::optional<received_record> record = take_record();
            ASSERT_TRUE(record);
            EXPECT_EQ(record->text.substr(0, record->text.find('\0')), TANK_ID);
        } else {
            EXPECT_EQ(log_entries(), std::vector<std::string>{});
            EXPECT_EQ(rule.last_fired, before_event);
        }
        EXPECT_FALSE(take_record());
    }
}

TEST_F(Events, LimitAppliesPerRuleWhicheverDeviceFindsItHolding) {
    open_queue();
    device_config other_device;
    other_device.name = "tank-4";
    state_rule other_rule = rule;
    other_rule.id = "state_pump_off";
    other_rule.name = "Pump off";
    other_rule.message = "Pump stopped";

    raise_event(rule, device, rule.message.c_str());
    raise_event(rule, other_device, rule.message.c_str());  // same rule, within the period
    raise_event(other_rule, other_device, other_rule.message.c_str());

    EXPECT_EQ(log_entries(), (std::vector<std::string>{
                                 "NOTICE    Level reached: Tank high on device tank-3\n",
                                 "WARNING   Tank 3 above 800\n",
                                 "NOTICE    Level reached: Pump off on device tank-4\n",
                                 "WARNING   Pump stopped\n",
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

TEST_F(Events, ReactionLineCarriesTheGivenMessageAtTheRuleLevel) {
    const std::string reached = "NOTICE    Level reached: Tank high on device tank-3\n";
    const reaction_case cases[] = {
        {0, REACTION_LOG, "Tank 25", {reached, "EMERGENCY Tank 25\n"}},  // level word not recognised
        {3, REACTION_LOG, "reply %s%n 100%", {reached, "ERROR     reply %s%n 100%\n"}},
        {7, REACTION_LOG, "quiet", {reached, "DEBUG     quiet\n"}},
        {5, 0, "no reaction", {reached}},
    };
    open_queue();
    for (const reaction_case& c : cases) {
        SCOPED_TRACE(c.message);
        clear_log();
        rule.level = c.level;
        rule.reaction = c.reaction;
        rule.last_fired = 0;
        raise_event(rule, device, c.message);
        EXPECT_EQ(log_entries(), c.entries);
        EXPECT_EQ(receive_queue_text(0), TANK_ID);
    }
}

TEST_F(Events, WithoutAQueueOnlyTheLogLinesAreWritten) {
    raise_event(rule, device, "Tank 3 above 800");
    EXPECT_EQ(log_entries(), (std::vector<std::string>{
                                 "NOTICE    Level reached: Tank high on device tank-3\n",
                                 "WARNING   Tank 3 above 800\n",
                             }));
    EXPECT_LT(existing_queue_id(), 0);
}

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
        std::optional<received_record> record = take_record();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->type, 1);
        EXPECT_EQ(record->text, c.field);
    }
    EXPECT_EQ(log_entries(), std::vector<std::string>{});
}

TEST_F(Events, NothingIsSentWhileTheQueueIsNotOpen) {
    open_queue();
    for (int32_t closed_state : {QUEUE_NONE, QUEUE_WANTED}) {
        settings.queue_id = closed_state;
        queue_send("state_ignored");
        EXPECT_FALSE(take_record());
    }
    EXPECT_EQ(log_entries(), std::vector<std::string>{});
}

TEST_F(Events, SendToARemovedQueueIsLoggedAndTheEventStands) {
    open_queue();
    ASSERT_EQ(msgctl(settings.queue_id, IPC_RMID, nullptr), 0);  // removed by somebody else
    int32_t before = static_cast<int32_t>(time(nullptr));
    raise_event(rule, device, rule.message.c_str());
    EXPECT_EQ(log_entries(), (std::vector<std::string>{
                                 "NOTICE    Level reached: Tank high on device tank-3\n",
                                 "WARNING   Tank 3 above 800\n",
                                 std::string("WARNING   Couldn't sent message to message queue: ") +
                                     strerror(EINVAL) + "\n",
                             }));
    EXPECT_GE(rule.last_fired, before);
}

// Lets the queue take one record only, and puts one in.
void fill_queue(int id) {
    msqid_ds state = {};
    ASSERT_EQ(msgctl(id, IPC_STAT, &state), 0);
    state.msg_qbytes = QUEUE_TEXT_SIZE;
    ASSERT_EQ(msgctl(id, IPC_SET, &state), 0);
    queue_message filler = {};
    filler.type = 1;
    strcpy(filler.text, "filler");
    ASSERT_EQ(msgsnd(id, &filler, QUEUE_TEXT_SIZE, IPC_NOWAIT), 0);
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
    bool room_was_made = reader_took_filler;
    reader.join();
    EXPECT_TRUE(room_was_made);
    EXPECT_EQ(receive_queue_text(0), "state_late");
    EXPECT_EQ(log_entries(), std::vector<std::string>{});
}

TEST_F(Events, TerminationSignalEndsASendThatWaitsOnAFullQueue) {
    open_queue();
    fill_queue(settings.queue_id);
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
    EXPECT_EQ(entries[0], "ERROR     Received signal: 15\n");
    settings.queue_id = QUEUE_NONE;
}

TEST_F(Events, QueueIsCreatedExclusivelyWithTheFixedKeyAndRemoved) {
    open_queue();
    EXPECT_EQ(existing_queue_id(), settings.queue_id);
    msqid_ds state = {};
    ASSERT_EQ(msgctl(settings.queue_id, IPC_STAT, &state), 0);
    EXPECT_EQ(state.msg_perm.mode & 0777, 0644u);
    EXPECT_EQ(state.msg_perm.__key, QUEUE_KEY);

    EXPECT_EQ(create_event_queue(), -1);  // a second creator fails
    EXPECT_EQ(errno, EEXIST);

    remove_event_queue();
    EXPECT_EQ(settings.queue_id, QUEUE_NONE);
    EXPECT_LT(existing_queue_id(), 0);
    EXPECT_EQ(read_file(err_path), "");
}

TEST_F(Events, FailedRemovalIsReportedWithPerror) {
    open_queue();
    ASSERT_EQ(msgctl(settings.queue_id, IPC_RMID, nullptr), 0);
    remove_event_queue();
    EXPECT_EQ(settings.queue_id, QUEUE_NONE);
    EXPECT_EQ(read_file(err_path), std::string("msgctl(): ") + strerror(EINVAL) + "\n");
}
