// Reads the event queue for brakvel-events, one record at a time, without
// ever waiting inside a queue call: msgrcv cannot be cut short by a
// signal that is blocked, so the caller does the waiting.
#include "queue_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/msg.h>
#include <unistd.h>

#include "report.h"
#include "rules/queue_message.h"

namespace {

// "storing " + 20 digits + " " + 11 characters + line feed.
constexpr int INTAKE_SIZE = 7 + 1 + 20 + 1 + 11 + 1;

}  // namespace

queue_look queue_reader::peek(std::string& text) {
    if (id_ < 0) {
        id_ = msgget(QUEUE_KEY, 0);
        if (id_ < 0) {
            if (errno != ENOENT) return queue_look::failed;
            if (!said_waiting_) report("waiting for the event queue (key 0x%X)", static_cast<unsigned>(QUEUE_KEY));
            said_waiting_ = true;
            return queue_look::absent;
        }
        if (id_ != last_id_) report("reading the event queue (identifier %d)", id_);
        last_id_ = id_;
        said_waiting_ = false;
    }
    queue_message message;
    // MSG_COPY copies the oldest record (position 0) and leaves it in the
    // queue; MSG_NOERROR cuts a longer record from some other sender
    // instead of refusing it.
    int flags = IPC_NOWAIT | MSG_NOERROR | (copy_works_ ? MSG_COPY : 0);
    ssize_t size = msgrcv(id_, &message, QUEUE_TEXT_SIZE, 0, flags);
    if (size < 0 && errno == ENOSYS && copy_works_) {
        copy_works_ = false;
        return peek(text);
    }
    if (size >= 0) {
        last_failure_.clear();
        have_taken_ = !copy_works_;
        text.assign(message.text, strnlen(message.text, static_cast<size_t>(size)));
        return queue_look::record;
    }
    if (errno == ENOMSG || errno == EINTR) return queue_look::empty;
    if (errno == EIDRM || errno == EINVAL) {
        last_failure_.clear();
        forget("the event queue went away");
        return queue_look::absent;
    }
    int error = errno;
    forget(strerror(error));
    errno = error;
    return queue_look::failed;
}

queue_reader::~queue_reader() {
    if (intake_fd_ >= 0) close(intake_fd_);
}

bool queue_reader::open_intake(const std::string& dir, uint64_t last_stored, std::string& error) {
    std::string path = dir + "/" + INTAKE_FILE;
    intake_fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (intake_fd_ < 0) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    char text[INTAKE_SIZE + 1] = "";
    if (pread(intake_fd_, text, INTAKE_SIZE, 0) <= 0) return true;
    char state[16] = "";
    unsigned long long seq = 0;
    int queue = -1;
    if (sscanf(text, "%15s %llu %d", state, &seq, &queue) != 3) return true;
    bool in_store = strcmp(state, "stored") == 0 || (strcmp(state, "storing") == 0 && last_stored >= seq && seq > 0);
    if (!in_store || msgget(QUEUE_KEY, 0) != queue) return true;
    // The record is the oldest in that queue still: this is its one reader.
    queue_message message;
    if (msgrcv(queue, &message, QUEUE_TEXT_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) >= 0)
        report("took the record of sequence number %llu out of the queue: it was stored before the last stop", seq);
    note("taken", seq);
    return true;
}

void queue_reader::note(const char* state, uint64_t seq) {
    if (intake_fd_ < 0) return;
    char text[INTAKE_SIZE + 1];
    // Fixed width, so a shorter note never leaves the tail of a longer one.
    snprintf(text, sizeof text, "%-7s %020llu %011d\n", state, static_cast<unsigned long long>(seq), id_);
    if (pwrite(intake_fd_, text, INTAKE_SIZE, 0) != INTAKE_SIZE) {
        // Without the note a kill could make a stored record be stored again
        // under a new number; nothing is lost, so go on.
    }
}

void queue_reader::storing(uint64_t seq) { note("storing", seq); }

void queue_reader::stored(uint64_t seq) { note("stored", seq); }

void queue_reader::take_done(uint64_t seq) {
    if (have_taken_ || id_ < 0) return;
    queue_message message;
    // The record copied is still the oldest: this is the queue's one reader.
    // When the queue went away meanwhile, the record went with it, but the
    // caller has it already.
    if (msgrcv(id_, &message, QUEUE_TEXT_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) < 0 &&
        (errno == EIDRM || errno == EINVAL)) {
        last_failure_.clear();
        forget("the event queue went away");
    }
    note("taken", seq);
}

void queue_reader::forget(const char* why) {
    // A queue that cannot be read is found again at once and fails again:
    // say so when the reason changes, not at every look.
    if (why != last_failure_) report("%s (identifier %d); looking for the queue again", why, id_);
    last_failure_ = why;
    id_ = -1;
    said_waiting_ = true;
}
