// Expression environment: variables, operators and compiled conditions.
//
// A rule's condition is parsed once, in a parser of its own that holds only
// the names the condition uses, and is evaluated from that parser's compiled
// form afterwards. Each name is resolved the way a fresh parse in
// expr_parser would resolve it: a register variable is bound to its double
// directly; a match variable to a cell of the condition, which takes the
// capture's value before each evaluation; a name that has no variable now
// makes the value 0, as the fresh parse's error would. expr_parser's
// variables change only through this unit, which counts every change;
// resolution is redone only after one.
//
// After a register block every rule is decided, and there the time goes to
// memory, not to arithmetic: each condition's parser, its byte code and its
// stack lie apart from every other, and 10,000 of them are far more than the
// caches hold (about 1 microsecond an evaluation here, nearly all of it
// waiting on loads). So conditions that only read register variables are
// evaluated in groups: one parser per group holds their texts as one
// comma-separated expression, and one run of its byte code, which lies in
// one piece, gives all their values (some 30 to 100 ns a condition). Such a
// condition needs no parser of its own until it is evaluated alone (a text
// rule, a test); it gets one then and keeps it.
//
// Cost of an evaluation alone: a compare of the bindings' count, a copy of
// each match variable the condition names, and the library's run of the
// compiled form; about 0.2 to 0.4 microseconds for a condition of a dozen
// tokens when its parser is in the cache, about 1 when it is not, against
// about 10 for a fresh parse. The first evaluation after a change of the
// bindings parses again (about 10 microseconds). A parser costs a few KiB.
#include "rules/expr.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/wait.h"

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

// The mirror follows the calls of this unit; it is read anew only when
// expr_parser is another handle than the one it was taken from.
void sync_variables() {
    if (variables.parser != expr_parser) reload_variables();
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
    if (name.match_index >= 0)
        condition.has_matches = true;
    else if (!name.registered)
        condition.missing = true;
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
        if (condition.parser && name.bound != name.registered) rebind(condition, name, name.registered);
    }
    condition.generation = variables.generation;
}

void resolve_if_stale(expr_condition& condition) {
    if (condition.generation != variables.generation) resolve_names(condition);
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

// Gives the condition a parser of its own holding its names, and finds
// what the text is. Listing the names parses the text without evaluating
// it (a condition may assign to a variable). A text that does not parse now
// never will, since every name it uses is defined here; the first
// evaluation parses once more and keeps the compiled form.
void make_parser(expr_condition& condition) {
    condition.names.clear();
    condition.missing = false;
    condition.has_matches = false;
    condition.parser = mupCreate(muBASETYPE_FLOAT);
    define_operators(condition.parser);
    mupSetVarFactory(condition.parser, bind_new_name, &condition);
    condition.generation = variables.generation;
    mupSetExpr(condition.parser, condition.text->c_str());
    if (!mupError(condition.parser)) mupGetExprVarNum(condition.parser);
    condition.broken = mupError(condition.parser);
    mupErrorReset(condition.parser);
}

// Whether an "=" of text can only be part of "<=", ">=", "!=" or "==";
// read left to right, as the library's tokens are.
bool has_assignment(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (strchr("<>!=", text[i]) && text[i] != '\0' && i + 1 < text.size() && text[i + 1] == '=') {
            ++i;
            continue;
        }
        if (text[i] == '=') return true;
    }
    return false;
}

// A comma outside brackets separates results; inside them, arguments.
bool has_several_results(const std::string& text) {
    int depth = 0;
    for (char c : text) {
        if (c == '(')
            ++depth;
        else if (c == ')')
            --depth;
        else if (c == ',' && depth <= 0)
            return true;
    }
    return false;
}

// A condition that can be evaluated as a member of a group: it parses, it
// reads only register variables that exist, writes none, and has one value.
bool groupable(const expr_condition& condition) {
    return !condition.broken && !condition.missing && !condition.has_matches && !condition.assigns &&
           !condition.several;
}

