// Throughput and latency of brakvel-events: records sent with msgsnd as the
// daemon sends them, received by an MQTT subscriber through a local
// Mosquitto broker; once with the spool synced on every record and once
// without (--no-sync), side by side. Run it in a private IPC namespace:
//   unshare -i build/bench/events_bench [RECORDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rules/queue_message.h"

namespace {

const char* const MOSQUITTO_BIN = "/usr/sbin/mosquitto";
const char* const BENCH_TOPIC = "bench/brakvel/events";
// The pace of the latency runs: 1000 records a second, below what a synced
// spool takes here, so the figures are the reader's delay, not a backlog.
constexpr int LATENCY_PACE_US = 1000;

long long now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

pid_t spawn(std::vector<std::string> argv, bool quiet) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

struct received {
    std::mutex mutex;
    std::vector<long long> arrival_ns;  // by record number
    std::atomic<int> count{0};
    std::atomic<bool> subscribed{false};  // the broker drops what comes before
};

struct run_figures {
    double records_per_s;
    double median_ms;
    double p99_ms;
};

// One run: records sent back to back (pace_us 0) for the rate, or one every
// pace_us for the latency of a reader that keeps up.
run_figures run(const std::string& dir, int port, int records, bool sync, int pace_us) {
    std::string spool = dir + (sync ? "/spool-sync" : "/spool-nosync");
    std::vector<std::string> argv = {
        BRAKVEL_EVENTS_BIN, "--output", "/dev/null", "--spool", spool, "--broker", "127.0.0.1:" + std::to_string(port),
        "--topic",          BENCH_TOPIC};
    if (!sync) argv.push_back("--no-sync");

    received got;
    got.arrival_ns.assign(records, 0);
    mosquitto* client = mosquitto_new(nullptr, true, &got);
    mosquitto_connect_callback_set(client,
                                   [](mosquitto* m, void*, int) { mosquitto_subscribe(m, nullptr, BENCH_TOPIC, 1); });
    mosquitto_subscribe_callback_set(
        client, [](mosquitto*, void* self, int, int, const int*) { static_cast<received*>(self)->subscribed = true; });
    mosquitto_message_callback_set(client, [](mosquitto*, void* self, const mosquitto_message* message) {
        auto* r = static_cast<received*>(self);
        long long at = now_ns();
        auto object = nlohmann::json::parse(static_cast<const char*>(message->payload),
                                            static_cast<const char*>(message->payload) + message->payloadlen);
        int n = atoi(object["text"].get<std::string>().c_str() + strlen("bench_"));
        std::lock_guard<std::mutex> lock(r->mutex);
        if (n >= 0 && n < static_cast<int>(r->arrival_ns.size()) && r->arrival_ns[n] == 0) {
            r->arrival_ns[n] = at;
            ++r->count;
        }
    });
    mosquitto_connect(client, "127.0.0.1", port, 30);
    mosquitto_loop_start(client);
    for (long long start = now_ns(); !got.subscribed && now_ns() - start < 10LL * 1000000000;) usleep(1000);

    int id = msgget(QUEUE_KEY, IPC_CREAT | 0644);
    pid_t reader = spawn(argv, true);
    usleep(300 * 1000);

    std::vector<long long> sent_ns(records);
    long long start = now_ns();
    for (int i = 0; i < records; ++i) {
        queue_message record{};
        record.type = QUEUE_MESSAGE_TYPE;
        snprintf(record.text, sizeof record.text, "bench_%d", i);
        sent_ns[i] = now_ns();
        while (msgsnd(id, &record, QUEUE_TEXT_SIZE, IPC_NOWAIT) != 0) usleep(50);
        if (pace_us > 0) {
            while (now_ns() - sent_ns[i] < pace_us * 1000LL) {
            }
        }
    }
    while (got.count < records && now_ns() - start < 120LL * 1000000000) usleep(1000);
    long long end = 0;
    std::vector<double> latency_ms;
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        for (int i = 0; i < records; ++i) {
            if (got.arrival_ns[i] == 0) continue;
            end = std::max(end, got.arrival_ns[i]);
            latency_ms.push_back((got.arrival_ns[i] - sent_ns[i]) / 1e6);
        }
    }
    stop(reader);
    msgctl(id, IPC_RMID, nullptr);
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);

    if (static_cast<int>(latency_ms.size()) < records)
        fprintf(stderr, "only %zu of %d arrived\n", latency_ms.size(), records);
    std::sort(latency_ms.begin(), latency_ms.end());
    run_figures figures{};
    figures.records_per_s = latency_ms.size() / ((end - start) / 1e9);
    figures.median_ms = latency_ms[latency_ms.size() / 2];
    figures.p99_ms = latency_ms[latency_ms.size() * 99 / 100];
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    int records = argc > 1 ? atoi(argv[1]) : 5000;
    if (msgget(QUEUE_KEY, 0) >= 0) {
        fprintf(stderr, "an event queue exists already; run this under unshare -i\n");
        return 1;
    }
    char pattern[] = "/tmp/brakvel-events-bench-XXXXXX";
    std::string dir = mkdtemp(pattern);
    int port = free_port();
    std::ofstream(dir + "/mosquitto.conf")
        << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
        << "persistence false\nmax_queued_messages 0\nlog_dest none\nuser " << getpwuid(getuid())->pw_name << "\n";
    pid_t broker = spawn({MOSQUITTO_BIN, "-c", dir + "/mosquitto.conf"}, true);
    usleep(300 * 1000);
    mosquitto_lib_init();

    printf("%d records of 255 bytes, msgsnd -> brakvel-events -> mosquitto -> subscriber (spool in %s)\n", records,
           dir.c_str());
    printf("rate: back to back; latency: one record every %d us, msgsnd to the subscriber\n", LATENCY_PACE_US);
    printf("%-10s %12s %12s %12s\n", "spool", "records/s", "median ms", "p99 ms");
    run_figures figures[2];
    for (int sync = 1; sync >= 0; --sync) {
        run_figures rate = run(dir, port, records, sync, 0);
        run_figures latency = run(dir, port, records / 4, sync, LATENCY_PACE_US);
        figures[sync] = {rate.records_per_s, latency.median_ms, latency.p99_ms};
        printf("%-10s %12.0f %12.3f %12.3f\n", sync ? "synced" : "no-sync", rate.records_per_s, latency.median_ms,
               latency.p99_ms);
    }
    printf("synced / no-sync: rate %.2f, median latency %.2f, p99 latency %.2f\n",
           figures[1].records_per_s / figures[0].records_per_s, figures[1].median_ms / figures[0].median_ms,
           figures[1].p99_ms / figures[0].p99_ms);

    mosquitto_lib_cleanup();
    stop(broker);
    std::filesystem::remove_all(dir);
    return 0;
}
