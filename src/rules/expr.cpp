// The expression environment: muParser with the daemon's four bit
// operators, and the one reading of an expression's value as a condition.
#include "rules/expr.h"

#include <stdint.h>

muParserHandle_t expr_parser = nullptr;

namespace {

// Priority 5 is the library's level of "+" and "-": the four operators bind
// like them, left to right ("1+2&4" is "(1+2)&4", "4&1+2" is "(4&1)+2");
// comparisons bind looser, "*" and a sign tighter ("-1 >> 31" shifts -1).
constexpr int EXPR_OPERATOR_PRIORITY = 5;
constexpr int EXPR_OPERATOR_OPTIMIZE = 1;  // constant operands fold at parse time

// A shift count is the right operand's low 5 bits: -1 gives 31, 33 gives 1.
uint32_t shift_count(double b) { return static_cast<uint32_t>(to_int32(b)) & 31u; }

}  // namespace

void create_expr_parser() {
    // The flat interface catches the library's exceptions itself and keeps
    // the error in the handle; without an error handler it prints nothing and
    // mupEval gives 0, so no handler is installed.
    expr_parser = mupCreate(muBASETYPE_FLOAT);
}

void release_expr_parser() {
    if (!expr_parser) return;
    mupRelease(expr_parser);
    expr_parser = nullptr;
}

void register_operators() {
    mupDefineOprt(expr_parser, "&", op_and, EXPR_OPERATOR_PRIORITY, muOPRT_ASCT_LEFT, EXPR_OPERATOR_OPTIMIZE);
    mupDefineOprt(expr_parser, "|", op_or, EXPR_OPERATOR_PRIORITY, muOPRT_ASCT_LEFT, EXPR_OPERATOR_OPTIMIZE);
    mupDefineOprt(expr_parser, ">>", op_shr, EXPR_OPERATOR_PRIORITY, muOPRT_ASCT_LEFT, EXPR_OPERATOR_OPTIMIZE);
    mupDefineOprt(expr_parser, "<<", op_shl, EXPR_OPERATOR_PRIORITY, muOPRT_ASCT_LEFT, EXPR_OPERATOR_OPTIMIZE);
}

int32_t to_int32(double value) {
    // Everything strictly between these bounds truncates into the int32 range;
    // NaN fails both comparisons.
    if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(value);
}

bool condition_holds(double value) { return to_int32(value) != 0; }

double evaluate_expression(const char* text) {
    if (!expr_parser) return 0;
    // The error flag is sticky: a variable name refused at load time must not
    // count against this expression.
    mupErrorReset(expr_parser);
    mupSetExpr(expr_parser, text);
    double value = mupEval(expr_parser);
    if (mupError(expr_parser)) return 0;
    return value;
}

double op_and(double a, double b) { return to_int32(a) & to_int32(b); }

double op_or(double a, double b) { return to_int32(a) | to_int32(b); }

// Right shift of a negative int32 is arithmetic in C++20.
double op_shr(double a, double b) { return to_int32(a) >> shift_count(b); }

// Shifting the unsigned pattern keeps the low 32 bits without undefined
// behaviour; C++20 reads them back as two's complement.
double op_shl(double a, double b) {
    return static_cast<int32_t>(static_cast<uint32_t>(to_int32(a)) << shift_count(b));
}
