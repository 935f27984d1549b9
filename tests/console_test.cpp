// brakvel-console and brakvel-queue-watch against the real event queue: the
// console's prompt and echo, the records it sends while it runs, how it ends,
// and how it behaves when somebody else holds the queue.
#include <signal.h>
#include <sys/msg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rules/queue_message.h"
#include "test_support.h"

namespace {

// Takes the next record of any type from the queue with the fixed key.
std::optional<queue_record> next_record() { return receive_any_queue_record(3000); }

// A record exactly as the daemon sends it: type 1, the text zero-padded to 255.
queue_record daemon_record(const std::string& text) {
    return queue_record{1, text + std::string(QUEUE_TEXT_SIZE - text.size(), '\0')};
}

void expect_record(const std::optional<queue_record>& got, const std::string& text) {
    ASSERT_TRUE(got.has_value()) << "no record for " << text;
    queue_record want = daemon_record(text);
    EXPECT_EQ(got->type, want.type);
    EXPECT_EQ(got->text.size(), want.text.size());
    EXPECT_EQ(got->text, want.text) << "for " << text;
}

struct console_case {
    const char* name;
    std::string input;
    std::string output;
    std::vector<std::string> sent;
};

std::string prompted(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += "> " + w + "\n";
    return out;
}

const std::string A254(254, 'a');
const std::string B46(46, 'b');

class ConsoleWords : public testing::TestWithParam<console_case> {};

}  // namespace

// Each word is prompted for, echoed and sent while the console runs; the end
// of the input then ends it like quit: queue removed, status 0.
TEST_P(ConsoleWords, PromptsEchoesAndSendsEachWord) {
    const console_case& c = GetParam();
    queue_guard guard;
    // A pipe the test keeps open: the records are read while the console
    // still holds the queue, and the test decides when the input ends.
    background_program console({BRAKVEL_CONSOLE_BIN}, "", program_input::pipe);
    ASSERT_TRUE(wait_until([] { return existing_queue_id() >= 0; }, 3000));
    console.feed(c.input);
    EXPECT_TRUE(console.shows(c.output + "> ")) << console.out();
    for (const auto& word : c.sent) expect_record(next_record(), word);
    EXPECT_EQ(queue_records_waiting(), 0);

    console.close_input();
    EXPECT_EQ(console.wait_exit(3000), 0);
    EXPECT_EQ(console.out(), c.output + "> ");
    EXPECT_EQ(console.err(), "");
    EXPECT_EQ(existing_queue_id(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ConsoleWords,
    testing::Values(console_case{"TwoWordsOnALine", "hello world\n", "> hello\n> world\n", {"hello", "world"}},
                    console_case{"BlankLinesAndTabsSkippedWithoutAPrompt",
                                 "\n\n \t \nhello\n\n\n\t world\t\n\n",
                                 "> hello\n> world\n",
                                 {"hello", "world"}},
                    console_case{"LongWordSplitAt254", A254 + B46 + "\n", prompted({A254, B46}), {A254, B46}},
                    console_case{"OnlyExactQuitWordsEnd",
                                 "QUIT quitting Exit exited xquit\n",
                                 prompted({"QUIT", "quitting", "Exit", "exited", "xquit"}),
                                 {"QUIT", "quitting", "Exit", "exited", "xquit"}},
                    console_case{"PercentSignsAreText", "%s%n%d\n", "> %s%n%d\n", {"%s%n%d"}}),
    [](const testing::TestParamInfo<console_case>& info) { return std::string(info.param.name); });

// quit and exit end the console at once, with the input still open, and are
// never sent. The queue is made full first: had the word been sent, the send
// would wait and the console would not end.
TEST(ConsoleQuit, QuitWordsEndWithoutBeingSent) {
    for (std::string quit_word : {"quit", "exit"}) {
        SCOPED_TRACE(quit_word);
        queue_guard guard;
        background_program console({BRAKVEL_CONSOLE_BIN}, "", program_input::pipe);
        console.feed("first\n");
        expect_record(next_record(), "first");

        limit_queue_to_one_record(existing_queue_id());
        console.feed("filler\n");
        ASSERT_TRUE(wait_until([] { return queue_records_waiting() == 1; }, 3000));

        console.feed(quit_word + " never\n");
        EXPECT_EQ(console.wait_exit(3000), 0);
        EXPECT_EQ(console.out(), "> first\n> filler\n> " + quit_word + "\n");
        EXPECT_EQ(console.err(), "");
        EXPECT_EQ(existing_queue_id(), -1);
    }
}

// Ctrl-C, or a stop from a service manager, ends the console like the end
// of its input, also while a full queue holds a send: the queue is removed,
// so the daemon can create it again.
TEST(ConsoleSignals, InterruptOrTerminationRemovesTheQueue) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        for (bool send_waiting : {false, true}) {
            SCOPED_TRACE(std::to_string(signal_number) + (send_waiting ? " while a send waits" : " at the prompt"));
            queue_guard guard;
            background_program console({BRAKVEL_CONSOLE_BIN}, "", program_input::pipe);
            console.feed("first\n");
            expect_record(next_record(), "first");
            std::string shown = "> first\n> ";
            if (send_waiting) {
                limit_queue_to_one_record(existing_queue_id());
                console.feed("filler blocked\n");
                shown += "filler\n> blocked\n";
            }
            ASSERT_TRUE(console.shows(shown));
            usleep(50000);
            console.signal(signal_number);
            EXPECT_EQ(console.wait_exit(2000), 0);
            EXPECT_EQ(console.err(), "");
            EXPECT_EQ(existing_queue_id(), -1);
        }
    }
}

