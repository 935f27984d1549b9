// Typed views of registers for expressions: signed 16-bit, 32- and 64-bit
// integers and IEEE floats built from consecutive registers (the first
// argument the most significant word), a byte swap and one bit. Each
// argument is taken as a register: the low 16 bits of its value truncated
// toward zero (as the bitwise operators truncate it; NaN and out-of-range
// values give 0).
#pragma once

#include <muParserDLL.h>
#include <stdint.h>

// Defines s16, u32, s32, f32, u64, s64, f64, swap16 and bit in parser. A
// name followed by "(" is the function; without it, a variable of that name.
void define_typed_functions(muParserHandle_t parser);

// The register word of a value, as every function takes its arguments.
uint16_t typed_word(double value);

// The functions themselves, as the parser calls them.
double typed_s16(double r);
double typed_swap16(double r);
double typed_bit(double r, double n);  // n 0..15, 0 the least significant; 0 for any other n
double typed_u32(double hi, double lo);
double typed_s32(double hi, double lo);
double typed_f32(double hi, double lo);
double typed_u64(double w3, double w2, double w1, double w0);  // rounded to the nearest double
double typed_s64(double w3, double w2, double w1, double w0);  // rounded to the nearest double
double typed_f64(double w3, double w2, double w1, double w0);
