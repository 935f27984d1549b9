// The broker, the subscriber, the feed and HTTP for the site tests.
#include "mqtt_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

// A bare TCP connect, closed at once without sending a byte. With a TLS listener it therefore
// shows only that the port listens, not that a handshake would succeed.
bool accepts_connections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

namespace {

// Runs one openssl command. A failure is recorded with the command's error text instead of ending
// the test, and the false result stops the caller's && chain.
bool openssl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    run_result result = run_program(argv, "", 30000);
    if (result.status != 0) ADD_FAILURE() << "openssl failed: " << result.err;
    return result.status == 0;
}

}  // namespace

// Binds to port 0, which the zeroed address leaves in place, so the kernel picks a free port that
// getsockname then reads back. The socket is closed before returning so that the broker can bind
// the port itself.
int unused_port() {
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

test_certificates::test_certificates(const std::string& dir) {
    ca = dir + "/ca.crt";
    server_cert = dir + "/server.crt";
    server_key = dir + "/server.key";
    client_cert = dir + "/client.crt";
    client_key = dir + "/client.key";
    std::string ca_key = dir + "/ca.key";
    std::string extensions = dir + "/server.ext";
    // A client that connects by IP address checks it against a subjectAltName of type IP, so the
    // server certificate is signed with this extension file. The client certificate needs none.
    FILE* file = fopen(extensions.c_str(), "w");
    fputs("subjectAltName=IP:127.0.0.1\n", file);
    fclose(file);
    // The order matters: the CA comes first because both signings need its key, and each request
    // is made before it is signed. made becomes true only when all five commands succeed; -nodes
    // leaves the keys without a passphrase, which nobody would be there to type.
    made = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
                    "-subj", "/CN=brakvel test CA"}) &&
           openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", server_key, "-out", dir + "/server.csr", "-subj",
                    "/CN=127.0.0.1"}) &&
           openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
                    server_cert, "-days", "2", "-extfile", extensions}) &&
           openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", client_key, "-out", dir + "/client.csr", "-subj",
                    "/CN=brakvel-events"}) &&
           openssl({"x509", "-req", "-in", dir + "/client.csr", "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
                    client_cert, "-days", "2"});
}

// Only writes the configuration; start() runs the broker. The port and the file outlive stop(), so
// a second start() comes back at the same address, but with persistence off it has forgotten
// retained messages and sessions.
test_broker::test_broker(const test_certificates* tls) : port_(unused_port()) {
    // The user line names the account running the test: a broker started as root would otherwise
    // switch to its default user, which may not write the log in this directory.
    std::string text = "listener " + std::to_string(port_) +
                       " 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n"
                       "log_type all\nlog_dest file " +
                       dir_.path() + "/mosquitto.log\nuser " + std::string(getpwuid(getuid())->pw_name) + "\n";
    if (tls)
        text += "cafile " + tls->ca + "\ncertfile " + tls->server_cert + "\nkeyfile " + tls->server_key +
                "\nrequire_certificate true\n";
    config_ = dir_.write("mosquitto.conf", text);
}

// stop() dereferences program_, which is null when the broker was never started or was already
// stopped.
test_broker::~test_broker() {
    if (program_) stop();
}

std::string test_broker::log() const { return read_file(dir_.path() + "/mosquitto.log"); }

// Returns once the port accepts connections, so a client may connect right after. The ASSERT
// leaves only this method; the calling test goes on after a failed start.
void test_broker::start() {
    program_ = std::make_unique<background_program>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", config_});
    ASSERT_TRUE(wait_until([&] { return accepts_connections(port_); }, 5000)) << program_->err();
}

// Waits for the exit before dropping the program, so that the port is free for a later start().
void test_broker::stop() {
    program_->signal(SIGTERM);
    program_->wait_exit(5000);
    program_.reset();
}

// The callbacks are set before the connection is made and the network thread is started last,
// because they run on that thread and reach this object through the self pointer.
test_subscriber::test_subscriber(const test_broker& broker, const std::string& filter, const test_certificates* tls)
    : filter_(filter) {
    mosquitto_lib_init();
    // With no id given the library makes one up, which it allows only for a clean session. Several
    // subscribers can thus share a broker without displacing each other.
    client_ = mosquitto_new(nullptr, true, this);
    if (tls) mosquitto_tls_set(client_, tls->ca.c_str(), nullptr, tls->client_cert.c_str(), tls->client_key.c_str(), nullptr);
    // Subscribing here rather than after mosquitto_connect repeats the subscription on a
    // reconnect, since a clean session loses it.
    mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int rc) {
        if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<test_subscriber*>(self)->filter_.c_str(), 1);
    });
    // A refused subscription is also acknowledged, but with 128 in place of a granted QoS of 0 to
    // 2, so it must not count as ready.
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int count, const int* granted) {
        if (count == 1 && granted[0] <= 2) static_cast<test_subscriber*>(self)->subscribed_ = true;
    });
    // The library frees the message after the callback, so topic and payload are copied. The lock
    // is needed because tests read the list from their own thread.
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* message) {
        auto* me = static_cast<test_subscriber*>(self);
        std::lock_guard<std::mutex> lock(me->mutex_);
        me->messages_.push_back(
            {message->topic,
             std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen)),
             message->retain});
    });
    mosquitto_connect(client_, "127.0.0.1", broker.port(), 10);
    mosquitto_loop_start(client_);
    // A failed connect is not checked above; it shows here, as a confirmation that never comes.
    if (!wait_until([&] { return subscribed_.load(); }, 10000))
        ADD_FAILURE() << "the broker did not confirm the subscription to " << filter;
}

// The thread is stopped before the client is destroyed, as its callbacks use both the client and
// this object.
test_subscriber::~test_subscriber() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
}

std::vector<received_message> test_subscriber::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

// Works on the copy from messages(), which takes the lock itself; holding mutex_ here as well
// would deadlock.
std::vector<received_message> test_subscriber::on(const std::string& topic) const {
    std::vector<received_message> found;
    for (const auto& m : messages())
        if (m.topic == topic) found.push_back(m);
    return found;
}

// Only queues the message; the network thread sends it. An empty payload with retain set clears
// the topic's retained message at the broker.
void test_subscriber::publish(const std::string& topic, const std::string& payload, bool retain) {
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
}

bool send_feed(const std::string& socket_path, const std::string& datagram) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zeroed address keeps its
    // terminator.
    strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ssize_t sent = sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                          sizeof address);
    close(fd);
    return sent == static_cast<ssize_t>(datagram.size());
}

http_answer http_get(int port, const std::string& path) {
    // Each early return below hands back this default, status 0 and an empty body.
    http_answer answer;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return answer;
    }
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return answer;
    }
    // HTTP/1.0: the server closes the connection after its answer.
    std::string text;
    char buffer[65536];
    // The wait starts anew for each read. The loop ends on close, error or silence, and whatever
    // has arrived by then is parsed.
    while (readable_within(fd, 5000)) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    // In "HTTP/1.1 200" the status digits are characters 9 to 11, so a shorter text holds no full
    // status.
    if (text.rfind("HTTP/1.", 0) != 0 || text.size() < 12) return answer;
    answer.status = atoi(text.c_str() + 9);
    size_t body = text.find("\r\n\r\n");
    if (body != std::string::npos) answer.body = text.substr(body + 4);
    return answer;
}
