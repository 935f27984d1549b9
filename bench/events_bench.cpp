// brakvel-events through a local Mosquitto broker, each figure beside its
// peer in the same run, two copies of each so that the run shows its noise:
// - events: records sent with msgsnd as the daemon sends them, received by
//   an MQTT subscriber; the rate back to back, synced and --no-sync; the
//   latency at one record a millisecond with the spool synced, for the
//   reader that looks at the queue by itself, for the reader woken by the
//   feed's event record (sent just before each msgsnd, as the daemon does),
//   and for `brakvel-queue-watch | mosquitto_pub -l`; beside them the floor
//   of a synced spool here: fdatasync itself, and a group-committing writer
//   of the same records at the same pace;
// - points: 20,000 points a second on the feed to a subscriber of the
//   points' topics, beside the same number of lines through
//   `mosquitto_pub -l`, and the daemon's cycle period while brakvel-events
//   is idle and while it publishes them;
// - metrics: the CPU of one scrape of /metrics with 100 devices.
// With --baseline PATH (another build's brakvel-events) it measures only the
// events' rate and latency, of this build and that one in turns, twice each,
// and prints this build's figures as ratios of the baseline's; then the
// latency of each woken by the feed with the spool synced, beside the pipe.
// Run it in a private IPC namespace:
//   unshare -i build/bench/events_bench [RECORDS [--baseline PATH]]
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rules/queue_message.h"

