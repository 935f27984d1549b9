// Text for a terminal or a one-line report: control bytes shown as C escapes.
#pragma once

#include <string>

// text with CR, LF and tab as \r, \n and \t, every other control byte (and
// DEL) as \xNN, and a backslash as \\ unless told otherwise (a message that
// only must stay on one line keeps its backslashes); the rest as it is.
std::string visible_text(const char* text, bool escape_backslash = true);
