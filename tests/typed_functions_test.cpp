// The typed register views in expressions, held to independent references:
// libmodbus's four float decoders for the 32-bit floats in every byte and
// word order, plain C casts for the integers and the raw bits for the
// 64-bit float. Every case runs through a fresh parse, a compiled condition
// and a group of conditions, as the rules evaluate them.
#include <math.h>
#include <modbus/modbus.h>
#include <string.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model_test.h"
#include "rules/expr.h"
#include "rules/expr_reference.h"

namespace {

class TypedFunctions : public model_test {
protected:
    void SetUp() override {
        model_test::SetUp();
        expr_bind_register_variables("r", registers, 4);
        register_operators();
    }
    void set(std::vector<uint16_t> words) {
        for (size_t i = 0; i < words.size(); ++i) registers[i] = words[i];
    }
    double registers[4] = {};
};

// The same bits, or both NaN: -0 is not 0 here.
bool same_value(double a, double b) {
    if (isnan(a) || isnan(b)) return isnan(a) && isnan(b);
    return memcmp(&a, &b, sizeof a) == 0;
}

// The expression's value by a fresh parse, by its compiled form alone and as
// a member of a group; the three must agree.
double value_of(const std::string& text) {
    double fresh = evaluate_expression(text.c_str());
    expr_condition* compiled = expr_compile(text.c_str());
    double alone = expr_evaluate(compiled);
    expr_condition* list[2] = {compiled, expr_compile("1")};
    double grouped[2] = {};
    expr_evaluate_in_order(list, 2, grouped);
    EXPECT_TRUE(same_value(fresh, alone)) << text << ": " << fresh << " alone " << alone;
    EXPECT_TRUE(same_value(fresh, grouped[0])) << text << ": " << fresh << " grouped " << grouped[0];
    return fresh;
}

uint32_t float_bits(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

uint16_t swapped(uint16_t word) { return static_cast<uint16_t>(word << 8 | word >> 8); }

// A float's bytes A (most significant) to D in the order a device keeps
// them, the expression that reads them back, and libmodbus's decoder of
// that order.
struct float_order {
    const char* name;
    uint16_t (*first)(uint32_t bits);
    uint16_t (*second)(uint32_t bits);
    const char* expression;
    float (*reference)(const uint16_t* src);
};
uint16_t ab(uint32_t bits) { return static_cast<uint16_t>(bits >> 16); }
uint16_t cd(uint32_t bits) { return static_cast<uint16_t>(bits); }
uint16_t ba(uint32_t bits) { return swapped(ab(bits)); }
uint16_t dc(uint32_t bits) { return swapped(cd(bits)); }
const float_order FLOAT_ORDERS[] = {
    {"ABCD", ab, cd, "f32(r0, r1)", modbus_get_float_abcd},
    {"CDAB", cd, ab, "f32(r1, r0)", modbus_get_float_cdab},
    {"BADC", ba, dc, "f32(swap16(r0), swap16(r1))", modbus_get_float_badc},
    {"DCBA", dc, ba, "f32(swap16(r1), swap16(r0))", modbus_get_float_dcba},
};

const uint32_t FLOAT_PATTERNS[] = {
    0x00000000,  // +0
    0x80000000,  // -0
    0x3F800000,  // 1
    0x43674CCD,  // 231.3
    0xC2F6E979,  // -123.456
    0x7F800000,  // +infinity
    0xFF800000,  // -infinity
    0x7FC00000,  // quiet NaN
    0xFFC00001,  // negative NaN with a payload
    0x7F800001,  // signalling NaN
    0x00000001,  // the smallest denormal
    0x807FFFFF,  // the largest negative denormal
    0x00800000,  // the smallest normal
    0x7F7FFFFF,  // the largest finite
    0xFF7FFFFF,  // the most negative finite
    0x12345678,  // every byte different
};

TEST_F(TypedFunctions, FloatsInEveryByteAndWordOrderMatchLibmodbus) {
    for (const float_order& order : FLOAT_ORDERS) {
        for (uint32_t bits : FLOAT_PATTERNS) {
            uint16_t words[2] = {order.first(bits), order.second(bits)};
            set({words[0], words[1]});
            float reference = order.reference(words);
            double value = value_of(order.expression);
            SCOPED_TRACE(std::string(order.name) + " " + std::to_string(bits));
            EXPECT_TRUE(same_value(value, static_cast<double>(reference))) << value << " vs " << reference;
            // libmodbus and the bits agree too: the order is the one named.
            float from_bits;
            memcpy(&from_bits, &bits, sizeof from_bits);
            EXPECT_TRUE(same_value(static_cast<double>(reference), static_cast<double>(from_bits)));
            if (!isnan(value)) {
                EXPECT_EQ(float_bits(static_cast<float>(value)), bits);
            }
            EXPECT_EQ(signbit(value), signbit(from_bits));
        }
    }
}

struct integer_case {
    std::vector<uint16_t> words;  // r0 first
    const char* expression;
    double expected;  // the C cast's value
};

constexpr double TWO_53 = 9007199254740992.0;

const integer_case INTEGER_CASES[] = {
    {{0x0000}, "s16(r0)", static_cast<int16_t>(0x0000)},
    {{0x7FFF}, "s16(r0)", static_cast<int16_t>(0x7FFF)},
    {{0x8000}, "s16(r0)", static_cast<int16_t>(0x8000)},
    {{0xFFFF}, "s16(r0)", static_cast<int16_t>(0xFFFF)},
    {{0x1234}, "swap16(r0)", 0x3412},
    {{0x00FF}, "swap16(r0)", 0xFF00},
    {{0x8001}, "bit(r0, 0)", 1},
    {{0x8001}, "bit(r0, 1)", 0},
    {{0x8001}, "bit(r0, 15)", 1},
    {{0xFFFF}, "bit(r0, 16)", 0},  // a register has bits 0 to 15 only
    {{0xFFFF}, "bit(r0, -1)", 0},
    {{0x0000, 0x0000}, "u32(r0, r1)", static_cast<uint32_t>(0)},
    {{0xFFFF, 0xFFFF}, "u32(r0, r1)", static_cast<uint32_t>(0xFFFFFFFF)},
    {{0xFFFF, 0xFFFF}, "s32(r0, r1)", static_cast<int32_t>(0xFFFFFFFF)},
    {{0x8000, 0x0000}, "s32(r0, r1)", static_cast<int32_t>(0x80000000)},
    {{0x7FFF, 0xFFFF}, "s32(r0, r1)", static_cast<int32_t>(0x7FFFFFFF)},
    {{0x1234, 0x5678}, "u32(r0, r1)", static_cast<uint32_t>(0x12345678)},
    {{0x1234, 0x5678}, "u32(r1, r0)", static_cast<uint32_t>(0x56781234)},  // word-swapped
    {{0x0000, 0x0000, 0x0000, 0x0000}, "u64(r0, r1, r2, r3)", static_cast<double>(UINT64_C(0))},
    {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, "u64(r0, r1, r2, r3)", static_cast<double>(UINT64_MAX)},
    {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, "s64(r0, r1, r2, r3)", static_cast<double>(INT64_C(-1))},
    {{0x8000, 0x0000, 0x0000, 0x0000}, "s64(r0, r1, r2, r3)", static_cast<double>(INT64_MIN)},
    {{0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF}, "s64(r0, r1, r2, r3)", static_cast<double>(INT64_MAX)},
    {{0x0123, 0x4567, 0x89AB, 0xCDEF}, "u64(r0, r1, r2, r3)", static_cast<double>(UINT64_C(0x0123456789ABCDEF))},
    // Beyond 2^53 a double keeps 53 significant bits: 2^53 + 1 rounds to
    // 2^53 (to even), 2^53 + 3 to 2^53 + 4, and the exact value is lost.
    {{0x0020, 0x0000, 0x0000, 0x0001}, "u64(r0, r1, r2, r3)", static_cast<double>(UINT64_C(0x0020000000000001))},
    {{0x0020, 0x0000, 0x0000, 0x0001}, "u64(r0, r1, r2, r3) == 9007199254740992", 1},
    {{0x0020, 0x0000, 0x0000, 0x0003}, "u64(r0, r1, r2, r3)", static_cast<double>(UINT64_C(0x0020000000000003))},
    {{0x0020, 0x0000, 0x0000, 0x0003}, "u64(r0, r1, r2, r3) - 9007199254740992", 4},
    {{0xFFE0, 0x0000, 0x0000, 0x0001}, "s64(r0, r1, r2, r3)", static_cast<double>(INT64_C(-0x001FFFFFFFFFFFFF))},
    {{0x001F, 0xFFFF, 0xFFFF, 0xFFFF}, "u64(r0, r1, r2, r3) == 9007199254740991", 1},  // 2^53 - 1 is kept
    // Each argument is a register: the low 16 bits of its truncated value.
    {{}, "s16(65535.9)", -1},
    {{}, "s16(-1)", -1},
    {{}, "s16(70000)", static_cast<int16_t>(70000 & 0xFFFF)},
    {{}, "s16(sqrt(-1))", 0},
    {{}, "u32(1/0, 1)", 1},
    {{}, "bit(5, 2.9)", 1},
    // Scaling is plain arithmetic.
    {{0x0000, 0x0D05}, "u32(r0, r1) / 10", 333.3},
};

TEST_F(TypedFunctions, IntegersMatchTheCCasts) {
    for (const integer_case& test : INTEGER_CASES) {
        set(test.words);
        double value = value_of(test.expression);
        EXPECT_TRUE(same_value(value, test.expected)) << test.expression << ": " << value << " vs " << test.expected;
    }
    EXPECT_EQ(static_cast<double>(UINT64_C(0x0020000000000001)), TWO_53);
}

// The bits of a double, most significant word first.
std::vector<uint16_t> double_words(uint64_t bits) {
    return {static_cast<uint16_t>(bits >> 48), static_cast<uint16_t>(bits >> 32), static_cast<uint16_t>(bits >> 16),
            static_cast<uint16_t>(bits)};
}

TEST_F(TypedFunctions, DoublesAreTheirBits) {
    const uint64_t patterns[] = {
        0x0000000000000000, 0x8000000000000000, 0x3FF0000000000000, 0x400921FB54442D18,  // +0 -0 1 pi
        0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000, 0xFFF8000000000001,  // +-inf, NaNs
        0x0000000000000001, 0x800FFFFFFFFFFFFF, 0x0010000000000000, 0x7FEFFFFFFFFFFFFF,  // denormals, extremes
    };
    for (uint64_t bits : patterns) {
        set(double_words(bits));
        double expected;
        memcpy(&expected, &bits, sizeof expected);
        double value = value_of("f64(r0, r1, r2, r3)");
        EXPECT_TRUE(same_value(value, expected)) << std::hex << bits;
        if (!isnan(value)) {
            EXPECT_EQ(memcmp(&value, &bits, sizeof bits), 0) << std::hex << bits;
        }
    }
}

// Register variables may carry a function's name: "s16" is register 16 of
// prefix "s". Followed directly by "(" the name is the function; anywhere
// else, the variable.
TEST_F(TypedFunctions, RegisterVariablesNamedLikeFunctionsStillWork) {
    double s[20] = {};
    double f[70] = {};
    double u[70] = {};
    double swap[20] = {};
    expr_bind_register_variables("s", s, 20);
    expr_bind_register_variables("f", f, 70);
    expr_bind_register_variables("u", u, 70);
    expr_bind_register_variables("swap", swap, 20);
    s[16] = 0xFFFF;
    f[32] = 7;
    f[64] = 8;
    u[32] = 9;
    u[64] = 10;
    swap[16] = 0x0102;
    const integer_case cases[] = {
        {{}, "s16", 65535},
        {{}, "s16 + 1", 65536},
        {{}, "s16(s16)", -1},
        {{}, "s16(s16) + s16", 65534},
        {{}, "f32 + f64", 15},
        {{}, "u32 * u64", 90},
        {{}, "swap16", 0x0102},
        {{}, "swap16(swap16)", 0x0201},
        {{}, "s16 > 3 && s16(s16) < 0", 1},
        // A blank between the name and "(" makes it the variable, and a
        // variable followed by a bracket does not parse: the value is 0.
        {{}, "s16 (s16)", 0},
    };
    for (const integer_case& test : cases) {
        double value = value_of(test.expression);
        EXPECT_EQ(value, test.expected) << test.expression;
    }
}

}  // namespace
