// Escaping of topic levels. A byte stays as it is only when it belongs to a
// valid UTF-8 sequence of a printable character other than "/", "+", "#" and
// "%"; everything else is written "%XX", byte by byte.
#include "topic_name.h"

#include <glib.h>

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

void escape_byte(std::string& out, unsigned char byte) {
    out += '%';
    out += HEX_DIGITS[byte >> 4];
    out += HEX_DIGITS[byte & 0x0f];
}

// Whether the character may stand in a level as it is: not a separator,
// wildcard or escape, not blank, not a control character (C0, DEL, C1), and
// not U+FEFF, which some clients drop.
bool plain_character(gunichar c) {
    if (c == '/' || c == '+' || c == '#' || c == '%') return false;
    if (c <= 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xfeff) return false;
    return !g_unichar_isspace(c);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string topic_level(std::string_view name) {
    if (name.empty()) return "%";
    std::string level;
    level.reserve(name.size());
    const char* at = name.data();
    const char* end = name.data() + name.size();
    while (at < end) {
        gunichar c = g_utf8_get_char_validated(at, end - at);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || c == 0) {
            escape_byte(level, static_cast<unsigned char>(*at));
            ++at;
            continue;
        }
        const char* next = g_utf8_next_char(at);
        if (plain_character(c)) {
            level.append(at, next);
        } else {
            for (const char* byte = at; byte < next; ++byte) escape_byte(level, static_cast<unsigned char>(*byte));
        }
        at = next;
    }
    return level;
}

std::optional<std::string> name_of_level(std::string_view level) {
    if (level == "%") return std::string();
    std::string name;
    for (size_t i = 0; i < level.size(); ++i) {
        if (level[i] != '%') {
            name += level[i];
            continue;
        }
        if (i + 2 >= level.size()) return std::nullopt;
        int high = hex_value(level[i + 1]);
        int low = hex_value(level[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        name += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Only what topic_level writes is a level of a name: the same bytes back.
    if (topic_level(name) != level) return std::nullopt;
    return name;
}