std::unique_ptr<expr_condition> compile(const std::string& text) {
    auto condition = std::make_unique<expr_condition>();
    condition->text = &text;
    condition->assigns = has_assignment(text);
    condition->several = has_several_results(text);
    make_parser(*condition);
    // A member of a group needs no parser of its own until it is evaluated
    // alone; most never are.
    if (groupable(*condition)) {
        mupRelease(condition->parser);
        condition->parser = nullptr;
    }
    return condition;
}

double evaluate_alone(expr_condition& condition) {
    resolve_if_stale(condition);
    if (condition.broken || condition.missing) return 0;
    if (!condition.parser) {
        make_parser(condition);
        if (condition.broken || condition.missing) return 0;
    }
    if (condition.has_matches && !bind_match_values(condition)) return 0;
    double value = mupEval(condition.parser);
    if (mupError(condition.parser)) {
        mupErrorReset(condition.parser);
        return 0;
    }
    return value;
}

// A group's texts must stay below the library's limit of an expression
// (MaxLenExpression, 20,000 characters); longer groups would gain nothing.
constexpr size_t EXPR_GROUP_TEXT_LIMIT = 16000;

// Conditions evaluated together by one run of one parser, at the position
// of the first of them in the list; no condition between its members
// writes a variable.
struct condition_group {
    condition_group() = default;
    condition_group(condition_group&& other) noexcept
        : parser(other.parser),
          first(other.first),
          members(std::move(other.members)),
          slots(std::move(other.slots)),
          text_length(other.text_length) {
        other.parser = nullptr;
    }
    condition_group(const condition_group&) = delete;
    condition_group& operator=(const condition_group&) = delete;
    ~condition_group() {
        if (parser) mupRelease(parser);
    }

    muParserHandle_t parser = nullptr;
    size_t first = 0;                              // list position where it runs
    std::vector<expr_condition*> members;          // one result each, in this order
    std::vector<std::pair<size_t, size_t>> slots;  // list position, result index
    size_t text_length = 0;
};

// How the last list given to expr_evaluate_in_order is evaluated; made anew
// when the list or the bindings change.
struct evaluation_plan {
    std::vector<expr_condition*> list;
    unsigned generation = 0;
    std::vector<condition_group> groups;  // by their first position
    std::vector<bool> alone;              // positions evaluated on their own
};
evaluation_plan plan;

// The group's parser: the members' register variables, their texts joined
// by commas. It parses at its first run.
void prepare_group(condition_group& group) {
    group.parser = mupCreate(muBASETYPE_FLOAT);
    define_operators(group.parser);
    std::string text;
    text.reserve(group.text_length);
    for (expr_condition* member : group.members) {
        for (const bound_name& name : member->names) mupDefineVar(group.parser, name.name.c_str(), name.registered);
        if (!text.empty()) text += ',';
        text += *member->text;
    }
    mupSetExpr(group.parser, text.c_str());
}

void make_plan(expr_condition* const* list, size_t count) {
    plan.groups.clear();
    plan.list.assign(list, list + count);
    plan.generation = variables.generation;
    plan.alone.assign(count, true);
    condition_group* open = nullptr;
    std::unordered_map<expr_condition*, size_t> open_results;  // member -> result index
    for (size_t i = 0; i < count; ++i) {
        expr_condition& condition = *list[i];
        resolve_if_stale(condition);
        if (!groupable(condition)) {
            // Whatever may write a variable ends the group: later members
            // must see what it wrote.
            if (condition.assigns && !condition.broken && !condition.missing) open = nullptr;
            continue;
        }
        if (open) {
            auto found = open_results.find(&condition);
            if (found != open_results.end()) {
                open->slots.emplace_back(i, found->second);
                plan.alone[i] = false;
                continue;
            }
        }
        if (!open || open->text_length + condition.text->size() + 1 > EXPR_GROUP_TEXT_LIMIT) {
            open = &plan.groups.emplace_back();
            open->first = i;
            open_results.clear();
        }
        open_results.emplace(&condition, open->members.size());
        open->slots.emplace_back(i, open->members.size());
        open->members.push_back(&condition);
        open->text_length += condition.text->size() + 1;
        plan.alone[i] = false;
    }
    for (condition_group& group : plan.groups) prepare_group(group);
}

