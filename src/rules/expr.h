// Expression environment: the one parser of the process with its register
// variables, the four bitwise operators, match variables in fixed slots, and
// the rules' conditions compiled once and evaluated from their compiled form.
// The naming rules of variables ("%s%i", "match%i") live only in
// rules/expr_variables.cpp; the variable mirror, the compiled conditions and
// the group plans share rules/expr_private.h.
#pragma once

#include <muParserDLL.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

constexpr size_t EXPR_NAME_SIZE = 256;  // a variable name is formed in this much (255 characters)

// The one parser of the process. It holds the register variables; a
// compiled condition takes its names from it. Its variables are changed
// only through the functions below (the compiled conditions follow those
// changes, and no other); anything may read them or parse in it.
extern muParserHandle_t expr_parser;

// Creates expr_parser (before the configuration is read).
void create_expr_parser();
// Registers "&", "|", ">>", "<<" and the typed functions (rules/typed_functions.h)
// in expr_parser (after the configuration is read).
void register_operators();

// Binds prefix0 .. prefix<count-1> to values[0..count), whose addresses must
// not change afterwards. A name the parser refuses is simply not defined.
void expr_bind_register_variables(const char* prefix, double* values, uint32_t count);

// Binds the variable name to address, which must not change afterwards (a
// block's freshness). A name the parser refuses is simply not defined.
void expr_bind_variable(const char* name, double* address);

// Removes prefix0 .. prefix<count-1>, those of them that exist.
void expr_unbind_register_variables(const char* prefix, uint32_t count);

// Writes the name of match variable index, "match<index>", into name.
void expr_match_name(int index, char (&name)[EXPR_NAME_SIZE]);
// The same name, formed once per index for the life of the parser; valid
// until the next call.
const char* expr_match_token(int index);
// Whether name is one that expr_match_name forms ("match1", never "match01"):
// a name a rule's captures can define.
bool expr_is_match_name(const char* name);
// Defines match<index> = value for the rule being evaluated; index is the
// number of match variables defined since the last expr_remove_matches.
// False when memory runs out (nothing is defined then).
bool expr_define_match(int index, double value);
// Removes the match variables of the rule just decided.
void expr_remove_matches();
// Whether a register variable is named like a match variable (and is
// then removed with the match variable of its name).
bool expr_has_match_named_variables();

// A condition text with its compiled form; opaque.
struct expr_condition;
// The compiled form of text, made on the first request and shared by every
// later request with the same text. Valid until release_expr_parser.
expr_condition* expr_compile(const char* text);
// The condition's value with the variables as they are now: what a fresh
// parse of its text would give, 0 when it cannot be parsed or names a
// variable that does not exist now.
double expr_evaluate(expr_condition* condition);

// Whether the condition names a match variable, so that its value may
// depend on the captures of the rule being evaluated.
bool expr_names_matches(const expr_condition* condition);
// Whether evaluating the condition may write a variable.
bool expr_assigns(const expr_condition* condition);

// Evaluates list[0..count) into values[0..count): each value what
// expr_evaluate gives it, in turn, in this order. Conditions that only read
// register variables are evaluated in groups by one run of one parser, so
// that 10,000 of them take about a millisecond, not ten; the grouping is
// kept while the list and the bindings stay the same, for the last two
// lists evaluated.
void expr_evaluate_in_order(expr_condition* const* list, size_t count, double* values);

// Evaluates list[0..count) into values[0..count), each condition with the
// match variables of its own rule: values[i] is what expr_evaluate(list[i])
// gives while match0 .. match<n-1> hold matches[first[i] .. first[i] + n),
// with n = defined[i], and no other match variable is defined. No condition
// of the list may write a variable (expr_assigns), so the order is free.
// Conditions that name match variables and otherwise only read register
// variables are evaluated in groups, as expr_evaluate_in_order does, each
// member reading its own copies of the match variables; the grouping is kept
// while the list and the bindings stay the same.
void expr_evaluate_with_matches(expr_condition* const* list, size_t count, const size_t* first, const size_t* defined,
                                const double* matches, double* values);

// For the configuration checker: false, with the parser's message in error,
// when text does not parse; true otherwise, with the names text uses that
// are no variable now (undefined names included) in unknown, and (when
// asked) the addresses of those that are in bound.
bool expr_examine(const char* text, std::string& error, std::vector<std::string>& unknown,
                  std::vector<const double*>* bound = nullptr);
// The name of the register variable bound to address, or null.
const char* expr_variable_name(const double* address);

// Releases expr_parser and every compiled condition (the fatal exit, first of all).
void release_expr_parser();

// Truncates toward zero; NaN, infinities and out-of-range values give INT32_MIN.
int32_t to_int32(double value);
// A condition holds when its value, converted as above, is not 0.
bool condition_holds(double value);

// The four operators' callbacks: a op b on the operands converted as above.
double op_and(double a, double b);
double op_or(double a, double b);
double op_shr(double a, double b);
double op_shl(double a, double b);