namespace {

const char* const MOSQUITTO_BIN = "/usr/sbin/mosquitto";
const char* const MOSQUITTO_PUB_BIN = "/usr/bin/mosquitto_pub";
const char* const BENCH_TOPIC = "bench/brakvel/events";
const char* const POINTS_TOPIC = "bench/brakvel/points";
// The pace of the latency runs: 1000 records a second, below what a synced
// spool takes here, so the figures are the reader's delay, not a backlog.
constexpr int LATENCY_PACE_US = 1000;
// The points' load: this many a second, in datagrams of POINTS_PER_DATAGRAM
// as the daemon batches a cycle, for POINTS_SECONDS.
constexpr int POINTS_PER_SECOND = 20000;
constexpr int POINTS_PER_DATAGRAM = 100;
constexpr int POINTS_SECONDS = 4;
// The scrape: devices, points and block results per device, scrapes.
constexpr int SCRAPE_DEVICES = 100;
constexpr int SCRAPE_POINTS = 10;
constexpr int SCRAPES = 200;

long long now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void spin_until(long long ns) {
    while (now_ns() < ns) {
    }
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

// Starts argv; with input_fd, a pipe whose write end the caller gets.
pid_t spawn(std::vector<std::string> argv, bool quiet, int* input_fd = nullptr) {
    fflush(stdout);
    int pipe_fds[2] = {-1, -1};
    if (input_fd && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        if (input_fd) dup2(pipe_fds[0], STDIN_FILENO);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (input_fd) {
        close(pipe_fds[0]);
        *input_fd = pipe_fds[1];
    }
    return pid;
}

// The pipeline `brakvel-queue-watch | mosquitto_pub -l`: two processes.
std::vector<pid_t> spawn_pipe(int port) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    fflush(stdout);
    pid_t watch = fork();
    if (watch == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execl(QUEUE_WATCH_BIN, QUEUE_WATCH_BIN, nullptr);
        _exit(127);
    }
    pid_t pub = fork();
    if (pub == 0) {
        dup2(fds[0], STDIN_FILENO);
        std::string p = std::to_string(port);
        execl(MOSQUITTO_PUB_BIN, MOSQUITTO_PUB_BIN, "-h", "127.0.0.1", "-p", p.c_str(), "-t", BENCH_TOPIC, "-q", "1",
              "-l", nullptr);
        _exit(127);
    }
    close(fds[0]);
    close(fds[1]);
    return {watch, pub};
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

bool send_datagram(const std::string& path, const std::string& data) {
    static int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return sendto(fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
           static_cast<ssize_t>(data.size());
}

// A subscriber: the arrival time of each numbered record, and a count.
struct received {
    std::mutex mutex;
    std::vector<long long> arrival_ns;  // by record number
    std::atomic<long long> count{0};
    std::atomic<long long> last_ns{0};
    std::atomic<bool> subscribed{false};  // the broker drops what comes before
    std::string filter;
};

// The record's number in a payload: brakvel-events' JSON ("text":
// "bench_N"), the pipe's "queue: bench_N", or a point's "p_N" topic level.
int record_number(const mosquitto_message* message) {
    std::string_view payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    size_t at = payload.find("bench_");
    if (at == std::string_view::npos) return -1;
    return atoi(std::string(payload.substr(at + 6, 12)).c_str());
}

mosquitto* subscribe(int port, received& got, const std::string& filter, size_t numbered) {
    got.filter = filter;
    got.arrival_ns.assign(numbered, 0);
    mosquitto* client = mosquitto_new(nullptr, true, &got);
    mosquitto_connect_callback_set(client, [](mosquitto* m, void* self, int) {
        mosquitto_subscribe(m, nullptr, static_cast<received*>(self)->filter.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(
        client, [](mosquitto*, void* self, int, int, const int*) { static_cast<received*>(self)->subscribed = true; });
    mosquitto_message_callback_set(client, [](mosquitto*, void* self, const mosquitto_message* message) {
        auto* r = static_cast<received*>(self);
        long long at = now_ns();
        r->last_ns = at;
        ++r->count;
        int n = record_number(message);
        std::lock_guard<std::mutex> lock(r->mutex);
        if (n >= 0 && n < static_cast<int>(r->arrival_ns.size()) && r->arrival_ns[n] == 0) r->arrival_ns[n] = at;
    });
    mosquitto_connect(client, "127.0.0.1", port, 30);
    mosquitto_loop_start(client);
    for (long long start = now_ns(); !got.subscribed && now_ns() - start < 10LL * 1000000000;) usleep(1000);
    return client;
}

void unsubscribe(mosquitto* client) {
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
}

struct run_figures {
    double records_per_s;
    double median_ms;
    double p99_ms;
};

// How a run's records are taken from the queue.
enum class reader_kind { events, events_fed, pipe };

// One run: records sent back to back (pace_us 0) for the rate, or one every
// pace_us for the latency of a reader that keeps up.
run_figures run(const std::string& dir, int port, int records, bool sync, int pace_us, reader_kind kind,
                const std::string& program = BRAKVEL_EVENTS_BIN) {
    static int runs = 0;
    std::string spool = dir + "/spool-" + std::to_string(++runs);
    std::string feed = dir + "/feed-" + std::to_string(runs) + ".sock";
    std::vector<std::string> argv = {
        program, "--output", "/dev/null", "--spool", spool, "--broker", "127.0.0.1:" + std::to_string(port),
        "--topic",          BENCH_TOPIC};
    if (!sync) argv.push_back("--no-sync");
    if (kind == reader_kind::events_fed) {
        argv.push_back("--feed");
        argv.push_back(feed);
    }

    received got;
    mosquitto* client = subscribe(port, got, BENCH_TOPIC, records);
    int id = msgget(QUEUE_KEY, IPC_CREAT | 0644);
    std::vector<pid_t> readers = kind == reader_kind::pipe ? spawn_pipe(port) : std::vector<pid_t>{spawn(argv, true)};
    usleep(300 * 1000);

    std::vector<long long> sent_ns(records);
    long long start = now_ns();
    for (int i = 0; i < records; ++i) {
        queue_message record{};
        record.type = QUEUE_MESSAGE_TYPE;
        snprintf(record.text, sizeof record.text, "bench_%d", i);
        sent_ns[i] = now_ns();
        if (kind == reader_kind::events_fed) {
            // As the daemon: the event's feed record first, then the queue's.
            nlohmann::json event = {{"type", "event"},     {"time", "2026-12-19T00:00:00.000Z"},
                                    {"id", record.text},   {"name", "bench"},
                                    {"level", "NOTICE"},   {"message", "bench"},
                                    {"device", "bench"},   {"queue_text", record.text},
                                    {"counter", i + 1},    {"pid", getpid()}};
            send_datagram(feed, event.dump() + "\n");
        }
        while (msgsnd(id, &record, QUEUE_TEXT_SIZE, IPC_NOWAIT) != 0) usleep(50);
        if (pace_us > 0) spin_until(sent_ns[i] + pace_us * 1000LL);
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
    if (kind != reader_kind::pipe) stop(readers[0]);
    msgctl(id, IPC_RMID, nullptr);  // the pipe's reader ends with its queue
    for (pid_t pid : readers) waitpid(pid, nullptr, 0);
    unsubscribe(client);

    if (static_cast<int>(latency_ms.size()) < records)
        fprintf(stderr, "only %zu of %d arrived\n", latency_ms.size(), records);
    std::sort(latency_ms.begin(), latency_ms.end());
    run_figures figures{};
    if (latency_ms.empty()) return figures;
    figures.records_per_s = latency_ms.size() / ((end - start) / 1e9);
    figures.median_ms = latency_ms[latency_ms.size() / 2];
    figures.p99_ms = latency_ms[latency_ms.size() * 99 / 100];
    return figures;
}

// The floor of a synced spool on this machine, at the latency runs' pace:
// a writer that appends a 255-byte line for every record that has come (one
// every pace_us, from the start) and syncs them with one fdatasync, as a
// group commit does. The figures: the time from a record's coming to the end
// of the sync that holds it, and sync_ms the fdatasyncs alone.
run_figures sync_floor(const std::string& dir, int records, int pace_us, std::vector<double>& sync_ms) {
    std::string path = dir + "/floor-" + std::to_string(now_ns());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string line(254, 'x');
    line += '\n';
    std::vector<double> latency_ms;
    sync_ms.clear();
    long long pace_ns = pace_us * 1000LL;
    long long start = now_ns();
    long long offset = 0;
    for (int next = 0; next < records && fd >= 0;) {
        spin_until(start + next * pace_ns);
        int come = static_cast<int>(std::min<long long>(records, (now_ns() - start) / pace_ns + 1));
        std::string data;
        for (int i = next; i < come; ++i) data += line;
        if (pwrite(fd, data.data(), data.size(), offset) != static_cast<ssize_t>(data.size())) break;
        offset += static_cast<long long>(data.size());
        long long before = now_ns();
        if (fdatasync(fd) != 0) break;
        long long after = now_ns();
        sync_ms.push_back((after - before) / 1e6);
        for (int i = next; i < come; ++i) latency_ms.push_back((after - (start + i * pace_ns)) / 1e6);
        next = come;
    }
    if (fd >= 0) close(fd);
    unlink(path.c_str());
    run_figures figures{};
    if (latency_ms.empty() || sync_ms.empty()) return figures;
    std::sort(latency_ms.begin(), latency_ms.end());
    std::sort(sync_ms.begin(), sync_ms.end());
    figures.records_per_s = records / ((now_ns() - start) / 1e9);
    figures.median_ms = latency_ms[latency_ms.size() / 2];
    figures.p99_ms = latency_ms[latency_ms.size() * 99 / 100];
    return figures;
}

// The daemon polling silent text devices on pseudo-terminals, its feed to a socket the
// benchmark reads: the mean cycle period over the cycle records that come
// within seconds.
struct daemon_cycles {
    pid_t pid = -1;
    int socket_fd = -1;
    std::string dir;
    std::vector<int> lines;  // the pseudo-terminals' master ends, never answered
};

daemon_cycles start_daemon(const std::string& dir) {
    daemon_cycles d;
    d.dir = dir + "/daemon";
    std::filesystem::create_directories(d.dir);
    std::string feed = d.dir + "/feed.sock";
    d.socket_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, feed.c_str(), sizeof address.sun_path - 1);
    bind(d.socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::ofstream config(d.dir + "/brakvel.conf");
    config << "[common]\nlogfile=" << d.dir << "/brakvel.log\npoll_time=20\nquantize=1\n\n[feed]\nsocket=" << feed
           << "\n\n";
    for (int i = 0; i < 4; ++i) {
        int master = -1, slave = -1;
        char name[64] = "";
        openpty(&master, &slave, name, nullptr, nullptr);
        close(slave);
        d.lines.push_back(master);
        config << "[port_" << i << "]\ndevice=" << name << "\nspeed=9600\ndatabits=8\nstopbits=1\n\n[device_" << i
               << "]\nname=d" << i << "\nprotocol=textio\nport=port_" << i << "\nsay=T?\nreceive=T=\n\n";
    }
    config.close();
    d.pid = spawn({BRAKVEL_BIN, "-c", d.dir + "/brakvel.conf"}, true);
    return d;
}

// The mean period of the cycle records that arrive within seconds.
double mean_cycle_ms(const daemon_cycles& d, double seconds) {
    char buffer[65536];
    while (recv(d.socket_fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    double sum = 0;
    int count = 0;
    long long until = now_ns() + static_cast<long long>(seconds * 1e9);
    while (now_ns() < until) {
        timeval wait{0, 100000};
        setsockopt(d.socket_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ssize_t got = recv(d.socket_fd, buffer, sizeof buffer, 0);
        if (got <= 0) continue;
        std::istringstream lines(std::string(buffer, static_cast<size_t>(got)));
        for (std::string line; std::getline(lines, line);) {
            auto record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_object() && record["type"] == "cycle") {
                sum += record["period_ms"].get<double>();
                ++count;
            }
        }
    }
    return count ? sum / count : 0;
}

// Points at POINTS_PER_SECOND for POINTS_SECONDS: into brakvel-events' feed
// as point records, or into mosquitto_pub -l as lines; the points per
// second the subscriber got.
double points_run(const std::string& dir, int port, bool pipe, const daemon_cycles& daemon, double& cycle_ms) {
    static int runs = 0;
    std::string feed = dir + "/points-" + std::to_string(++runs) + ".sock";
    received got;
    mosquitto* client = subscribe(port, got, std::string(POINTS_TOPIC) + "/#", 0);
    int input = -1;
    pid_t reader;
    if (pipe) {
        reader = spawn({MOSQUITTO_PUB_BIN, "-h", "127.0.0.1", "-p", std::to_string(port), "-t",
                        std::string(POINTS_TOPIC) + "/pipe", "-l"},
                       true, &input);
    } else {
        reader = spawn({BRAKVEL_EVENTS_BIN, "--output", "/dev/null", "--spool", dir + "/points-spool-" +
                        std::to_string(runs), "--broker", "127.0.0.1:" + std::to_string(port), "--feed", feed,
                        "--points", "yes", "--points-topic", POINTS_TOPIC},
                       true);
    }
    usleep(400 * 1000);
    // The daemon's cycles measured in a thread of their own while the load runs.
    double measured = 0;
    std::thread cycles([&] { measured = mean_cycle_ms(daemon, POINTS_SECONDS - 0.5); });
    long long start = now_ns();
    long long step_ns = 1000000000LL * POINTS_PER_DATAGRAM / POINTS_PER_SECOND;
    int total = POINTS_PER_SECOND * POINTS_SECONDS;
    std::string datagram;
    for (int sent = 0; sent < total; sent += POINTS_PER_DATAGRAM) {
        datagram.clear();
        for (int i = sent; i < sent + POINTS_PER_DATAGRAM; ++i) {
            std::string name = "m" + std::to_string(i % 1000);
            if (pipe) {
                datagram += "{\"device\":\"meter\",\"name\":\"" + name + "\",\"value\":" + std::to_string(i) + "}\n";
            } else {
                datagram += "{\"type\":\"point\",\"time\":\"2026-12-19T00:00:00.000Z\",\"device\":\"meter\",\"name\":\"" +
                            name + "\",\"value\":" + std::to_string(i) + ",\"quality\":\"good\",\"unit\":\"V\"}\n";
            }
        }
        if (pipe) {
            if (write(input, datagram.data(), datagram.size()) < 0) break;
        } else {
            while (!send_datagram(feed, datagram)) usleep(100);
        }
        spin_until(start + (sent / POINTS_PER_DATAGRAM + 1) * step_ns);
    }
    cycles.join();
    cycle_ms = measured;
    long long sent_end = now_ns();
    while (got.count < total && now_ns() - sent_end < 10LL * 1000000000) usleep(1000);
    double rate = got.count / ((std::max(got.last_ns.load(), sent_end) - start) / 1e9);
    if (got.count < total) fprintf(stderr, "points: only %lld of %d arrived\n", got.count.load(), total);
    if (pipe) close(input);
    stop(reader);
    unsubscribe(client);
    return rate;
}

long long process_cpu_ns(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = atoll(field.c_str());
        if (i == 15) stime = atoll(field.c_str());
    }
    return (utime + stime) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

std::string http_get(int port, const char* path) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string text;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
        if (write(fd, request.data(), request.size()) > 0) {
            char buffer[65536];
            for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    return text;
}

// CPU per scrape of /metrics with SCRAPE_DEVICES devices, each with
// SCRAPE_POINTS points and a read of every result, in ms; series in lines.
double scrape_cpu_ms(const std::string& dir, size_t& series) {
    std::string feed = dir + "/metrics.sock";
    int port = free_port();
    pid_t events = spawn({BRAKVEL_EVENTS_BIN, "--output", "/dev/null", "--spool", dir + "/metrics-spool", "--feed",
                          feed, "--metrics-port", std::to_string(port)},
                         true);
    usleep(300 * 1000);
    for (int d = 0; d < SCRAPE_DEVICES; ++d) {
        std::string datagram;
        std::string device = "meter" + std::to_string(d);
        for (int p = 0; p < SCRAPE_POINTS; ++p)
            datagram += "{\"type\":\"point\",\"time\":\"2026-12-19T00:00:00.000Z\",\"device\":\"" + device +
                        "\",\"name\":\"p" + std::to_string(p) + "\",\"value\":" + std::to_string(p * 1.25) +
                        ",\"quality\":\"good\",\"unit\":\"V\"}\n";
        for (const char* result : {"ok", "timeout", "crc", "exception", "slave", "function", "port"})
            datagram += "{\"type\":\"block\",\"time\":\"2026-12-19T00:00:00.000Z\",\"device\":\"" + device +
                        "\",\"block\":\"register1\",\"result\":\"" + result +
                        "\",\"exception\":0,\"reply_ms\":12.5}\n";
        while (!send_datagram(feed, datagram)) usleep(100);
    }
    usleep(300 * 1000);
    std::string first = http_get(port, "/metrics");
    series = static_cast<size_t>(std::count(first.begin(), first.end(), '\n'));
    long long before = process_cpu_ns(events);
    for (int i = 0; i < SCRAPES; ++i) http_get(port, "/metrics");
    long long used = process_cpu_ns(events) - before;
    stop(events);
    return used / 1e6 / SCRAPES;
}

// This build beside another: the rate back to back and the latency at one
// record a millisecond, synced and not, each build twice in turns.
void compare_with_baseline(const std::string& dir, int port, int records, const std::string& baseline) {
    const std::string programs[2] = {BRAKVEL_EVENTS_BIN, baseline};
    run_figures seen[2][2][2];  // [build][sync][copy]
    printf("%-10s %-8s %12s %12s %12s\n", "build", "spool", "records/s", "median ms", "p99 ms");
    for (int copy = 0; copy < 2; ++copy)
        for (int build = 0; build < 2; ++build)
            for (int sync = 1; sync >= 0; --sync) {
                run_figures rate = run(dir, port, records, sync, 0, reader_kind::events, programs[build]);
                run_figures latency =
                    run(dir, port, records / 4, sync, LATENCY_PACE_US, reader_kind::events, programs[build]);
                seen[build][sync][copy] = {rate.records_per_s, latency.median_ms, latency.p99_ms};
                printf("%-10s %-8s %12.0f %12.3f %12.3f\n", build == 0 ? "this" : "baseline",
                       sync ? "synced" : "no-sync", rate.records_per_s, latency.median_ms, latency.p99_ms);
            }
    for (int sync = 1; sync >= 0; --sync) {
        auto mean = [&](int build, double run_figures::*field) {
            return (seen[build][sync][0].*field + seen[build][sync][1].*field) / 2;
        };
        printf("this / baseline, %s: rate %.2f, median latency %.2f, p99 latency %.2f\n", sync ? "synced" : "no-sync",
               mean(0, &run_figures::records_per_s) / mean(1, &run_figures::records_per_s),
               mean(0, &run_figures::median_ms) / mean(1, &run_figures::median_ms),
               mean(0, &run_figures::p99_ms) / mean(1, &run_figures::p99_ms));
    }

    // Woken by the feed, synced: each build and the pipe in turns.
    printf("\n%-34s %12s %12s\n", "latency at 1 record/ms, synced", "median ms", "p99 ms");
    run_figures fed[2][2], pipe[2];  // fed[build][copy]
    for (int copy = 0; copy < 2; ++copy) {
        for (int build = 0; build < 2; ++build) {
            fed[build][copy] = run(dir, port, records / 4, true, LATENCY_PACE_US, reader_kind::events_fed, programs[build]);
            printf("%-34s %12.3f %12.3f\n", build == 0 ? "this, woken by the feed" : "baseline, woken by the feed",
                   fed[build][copy].median_ms, fed[build][copy].p99_ms);
        }
        pipe[copy] = run(dir, port, records / 4, false, LATENCY_PACE_US, reader_kind::pipe);
        printf("%-34s %12.3f %12.3f\n", "brakvel-queue-watch | mosquitto_pub", pipe[copy].median_ms, pipe[copy].p99_ms);
    }
    for (int copy = 0; copy < 2; ++copy)
        printf("copy %d: this / baseline: median %.2f, p99 %.2f; this / pipe: median %.2f; baseline / pipe: median %.2f\n",
               copy + 1, fed[0][copy].median_ms / fed[1][copy].median_ms, fed[0][copy].p99_ms / fed[1][copy].p99_ms,
               fed[0][copy].median_ms / pipe[copy].median_ms, fed[1][copy].median_ms / pipe[copy].median_ms);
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

    printf("%d records of 255 bytes, msgsnd -> reader -> mosquitto -> subscriber (in %s)\n", records, dir.c_str());
    printf("rate: back to back; latency: one record every %d us, msgsnd to the subscriber\n\n", LATENCY_PACE_US);
    if (argc > 3 && std::string(argv[2]) == "--baseline") {
        compare_with_baseline(dir, port, records, argv[3]);
        mosquitto_lib_cleanup();
        stop(broker);
        std::filesystem::remove_all(dir);
        return 0;
    }
    printf("%-34s %12s\n", "rate", "records/s");
    double rates[2][2];
    for (int copy = 0; copy < 2; ++copy)
        for (int sync = 1; sync >= 0; --sync) {
            rates[copy][sync] = run(dir, port, records, sync, 0, reader_kind::events).records_per_s;
            printf("%-34s %12.0f\n", sync ? "brakvel-events synced" : "brakvel-events no-sync", rates[copy][sync]);
        }

    printf("\n%-34s %12s %12s\n", "latency at 1 record/ms", "median ms", "p99 ms");
    const struct {
        const char* name;
        reader_kind kind;
        bool sync;
    } latency_readers[] = {{"brakvel-events, queue looks", reader_kind::events, true},
                           {"brakvel-events, woken by the feed", reader_kind::events_fed, true},
                           {"brakvel-queue-watch | mosquitto_pub", reader_kind::pipe, false},
                           {"(woken by the feed, no-sync)", reader_kind::events_fed, false}};
    run_figures latency[4][2];
    for (int copy = 0; copy < 2; ++copy)
        for (int r = 0; r < 4; ++r) {
            latency[r][copy] =
                run(dir, port, records / 4, latency_readers[r].sync, LATENCY_PACE_US, latency_readers[r].kind);
            printf("%-34s %12.3f %12.3f\n", latency_readers[r].name, latency[r][copy].median_ms,
                   latency[r][copy].p99_ms);
        }
    for (int copy = 0; copy < 2; ++copy)
        printf("copy %d: woken by the feed / pipe: median %.2f, p99 %.2f; queue looks / pipe: median %.2f, p99 %.2f\n",
               copy + 1, latency[1][copy].median_ms / latency[2][copy].median_ms,
               latency[1][copy].p99_ms / latency[2][copy].p99_ms, latency[0][copy].median_ms / latency[2][copy].median_ms,
               latency[0][copy].p99_ms / latency[2][copy].p99_ms);

    // What a synced spool cannot beat here: the machine's own fdatasync, in
    // the same run, at the same pace.
    printf("\n%-34s %12s %12s\n", "the floor of a synced spool", "median ms", "p99 ms");
    run_figures floor_run[2];
    for (int copy = 0; copy < 2; ++copy) {
        std::vector<double> sync_ms;
        floor_run[copy] = sync_floor(dir, records / 4, LATENCY_PACE_US, sync_ms);
        double sync_median = sync_ms.empty() ? 0 : sync_ms[sync_ms.size() / 2];
        double sync_p99 = sync_ms.empty() ? 0 : sync_ms[sync_ms.size() * 99 / 100];
        printf("%-34s %12.3f %12.3f\n", "fdatasync of a 255-byte append", sync_median, sync_p99);
        printf("%-34s %12.3f %12.3f\n", "record to its group's sync", floor_run[copy].median_ms, floor_run[copy].p99_ms);
    }
    for (int copy = 0; copy < 2; ++copy)
        printf("copy %d: woken by the feed / floor: median %.2f, p99 %.2f; queue looks / floor: median %.2f, p99 %.2f\n",
               copy + 1, latency[1][copy].median_ms / floor_run[copy].median_ms,
               latency[1][copy].p99_ms / floor_run[copy].p99_ms, latency[0][copy].median_ms / floor_run[copy].median_ms,
               latency[0][copy].p99_ms / floor_run[copy].p99_ms);

    printf("\npoints: %d a second for %d s, %d to a datagram; the daemon (4 text devices, poll_time 20) beside\n",
           POINTS_PER_SECOND, POINTS_SECONDS, POINTS_PER_DATAGRAM);
    daemon_cycles daemon = start_daemon(dir);
    usleep(500 * 1000);
    printf("%-34s %12s %16s\n", "publisher", "points/s", "daemon cycle ms");
    double idle = mean_cycle_ms(daemon, 2.0);
    printf("%-34s %12s %16.2f\n", "(nothing publishing)", "-", idle);
    double cycle[2][2], point_rates[2][2];
    for (int copy = 0; copy < 2; ++copy)
        for (int pipe = 0; pipe < 2; ++pipe) {
            point_rates[copy][pipe] = points_run(dir, port, pipe, daemon, cycle[copy][pipe]);
            printf("%-34s %12.0f %16.2f\n", pipe ? "mosquitto_pub -l" : "brakvel-events --points", point_rates[copy][pipe],
                   cycle[copy][pipe]);
        }
    double idle_after = mean_cycle_ms(daemon, 2.0);
    printf("%-34s %12s %16.2f\n", "(nothing publishing)", "-", idle_after);
    for (int copy = 0; copy < 2; ++copy)
        printf("copy %d: brakvel-events / mosquitto_pub points/s %.2f; daemon cycle under brakvel-events / idle %.3f\n",
               copy + 1, point_rates[copy][0] / point_rates[copy][1], cycle[copy][0] / ((idle + idle_after) / 2));
    stop(daemon.pid);
    close(daemon.socket_fd);
    for (int line : daemon.lines) close(line);

    printf("\nmetrics: %d devices, %d points and 7 read results each\n", SCRAPE_DEVICES, SCRAPE_POINTS);
    for (int copy = 0; copy < 2; ++copy) {
        size_t series = 0;
        double cpu = scrape_cpu_ms(dir, series);
        printf("copy %d: %.3f ms CPU per scrape of %zu lines\n", copy + 1, cpu, series);
    }

    mosquitto_lib_cleanup();
    stop(broker);
    std::filesystem::remove_all(dir);
    return 0;
}
