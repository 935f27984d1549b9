// The regex library alone over a transcript, as the rules' matching calls it
// (the same flags, every match's capture position taken): the reference the
// text rules are measured and counted against.
#pragma once

#include <glib.h>

// Every match of regex over subject, group 1's position taken for each.
inline void match_alone(const GRegex* regex, const char* subject) {
    GMatchInfo* info = nullptr;
    g_regex_match(regex, subject, G_REGEX_MATCH_NEWLINE_ANY, &info);
    while (g_match_info_matches(info)) {
        gint start = -1;
        gint end = -1;
        g_match_info_fetch_pos(info, 1, &start, &end);
        g_match_info_next(info, nullptr);
    }
    g_match_info_free(info);
}
