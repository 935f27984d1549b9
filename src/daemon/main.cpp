// brakvel: a lightweight SCADA dispatcher. Start-up in a fixed order, then
// the poll cycle, which never returns; every end goes through fatal_exit.
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "config/config.h"
#include "core/fatal.h"
#include "core/signals.h"
#include "core/version.h"
#include "core/wait.h"
#include "daemon/poll_cycle.h"
#include "daemon/poll_feed.h"
#include "daemon/poll_log.h"
#include "log/log.h"
#include "poll/device_port.h"
#include "poll/poll_report.h"
#include "rules/alarm_store.h"
#include "rules/events.h"
#include "rules/model.h"

namespace {

void parse_command_line(int* argc, char*** argv) {
    gboolean version = FALSE;
    GOptionEntry entries[] = {
        {"config", 'c', 0, G_OPTION_ARG_FILENAME, &settings.config_path, "Path to the configuration file", "filename"},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and exit", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext* context = g_option_context_new("- lightweight SCADA dispatcher");
    g_option_context_add_main_entries(context, entries, nullptr);
    GError* error = nullptr;
    gboolean parsed = g_option_context_parse(context, argc, argv, &error);
    g_option_context_free(context);
    if (!parsed) {
        char description[LOG_MESSAGE_SIZE];  // as much as the fatal message can hold
        snprintf(description, sizeof description, "%s", error->message);
        g_error_free(error);
        fatal_exit(EXIT_COMMAND_LINE, "error parsing command line: %s\n", description);
    }
    if (version) {
        print_version("brakvel");
        exit(0);
    }
}

// The daemon switch is an exact "-d" standing first among the arguments the
// option parser leaves. The parser refuses options it does not know, so the
// switch is found and taken out before parsing: the first word that is not an
// option or the value of -c/--config, or the first word behind "--".
bool take_daemon_switch(int* argc, char** argv) {
    for (int i = 1; i < *argc; ++i) {
        const char* word = argv[i];
        if (strcmp(word, "--") == 0) {
            ++i;
        } else if (strcmp(word, "-c") == 0 || strcmp(word, "--config") == 0) {
            ++i;
            continue;
        } else if (word[0] == '-' && word[1] != '\0' && strcmp(word, "-d") != 0) {
            continue;
        }
        if (i >= *argc || strcmp(argv[i], "-d") != 0) return false;
        for (int j = i; j < *argc; ++j) argv[j] = argv[j + 1];
        --*argc;
        return true;
    }
    return false;
}

// One fork; the child detaches, moves to "/" and puts /dev/null on 0, 1 and
// 2 so that no later open (a serial line, the syslog socket) takes them.
void become_daemon() {
    pid_t pid = fork();
    if (pid < 0) fatal_exit(EXIT_DAEMON_SWITCH, "Failed fork(): %s\n", strerror(errno));
    if (pid > 0) _exit(0);
    umask(0);
    if (setsid() < 0) fatal_exit(EXIT_DAEMON_SWITCH, "Failed setsid(): %s\n", strerror(errno));
    if (chdir("/") != 0) fatal_exit(EXIT_DAEMON_SWITCH, "Failed chdir(): %s\n", strerror(errno));
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        for (int fd = 0; fd <= 2; ++fd)
            if (null_fd != fd) dup2(null_fd, fd);
        if (null_fd > 2) close(null_fd);
    }
}

void open_event_queue() {
    if (settings.queue_id != QUEUE_WANTED) {
        log_printf(LOG_NOTICE, "No [init] section in config file -- message queue is disabled\n");
        return;
    }
    int id = create_event_queue();
    if (id < 0) {
        int error = errno;
        perror("msgget()");
        fatal_exit(EXIT_EVENT_QUEUE, "%s\n", strerror(error));
    }
    settings.queue_id = id;
}

}  // namespace

int main(int argc, char** argv) {
    install_signal_handlers();

    bool daemon_mode = take_daemon_switch(&argc, argv);
    parse_command_line(&argc, &argv);

    // The queue and the ports are opened over the model and released before it.
    start_model(argv[0], settings.config_path, log_file_use::open, {{remove_event_queue}, {close_open_ports}});
    // Before the daemon switch: a relative state directory is the start
    // directory's, and a warning still reaches the terminal.
    restore_alarm_states();
    check_for_signal();

    if (daemon_mode) become_daemon();

    open_event_queue();
    check_for_signal();

    poll_log log_lines;
    poll_report report;
    // The feed first: a block's record goes before its communication error's.
    // Without a feed socket it has nothing to tell, and is not asked.
    if (!settings.feed_socket.empty()) report.attach(poll_feed_reader());
    report.attach(log_lines);
    poll_cycle(poll_context{settings.poll_time, report});
}
