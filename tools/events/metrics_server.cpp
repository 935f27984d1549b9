// libmicrohttpd with an internal polling thread. The thread is started with
// the termination signals blocked (they are blocked in every thread but
// inside the drain's wait), so a signal always reaches the drain.
#include "metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <string.h>
#include <time.h>

#include <string_view>

namespace {

// Connections served at once, and how long an idle one may stay.
constexpr unsigned CONNECTION_LIMIT = 16;
constexpr unsigned CONNECTION_TIMEOUT_S = 10;

// Milliseconds from a clock that setting the wall time does not move, so a reading compares only
// with others of CLOCK_MONOTONIC: 12 s and 345678901 ns give 12345.
long long monotonic_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// MUST_COPY lets callers pass temporaries such as render()'s result, which are gone before the
// bytes are sent.
MHD_Result answer(MHD_Connection* connection, unsigned status, const std::string& body, const char* type) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_Result result = MHD_queue_response(connection, status, response);
    // Drops this function's reference only; a queued response keeps its own until it is sent.
    MHD_destroy_response(response);
    return result;
}

// Runs on the server's polling thread, so render() and healthy() are called there, not on the
// thread that called start().
MHD_Result handle(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t* upload_size, void**) {
    const auto& metrics = *static_cast<const site_metrics*>(self);
    // Zero marks this piece as consumed, and MHD_YES with no response queued keeps the request
    // going.
    if (*upload_size != 0) {
        *upload_size = 0;  // a body is not looked at
        return MHD_YES;
    }
    std::string_view path(url);
    // The method is checked before the path, so a POST to an unknown path gets 405, not 404. HEAD
    // goes the way of GET; the library leaves out the body.
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain; charset=utf-8");
    if (path == "/metrics")
        return answer(connection, MHD_HTTP_OK, metrics.render(), "text/plain; version=0.0.4; charset=utf-8");
    if (path == "/healthz") {
        std::string why;
        if (metrics.healthy(monotonic_ms(), why))
            return answer(connection, MHD_HTTP_OK, "ok\n", "text/plain; charset=utf-8");
        return answer(connection, MHD_HTTP_SERVICE_UNAVAILABLE, why + "\n", "text/plain; charset=utf-8");
    }
    return answer(connection, MHD_HTTP_NOT_FOUND, "not found; try /metrics or /healthz\n", "text/plain; charset=utf-8");
}

}  // namespace

metrics_server::~metrics_server() {
    // Stopping joins the polling thread, so no handler reads metrics_ afterwards; the metrics
    // object must outlive this one. daemon_ is null when start() was not called or failed.
    if (daemon_) MHD_stop_daemon(daemon_);
}

bool metrics_server::start(const std::string& address, int port, std::string& error) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr* where = nullptr;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        where = reinterpret_cast<const sockaddr*>(&v4);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        where = reinterpret_cast<const sockaddr*>(&v6);
        // Without this flag the library would open an IPv4 socket, which does not fit a
        // sockaddr_in6.
        flags |= MHD_USE_IPv6;
    } else {
        error = "the metrics address " + address + " is not a numeric IPv4 or IPv6 address";
        return false;
    }
    // The address option overrides the port argument, so the port bound is the one stored in v4 or
    // v6. The new thread inherits the caller's signal mask, so signals must be blocked before this
    // call.
    daemon_ = MHD_start_daemon(flags, static_cast<uint16_t>(port), nullptr, nullptr, handle,
                               const_cast<site_metrics*>(&metrics_), MHD_OPTION_SOCK_ADDR, where,
                               MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT, MHD_OPTION_CONNECTION_TIMEOUT,
                               CONNECTION_TIMEOUT_S, MHD_OPTION_END);
    if (!daemon_) {
        error = "cannot serve the metrics on " + address + " port " + std::to_string(port) + ": " + strerror(errno);
        return false;
    }
    return true;
}
