// What the tests of brakvel-events' site side need beside the harness: a
// Mosquitto broker of their own (plain or TLS with certificates made by
// openssl), a subscriber that keeps every message with its topic and retain
// flag, a sender of feed datagrams as the daemon sends them, and a plain
// HTTP GET.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.h"

// A port on 127.0.0.1 that nothing listens on right now.
int unused_port();
// Whether something accepts connections on 127.0.0.1:port.
bool accepts_connections(int port);

// A CA, a server certificate for 127.0.0.1 and a client certificate signed
// by it, made with openssl in dir.
struct test_certificates {
    explicit test_certificates(const std::string& dir);
    std::string ca, server_cert, server_key, client_cert, client_key;
    bool made = false;
};

// Mosquitto on 127.0.0.1 with a configuration of its own. With tls, the
// listener asks for TLS and a client certificate signed by the CA.
class test_broker {
public:
    explicit test_broker(const test_certificates* tls = nullptr);
    ~test_broker();
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string log() const;
    void start();
    void stop();

private:
    temp_dir dir_;
    int port_;
    std::string config_;
    std::unique_ptr<background_program> program_;
};

struct received_message {
    std::string topic;
    std::string payload;
    bool retained;
};

// A subscriber to one filter (QoS 1), ready once the broker confirmed it.
class test_subscriber {
public:
    test_subscriber(const test_broker& broker, const std::string& filter, const test_certificates* tls = nullptr);
    ~test_subscriber();
    std::vector<received_message> messages() const;
    // The messages on topic, oldest first.
    std::vector<received_message> on(const std::string& topic) const;
    // Publishes payload to topic (QoS 1).
    void publish(const std::string& topic, const std::string& payload, bool retain = false);
    bool ready() const { return subscribed_; }

private:
    mosquitto* client_;
    std::string filter_;
    std::atomic<bool> subscribed_{false};
    mutable std::mutex mutex_;
    std::vector<received_message> messages_;
};

// Sends datagrams to a feed socket as the daemon does (no wait; a refused
// or full socket is a drop). False when the datagram was not taken.
bool send_feed(const std::string& socket_path, const std::string& datagram);

// GET path from 127.0.0.1:port: the status (0 when there was no answer) and
// the body.
struct http_answer {
    int status = 0;
    std::string body;
};
http_answer http_get(int port, const std::string& path);
