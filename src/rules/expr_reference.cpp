// The fresh-parse reference: an expression parsed anew in expr_parser at
// every call, what the compiled conditions are held to.
#include "rules/expr_reference.h"

#include "rules/expr.h"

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
