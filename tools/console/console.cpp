// brakvel-console: reads words from standard input and puts each one into the
// event queue as a record of exactly the daemon's form, so a reader of the
// queue cannot tell a typed word from a notification. It holds the queue for
// its own run like the daemon does: created exclusively, removed at the end.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/msg.h>

#include <initializer_list>

#include "rules/queue_message.h"

namespace {

// Set by SIGINT, SIGTERM, SIGHUP or SIGPIPE (standard output gone). Ctrl-C
// at the console must still remove the queue: a queue left behind would keep
// the daemon from starting.
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

// Without SA_RESTART, so that a read or a send that waits returns at once.
void install_stop_handlers() {
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signal_number, &action, nullptr);
}

// One word and its terminator; "%254s" keeps the rest of a longer word in
// the input, where it becomes the next word.
constexpr int CONSOLE_WORD_SIZE = QUEUE_TEXT_SIZE;

// Prompts and reads the next white-space separated word into word (cleared
// first). False at the end of the input or when reading fails.
bool read_word(char* word) {
    memset(word, 0, CONSOLE_WORD_SIZE);
    fputs("> ", stdout);
    fflush(stdout);  // the prompt must be visible while we wait for input
    return scanf("%254s", word) == 1 && !stop_requested;
}

bool is_quit_word(const char* word) { return strcmp(word, "quit") == 0 || strcmp(word, "exit") == 0; }

// Sends word as a record of the daemon's type, zero-padded to the full text
// field; a full queue makes the send wait.
void send_word(int queue_id, const char* word) {
    queue_message message;
    memset(&message, 0, sizeof message);
    message.type = QUEUE_MESSAGE_TYPE;
    strncpy(message.text, word, QUEUE_TEXT_SIZE);
    if (msgsnd(queue_id, &message, QUEUE_TEXT_SIZE, 0) != 0 && !stop_requested) perror("msgsnd");
}

}  // namespace

int main() {
    install_stop_handlers();

    // When the queue exists already (the daemon or another console holds
    // it), we only echo: nothing is sent and that queue is left alone.
    int queue_id = msgget(QUEUE_KEY, QUEUE_FLAGS);
    if (queue_id < 0) perror("msgget()");

    char word[CONSOLE_WORD_SIZE];
    while (!stop_requested && read_word(word)) {
        fputs(word, stdout);
        fputs("\n", stdout);
        if (is_quit_word(word)) break;
        if (queue_id < 0) continue;
        fflush(stdout);  // the echo shows even while a full queue holds the send
        send_word(queue_id, word);
    }
    fflush(stdout);

    // Tried with -1 as well, so that a console without a queue ends with a
    // report about it too.
    if (msgctl(queue_id, IPC_RMID, nullptr) != 0) perror("msgctl()");
    return 0;
}
