// Expression environment: variables, operators and compiled conditions.
//
// A rule's condition is parsed once, in a parser of its own that holds only
// the names the condition uses, and is evaluated from that parser's compiled
// form afterwards. Each name is resolved the way a fresh parse in
// expr_parser would resolve it: a register variable is bound to its double
// directly; a match variable to a cell of the condition, which takes the
// capture's value before each evaluation; a name that has no variable now
// makes the value 0, as the fresh parse's error would. Resolution is redone
// only when expr_parser's variables change.
//
// Cost of an evaluation: a check that expr_parser is unchanged, a copy of
// each match variable the condition names, and the library's run of the
// compiled form; about 0.2 to 0.4 microseconds for a condition of a dozen
// tokens here, where a fresh parse takes about 10. The first evaluation after
// a change of the bindings parses again (about 10 microseconds). A compiled
// condition costs one parser, a few KiB.
#include "rules/expr.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

muParserHandle_t expr_parser = nullptr;

namespace {

// Priority 5 is the library's level of "+" and "-": the four operators bind
// like them, left to right ("1+2&4" is "(1+2)&4", "4&1+2" is "(4&1)+2");
// comparisons bind looser, "*" and a sign tighter ("-1 >> 31" shifts -1).
constexpr int EXPR_OPERATOR_PRIORITY = 5;
constexpr int EXPR_OPERATOR_OPTIMIZE = 1;  // constant operands fold at parse time

struct operator_entry {
    const char* text;
    muFloat_t (*callback)(muFloat_t, muFloat_t);
};
constexpr operator_entry EXPR_OPERATORS[] = {
    {"&", op_and},
    {"|", op_or},
    {">>", op_shr},
    {"<<", op_shl},
};

constexpr const char* REGISTER_NAME_FORMAT = "%s%i";  // prefix, register index
constexpr const char* MATCH_NAME_FORMAT = "match%i";  // match index
constexpr size_t MATCH_NAME_PREFIX_LENGTH = 5;        // "match"

// A shift count is the right operand's low 5 bits: -1 gives 31, 33 gives 1.
uint32_t shift_count(double b) { return static_cast<uint32_t>(to_int32(b)) & 31u; }

void define_operators(muParserHandle_t parser) {
    for (const operator_entry& entry : EXPR_OPERATORS)
        mupDefineOprt(parser, entry.text, entry.callback, EXPR_OPERATOR_PRIORITY, muOPRT_ASCT_LEFT,
                      EXPR_OPERATOR_OPTIMIZE);
}

// The k of a name formed as match variable k, or -1 for any other name.
int match_index_of(const std::string& name) {
    if (name.compare(0, MATCH_NAME_PREFIX_LENGTH, "match") != 0) return -1;
    const char* digits = name.c_str() + MATCH_NAME_PREFIX_LENGTH;
    if (*digits < '0' || *digits > '9') return -1;
    char* end = nullptr;
    long index = strtol(digits, &end, 10);
    if (*end != '\0' || index > INT_MAX) return -1;
    char formed[EXPR_NAME_SIZE];
    expr_match_name(static_cast<int>(index), formed);
    return name == formed ? static_cast<int>(index) : -1;  // "match01" is not match variable 1
}

// expr_parser's variables, mirrored so that a condition can look its names
// up; every change counts one generation.
struct variable_table {
    muParserHandle_t parser = nullptr;  // the handle the mirror belongs to
    std::unordered_map<std::string, double*> addresses;
    unsigned generation = 0;
    bool has_match_names = false;  // a register variable is named like a match variable
};
variable_table variables;

// The match variables' values of the rule being evaluated, match0 first.
// Cleared, not released, after each rule: it allocates only when a rule
// has more captures than any before it.
std::vector<double> match_values;

// Changes of expr_parser made by other means than this unit (a test that
// defines a name directly) are noticed through a marker: expr_parser's
// current expression is kept at a constant that the optimizer folds while
// parsing, so op_and runs exactly when the text is parsed again, which every
// definition or removal of a variable forces. Checking costs a look at the
// current text and a run of a one-value program, some 40 ns; reading the
// variables anew costs the square of their number (the flat interface copies
// the table per name), so this unit keeps the mirror itself on its own
// changes. The marker needs the operators, so changes made before they are
// registered go unnoticed.
constexpr const char* CHANGE_MARKER = "0&0";
unsigned long long op_and_calls = 0;  // counted by op_and
std::string armed_marker;             // expr_parser's text right after the marker was set

void arm_marker() {
    if (!expr_parser) return;
    mupSetExpr(expr_parser, CHANGE_MARKER);
    mupEval(expr_parser);
    mupErrorReset(expr_parser);
    armed_marker = mupGetExpr(expr_parser);
}

bool marker_intact() {
    if (armed_marker != mupGetExpr(expr_parser)) return false;
    unsigned long long calls_before = op_and_calls;
    mupEval(expr_parser);
    return !mupError(expr_parser) && op_and_calls == calls_before;
}

void reload_variables() {
    variables.addresses.clear();
    variables.has_match_names = false;
    variables.parser = expr_parser;
    ++variables.generation;
    if (!expr_parser) return;
    int count = mupGetVarNum(expr_parser);
    for (int i = 0; i < count; ++i) {
        const char* name = nullptr;
        double* address = nullptr;
        mupGetVar(expr_parser, static_cast<unsigned>(i), &name, &address);
        if (!name) continue;
        variables.addresses[name] = address;
        if (match_index_of(name) >= 0) variables.has_match_names = true;
    }
    arm_marker();
}

// The mirror is kept up to date by the calls of this unit; it is taken
// again when expr_parser is another or was changed by other means.
void sync_variables() {
    if (variables.parser == expr_parser && (!expr_parser || marker_intact())) return;
    reload_variables();
}

double* register_variable(const std::string& name) {
    auto found = variables.addresses.find(name);
    return found == variables.addresses.end() ? nullptr : found->second;
}

}  // namespace

