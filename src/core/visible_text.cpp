// Control bytes as C escapes, so that a transcript's CR, LF and stray bytes
// are seen and a message stays on its one line.
#include "core/visible_text.h"

#include <stdio.h>

std::string visible_text(const char* text, bool escape_backslash) {
    std::string shown;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
        char escape[8];
        if (*c == '\r')
            shown += "\\r";
        else if (*c == '\n')
            shown += "\\n";
        else if (*c == '\t')
            shown += "\\t";
        else if (*c == '\\' && escape_backslash)
            shown += "\\\\";
        else if (*c < 0x20 || *c == 0x7F) {
            snprintf(escape, sizeof escape, "\\x%02X", *c);
            shown += escape;
        } else {
            shown += static_cast<char>(*c);
        }
    }
    return shown;
}
