// Say/receive script of a text device: every step writes its say text and
// collects the answer into the transcript, which the rules then read; each
// step is told to the poll's readers, and an answer without its expected
// text ends the script early.
#include "poll/script.h"

#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <new>
#include <optional>
#include <string>

#include "config/config.h"
#include "core/block_path.h"
#include "core/wait.h"
#include "log/log.h"
#include "poll/device_port.h"
#include "poll/poll_report.h"
#include "rules/evaluate.h"
#include "serial/timed_read.h"

namespace {

// One answer fills at most this much, so the byte behind it is always a NUL.
constexpr size_t TEXTIO_ANSWER_LIMIT = TEXTIO_REPLY_SIZE - 1;

// Static rather than on the stack: 64 KiB is a large share of the stack of
// the small boxes the daemon runs on, and one device is polled at a time.
char reply_buffer[TEXTIO_REPLY_SIZE];

// Writes one say text in one call; a failed write is reported and the
// step's answer is still read.
void say(int fd, const std::string& text) {
    if (write(fd, text.data(), text.size()) == -1) perror("write");
}

// Reads one answer into reply_buffer and returns it as a text: up to its
// first NUL byte, at most TEXTIO_ANSWER_LIMIT bytes.
const char* read_answer(int fd, int32_t poll_time) {
    memset(reply_buffer, 0, sizeof reply_buffer);
    read_until_quiet(fd, reply_buffer, TEXTIO_ANSWER_LIMIT, poll_time);
    return reply_buffer;
}

// Appends answer to transcript; on allocation failure logs it, drops the
// transcript and returns false.
bool append_to_transcript(std::optional<std::string>& transcript, const char* answer) {
    size_t answer_length = strlen(answer);
    size_t wanted = transcript->size() + answer_length + 1;
    try {
        transcript->append(answer, answer_length);
        return true;
    } catch (const std::bad_alloc&) {
        log_printf(LOG_ERR, "Failed to allocate %i bytes of memory, var=transcript\n", static_cast<int>(wanted));
        transcript.reset();
        return false;
    }
}

// Plays the device's script on fd. The transcript holds every answer so far,
// joined with nothing between them; none when it could not be enlarged.
std::optional<std::string> play_script(const device_config& device, int fd, const poll_context& context) {
    std::optional<std::string> transcript{std::in_place};
    for (const script_step& step : device.steps) {
        pause_ms(TEXTIO_SAY_PAUSE_MS);
        say(fd, step.say);
        const char* answer = read_answer(fd, context.poll_time);
        if (!append_to_transcript(transcript, answer)) break;
        // Only this step's own answer counts, never an earlier one.
        bool held = strstr(answer, step.receive.c_str()) != nullptr;
        context.report.step_done(step_played{device, step, answer, held});
        if (!held) return transcript;
    }
    return transcript;
}

}  // namespace

OFF_BLOCK_PATH void poll_text_device(device_config& device, const poll_context& context) {
    port_config& port = *device.port;
    int fd = open_device_port(port, PROTOCOL_TEXTIO);
    std::optional<std::string> transcript{std::in_place};
    if (fd == DEVICE_PORT_LOST) {
        // A lost line was logged as such; the device says nothing this cycle.
        context.report.script_unplayed(device, fd);
    } else if (fd == DEVICE_PORT_BUSY) {
        // A line another program kept all of poll_time: the first step got
        // no answer.
        context.report.script_unplayed(device, fd);
    } else {
        transcript = play_script(device, fd, context);
        close_device_port(port);
    }

    if (state_count() > 0) evaluate_states_textio(device, transcript ? transcript->c_str() : nullptr);
}
