// The variable mirror: the one parser of the process, its operators, the
// register variables bound in it and the match variables of the rule being
// evaluated. expr_parser's variables change only through this part, which
// mirrors them by name and counts every change, so that the compiled
// conditions (rules/expr_conditions.cpp) redo their resolution only after one.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "core/block_path.h"
#include "rules/expr.h"
#include "rules/expr_private.h"
#include "rules/typed_functions.h"

muParserHandle_t expr_parser = nullptr;
variable_table variables;
size_t matches_defined = 0;

namespace {

// The match variables' cells, match0 first; a deque, so that a cell keeps
// its address as more are made. They are made as far as a condition names
// them (up to MATCH_CELLS_AHEAD) or a rule defines them, and never released
// before the parser: a rule's captures allocate nothing once a rule has had
// as many before.
std::deque<double> match_cells;
constexpr size_t MATCH_CELLS_AHEAD = 256;

// "match<k>" for every k a rule has had a capture for, each formed once.
constexpr size_t MATCH_NAME_LENGTH = 16;  // "match", 10 digits, the terminator
std::vector<std::array<char, MATCH_NAME_LENGTH>> match_names;

// Makes the cells up to k; false when memory runs out.
bool make_match_cells(size_t k) {
    try {
        while (match_cells.size() <= k) match_cells.push_back(0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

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

}  // namespace

void define_operators(muParserHandle_t parser) {
    for (const operator_entry& entry : EXPR_OPERATORS)
        mupDefineOprt(parser, entry.text, entry.callback, EXPR_OPERATOR_PRIORITY, muOPRT_ASCT_LEFT,
                      EXPR_OPERATOR_OPTIMIZE);
    define_typed_functions(parser);
}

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
}

BLOCK_PATH void sync_variables() {
    if (variables.parser != expr_parser) reload_variables();
}

double* register_variable(const std::string& name) {
    auto found = variables.addresses.find(name);
    return found == variables.addresses.end() ? nullptr : found->second;
}

void create_expr_parser() {
    // The flat interface catches the library's exceptions itself and keeps
    // the error in the handle; without an error handler it prints nothing and
    // mupEval gives 0, so no handler is installed.
    expr_parser = mupCreate(muBASETYPE_FLOAT);
    reload_variables();
}

void register_operators() { define_operators(expr_parser); }

namespace {

void define_variable(const char* name, double* address) {
    mupDefineVar(expr_parser, name, address);
    // A name the parser refuses is simply not defined; its error flag
    // must not linger into the first evaluation.
    if (mupError(expr_parser)) {
        mupErrorReset(expr_parser);
        return;
    }
    variables.addresses[name] = address;
    if (match_index_of(name) >= 0) variables.has_match_names = true;
}

}  // namespace

void expr_bind_register_variables(const char* prefix, double* values, uint32_t count) {
    if (variables.parser != expr_parser) reload_variables();
    for (uint32_t i = 0; i < count; ++i) {
        char name[EXPR_NAME_SIZE];
        snprintf(name, sizeof name, REGISTER_NAME_FORMAT, prefix, static_cast<int>(i));
        define_variable(name, &values[i]);
    }
    ++variables.generation;
}

void expr_bind_variable(const char* name, double* address) {
    if (variables.parser != expr_parser) reload_variables();
    define_variable(name, address);
    ++variables.generation;
}

void expr_unbind_register_variables(const char* prefix, uint32_t count) {
    sync_variables();
    for (uint32_t i = 0; i < count; ++i) {
        char name[EXPR_NAME_SIZE];
        snprintf(name, sizeof name, REGISTER_NAME_FORMAT, prefix, static_cast<int>(i));
        if (variables.addresses.erase(name) == 0) continue;
        mupRemoveVar(expr_parser, name);
    }
    variables.has_match_names = false;
    for (const auto& entry : variables.addresses)
        if (match_index_of(entry.first) >= 0) variables.has_match_names = true;
    ++variables.generation;
}

void expr_match_name(int index, char (&name)[EXPR_NAME_SIZE]) { snprintf(name, sizeof name, MATCH_NAME_FORMAT, index); }

bool expr_is_match_name(const char* name) { return match_index_of(name) >= 0; }

const char* expr_match_token(int index) {
    size_t k = static_cast<size_t>(index);
    if (k >= match_names.size()) {
        size_t formed = match_names.size();
        try {
            match_names.resize(k + 1);
        } catch (const std::bad_alloc&) {
            static char spare[MATCH_NAME_LENGTH];  // formed for this call only
            snprintf(spare, sizeof spare, MATCH_NAME_FORMAT, index);
            return spare;
        }
        for (size_t i = formed; i <= k; ++i)
            snprintf(match_names[i].data(), MATCH_NAME_LENGTH, MATCH_NAME_FORMAT, static_cast<int>(i));
    }
    return match_names[k].data();
}

double* match_cell(size_t k) {
    if (k >= match_cells.size() && (k >= MATCH_CELLS_AHEAD || !make_match_cells(k))) return nullptr;
    return &match_cells[k];
}

bool expr_define_match(int index, double value) {
    size_t k = static_cast<size_t>(index);
    if (!make_match_cells(k)) return false;
    match_cells[k] = value;
    matches_defined = k + 1;
    return true;
}

void expr_remove_matches() {
    // Removing match<k> from expr_parser takes a register variable of that
    // name with it; such a variable is gone for the rest of the run.
    if (variables.has_match_names && expr_parser) {
        sync_variables();
        for (size_t k = 0; k < matches_defined; ++k) {
            char name[EXPR_NAME_SIZE];
            expr_match_name(static_cast<int>(k), name);
            auto found = variables.addresses.find(name);
            if (found == variables.addresses.end()) continue;
            mupRemoveVar(expr_parser, name);
            variables.addresses.erase(found);
            ++variables.generation;
        }
    }
    matches_defined = 0;
}

bool expr_has_match_named_variables() {
    sync_variables();
    return variables.has_match_names;
}

const char* expr_variable_name(const double* address) {
    sync_variables();
    for (const auto& [name, bound] : variables.addresses)
        if (bound == address) return name.c_str();
    return nullptr;
}

void release_expr_parser() {
    if (expr_parser) mupRelease(expr_parser);
    expr_parser = nullptr;
    release_plan();
    release_conditions();
    reload_variables();
    std::deque<double>().swap(match_cells);
    std::vector<std::array<char, MATCH_NAME_LENGTH>>().swap(match_names);
    matches_defined = 0;
}

int32_t to_int32(double value) {
    // Everything strictly between these bounds truncates into the int32 range;
    // NaN fails both comparisons.
    if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(value);
}

BLOCK_PATH bool condition_holds(double value) { return to_int32(value) != 0; }

double op_and(double a, double b) { return to_int32(a) & to_int32(b); }

double op_or(double a, double b) { return to_int32(a) | to_int32(b); }

// Right shift of a negative int32 is arithmetic in C++20.
double op_shr(double a, double b) { return to_int32(a) >> shift_count(b); }

// Shifting the unsigned pattern keeps the low 32 bits without undefined
// behaviour; C++20 reads them back as two's complement.
double op_shl(double a, double b) { return static_cast<int32_t>(static_cast<uint32_t>(to_int32(a)) << shift_count(b)); }
