// The event queue's record, key, type and creation flags, shared by the
// daemon and every program that reads or writes the queue (brakvel-console
// links nothing else of the daemon).
#pragma once

#include <sys/ipc.h>

constexpr key_t QUEUE_KEY = 14266133;  // 0xD9AF15, fixed: no key derivation
constexpr int QUEUE_FLAGS = IPC_CREAT | IPC_EXCL | 0644;
constexpr long QUEUE_MESSAGE_TYPE = 1;  // the type of every record
constexpr int QUEUE_TEXT_SIZE = 255;    // the size given to msgsnd

struct queue_message {
    long type;                   // always QUEUE_MESSAGE_TYPE
    char text[QUEUE_TEXT_SIZE];  // zero-padded; a 255-byte text has no terminator
};
