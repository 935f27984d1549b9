// The event queue's record, key and creation flags, shared by the daemon and
// brakvel-console (which links nothing else of the daemon).
#pragma once

#include <sys/ipc.h>

constexpr key_t QUEUE_KEY = 14266133;  // 0xD9AF15, fixed: no key derivation
constexpr int QUEUE_FLAGS = IPC_CREAT | IPC_EXCL | 0644;
constexpr int QUEUE_TEXT_SIZE = 255;   // the size given to msgsnd

struct queue_message {
    long type;                    // always 1
    char text[QUEUE_TEXT_SIZE];   // zero-padded; a 255-byte text has no terminator
};
