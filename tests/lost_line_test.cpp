// A serial line that goes away while the daemon runs: with
// on_port_failure=continue the other lines keep their schedule, the lost
// line's devices fail their readings every cycle and the line's loss and
// return are logged once each; without the key the daemon ends with status 4.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

constexpr int POLL_TIME_MS = 50;

// The feed's records as lines of text, gathered by a thread of the test
// from a datagram socket bound at path for as long as it lives.
class feed_lines {
public:
    explicit feed_lines(const std::string& path) : path_(path) {
        fd_ = bind_datagram_socket(path);
        EXPECT_GE(fd_, 0) << path;
        reader_ = std::thread([this] {
            while (!stop_) {
                if (!readable_within(fd_, 20)) continue;
                char datagram[65536];
                ssize_t n = recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT);
                std::lock_guard<std::mutex> hold(mutex_);
                if (n > 0) text_.append(datagram, static_cast<size_t>(n));
            }
        });
    }
    ~feed_lines() {
        stop_ = true;
        reader_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    // The records so far that contain every one of pieces.
    size_t count(const std::vector<std::string>& pieces) const {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t found = 0;
        for (const std::string& line : lines_of(text_)) {
            bool all = true;
            for (const std::string& piece : pieces) all = all && line.find(piece) != std::string::npos;
            if (all) ++found;
        }
        return found;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string text_;
    std::thread reader_;
};

// Two one-block meters (slaves 1 and 2) on the line behind the link
// port_lost points at, and meter 3 on a line of its own.
std::string two_lines(const std::string& lost_link, const std::string& kept_path) {
    return port_section("port_lost", lost_link) + port_section("port_kept", kept_path) +
           "[device_a]\nprotocol=modbus\naddress=1\nname=a\nport=port_lost\nregister_1=10,1,a\n\n"
           "[device_b]\nprotocol=modbus\naddress=2\nname=b\nport=port_lost\nregister_1=10,1,b\n\n"
           "[device_kept]\nprotocol=modbus\naddress=3\nname=kept\nport=port_kept\nregister_1=10,1,k\n\n";
}

scripted_device::answer meter_answers() {
    return [](const std::string& request) -> std::vector<reply_piece> {
        return {{0, registers_reply(static_cast<uint8_t>(request[0]), {42})}};
    };
}

// The periods between the requests the kept meter heard from first on.
std::vector<long long> periods_ms(const std::vector<scripted_device::heard_request>& heard, size_t first, size_t last) {
    std::vector<long long> periods;
    for (size_t i = first + 1; i <= last && i < heard.size(); ++i)
        periods.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(heard[i].at - heard[i - 1].at).count());
    return periods;
}

long long median(std::vector<long long> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Waits until the kept meter has heard count requests more than it had.
bool kept_meter_hears(const scripted_device& meter, size_t count) {
    size_t target = meter.heard().size() + count;
    return wait_until([&] { return meter.heard().size() >= target; }, 20 * count * (4 * POLL_TIME_MS + 50));
}

// The two lines with their meters played on pseudo-terminals, the lost one
// behind a link as a USB adapter's /dev/serial/by-id name is, and the daemon
// configured with common_keys in [common] and more after the lines.
struct two_line_site {
    temp_dir links;
    pty_pair lost_line;
    pty_pair kept_line;
    std::string link = links.path() + "/adapter";
    scripted_device lost_meters{lost_line, request_of(8), meter_answers()};
    scripted_device kept_meter{kept_line, request_of(8), meter_answers()};
    daemon_run daemon;

    two_line_site() { EXPECT_EQ(symlink(lost_line.slave_path().c_str(), link.c_str()), 0); }
    void configure(const std::string& common_keys, const std::string& more = "") {
        daemon.configure("[common]\nlogfile=" + daemon.log_path() + "\npoll_time=" + std::to_string(POLL_TIME_MS) +
                         "\nquantize=60\n" + common_keys + "\n" + two_lines(link, kept_line.slave_path()) + more);
    }
};

}  // namespace

