// Reads the event queue for brakvel-events, one record at a time, without
// ever waiting inside a queue call: msgrcv cannot be cut short by a
// signal that is blocked, so the caller does the waiting.
#include "queue_reader.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "report.h"
#include "rules/queue_message.h"

namespace {

// The queue's identity as a note names it, or false when id is gone.
bool identify(int id, queue_identity& identity, msqid_ds* about = nullptr) {
    msqid_ds local;
    if (!about) about = &local;
    if (msgctl(id, IPC_STAT, about) != 0) return false;
    identity = {id, static_cast<long long>(about->msg_ctime), boot_id()};
    return true;
}

}  // namespace

queue_look queue_reader::peek(std::string& text, bool& other_behind) {
    other_behind = false;
    if (id_ < 0) {
        id_ = msgget(QUEUE_KEY, 0);
        if (id_ < 0) {
            if (errno != ENOENT) return queue_look::failed;
            if (!said_waiting_) report("waiting for the event queue (key 0x%X)", static_cast<unsigned>(QUEUE_KEY));
            said_waiting_ = true;
            return queue_look::absent;
        }
        if (!identify(id_, identity_)) identity_ = {id_, 0, boot_id()};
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
        return peek(text, other_behind);
    }
    if (size >= 0) {
        last_failure_.clear();
        have_taken_ = !copy_works_;
        text.assign(message.text, strnlen(message.text, static_cast<size_t>(size)));
        second_copied_ = copy_works_ && copy_at(1, second_);
        other_behind = second_copied_ && second_ != text;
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

bool queue_reader::copy_at(long at, std::string& text) const {
    queue_message message;
    ssize_t size = msgrcv(id_, &message, QUEUE_TEXT_SIZE, at, IPC_NOWAIT | MSG_NOERROR | MSG_COPY);
    if (size < 0) return false;
    text.assign(message.text, strnlen(message.text, static_cast<size_t>(size)));
    return true;
}

queue_look queue_reader::peek_batch(size_t limit, std::vector<std::string>& texts, std::vector<bool>& other_behind) {
    texts.clear();
    other_behind.clear();
    std::string head;
    bool behind = false;
    queue_look look = peek(head, behind);
    if (look != queue_look::record) return look;
    texts.push_back(std::move(head));
    other_behind.push_back(behind);
    // peek() copied the record at position 1 already; from there on each
    // copy tells of the record before it, and the copy after the last one
    // taken into the batch tells of that one.
    bool more = second_copied_;
    std::string next = std::move(second_);
    for (long at = 1; more && texts.size() < limit;) {
        texts.push_back(std::move(next));
        more = copy_at(++at, next);
        other_behind.push_back(more && next != texts.back());
    }
    return look;
}

bool queue_reader::take_head(int id, const intake& note) {
    // The one buffer the child writes into: it shares the reader's memory.
    static queue_message message;
    if (!note.current().child_take)
        return msgrcv(id, &message, QUEUE_TEXT_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) >= 0;
    // The child does nothing but async-signal-safe calls on what the reader
    // prepared; the reader waits for it (vfork), and a kill of the reader
    // leaves it to finish on its own.
    int fd = note.fd();
    pid_t child = vfork();
    if (child == 0) {
        char field[INTAKE_TAKER_BYTES];
        memset(field, ' ', sizeof field);
        field[sizeof field - 1] = '\n';
        for (long pid = getpid(), at = static_cast<long>(sizeof field) - 2; pid > 0 && at >= 0; pid /= 10, --at)
            field[at] = static_cast<char>('0' + pid % 10);
        bool noted = pwrite(fd, field, sizeof field, INTAKE_TAKER_OFFSET) == static_cast<ssize_t>(sizeof field);
        _exit(noted && msgrcv(id, &message, QUEUE_TEXT_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) >= 0 ? 0 : 1);
    }
    if (child < 0) {
        // No child: the reader notes itself and takes; a kill then may leave
        // the record to be stored twice, never lost.
        char field[INTAKE_TAKER_BYTES];
        snprintf(field, sizeof field, "%15ld", static_cast<long>(getpid()));
        field[sizeof field - 1] = '\n';
        if (pwrite(fd, field, sizeof field, INTAKE_TAKER_OFFSET) != static_cast<ssize_t>(sizeof field)) return false;
        return msgrcv(id, &message, QUEUE_TEXT_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) >= 0;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void queue_reader::take(const intake& note) {
    if (have_taken_ || id_ < 0) return;
    // The record copied is still the oldest: this is the queue's one reader.
    // When the queue went away meanwhile, the record went with it, but the
    // caller has it already.
    if (!take_head(id_, note) && (errno == EIDRM || errno == EINVAL)) {
        last_failure_.clear();
        forget("the event queue went away");
    }
}

bool queue_reader::look_at(const queue_identity& queue, queue_facts& facts) const {
    facts = queue_facts();
    queue_identity now;
    msqid_ds about;
    if (queue.id < 0 || msgget(QUEUE_KEY, 0) != queue.id || !identify(queue.id, now, &about) || !(now == queue))
        return false;
    facts.same_queue = true;
    facts.waiting = static_cast<long>(about.msg_qnum);
    facts.last_taker = static_cast<long>(about.msg_lrpid);
    facts.last_take = static_cast<long long>(about.msg_rtime);
    queue_message message;
    ssize_t size = msgrcv(queue.id, &message, QUEUE_TEXT_SIZE, 0, IPC_NOWAIT | MSG_NOERROR | MSG_COPY);
    if (size >= 0) {
        facts.head_copied = true;
        facts.head.assign(message.text, strnlen(message.text, static_cast<size_t>(size)));
    }
    return true;
}

bool queue_reader::take_from(const intake& note) const { return take_head(note.current().queue.id, note); }

void queue_reader::forget(const char* why) {
    // A queue that cannot be read is found again at once and fails again:
    // say so when the reason changes, not at every look.
    if (why != last_failure_) report("%s (identifier %d); looking for the queue again", why, id_);
    last_failure_ = why;
    id_ = -1;
    said_waiting_ = true;
}
