// The feed socket. Its receive buffer is made as large as the system allows,
// so that a burst of records (a cycle of a thousand points, events at once)
// waits there while the drain is busy with the broker.
#include "feed_reader.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Larger than any datagram the daemon sends; a longer one is cut and its
// last record counted as not a record.
constexpr size_t DATAGRAM_LIMIT = 65536;
// What the socket's receive buffer is asked for (the system may give less).
constexpr int RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;

}  // namespace

feed_reader::~feed_reader() {
    if (fd_ < 0) return;
    close(fd_);
    unlink(path_.c_str());
}

bool feed_reader::open(const std::string& path, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "the feed socket path " + path + " is empty or longer than " +
                std::to_string(sizeof address.sun_path - 1) + " bytes";
        return false;
    }
    memcpy(address.sun_path, path.data(), path.size());
    struct stat seen;
    if (lstat(path.c_str(), &seen) == 0) {
        if (!S_ISSOCK(seen.st_mode)) {
            error = "the feed socket path " + path + " is taken by a file that is not a socket";
            return false;
        }
        unlink(path.c_str());
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = "cannot bind the feed socket " + path + ": " + strerror(errno);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return false;
    }
    path_ = path;
    int size = RECEIVE_BUFFER_BYTES;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    buffer_.resize(DATAGRAM_LIMIT);
    return true;
}

size_t feed_reader::read(const std::function<void(const nlohmann::json&)>& take, size_t max_datagrams) {
    size_t datagrams = 0;
    while (fd_ >= 0 && datagrams < max_datagrams) {
        ssize_t got = recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;  // EAGAIN: nothing more for now
        }
        ++datagrams;
        std::string_view rest(buffer_.data(), static_cast<size_t>(got));
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (line.empty()) continue;
            nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_discarded() || !record.is_object() || !record.contains("type") ||
                !record["type"].is_string()) {
                ++rejected_;
                continue;
            }
            take(record);
        }
    }
    return datagrams;
}