// One run of the group's byte code fills the values of all its members. A
// group the library will not take as one (it never happened in testing)
// leaves its members to be evaluated alone, each at its own position.
void run_group(condition_group& group, double* values) {
    int count = 0;
    const muFloat_t* results = group.parser ? mupEvalMulti(group.parser, &count) : nullptr;
    if (!results || mupError(group.parser) || count != static_cast<int>(group.members.size())) {
        for (const auto& slot : group.slots) plan.alone[slot.first] = true;
        if (group.parser) mupRelease(group.parser);
        group.parser = nullptr;
        return;
    }
    for (const auto& slot : group.slots) values[slot.first] = results[slot.second];
}

bool plan_holds(expr_condition* const* list, size_t count) {
    return plan.generation == variables.generation && plan.list.size() == count &&
           std::equal(plan.list.begin(), plan.list.end(), list);
}

}  // namespace

void create_expr_parser() {
    // The flat interface catches the library's exceptions itself and keeps
    // the error in the handle; without an error handler it prints nothing and
    // mupEval gives 0, so no handler is installed.
    expr_parser = mupCreate(muBASETYPE_FLOAT);
    reload_variables();
}

void register_operators() { define_operators(expr_parser); }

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
    }
    match_values.clear();
}

expr_condition* expr_compile(const char* text) {
    auto found = conditions.find(text);
    if (found != conditions.end()) return found->second.get();
    sync_variables();
    auto entry = conditions.emplace(text, nullptr).first;
    try {
        entry->second = compile(entry->first);  // keeps the address of its key
    } catch (...) {
        conditions.erase(entry);
        throw;
    }
    return entry->second.get();
}

double expr_evaluate(expr_condition* condition) {
    if (!expr_parser) return 0;
    sync_variables();
    return evaluate_alone(*condition);
}

void expr_evaluate_in_order(expr_condition* const* list, size_t count, double* values) {
    if (!expr_parser) {
        for (size_t i = 0; i < count; ++i) values[i] = 0;
        return;
    }
    sync_variables();
    if (!plan_holds(list, count)) make_plan(list, count);
    size_t next_group = 0;
    for (size_t i = 0; i < count; ++i) {
        check_for_signal_now_and_then();
        while (next_group < plan.groups.size() && plan.groups[next_group].first == i)
            run_group(plan.groups[next_group++], values);
        if (plan.alone[i]) values[i] = evaluate_alone(*list[i]);
    }
}

bool expr_examine(const char* text, std::string& error, std::vector<std::string>& unknown) {
    unknown.clear();
    mupErrorReset(expr_parser);
    mupSetExpr(expr_parser, text);
    int used = mupGetExprVarNum(expr_parser);  // lists undefined names too
    if (mupError(expr_parser)) {
        error = mupGetErrorMsg(expr_parser);
        mupErrorReset(expr_parser);
        return false;
    }
    for (int i = 0; i < used; ++i) {
        const muChar_t* name = nullptr;
        muFloat_t* address = nullptr;
        mupGetExprVar(expr_parser, static_cast<unsigned>(i), &name, &address);
        if (!address) unknown.emplace_back(name);
    }
    return true;
}

const char* expr_variable_name(const double* address) {
    sync_variables();
    for (const auto& [name, bound] : variables.addresses)
        if (bound == address) return name.c_str();
    return nullptr;
}

bool expr_names_matches(const expr_condition* condition) { return condition->has_matches; }

bool expr_assigns(const expr_condition* condition) { return condition->assigns; }

void release_expr_parser() {
    if (expr_parser) mupRelease(expr_parser);
    expr_parser = nullptr;
    plan = evaluation_plan();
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

double op_and(double a, double b) { return to_int32(a) & to_int32(b); }

double op_or(double a, double b) { return to_int32(a) | to_int32(b); }

// Right shift of a negative int32 is arithmetic in C++20.
double op_shr(double a, double b) { return to_int32(a) >> shift_count(b); }

// Shifting the unsigned pattern keeps the low 32 bits without undefined
// behaviour; C++20 reads them back as two's complement.
double op_shl(double a, double b) { return static_cast<int32_t>(static_cast<uint32_t>(to_int32(a)) << shift_count(b)); }
