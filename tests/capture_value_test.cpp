// A capture's value against strtod_l in the "C" locale, bit for bit: a table
// of the forms a capture takes, then many strings made of the characters
// that matter to a number.
#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "rules/capture_value.h"

namespace {

// The "C" locale is named in the call, so the locale the process runs in cannot change the
// expected value: "1,5" reads as 1 anywhere. The object is made on the first call and kept for all
// later ones.
double library_value(const char* text) {
    static locale_t posix_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return strtod_l(text, nullptr, posix_locale);
}

// Comparing patterns instead of doubles tells -0 from 0, which == calls equal, and lets a NaN
// match a NaN of the same pattern, which == never does.
uint64_t bits(double value) {
    uint64_t pattern;
    memcpy(&pattern, &value, sizeof pattern);
    return pattern;
}

TEST(CaptureValue, AgreesWithTheLibraryOnEveryForm) {
    // clang-format off
    const char* const cases[] = {
        "24.7", "0", "-0", "+0.0", "-0.000", "812", "  \t\n\v\f\r42", "007", "1.", ".5", "-.5", ".", "-", "+", "",
        "abc", "-abc", "12abc", "1e5", "1E-5", "1e", "1e+", "1e-x", "2.5e+3x", "1e22", "1e23", "9007199254740992",
        "9007199254740993", "123456789012345678", "1234567890123456789", "12345678901234567890", "0.1", "0.3",
        "3.14159265358979323846", "1.7976931348623157e308", "1e309", "4.9e-324", "1e-400", "0x1A", "0X1p3", "-0x",
        "inf", "-Infinity", "nan", "NaN(123)", "in", "n", "1,5", "1 000", "--1", "+-1", "0.0000000000000000000000001",
        "100000000000000000000000", "1e0000000000000000000005", "5e-22", "5e-23", "123.456e-5", "99999999999999999",
    };
    // clang-format on
    for (const char* text : cases)
        EXPECT_EQ(bits(capture_value(text)), bits(library_value(text))) << "\"" << text << "\"";
}

TEST(CaptureValue, AgreesWithTheLibraryOnMadeUpStrings) {
    // Digits are repeated so that they outnumber the signs, points and exponent letters, and many
    // strings hold a real number.
    const std::string alphabet = "0123456789012345678901234567890123456789..--++eE x";
    // A fixed seed gives the same strings in every run, so a failure can be repeated.
    std::mt19937 random(20261219);
    for (int i = 0; i < 200000; ++i) {
        std::string text(random() % 24, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        // ASSERT ends the test at the first difference.
        ASSERT_EQ(bits(capture_value(text.c_str())), bits(library_value(text.c_str()))) << "\"" << text << "\"";
    }
}

}  // namespace
