// The real System V event queue with the daemon's fixed key, as its readers
// see it. Tests that use it hold the CTest lock event_queue (QUEUE in
// CMakeLists.txt) and a queue_guard.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Removes the queue with the daemon's fixed key, if there is one.
void remove_event_queue_if_any();

// Removes a leftover queue at construction and again at destruction.
struct queue_guard {
    queue_guard() { remove_event_queue_if_any(); }
    ~queue_guard() { remove_event_queue_if_any(); }
};

// Identifier of the queue with the fixed key, or -1.
int existing_queue_id();

// A record as received: its type and every byte of its text.
struct queue_record {
    long type = 0;
    std::string text;
};

// Takes the next record of any type, waiting up to timeout_ms (0: what is
// there now). A record longer than the daemon's is never taken.
std::optional<queue_record> receive_any_queue_record(int timeout_ms);
// The whole 255-byte text field of the next type-1 record.
std::optional<std::string> receive_queue_record(int timeout_ms);
// The next type-1 record's text up to its first zero byte.
std::optional<std::string> receive_queue_text(int timeout_ms);
// The texts of all type-1 records that come within ms, in order.
std::vector<std::string> receive_queue_texts_for(int ms);

// How many records wait in the queue, or -1 when there is none.
long queue_records_waiting();
// Makes the queue id take one daemon record only: the next send must wait.
void limit_queue_to_one_record(int id);