TEST(LostLine, WithContinueTheOtherLinesKeepTheirScheduleAndTheLostOneFailsEveryCycle) {
    queue_guard queue;
    two_line_site site;
    daemon_run& daemon = site.daemon;
    const std::string& link = site.link;
    pty_pair& lost_line = site.lost_line;
    scripted_device& lost_meters = site.lost_meters;
    scripted_device& kept_meter = site.kept_meter;
    feed_lines feed(daemon.dir().path() + "/feed");
    site.configure("on_port_failure=continue\n", "[init]\n[feed]\nsocket=" + daemon.dir().path() + "/feed\n");
    daemon.start();
    ASSERT_TRUE(kept_meter_hears(kept_meter, 8)) << daemon.log();
    size_t before_loss = kept_meter.heard().size() - 1;
    std::vector<long long> healthy = periods_ms(kept_meter.heard(), before_loss - 6, before_loss);
    while (receive_queue_text(0)) {
    }

    // The adapter is unplugged: its link goes.
    ASSERT_EQ(unlink(link.c_str()), 0);
    const std::string lost_text = "Serial line " + link + " of [port_lost] lost: its devices fail until it opens again";
    ASSERT_TRUE(daemon.wait_for_log(lost_text, 3000)) << daemon.log();
    size_t lost_from = kept_meter.heard().size();
    ASSERT_TRUE(kept_meter_hears(kept_meter, 8)) << daemon.log();
    size_t lost_until = kept_meter.heard().size() - 1;
    std::vector<long long> without_line = periods_ms(kept_meter.heard(), lost_until - 6, lost_until);
    size_t asked_while_lost = lost_meters.heard().size();

    // It is plugged in again.
    ASSERT_EQ(symlink(lost_line.slave_path().c_str(), link.c_str()), 0);
    const std::string back_text = "Serial line " + link + " of [port_lost] back: its devices are polled again";
    ASSERT_TRUE(daemon.wait_for_log(back_text, 3000)) << daemon.log();
    size_t back_at = kept_meter.heard().size();
    ASSERT_TRUE(wait_until([&] { return lost_meters.heard().size() >= asked_while_lost + 4; }, 3000));
    std::vector<std::string> records = receive_queue_texts_for(300);
    EXPECT_EQ(daemon.stop(), 1);

    // The kept line's cycle is no longer without the lost line (3 % at most).
    long long healthy_period = median(healthy);
    long long lost_period = median(without_line);
    RecordProperty("kept_period_healthy_ms", std::to_string(healthy_period));
    RecordProperty("kept_period_line_lost_ms", std::to_string(lost_period));
    EXPECT_LE(lost_period * 100, healthy_period * 103) << healthy_period << " ms, then " << lost_period << " ms";

    // Each of the lost line's devices raised its communication error once
    // per cycle, in the order of the poll; the kept meter raised none.
    size_t errors_a = std::count(records.begin(), records.end(), "state_comm_error_a");
    size_t errors_b = std::count(records.begin(), records.end(), "state_comm_error_b");
    EXPECT_EQ(std::count(records.begin(), records.end(), "state_comm_error_kept"), 0);
    EXPECT_EQ(errors_a, errors_b) << ::testing::PrintToString(records);
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i], i % 2 == 0 ? "state_comm_error_a" : "state_comm_error_b") << i;
    size_t lost_cycles = back_at - lost_from;
    EXPECT_GE(errors_a + 1, lost_cycles) << daemon.program().err();
    EXPECT_LE(errors_a, lost_cycles + 1);

    // The feed has the same failures: a "port" block record and a
    // communication error with its reason for each.
    const std::string device_a = "\"device\":\"a\"";
    size_t port_blocks = feed.count({"\"type\":\"block\"", device_a, "\"result\":\"port\""});
    EXPECT_EQ(port_blocks, errors_a);
    EXPECT_EQ(feed.count({"\"type\":\"comm_error\"", device_a, "\"reason\":\"the line cannot be opened\""}), errors_a);
    EXPECT_EQ(feed.count({"\"type\":\"block\"", "\"device\":\"kept\"", "\"result\":\"port\""}), 0u);

    // One line when the line went, one when it came back; nothing else is
    // logged for the lost devices.
    std::string log = daemon.log();
    EXPECT_EQ(count_of(log, lost_text), 1u) << log;
    EXPECT_EQ(count_of(log, back_text), 1u) << log;
    EXPECT_EQ(count_of(log, "from device a "), 0u) << log;
    EXPECT_EQ(count_of(log, "Cannot open device"), 0u) << log;
    EXPECT_TRUE(has_log_entry(log, "ERROR    ", lost_text)) << log;
    EXPECT_TRUE(has_log_entry(log, "NOTICE   ", back_text)) << log;
    // The lost line is asked again once it is back.
    EXPECT_GT(lost_meters.heard().size(), asked_while_lost);
}

TEST(LostLine, WithoutTheKeyALostLineEndsTheDaemonWithStatus4) {
    for (const char* key : {"", "on_port_failure=exit\n", "on_port_failure=Continue\n"}) {
        SCOPED_TRACE(key);
        two_line_site site;
        daemon_run& daemon = site.daemon;
        const std::string& link = site.link;
        site.configure(key);
        daemon.start();
        ASSERT_TRUE(kept_meter_hears(site.kept_meter, 2)) << daemon.log();
        ASSERT_EQ(unlink(link.c_str()), 0);
        EXPECT_EQ(daemon.program().wait_exit(3000), 4);
        EXPECT_TRUE(has_log_entry(daemon.log(), "ERROR    ", "Cannot open device " + link)) << daemon.log();
        EXPECT_EQ(count_of(daemon.log(), "Serial line"), 0u);
    }
}
