// The MQTT side of brakvel-events on libmosquitto, driven by the caller's
// own wait (the library's loop would wait with the signals blocked). A
// fresh client for every attempt: a library client that reconnects by
// itself would resend its own queue of QoS 1 messages as well, and the
// spool is the one place that decides what is resent.
#include "broker_link.h"

#include <errno.h>
#include <mosquitto.h>
#include <string.h>

#include <algorithm>

#include "report.h"

namespace {

// The QoS of every publication: acknowledged, at least once.
constexpr int PUBLISH_QOS = 1;
// The longest wait between two looks at the connection (keep-alive, time limits).
constexpr int SERVICE_INTERVAL_MS = 250;

long long ms_between(const timespec& from, const timespec& to) {
    return (to.tv_sec - from.tv_sec) * 1000LL + (to.tv_nsec - from.tv_nsec) / 1000000;
}

timespec now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec later(const timespec& from, int ms) {
    timespec t = from;
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

struct library_user {
    library_user() { mosquitto_lib_init(); }
    ~library_user() { mosquitto_lib_cleanup(); }
};

// What the availability topic says.
constexpr const char* ONLINE = "online";
constexpr const char* OFFLINE = "offline";
// Its QoS: the broker keeps it until it is acknowledged.
constexpr int AVAILABILITY_QOS = 1;

}  // namespace

broker_link::broker_link(const events_settings& settings)
    : settings_(settings), backoff_(settings.retry_min_ms, settings.retry_max_ms) {
    static library_user library;
    address_ = settings.broker_host + ":" + std::to_string(settings.broker_port);
    next_attempt_ = now();
}

broker_link::~broker_link() { close(); }

void broker_link::say_state(bool up, const std::string& how) {
    if (said_up_ && *said_up_ == up) return;
    said_up_ = up;
    report("broker %s: %s", address_.c_str(), how.c_str());
}

void broker_link::connect_now() {
    // The new client numbers its messages from 1 again: an old client's
    // acknowledgement still here would confirm the new one's namesake.
    acknowledged_.clear();
    client_ = mosquitto_new(settings_.client_id.c_str(), true, this);
    if (!client_) {
        lost("cannot create a client");
        return;
    }
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_disconnect_callback_set(client_, on_disconnect);
    mosquitto_publish_callback_set(client_, on_publish);
    mosquitto_message_callback_set(client_, on_message);
    mosquitto_max_inflight_messages_set(client_, PUBLISH_WINDOW);
    int result = mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION,
                                      settings_.mqtt_version == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // A record goes out in its own segment at once, not held back (Nagle)
    // until the broker has acknowledged the one before.
    if (result == MOSQ_ERR_SUCCESS) result = mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    // The broker says "offline" for a reader that goes without a word.
    if (result == MOSQ_ERR_SUCCESS && settings_.availability)
        result = mosquitto_will_set(client_, settings_.availability_topic.c_str(), static_cast<int>(strlen(OFFLINE)),
                                    OFFLINE, AVAILABILITY_QOS, true);
    if (result == MOSQ_ERR_SUCCESS && !settings_.username.empty())
        result = mosquitto_username_pw_set(client_, settings_.username.c_str(),
                                           settings_.password.empty() ? nullptr : settings_.password.c_str());
    if (result == MOSQ_ERR_SUCCESS && !settings_.ca_file.empty())
        result = mosquitto_tls_set(client_, settings_.ca_file.c_str(), nullptr,
                                   settings_.cert_file.empty() ? nullptr : settings_.cert_file.c_str(),
                                   settings_.key_file.empty() ? nullptr : settings_.key_file.c_str(), nullptr);
    if (result != MOSQ_ERR_SUCCESS) {
        lost(std::string("cannot set up the client: ") + mosquitto_strerror(result));
        return;
    }
    attempt_started_ = now();
    result =
        mosquitto_connect_async(client_, settings_.broker_host.c_str(), settings_.broker_port, settings_.keepalive_s);
    if (result != MOSQ_ERR_SUCCESS) {
        lost(result == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(result));
        return;
    }
}

void broker_link::lost(const std::string& why) {
    if (connected_) ++losses_;
    connected_ = false;
    if (client_) {
        mosquitto_destroy(client_);
        client_ = nullptr;
    }
    // Reported once when the link goes down, not once per attempt, with the
    // reason of the first failure.
    say_state(false, "not connected (" + why + "); trying again, waiting up to " +
                         std::to_string(settings_.retry_max_ms) + " ms between attempts");
    next_attempt_ = later(now(), backoff_.next_pause_ms());
}

int broker_link::socket() const { return client_ ? mosquitto_socket(client_) : -1; }

bool broker_link::wants_write() const { return client_ && mosquitto_want_write(client_); }

int broker_link::wait_limit_ms() const {
    if (client_) return SERVICE_INTERVAL_MS;
    return static_cast<int>(std::clamp<long long>(ms_between(now(), next_attempt_), 0, SERVICE_INTERVAL_MS));
}

void broker_link::service(bool readable, bool writable) {
    if (!client_) {
        if (ms_between(now(), next_attempt_) <= 0) connect_now();
        return;
    }
    int result = MOSQ_ERR_SUCCESS;
    if (readable) result = mosquitto_loop_read(client_, 1);
    if (result == MOSQ_ERR_SUCCESS && client_ && (writable || mosquitto_want_write(client_)))
        result = mosquitto_loop_write(client_, 1);
    if (result == MOSQ_ERR_SUCCESS) result = mosquitto_loop_misc(client_);
    // The callbacks only note a loss: the client cannot be destroyed while
    // the library is still inside it.
    if (!loss_.empty()) {
        std::string why;
        why.swap(loss_);
        lost(why);
        return;
    }
    if (result != MOSQ_ERR_SUCCESS) {
        lost(result == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(result));
        return;
    }
    if (!connected_ && ms_between(attempt_started_, now()) > settings_.keepalive_s * 1000LL)
        lost("no answer within " + std::to_string(settings_.keepalive_s) + " s");
}

int broker_link::publish(const std::string& payload) {
    return publish_to(settings_.topic, payload, PUBLISH_QOS, false);
}

int broker_link::publish_to(const std::string& topic, const std::string& payload, int qos, bool retain) {
    if (!connected_) return -1;
    int mid = -1;
    int result = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                   retain);
    if (result != MOSQ_ERR_SUCCESS) {
        lost(std::string("cannot publish: ") + mosquitto_strerror(result));
        return -1;
    }
    return mid;
}

