// The numeric value of a rule's capture, as its match variable holds it.
#pragma once

// The longest prefix of text that reads as a floating-point number in the
// POSIX locale (decimal, "0x" hexadecimal, infinity or NaN), after leading
// white space; 0 when there is none. Exactly what strtod_l in the "C" locale
// gives: a plain decimal of at most 19 significant digits whose power of ten
// stays within 10^22 is converted in one pass over the text, correctly
// rounded by a single exact operation; everything else goes to strtod_l.
double capture_value(const char* text);
