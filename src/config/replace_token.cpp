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
    if (token[0] == '\0' || capacity == 0) return buffer;
    char* scratch = static_cast<char*>(malloc(capacity));
    if (!scratch) return buffer;
    replace_token_using(token, replacement, buffer, capacity, scratch);
    free(scratch);
    return buffer;
}

char* replace_token_using(const char* token, const char* replacement, char* buffer, size_t capacity, char* scratch) {
    // No caller passes an empty token; it would match everywhere.
    if (token[0] == '\0' || capacity == 0) return buffer;
    size_t limit = capacity - 1;
    const char* hit = strstr(buffer, token);
    if (!hit) {
        // Nothing to replace: the text as it is, cut to the limit, and zeros.
        size_t length = strnlen(buffer, limit);
        memset(buffer + length, 0, capacity - length);
        return buffer;
    }

    size_t used = 0;
    size_t token_length = strlen(token);
    size_t replacement_length = strlen(replacement);
    // The search runs over the input only, so a replacement that contains
    // the token is never replaced again.
    const char* scan = buffer;
    for (; hit && used < limit; hit = strstr(scan, token)) {
        append_bounded(scratch, &used, limit, scan, static_cast<size_t>(hit - scan));
        append_bounded(scratch, &used, limit, replacement, replacement_length);
        scan = hit + token_length;
    }
    append_bounded(scratch, &used, limit, scan, strlen(scan));

    // The terminator and the zero tail come after the result.
    memcpy(buffer, scratch, used);
    memset(buffer + used, 0, capacity - used);
    return buffer;
}
