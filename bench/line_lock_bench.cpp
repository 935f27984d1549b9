// What the line's lock costs per transaction: the daemon's exchange for one
// register block (open the line, one read of 8 registers, close it) against
// a slave that answers at once on a pseudo-terminal, with the lock and
// without it, in one run. Each variant runs in two copies, interleaved in
// rounds, so the spread between the copies shows the noise beside the ratio.
//
//   cmake --build build --target line_lock_bench && build/bench/line_lock_bench [TRANSACTIONS]
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "modbus/modbus_rtu.h"
#include "serial/serial_port.h"

namespace {

constexpr int SLAVE = 1;
constexpr int REGISTERS = 8;
constexpr int POLL_TIME_MS = 200;
constexpr int ROUNDS = 4;

double now_s(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Answers every 8-byte request on master with REGISTERS registers, at once.
void serve(int master, const std::atomic<bool>& stop) {
    uint8_t reply[5 + 2 * REGISTERS] = {SLAVE, 3, 2 * REGISTERS};
    for (int i = 0; i < REGISTERS; ++i) reply[4 + 2 * i] = static_cast<uint8_t>(i);
    modbus_crc_append(reply, sizeof reply - 2);
    std::string pending;
    while (!stop) {
        pollfd line{master, POLLIN, 0};
        if (poll(&line, 1, 20) <= 0) continue;
        char bytes[256];
        ssize_t n = read(master, bytes, sizeof bytes);
        if (n <= 0) continue;
        pending.append(bytes, static_cast<size_t>(n));
        while (pending.size() >= 8) {
            pending.erase(0, 8);
            if (write(master, reply, sizeof reply) < 0) perror("write");
        }
    }
}

struct variant {
    const char* name;
    int lock_wait_ms;
    double wall_s = 0;
    double cpu_s = 0;
    int failures = 0;
};

// The daemon's exchange for one block, transactions times.
void run(const char* path, variant& v, int transactions) {
    int inputs[MODBUS_MAX_COUNT] = {};
    int outputs[MODBUS_MAX_COUNT] = {};
    double wall = now_s(CLOCK_MONOTONIC);
    double cpu = now_s(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < transactions; ++i) {
        int fd = open_modbus_port(path, {.speed = 9600, .parity = 0, .databits = 8, .stopbits = 1}, v.lock_wait_ms);
        if (fd < 0) {
            ++v.failures;
            continue;
        }
        if (modbus_transaction(fd, SLAVE, MODBUS_READ_HOLDING, 0x10, REGISTERS, POLL_TIME_MS, inputs, outputs) !=
            MODBUS_OK)
            ++v.failures;
        close_modbus_port(fd);
    }
    v.cpu_s += now_s(CLOCK_THREAD_CPUTIME_ID) - cpu;
    v.wall_s += now_s(CLOCK_MONOTONIC) - wall;
}

// The bare cost of taking and dropping the lock on an open line.
double flock_pair_us(int fd, int pairs) {
    double start = now_s(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < pairs; ++i) {
        flock(fd, LOCK_EX | LOCK_NB);
        flock(fd, LOCK_UN);
    }
    return (now_s(CLOCK_THREAD_CPUTIME_ID) - start) * 1e6 / pairs;
}

}  // namespace

int main(int argc, char** argv) {
    int transactions = argc > 1 ? atoi(argv[1]) : 400;
    if (transactions <= 0) {
        fprintf(stderr, "usage: line_lock_bench [TRANSACTIONS]\n");
        return 2;
    }
    int master = -1;
    int slave = -1;
    char path[256];
    if (openpty(&master, &slave, path, nullptr, nullptr) != 0) {
        perror("openpty");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread slave_thread(serve, master, std::cref(stop));

    std::vector<variant> variants = {{"no lock, copy 1", SERIAL_NO_LOCK},
                                     {"lock, copy 1", POLL_TIME_MS},
                                     {"no lock, copy 2", SERIAL_NO_LOCK},
                                     {"lock, copy 2", POLL_TIME_MS}};
    int per_round = transactions / ROUNDS;
    // Every other round in the reverse order, so that no variant always
    // follows the same one.
    for (int round = 0; round < ROUNDS; ++round)
        for (size_t i = 0; i < variants.size(); ++i)
            run(path, variants[round % 2 == 0 ? i : variants.size() - 1 - i], per_round);
    stop = true;
    slave_thread.join();

    int done = per_round * ROUNDS;
    printf("%d transactions per variant (open, read of %d registers, close), %d rounds\n", done, REGISTERS, ROUNDS);
    printf("%-18s %14s %14s %9s\n", "variant", "wall us/tx", "cpu us/tx", "failures");
    for (const variant& v : variants)
        printf("%-18s %14.1f %14.1f %9d\n", v.name, v.wall_s * 1e6 / done, v.cpu_s * 1e6 / done, v.failures);
    for (int copy = 0; copy < 2; ++copy) {
        const variant& without = variants[2 * copy];
        const variant& with = variants[2 * copy + 1];
        printf("copy %d: lock / no lock per transaction: cpu %.3f, wall %.3f\n", copy + 1, with.cpu_s / without.cpu_s,
               with.wall_s / without.wall_s);
    }
    printf("copies of the run without the lock, against each other: cpu %.3f, wall %.3f\n",
           variants[2].cpu_s / variants[0].cpu_s, variants[2].wall_s / variants[0].wall_s);
    printf("flock taken and dropped on the open line: %.2f us cpu per pair\n", flock_pair_us(slave, 100000));
    close(slave);
    close(master);
    return 0;
}
