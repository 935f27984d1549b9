// Bounded in-place replacement of every occurrence of a token in a text.
#pragma once

#include <stddef.h>

// Replaces every occurrence of token in buffer by replacement, in place; the
// result keeps at most capacity - 1 characters and exactly capacity bytes of
// buffer are written. Returns buffer.
char* replace_token(const char* token, const char* replacement, char* buffer, size_t capacity);

// The same without allocating: scratch is the caller's, at least capacity
// bytes, and its contents afterwards are of no use.
char* replace_token_using(const char* token, const char* replacement, char* buffer, size_t capacity, char* scratch);
