// Reading the event queue the way a reader of the daemon does: one receive
// for every test, by type, with a deadline.
#include "queue_reader.h"

#include <sys/msg.h>

#include <gtest/gtest.h>

#include "rules/queue_message.h"
#include "test_support.h"

namespace {

// The next record of type (0: any) with the text received, or nullopt.
std::optional<queue_record> receive(long type, int timeout_ms) {
    std::optional<queue_record> record;
    wait_until(
        [&] {
            // The queue is looked up again on each attempt, so a queue created while the wait is
            // already running is still found.
            int id = existing_queue_id();
            if (id < 0) return false;
            queue_message message{};
            // IPC_NOWAIT leaves the waiting to wait_until, so the deadline holds. Without
            // MSG_NOERROR, a text longer than QUEUE_TEXT_SIZE makes the call fail and stays queued
            // instead of being cut.
            ssize_t n = msgrcv(id, &message, QUEUE_TEXT_SIZE, type, IPC_NOWAIT);
            if (n < 0) return false;
            // The length comes from msgrcv, so zero bytes inside the text are kept.
            record = queue_record{message.type, std::string(message.text, static_cast<size_t>(n))};
            return true;
        },
        timeout_ms);
    return record;
}

}  // namespace

int existing_queue_id() { return msgget(QUEUE_KEY, 0); }

void remove_event_queue_if_any() {
    int id = existing_queue_id();
    if (id >= 0) msgctl(id, IPC_RMID, nullptr);
}

std::optional<queue_record> receive_any_queue_record(int timeout_ms) { return receive(0, timeout_ms); }

std::optional<std::string> receive_queue_record(int timeout_ms) {
    std::optional<queue_record> record = receive(1, timeout_ms);
    if (!record) return std::nullopt;
    return record->text;
}

std::optional<std::string> receive_queue_text(int timeout_ms) {
    auto record = receive_queue_record(timeout_ms);
    if (!record) return record;
    // Without a zero byte, find gives npos and substr keeps the whole text.
    return record->substr(0, record->find('\0'));
}

std::vector<std::string> receive_queue_texts_for(int ms) {
    std::vector<std::string> texts;
    // The predicate stays false on purpose: the wait then lasts the full time, draining the queue
    // on each attempt.
    wait_until(
        [&] {
            while (auto text = receive_queue_text(0)) texts.push_back(*text);
            return false;
        },
        ms);
    return texts;
}

long queue_records_waiting() {
    msqid_ds info{};
    if (msgctl(existing_queue_id(), IPC_STAT, &info) != 0) return -1;
    return static_cast<long>(info.msg_qnum);
}

void limit_queue_to_one_record(int id) {
    msqid_ds state{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &state), 0);
    // The limit counts text bytes, so one full-size record fills the queue. IPC_STAT came first
    // because IPC_SET also writes owner and mode.
    state.msg_qbytes = QUEUE_TEXT_SIZE;
    ASSERT_EQ(msgctl(id, IPC_SET, &state), 0);
}
