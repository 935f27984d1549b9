// The expression environment: the one muParser parser of the process, with
// the register and match variables bound to it and the four bit operators.
#pragma once

#include <muParserDLL.h>
#include <stdint.h>

// The one expression parser of the process.
extern muParserHandle_t expr_parser;

// Creates expr_parser (before the configuration is read).
void create_expr_parser();
// Registers "&", "|", ">>" and "<<" (after the configuration is read).
void register_operators();
// Releases expr_parser, if there is one; it forgets every bound address.
void release_expr_parser();

// Truncates toward zero; NaN, infinities and out-of-range values give INT32_MIN.
int32_t to_int32(double value);
// A condition holds when its value, converted as above, is not 0.
bool condition_holds(double value);
// Makes text the current expression and evaluates it; 0 when it cannot be
// parsed or evaluated (syntax error, undefined variable), which never holds.
double evaluate_expression(const char* text);

// The four operators: both operands converted by to_int32; a shift count is
// the right operand's low 5 bits.
double op_and(double a, double b);
double op_or(double a, double b);
double op_shr(double a, double b);
double op_shl(double a, double b);
