// Captures to numbers: the common short decimal in one pass, the rest by
// the C library.
#include "rules/capture_value.h"

#include <locale.h>
#include <stdint.h>
#include <stdlib.h>

namespace {

// The powers of ten that a double holds exactly.
constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int EXACT_POWER_LIMIT = 22;
// Integers up to 2^53 are exact in a double.
constexpr uint64_t EXACT_MANTISSA_LIMIT = uint64_t{1} << 53;
constexpr int MANTISSA_DIGITS = 19;  // significant digits that fit a uint64_t

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space as strtod skips it in the "C" locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

double library_value(const char* text) {
    static locale_t posix_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return strtod_l(text, nullptr, posix_locale);
}

}  // namespace

double capture_value(const char* text) {
    const char* p = text;
    while (is_space(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // Hexadecimal, infinity and NaN are the library's.
    if (*p == '0' && (p[1] == 'x' || p[1] == 'X')) return library_value(text);
    if (!is_digit(*p) && !(*p == '.' && is_digit(p[1]))) {
        if (*p == 'i' || *p == 'I' || *p == 'n' || *p == 'N') return library_value(text);
        return 0;  // no number at all
    }

    uint64_t mantissa = 0;
    int digits = 0;    // significant digits in mantissa
    int exponent = 0;  // of ten, applied to mantissa
    for (; is_digit(*p); ++p) {
        if (mantissa == 0 && *p == '0') continue;  // leading zeros
        if (++digits > MANTISSA_DIGITS) return library_value(text);
        mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (*p == '.') {
        for (++p; is_digit(*p); ++p) {
            if (mantissa == 0 && *p == '0') {
                --exponent;
                continue;
            }
            if (++digits > MANTISSA_DIGITS) return library_value(text);
            mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
            --exponent;
        }
    }
    // An exponent counts only with a digit after its letter and sign.
    if (*p == 'e' || *p == 'E') {
        const char* e = p + 1;
        bool negative_exponent = *e == '-';
        if (*e == '-' || *e == '+') ++e;
        if (is_digit(*e)) {
            int written = 0;
            for (; is_digit(*e); ++e) {
                if (written > 1000) return library_value(text);
                written = written * 10 + (*e - '0');
            }
            exponent += negative_exponent ? -written : written;
        }
    }

    double value;
    if (mantissa == 0) {
        value = 0;
    } else if (mantissa <= EXACT_MANTISSA_LIMIT && exponent >= -EXACT_POWER_LIMIT && exponent <= EXACT_POWER_LIMIT) {
        // Both operands exact: the one operation rounds correctly, as the library does.
        double m = static_cast<double>(mantissa);
        value = exponent < 0 ? m / EXACT_POWERS_OF_TEN[-exponent] : m * EXACT_POWERS_OF_TEN[exponent];
    } else {
        return library_value(text);
    }
    return negative ? -value : value;
}
