// brakvel-queue-watch: a small reader of the event queue, for trying things
// out. It waits until the daemon (or brakvel-console) has created the queue,
// prints the text of every record as it arrives and ends when the queue's
// owner removes it. It takes the records out of the queue: one reader only.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/msg.h>
#include <time.h>

#include "core/version.h"
#include "rules/queue_message.h"

namespace {

const char* const WATCH_USAGE =
    "usage: brakvel-queue-watch\n"
    "       brakvel-queue-watch --help | --version\n"
    "\n"
    "Waits for the event queue (key 0xD9AF15) to appear, prints each record's\n"
    "text as it arrives, one line \"queue: TEXT\" each, and ends with status 0\n"
    "when the queue is removed.\n";

constexpr long WATCH_RETRY_NS = 100 * 1000000L;

// The queue's identifier once it exists; -1 when looking for it failed.
int wait_for_queue() {
    for (;;) {
        int id = msgget(QUEUE_KEY, 0);
        if (id >= 0) return id;
        if (errno != ENOENT) {
            perror("msgget()");
            return -1;
        }
        timespec pause{0, WATCH_RETRY_NS};
        nanosleep(&pause, nullptr);
    }
}

// Prints one record's text: up to its first zero byte, or all of it when a
// full-length text has none. The text is data, never a format.
void print_record(const queue_message& message, size_t size) {
    size_t length = strnlen(message.text, size);
    fputs("queue: ", stdout);
    fwrite(message.text, 1, length, stdout);
    fputs("\n", stdout);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        print_version("brakvel-queue-watch");
        return 0;
    }
    if (argc > 1) {
        bool help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
        fputs(WATCH_USAGE, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    int id = wait_for_queue();
    if (id < 0) return 1;
    for (;;) {
        queue_message message;
        // MSG_NOERROR: a longer record from some other sender is cut, not refused.
        ssize_t size = msgrcv(id, &message, QUEUE_TEXT_SIZE, 0, MSG_NOERROR);
        if (size >= 0) {
            print_record(message, static_cast<size_t>(size));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EIDRM || errno == EINVAL) return 0;  // the owner removed it
        perror("msgrcv()");
        return 1;
    }
}
