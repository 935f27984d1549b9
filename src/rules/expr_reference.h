// The fresh-parse reference of the expression environment, for the tests
// that hold the compiled conditions to it.
#pragma once

// Makes text the current expression of expr_parser and evaluates it: a fresh
// parse every time, the reference the compiled conditions are held to. 0 when
// it cannot be parsed or evaluated (syntax error, undefined variable).
double evaluate_expression(const char* text);