// One name a condition uses, and what its parser holds for it.
struct bound_name {
    std::string name;
    int match_index = -1;          // k of "match<k>", -1 for any other name
    double* registered = nullptr;  // the register variable of this name, or none
    double* bound = nullptr;       // the address the condition's parser holds
    // A match value's copy, or a stand-in for a variable that does not exist;
    // its own allocation, so its address stays while the names grow.
    std::unique_ptr<double> cell = std::make_unique<double>(0);
};

struct expr_condition {
    expr_condition() = default;
    expr_condition(const expr_condition&) = delete;
    expr_condition& operator=(const expr_condition&) = delete;
    ~expr_condition() {
        if (parser) mupRelease(parser);
    }

    muParserHandle_t parser = nullptr;
    std::vector<bound_name> names;
    unsigned generation = 0;   // of the variable table the names were resolved in
    bool broken = false;       // does not parse whatever the variables: always 0
    bool missing = false;      // names a variable, not a match variable, that does not exist
    bool has_matches = false;  // names a match variable
};

namespace {

// Every distinct condition text and its compiled form.
std::unordered_map<std::string, std::unique_ptr<expr_condition>> conditions;

// Where a name not yet bound points while the condition is parsed: its
// register variable, or its own cell.
double* first_binding(bound_name& name) {
    if (name.match_index < 0 && name.registered) return name.registered;
    return name.cell.get();
}

// Called by the library for every name of the text that the condition's
// parser does not know yet, while the text is parsed for the first time.
muFloat_t* bind_new_name(const muChar_t* text, void* data) {
    expr_condition& condition = *static_cast<expr_condition*>(data);
    bound_name& name = condition.names.emplace_back();
    name.name = text;
    name.match_index = match_index_of(name.name);
    name.registered = register_variable(name.name);
    name.bound = first_binding(name);
    if (name.match_index >= 0) condition.has_matches = true;
    else if (!name.registered) condition.missing = true;
    return name.bound;
}

// Redefining a name in the condition's parser makes it parse again at the
// next evaluation; that happens only when the binding really changes.
void rebind(expr_condition& condition, bound_name& name, double* address) {
    mupDefineVar(condition.parser, name.name.c_str(), address);
    mupErrorReset(condition.parser);
    name.bound = address;
}

// After expr_parser's variables changed: each name to its register
// variable as it is now.
void resolve_names(expr_condition& condition) {
    condition.missing = false;
    for (bound_name& name : condition.names) {
        name.registered = register_variable(name.name);
        if (name.match_index >= 0) continue;  // bound at each evaluation
        if (!name.registered) {
            condition.missing = true;
            continue;
        }
        if (name.bound != name.registered) rebind(condition, name, name.registered);
    }
    condition.generation = variables.generation;
}

// Match names take this evaluation's captures; a match variable not defined
// now falls back to a register variable of the same name, as it would in
// expr_parser. False when one of them has neither.
bool bind_match_values(expr_condition& condition) {
    for (bound_name& name : condition.names) {
        if (name.match_index < 0) continue;
        double* address = name.registered;
        if (static_cast<size_t>(name.match_index) < match_values.size()) {
            *name.cell = match_values[static_cast<size_t>(name.match_index)];
            address = name.cell.get();
        }
        if (!address) return false;
        if (address != name.bound) rebind(condition, name, address);
    }
    return true;
}

std::unique_ptr<expr_condition> compile(const char* text) {
    auto condition = std::make_unique<expr_condition>();
    condition->parser = mupCreate(muBASETYPE_FLOAT);
    define_operators(condition->parser);
    mupSetVarFactory(condition->parser, bind_new_name, condition.get());
    condition->generation = variables.generation;
    // Listing the names parses the text without evaluating it (a condition
    // may assign to a variable). A text that does not parse now never will,
    // since every name it uses is defined here; the first evaluation parses
    // once more and keeps the compiled form.
    mupSetExpr(condition->parser, text);
    if (!mupError(condition->parser)) mupGetExprVarNum(condition->parser);
    condition->broken = mupError(condition->parser);
    mupErrorReset(condition->parser);
    return condition;
}

}  // namespace

