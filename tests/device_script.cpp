// The one player of scripted devices: requests taken from a pty master,
// answers written on a fixed schedule, everything heard kept for the test.
#include "device_script.h"

#include "test_support.h"

// Plays a device at the master end of a pty on a thread of its own: it sends pieces unasked,
// answers one request, or serves requests until stopped. run alternates between take_request,
// which records what came, and play, which writes the reply on schedule. The test thread reads
// heard_ under mutex_, but request_ only after the worker has been joined. The functions at the
// end build Modbus frames and a register device on top of this player.
std::vector<reply_piece> dribbled(const std::string& bytes, int pause_ms, int first_pause_ms) {
    std::vector<reply_piece> pieces;
    for (char b : bytes) pieces.push_back({pieces.empty() ? first_pause_ms : pause_ms, std::string(1, b)});
    return pieces;
}

scripted_device::scripted_device(const pty_pair& line, std::vector<reply_piece> pieces)
    : line_(line), serving_(false), pieces_(std::move(pieces)) {
    // Started in the constructor's body, when the members that run reads are already initialised.
    worker_ = std::thread([this] { run(); });
}

scripted_device::scripted_device(const pty_pair& line, request_shape shape, std::vector<reply_piece> reply)
    : line_(line), shape_(shape), serving_(false), pieces_(std::move(reply)) {
    worker_ = std::thread([this] { run(); });
}

scripted_device::scripted_device(const pty_pair& line, request_shape shape, answer reply_to)
    : line_(line), shape_(shape), serving_(true), reply_to_(std::move(reply_to)) {
    worker_ = std::thread([this] { run(); });
}

scripted_device::~scripted_device() {
    // A serving loop ends only by this flag; a scripted device is instead left to play its pieces
    // to the end, and the destructor waits for that.
    if (serving_) stop_ = true;
    finish();
}

std::vector<scripted_device::heard_request> scripted_device::heard() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
}

std::vector<std::string> scripted_device::heard_texts() const {
    std::vector<std::string> texts;
    for (const heard_request& request : heard()) texts.push_back(request.text);
    return texts;
}

// Waits for the worker, so on a serving device it returns only after stop().
const std::string& scripted_device::request() {
    finish();
    return request_;
}

void scripted_device::finish() {
    // A joined thread is no longer joinable, so request(), stop() and the destructor may follow
    // each other in any order.
    if (worker_.joinable()) worker_.join();
}

void scripted_device::stop() {
    stop_ = true;
    finish();
}

void scripted_device::run() {
    if (!shape_) {
        play(pieces_);
        return;
    }
    std::string pending;  // the start of a fixed-length request
    do {
        std::optional<std::string> request = take_request(pending);
        if (!request) return;
        // reply_to_ runs on the worker thread, after the request has been recorded and with mutex_
        // released.
        play(serving_ ? reply_to_(*request) : pieces_);
    } while (serving_ && !stop_);
}

// nullopt when stopped first. A device that takes one request only gives up
// max_ms after its start with what came by then.
std::optional<std::string> scripted_device::take_request(std::string& pending) {
    const int fd = line_.master();
    long long deadline = now_ms() + shape_->max_ms;
    for (;;) {
        // Waits in steps of 10 ms so that a stop is noticed soon; with part of a request pending,
        // the wait is skipped.
        while (pending.empty() && !readable_within(fd, 10)) {
            if (stop_) return std::nullopt;
            // Leaves only the inner loop: left is then 0, and what came by now, perhaps nothing,
            // counts as the request and is still answered.
            if (!serving_ && now_ms() > deadline) break;
        }
        clock::time_point at = clock::now();
        // A serving device may idle for any time, so max_ms counts anew from the arrival of bytes.
        if (serving_) deadline = now_ms() + shape_->max_ms;
        int left = static_cast<int>(std::max(0LL, deadline - now_ms()));
        std::string request;
        // Length 0 means the request ends after quiet_ms of silence. A fixed length passes left
        // for both times, so a pause inside the request does not end it.
        if (shape_->length == 0) {
            request = read_bytes(fd, std::string::npos, shape_->quiet_ms, left, true);
        } else {
            pending += read_bytes(fd, shape_->length - pending.size(), left, left, true);
            // With length 8 and 5 bytes come, pending keeps the 5 and the next round asks for 3.
            if (pending.size() < shape_->length && serving_) {
                if (stop_) return std::nullopt;
                continue;  // the rest of it may still come
            }
            request = pending;
            pending.clear();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (heard_.empty()) request_ = request;
        heard_.push_back({request, at});
        return request;
    }
}

void scripted_device::play(const std::vector<reply_piece>& pieces) {
    clock::time_point due = clock::now();
    for (const reply_piece& piece : pieces) {
        if (stop_) return;
        // Adding to the due time rather than sleeping for each pause keeps slow writes from
        // shifting the schedule: pauses of 20 and 5 ms fall due 20 and 25 ms after the start.
        due += std::chrono::milliseconds(piece.pause_ms);
        std::this_thread::sleep_until(due);
        if (!piece.bytes.empty()) line_.write_master(piece.bytes);
    }
}

scripted_device::answer answers_from(std::map<std::string, std::string> table) {
    return [table = std::move(table)](const std::string& request) -> std::vector<reply_piece> {
        auto answer = table.find(request);
        // A request not in the table is met with silence.
        if (answer == table.end()) return {};
        return {{0, answer->second}};
    };
}

std::string read_request(int slave, int start, int count) {
    // Slave 1, start 258, count 2 gives 01 03 01 02 00 02 before the checksum, high bytes first.
    return with_crc(std::string{static_cast<char>(slave), 3, static_cast<char>(start >> 8),
                                static_cast<char>(start & 0xFF), static_cast<char>(count >> 8),
                                static_cast<char>(count & 0xFF)});
}

std::string registers_reply(int slave, const std::vector<unsigned>& values) {
    // The third byte counts data bytes, two per register, so at most 127 values fit.
    std::string frame{static_cast<char>(slave), 3, static_cast<char>(2 * values.size())};
    for (unsigned value : values) {
        frame += static_cast<char>(value >> 8);
        frame += static_cast<char>(value & 0xFF);
    }
    return with_crc(frame);
}

modbus_register_device::modbus_register_device(const pty_pair& line, script answer)
    : device_(line, request_of(8),
              [answer = std::move(answer),
               seen_by_start = std::map<int, int>()](const std::string& request) mutable -> std::vector<reply_piece> {
                  // Without the unsigned casts a byte from 0x80 up could turn negative and spoil
                  // the address; 01 90 must give 256 + 144 = 400.
                  int start = (static_cast<unsigned char>(request[2]) << 8) | static_cast<unsigned char>(request[3]);
                  // The script gets the number of earlier requests for this start address, 0 at
                  // the first, so it can change its answer on a repeat.
                  std::optional<std::string> reply = answer(request, seen_by_start[start]++);
                  if (!reply) return {};
                  return {{0, *reply}};
              }) {}

std::optional<std::chrono::steady_clock::time_point> modbus_register_device::first_request() const {
    std::vector<scripted_device::heard_request> heard = device_.heard();
    if (heard.empty()) return std::nullopt;
    return heard.front().at;
}
