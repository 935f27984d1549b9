// What the three parts of the expression environment share: the mirror of
// expr_parser's variables (rules/expr_variables.cpp), the compiled
// conditions (rules/expr_conditions.cpp) and the group plans
// (rules/expr_groups.cpp). Nothing outside rules/expr_*.cpp includes it.
#pragma once

#include <muParserDLL.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rules/expr.h"

// expr_parser's variables, mirrored so that a condition can look its names
// up; every change counts one generation.
struct variable_table {
    muParserHandle_t parser = nullptr;  // the handle the mirror belongs to
    std::unordered_map<std::string, double*> addresses;
    unsigned generation = 0;
    bool has_match_names = false;  // a register variable is named like a match variable
};
extern variable_table variables;

// The cell of match variable k, which every condition naming match<k>
// reads directly; made when first asked for (its address never changes), or
// null when k is too far out to be made before it is defined.
double* match_cell(size_t k);
// How many match variables the rule being evaluated has defined (match0 on).
extern size_t matches_defined;

// Registers "&", "|", ">>" and "<<" in parser.
void define_operators(muParserHandle_t parser);
// The k of a name formed as match variable k, or -1 for any other name.
int match_index_of(const std::string& name);
// Takes the mirror anew from expr_parser; counts one generation.
void reload_variables();
// The mirror follows the calls of this unit; it is read anew only when
// expr_parser is another handle than the one it was taken from.
void sync_variables();
// The register variable of this name, or null.
double* register_variable(const std::string& name);

// One name a condition uses, and what its parser holds for it.
struct bound_name {
    std::string name;
    int match_index = -1;          // k of "match<k>", -1 for any other name
    double* registered = nullptr;  // the register variable of this name, or none
    double* bound = nullptr;       // the address the condition's parser holds
    // A stand-in for a variable that does not exist; its own allocation, so
    // its address stays while the names grow.
    std::unique_ptr<double> cell = std::make_unique<double>(0);
};

struct expr_condition {
    expr_condition() = default;
    expr_condition(const expr_condition&) = delete;
    expr_condition& operator=(const expr_condition&) = delete;
    ~expr_condition() {
        if (parser) mupRelease(parser);
    }

    const std::string* text = nullptr;  // the key it is kept under
    muParserHandle_t parser = nullptr;  // its own, while it has one
    std::vector<bound_name> names;
    unsigned generation = 0;   // of the variable table the names were resolved in
    bool broken = false;       // does not parse whatever the variables: always 0
    bool missing = false;      // names a variable, not a match variable, that does not exist
    bool has_matches = false;  // names a match variable
    bool assigns = false;      // may write a variable ("=" that is not part of a comparison)
    bool several = false;      // has more than one result (a comma outside brackets)
};

// Resolves the condition's names again when the variables changed since.
void resolve_if_stale(expr_condition& condition);
// A condition that can be evaluated as a member of a group: it parses, it
// reads only register variables that exist, writes none, and has one value.
bool groupable(const expr_condition& condition);
// The condition's value evaluated on its own (it gets a parser if it has none).
double evaluate_alone(expr_condition& condition);

// Forgets every compiled condition (release_expr_parser).
void release_conditions();
// Forgets the group plans (release_expr_parser).
void release_plan();
