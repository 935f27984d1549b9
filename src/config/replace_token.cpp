// Bounded in-place token replacement, for the escapes of say texts and the
// captures quoted in rule messages.
#include "config/replace_token.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Appends at most what still fits below limit; the rest is dropped.
void append_bounded(char* output, size_t* used, size_t limit, const char* text, size_t length) {
    size_t room = limit - *used;
    if (length > room) length = room;
    memcpy(output + *used, text, length);
    *used += length;
}

}  // namespace

char* replace_token(const char* token, const char* replacement, char* buffer, size_t capacity) {
    // No caller passes an empty token; it would match everywhere.
    if (token[0] == '\0' || capacity == 0) return buffer;
    // Zero-filled, so the terminator and the zero tail come with it.
    char* output = static_cast<char*>(calloc(capacity, 1));
    if (!output) return buffer;

    size_t limit = capacity - 1;
    size_t used = 0;
    size_t token_length = strlen(token);
    size_t replacement_length = strlen(replacement);
    // The search runs over the input only, so a replacement that contains
    // the token is never replaced again.
    const char* scan = buffer;
    for (const char* hit = strstr(scan, token); hit && used < limit; hit = strstr(scan, token)) {
        append_bounded(output, &used, limit, scan, static_cast<size_t>(hit - scan));
        append_bounded(output, &used, limit, replacement, replacement_length);
        scan = hit + token_length;
    }
    append_bounded(output, &used, limit, scan, strlen(scan));

    memcpy(buffer, output, capacity);
    free(output);
    return buffer;
}