void broker_link::subscribe(const std::string& topic) {
    subscriptions_.push_back(topic);
    if (connected_) mosquitto_subscribe(client_, nullptr, topic.c_str(), 0);
}

std::vector<broker_link::message> broker_link::take_messages() {
    std::vector<message> taken;
    taken.swap(messages_);
    return taken;
}

bool broker_link::take_new_connection() {
    bool fresh = new_connection_;
    new_connection_ = false;
    return fresh;
}

std::vector<int> broker_link::take_acknowledged() {
    std::vector<int> taken;
    taken.swap(acknowledged_);
    return taken;
}

void broker_link::close() {
    if (!client_) return;
    if (connected_) {
        closing_ = true;
        // A clean stop says so itself; the Will is for the other kind.
        if (settings_.availability)
            mosquitto_publish(client_, nullptr, settings_.availability_topic.c_str(), static_cast<int>(strlen(OFFLINE)),
                              OFFLINE, AVAILABILITY_QOS, true);
        mosquitto_disconnect(client_);
        mosquitto_loop_write(client_, 1);
        report("broker %s: disconnected", address_.c_str());
    }
    connected_ = false;
    mosquitto_destroy(client_);
    client_ = nullptr;
}

void broker_link::on_connect(mosquitto*, void* self, int result) {
    auto* link = static_cast<broker_link*>(self);
    if (result != 0) {
        // Refused: a wrong password or client id will not mend by itself,
        // but the broker's settings may; keep trying, slowly.
        link->loss_ = std::string("refused: ") + mosquitto_connack_string(result);
        return;
    }
    link->connected_ = true;
    link->new_connection_ = true;
    link->backoff_.reset();
    link->say_state(true, "connected");
    if (link->settings_.availability)
        mosquitto_publish(link->client_, nullptr, link->settings_.availability_topic.c_str(),
                          static_cast<int>(strlen(ONLINE)), ONLINE, AVAILABILITY_QOS, true);
    for (const std::string& topic : link->subscriptions_)
        mosquitto_subscribe(link->client_, nullptr, topic.c_str(), 0);
}

void broker_link::on_disconnect(mosquitto*, void* self, int result) {
    auto* link = static_cast<broker_link*>(self);
    if (link->closing_) return;
    link->loss_ =
        result == 0 ? std::string("disconnected") : std::string("connection lost: ") + mosquitto_strerror(result);
}

void broker_link::on_publish(mosquitto*, void* self, int mid) {
    static_cast<broker_link*>(self)->acknowledged_.push_back(mid);
}

void broker_link::on_message(mosquitto*, void* self, const struct mosquitto_message* message) {
    auto* link = static_cast<broker_link*>(self);
    link->messages_.push_back({message->topic,
                               std::string(static_cast<const char*>(message->payload),
                                           static_cast<size_t>(std::max(message->payloadlen, 0))),
                               message->retain});
}
