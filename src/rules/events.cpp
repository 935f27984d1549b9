// Events and the event queue: the rate limit per rule, the lines an event
// logs, and the records that tell the queue's reader about rules and
// devices.
#include "rules/events.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/msg.h>
#include <syslog.h>

#include "config/config.h"
#include "core/wait.h"
#include "feed/feed.h"
#include "log/log.h"
#include "rules/event_clock.h"
#include "rules/queue_message.h"

namespace {

// How long a send on a full queue sleeps before it tries again; the sleep is
// a wait, so a termination signal still ends the daemon at once.
constexpr int QUEUE_FULL_RETRY_MS = 10;
// A send that has waited this long on a full queue is logged once, and once
// more when it goes through: the whole poll stands still meanwhile.
constexpr long long QUEUE_FULL_WARNING_MS = 5000;

// A rule fires again only when more than quantize seconds lie behind its last
// event. Both sides are read unsigned on 32 bits: a clock set back wraps to a
// large difference (fires at once), a negative quantize to a large limit
// (never fires).
bool quantize_period_over(int32_t now, int32_t last_fired) {
    uint32_t since_last = static_cast<uint32_t>(now) - static_cast<uint32_t>(last_fired);
    return since_last > static_cast<uint32_t>(settings.quantize);
}

// Queue records raised by this process, events and comm errors; the feed's
// records carry it so that a reader can pair them with the queue's.
unsigned long long queue_records_raised = 0;

struct level_name {
    int32_t level;
    const char* word;
};
constexpr level_name LEVEL_NAMES[] = {
    {LOG_NOTICE, "NOTICE"},
    {LOG_WARNING, "WARNING"},
    {LOG_ERR, "ERROR"},
    {LOG_INFO, "INFO"},
};

// The level word of a reaction; a word the loader did not know gave EMERG.
const char* level_word(int32_t level) {
    for (const level_name& entry : LEVEL_NAMES)
        if (entry.level == level) return entry.word;
    return "EMERG";
}

// The text as the queue's record holds it: at most QUEUE_TEXT_SIZE bytes.
void cut_queue_text(const char* text, char (&cut)[QUEUE_TEXT_SIZE + 1]) {
    size_t length = strnlen(text, QUEUE_TEXT_SIZE);
    memcpy(cut, text, length);
    cut[length] = '\0';
}

// The event's feed record, before its queue record is sent.
void feed_event_record(const state_rule& rule, const device_config& device, const char* message) {
    if (!feed_enabled()) return;
    // The message as the log holds it: cut where log_printf cuts it, its line feed left out.
    static char logged[LOG_MESSAGE_SIZE];
    snprintf(logged, sizeof logged, "%s", message);
    char queue_text[QUEUE_TEXT_SIZE + 1];
    cut_queue_text(rule.id.c_str(), queue_text);
    feed_event(rule.id.c_str(), rule.name.c_str(), level_word(rule.level), logged, device.name.c_str(), queue_text,
               queue_records_raised);
}

}  // namespace

void raise_event(state_rule& rule, const device_config& device, const char* message) {
    raise_event_at(rule, device, message, event_clock_seconds());
}

bool event_due(const state_rule& rule, int32_t now) { return quantize_period_over(now, rule.last_fired); }

void raise_event_at(state_rule& rule, const device_config& device, const char* message, int32_t now) {
    if (!event_due(rule, now)) return;
    report_event(rule, device, message, now);
}

void report_event(state_rule& rule, const device_config& device, const char* message, int32_t now) {
    rule.last_fired = now;

    log_printf(LOG_NOTICE, "Level reached: %s on device %s\n", rule.name.c_str(), device.name.c_str());
    const char* text = message ? message : rule.message.c_str();
    if (rule.reaction == REACTION_LOG) log_printf(rule.level, "%s\n", text);
    ++queue_records_raised;
    feed_event_record(rule, device, text);
    queue_send(rule.id.c_str());
}

void raise_comm_error(const device_config& device) { raise_comm_error(device, "", ""); }

void raise_comm_error(const device_config& device, const char* block, const char* reason) {
    char notification[QUEUE_TEXT_SIZE];
    snprintf(notification, sizeof notification, "state_comm_error_%s", device.name.c_str());
    ++queue_records_raised;
    if (feed_enabled()) feed_comm_error(device.name.c_str(), block, reason, notification, queue_records_raised);
    queue_send(notification);
}

void queue_send(const char* text) {
    if (settings.queue_id < 0) return;

    // Zero bytes after a shorter text; a text of 255 bytes or more fills the
    // field and has no terminator.
    queue_message record = {};
    record.type = QUEUE_MESSAGE_TYPE;
    memcpy(record.text, text, strnlen(text, QUEUE_TEXT_SIZE));

    // A full queue makes the send wait until a reader makes room or the queue
    // goes away. A blocking msgsnd could not be cut short by a termination
    // signal (those are blocked outside the waits), so the waiting is done
    // here, in pauses. The clock is read only once the queue is found full.
    long long full_since = -1;
    bool full_said = false;
    while (msgsnd(settings.queue_id, &record, QUEUE_TEXT_SIZE, IPC_NOWAIT) != 0) {
        int error = errno;
        if (error == EAGAIN) {
            long long now = monotonic_now_ms();
            if (full_since < 0) full_since = now;
            if (!full_said && now - full_since > QUEUE_FULL_WARNING_MS) {
                log_printf(LOG_WARNING, "Event queue full for %lld s: polling waits for a reader to take records\n",
                           QUEUE_FULL_WARNING_MS / 1000);
                full_said = true;
            }
            pause_ms(QUEUE_FULL_RETRY_MS);
        } else if (error != EINTR) {
            log_printf(LOG_WARNING, "Couldn't sent message to message queue: %s\n", strerror(error));
            return;
        }
    }
    if (full_said)
        log_printf(LOG_NOTICE, "Event queue has room again after %lld s: polling goes on\n",
                   (monotonic_now_ms() - full_since) / 1000);
}

int create_event_queue() { return msgget(QUEUE_KEY, QUEUE_FLAGS); }

void remove_event_queue() {
    if (settings.queue_id < 0) return;
    if (msgctl(settings.queue_id, IPC_RMID, nullptr) != 0) perror("msgctl()");
    settings.queue_id = QUEUE_NONE;
}