// A console whose standard output has gone (its reader ended) ends like
// at the end of input and removes the queue.
TEST(ConsoleSignals, LostStandardOutputRemovesTheQueue) {
    queue_guard guard;
    std::string pipeline = std::string("(sleep 0.3; echo one two) | ") + BRAKVEL_CONSOLE_BIN + " | true";
    run_result r = run_program({"/bin/sh", "-c", pipeline});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(existing_queue_id(), -1);
}

// With the queue already held by somebody else the console only echoes; both
// its failures are reported and that queue keeps its identity and contents.
TEST(ConsoleQueueTaken, EchoesSendsNothingAndLeavesTheQueueAlone) {
    for (std::string input : {"hello world\n", "hello quit world\n"}) {
        SCOPED_TRACE(input);
        queue_guard guard;
        int theirs = msgget(QUEUE_KEY, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(theirs, 0);
        bool quits = input.find("quit") != std::string::npos;

        run_result r = run_program({BRAKVEL_CONSOLE_BIN}, input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, quits ? "> hello\n> quit\n" : "> hello\n> world\n> ");
        EXPECT_EQ(r.err, "msgget(): File exists\nmsgctl(): Invalid argument\n");
        EXPECT_EQ(existing_queue_id(), theirs);
        EXPECT_EQ(queue_records_waiting(), 0);
    }
}

// A queue removed under the console: each send reports its failure, and the
// console goes on to the next word and to its end as usual.
TEST(ConsoleQueueTaken, SendFailureIsReportedAndTheConsoleGoesOn) {
    queue_guard guard;
    background_program console({BRAKVEL_CONSOLE_BIN}, "", program_input::pipe);
    ASSERT_TRUE(wait_until([] { return existing_queue_id() >= 0; }, 3000));
    ASSERT_EQ(msgctl(existing_queue_id(), IPC_RMID, nullptr), 0);
    console.feed("lost gone\n");
    EXPECT_TRUE(console.shows("> lost\n> gone\n> "));
    console.close_input();
    EXPECT_EQ(console.wait_exit(3000), 0);
    EXPECT_EQ(console.err(), "msgsnd: Invalid argument\nmsgsnd: Invalid argument\nmsgctl(): Invalid argument\n");
}

// The queue reader waits for the queue, prints each record as it comes and
// ends when the queue's owner removes it.
TEST(QueueWatch, PrintsWhatTheConsoleSendsAndEndsWithTheQueue) {
    queue_guard guard;
    background_program watch({QUEUE_WATCH_BIN});
    usleep(200000);  // the reader is up before the queue exists
    background_program console({BRAKVEL_CONSOLE_BIN}, "", program_input::pipe);
    console.feed("alpha beta\n");
    EXPECT_TRUE(wait_until([&] { return watch.out() == "queue: alpha\nqueue: beta\n"; }, 3000)) << watch.out();
    console.feed("quit\n");
    EXPECT_EQ(console.wait_exit(3000), 0);
    EXPECT_EQ(watch.wait_exit(3000), 0);
    EXPECT_EQ(watch.err(), "");
}

TEST(QueueWatch, PrintsAFullLengthTextWhole) {
    queue_guard guard;
    int id = msgget(QUEUE_KEY, QUEUE_FLAGS);
    ASSERT_GE(id, 0);
    background_program watch({QUEUE_WATCH_BIN});
    queue_message message{};
    message.type = 1;
    std::string full(QUEUE_TEXT_SIZE, 'x');
    full.copy(message.text, QUEUE_TEXT_SIZE);
    ASSERT_EQ(msgsnd(id, &message, QUEUE_TEXT_SIZE, 0), 0);
    EXPECT_TRUE(wait_until([&] { return watch.out() == "queue: " + full + "\n"; }, 3000)) << watch.out();
    ASSERT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
    EXPECT_EQ(watch.wait_exit(3000), 0);
}