void create_expr_parser() {
    // The flat interface catches the library's exceptions itself and keeps
    // the error in the handle; without an error handler it prints nothing and
    // mupEval gives 0, so no handler is installed.
    expr_parser = mupCreate(muBASETYPE_FLOAT);
    reload_variables();
}

void register_operators() {
    define_operators(expr_parser);
    arm_marker();
}

void expr_bind_register_variables(const char* prefix, double* values, uint32_t count) {
    if (variables.parser != expr_parser) reload_variables();
    for (uint32_t i = 0; i < count; ++i) {
        char name[EXPR_NAME_SIZE];
        snprintf(name, sizeof name, REGISTER_NAME_FORMAT, prefix, static_cast<int>(i));
        mupDefineVar(expr_parser, name, &values[i]);
        // A name the parser refuses is simply not defined; its error flag
        // must not linger into the first evaluation.
        if (mupError(expr_parser)) {
            mupErrorReset(expr_parser);
            continue;
        }
        variables.addresses[name] = &values[i];
        if (match_index_of(name) >= 0) variables.has_match_names = true;
    }
    ++variables.generation;
    arm_marker();
}

void expr_match_name(int index, char (&name)[EXPR_NAME_SIZE]) { snprintf(name, sizeof name, MATCH_NAME_FORMAT, index); }

bool expr_define_match(int index, double value) {
    try {
        match_values.resize(static_cast<size_t>(index) + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    match_values[static_cast<size_t>(index)] = value;
    return true;
}

void expr_remove_matches() {
    // Removing match<k> from expr_parser takes a register variable of that
    // name with it; such a variable is gone for the rest of the run.
    if (variables.has_match_names && expr_parser) {
        sync_variables();
        for (size_t k = 0; k < match_values.size(); ++k) {
            char name[EXPR_NAME_SIZE];
            expr_match_name(static_cast<int>(k), name);
            auto found = variables.addresses.find(name);
            if (found == variables.addresses.end()) continue;
            mupRemoveVar(expr_parser, name);
            variables.addresses.erase(found);
            ++variables.generation;
        }
        arm_marker();
    }
    match_values.clear();
}

expr_condition* expr_compile(const char* text) {
    auto found = conditions.find(text);
    if (found != conditions.end()) return found->second.get();
    sync_variables();
    return conditions.emplace(text, compile(text)).first->second.get();
}

double expr_evaluate(expr_condition* condition) {
    if (!expr_parser) return 0;
    sync_variables();
    if (condition->generation != variables.generation) resolve_names(*condition);
    if (condition->broken || condition->missing) return 0;
    if (condition->has_matches && !bind_match_values(*condition)) return 0;
    double value = mupEval(condition->parser);
    if (mupError(condition->parser)) {
        mupErrorReset(condition->parser);
        return 0;
    }
    return value;
}

void release_expr_parser() {
    if (expr_parser) mupRelease(expr_parser);
    expr_parser = nullptr;
    conditions.clear();
    reload_variables();
    std::vector<double>().swap(match_values);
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

double op_and(double a, double b) {
    ++op_and_calls;
    return to_int32(a) & to_int32(b);
}

double op_or(double a, double b) { return to_int32(a) | to_int32(b); }

// Right shift of a negative int32 is arithmetic in C++20.
double op_shr(double a, double b) { return to_int32(a) >> shift_count(b); }

// Shifting the unsigned pattern keeps the low 32 bits without undefined
// behaviour; C++20 reads them back as two's complement.
double op_shl(double a, double b) {
    return static_cast<int32_t>(static_cast<uint32_t>(to_int32(a)) << shift_count(b));
}
