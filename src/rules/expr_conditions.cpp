// Expression environment: the compiled conditions.
//
// A rule's condition is parsed once, in a parser of its own that holds only
// the names the condition uses, and is evaluated from that parser's compiled
// form afterwards. Each name is resolved the way a fresh parse in
// expr_parser would resolve it: a register variable is bound to its double
// directly; a match variable to the fixed cell of its number, which takes
// the capture's value as the capture is taken; a name that has no variable now
// makes the value 0, as the fresh parse's error would. The names
// are resolved again only after the variable mirror (rules/expr_variables.cpp)
// counted a change.
//
// Cost of an evaluation alone: a compare of the bindings' count, a look at
// each match variable the condition names, and the library's run of the
// compiled form; about 0.2 to 0.4 microseconds for a condition of a dozen
// tokens when its parser is in the cache, about 1 when it is not, against
// about 10 for a fresh parse. The first evaluation after a change of the
// bindings parses again (about 10 microseconds). A parser costs a few KiB.
#include <string.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rules/expr.h"
#include "rules/expr_private.h"

namespace {

// Every distinct condition text and its compiled form.
std::unordered_map<std::string, std::unique_ptr<expr_condition>> conditions;

// Where a name not yet bound points while the condition is parsed: its
// register variable, the match variable's cell, or its own cell.
double* first_binding(bound_name& name) {
    if (name.match_index < 0 && name.registered) return name.registered;
    if (name.match_index >= 0) {
        double* cell = match_cell(static_cast<size_t>(name.match_index));
        if (cell) return cell;
    }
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

// Match names read this evaluation's captures in their cells, where the
// capture's value was put as it was taken; a match variable not defined now
// falls back to a register variable of the same name, as it would in
// expr_parser. False when one of them has neither. The parser is bound anew
// (and parses again) only when that choice changes.
bool bind_match_values(expr_condition& condition) {
    for (bound_name& name : condition.names) {
        if (name.match_index < 0) continue;
        size_t k = static_cast<size_t>(name.match_index);
        double* address = k < matches_defined ? match_cell(k) : name.registered;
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

}  // namespace

void resolve_if_stale(expr_condition& condition) {
    if (condition.generation != variables.generation) resolve_names(condition);
}

bool groupable(const expr_condition& condition) {
    return !condition.broken && !condition.missing && !condition.has_matches && !condition.assigns &&
           !condition.several;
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

void release_conditions() { conditions.clear(); }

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

bool expr_examine(const char* text, std::string& error, std::vector<std::string>& unknown,
                  std::vector<const double*>* bound) {
    unknown.clear();
    if (bound) bound->clear();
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
        if (!address)
            unknown.emplace_back(name);
        else if (bound)
            bound->push_back(address);
    }
    return true;
}

bool expr_names_matches(const expr_condition* condition) { return condition->has_matches; }

bool expr_assigns(const expr_condition* condition) { return condition->assigns; }
