// The HTTP side of the metrics, on libmicrohttpd's own thread: GET /metrics
// in Prometheus' text format, GET /healthz 200 or 503 with a line saying
// why. Every other path is 404, every other method 405.
#pragma once

#include <string>

#include "site_metrics.h"

struct MHD_Daemon;

class metrics_server {
public:
    explicit metrics_server(const site_metrics& metrics) : metrics_(metrics) {}
    ~metrics_server();  // stops the server's thread
    metrics_server(const metrics_server&) = delete;
    metrics_server& operator=(const metrics_server&) = delete;

    // Listens on address (IPv4 or IPv6, numeric) and port. False with error set.
    bool start(const std::string& address, int port, std::string& error);

private:
    const site_metrics& metrics_;
    MHD_Daemon* daemon_ = nullptr;
};
