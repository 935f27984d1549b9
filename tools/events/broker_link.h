// The connection to the MQTT broker: connecting without blocking, backing
// off after a failure, publishing with QoS 1 and collecting the broker's
// acknowledgements. It knows nothing of the spool: the caller decides what
// to publish and what an acknowledgement means.
#pragma once

#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "backoff.h"
#include "settings.h"

struct mosquitto;

// How many records may wait for their acknowledgement at once. The library
// is given the same limit, so it sends what it is given at once.
constexpr int PUBLISH_WINDOW = 64;

class broker_link {
public:
    explicit broker_link(const events_settings& settings);
    ~broker_link();  // closes the connection cleanly when there is one
    broker_link(const broker_link&) = delete;
    broker_link& operator=(const broker_link&) = delete;

    // The descriptor to wait on (-1 when there is none) and whether the
    // wait should watch it for writing too.
    int socket() const;
    bool wants_write() const;
    // How long the wait may last before service() is due again.
    int wait_limit_ms() const;

    // Does what the connection needs after a wait: reads, writes, keeps it
    // alive, notices its loss, and connects again when the pause is over.
    void service(bool readable, bool writable);

    // Whether the broker has accepted the connection; publish() only then.
    bool connected() const { return connected_; }
    // Publishes payload with QoS 1; the message id, or -1 (then the link
    // counts as lost and connects again).
    int publish(const std::string& payload);
    // Publishes payload to topic with qos, retained or not; the message id,
    // or -1 as publish() does. Not numbered apart from publish(): an
    // acknowledgement of it is one that no spooled record is waiting for.
    int publish_to(const std::string& topic, const std::string& payload, int qos, bool retain);
    // Subscribes to topic (QoS 0) on this and every later connection.
    void subscribe(const std::string& topic);
    // A message that came on a subscription.
    struct message {
        std::string topic;
        std::string payload;
        bool retained;
    };
    // The messages received since the last call.
    std::vector<message> take_messages();
    // Whether a connection has been accepted since the last call: what a
    // new connection needs (retained state) is then due.
    bool take_new_connection();

    // The message ids acknowledged since the last call, all of one
    // connection: the current one, or the one just lost (a new connection
    // drops what is left of the old one's).
    std::vector<int> take_acknowledged();
    // How often the connection has been lost (or dropped) since the start;
    // a change tells the caller that what was in flight needs sending again.
    unsigned losses() const { return losses_; }

    // Ends the connection with a DISCONNECT, as at a clean stop.
    void close();

private:
    void connect_now();
    void lost(const std::string& why);
    // Reports the link going up or down, once per change.
    void say_state(bool up, const std::string& how);

    static void on_connect(mosquitto*, void* self, int result);
    static void on_disconnect(mosquitto*, void* self, int result);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_message(mosquitto*, void* self, const struct mosquitto_message* message);

    const events_settings& settings_;
    std::string address_;          // host:port, for messages
    mosquitto* client_ = nullptr;  // one per connection attempt
    bool connected_ = false;
    timespec attempt_started_{};  // when the current attempt began
    timespec next_attempt_{};     // when the next attempt is due
    backoff backoff_;             // the pause after the next failure
    unsigned losses_ = 0;
    std::optional<bool> said_up_;  // the last change reported
    std::string loss_;             // a loss a callback noticed, handled after the library returns
    bool closing_ = false;         // close() has sent the DISCONNECT
    std::vector<int> acknowledged_;
    std::vector<std::string> subscriptions_;
    std::vector<message> messages_;
    bool new_connection_ = false;
};
