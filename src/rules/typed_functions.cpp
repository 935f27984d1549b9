// Typed register views for expressions. A double holds every 32-bit value
// and every float exactly; a 64-bit integer beyond 2^53 is rounded to the
// nearest double (ties to even), as a C cast rounds it.
#include "rules/typed_functions.h"

#include <string.h>

#include "rules/expr.h"

namespace {

constexpr int TYPED_OPTIMIZE = 1;  // constant arguments fold at parse time

// The high word is widened to unsigned before the shift: as a promoted int, a word of 0x8000 or
// more would be shifted into the sign bit. Words 1 and 2 give 0x00010002, 65538.
uint32_t pair_bits(double hi, double lo) { return static_cast<uint32_t>(typed_word(hi)) << 16 | typed_word(lo); }

uint64_t quad_bits(double w3, double w2, double w1, double w0) {
    return static_cast<uint64_t>(pair_bits(w3, w2)) << 32 | pair_bits(w1, w0);
}

}  // namespace

// Going through unsigned keeps the two's complement bits of a negative: -1 becomes 0xFFFF, and
// 65537 wraps to 1. The INT32_MIN that to_int32 gives for NaN has sixteen low zero bits, hence 0.
uint16_t typed_word(double value) { return static_cast<uint16_t>(static_cast<uint32_t>(to_int32(value)) & 0xFFFFu); }

double typed_s16(double r) { return static_cast<int16_t>(typed_word(r)); }

// The shift works on a promoted int, so the result is cut back to 16 bits: 0x1234 gives 0x3400 |
// 0x12, 0x3412.
double typed_swap16(double r) {
    uint16_t word = typed_word(r);
    return static_cast<uint16_t>((word & 0xFFu) << 8 | word >> 8);
}

double typed_bit(double r, double n) {
    int32_t index = to_int32(n);
    // Tested after truncation, so 3.9 reads bit 3 and -0.5 bit 0. It must precede the shift, whose
    // count may be neither negative nor past the int's width.
    if (index < 0 || index > 15) return 0;
    return (typed_word(r) >> index) & 1u;
}

double typed_u32(double hi, double lo) { return pair_bits(hi, lo); }

double typed_s32(double hi, double lo) { return static_cast<int32_t>(pair_bits(hi, lo)); }

double typed_f32(double hi, double lo) {
    uint32_t bits = pair_bits(hi, lo);
    float value;
    // Copies the bit pattern instead of converting the number: words 0x3F80 and 0 give 1.0, not
    // 1065353216.
    memcpy(&value, &bits, sizeof value);
    return value;
}

double typed_u64(double w3, double w2, double w1, double w0) { return static_cast<double>(quad_bits(w3, w2, w1, w0)); }

double typed_s64(double w3, double w2, double w1, double w0) {
    // The sign is taken while all 64 bits are still exact: four words of 0xFFFF give -1 here, but
    // 2^64 from typed_u64.
    return static_cast<double>(static_cast<int64_t>(quad_bits(w3, w2, w1, w0)));
}

double typed_f64(double w3, double w2, double w1, double w0) {
    uint64_t bits = quad_bits(w3, w2, w1, w0);
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

void define_typed_functions(muParserHandle_t parser) {
    mupDefineFun1(parser, "s16", typed_s16, TYPED_OPTIMIZE);
    mupDefineFun1(parser, "swap16", typed_swap16, TYPED_OPTIMIZE);
    mupDefineFun2(parser, "bit", typed_bit, TYPED_OPTIMIZE);
    mupDefineFun2(parser, "u32", typed_u32, TYPED_OPTIMIZE);
    mupDefineFun2(parser, "s32", typed_s32, TYPED_OPTIMIZE);
    mupDefineFun2(parser, "f32", typed_f32, TYPED_OPTIMIZE);
    mupDefineFun4(parser, "u64", typed_u64, TYPED_OPTIMIZE);
    mupDefineFun4(parser, "s64", typed_s64, TYPED_OPTIMIZE);
    mupDefineFun4(parser, "f64", typed_f64, TYPED_OPTIMIZE);
}
