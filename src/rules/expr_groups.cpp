// The group plans of the expression environment.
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
// A group's values follow from the values of the variables its members
// read and from nothing else (they write none, and the library's functions
// and the typed ones are functions of their arguments alone). So a group
// keeps its inputs and results of the last run, and when every input holds
// the same bits as then, its results are those of the last run without a
// run: after a block only the groups that read what changed are run, and
// the caches keep what they hold.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/block_path.h"
#include "core/wait.h"
#include "rules/expr.h"
#include "rules/expr_private.h"

namespace {

// A group's texts must stay below the library's limit of an expression
// (MaxLenExpression, 20,000 characters); longer groups would gain nothing.
constexpr size_t EXPR_GROUP_TEXT_LIMIT = 16000;

// Conditions evaluated together by one run of one parser, at the position
// of the first of them in the list; no condition between its members
// writes a variable.
struct condition_group {
    // Its lists take their memory from the plan that holds the group.
    using allocator_type = std::pmr::polymorphic_allocator<std::byte>;

    condition_group() = default;
    explicit condition_group(const allocator_type& memory)
        : members(memory), slots(memory), inputs(memory), last_inputs(memory), last_results(memory) {}
    condition_group(condition_group&& other, const allocator_type& memory) noexcept
        : parser(other.parser),
          first(other.first),
          members(std::move(other.members), memory),
          slots(std::move(other.slots), memory),
          text_length(other.text_length),
          inputs(std::move(other.inputs), memory),
          last_inputs(std::move(other.last_inputs), memory),
          last_results(std::move(other.last_results), memory),
          has_last(other.has_last) {
        other.parser = nullptr;
    }
    condition_group(condition_group&& other) noexcept : condition_group(std::move(other), other.members.get_allocator()) {}
    condition_group(const condition_group&) = delete;
    condition_group& operator=(const condition_group&) = delete;
    ~condition_group() {
        if (parser) mupRelease(parser);
    }

    muParserHandle_t parser = nullptr;
    size_t first = 0;                              // list position where it runs
    std::pmr::vector<expr_condition*> members;          // one result each, in this order
    std::pmr::vector<std::pair<size_t, size_t>> slots;  // list position, result index
    size_t text_length = 0;
    std::pmr::vector<const double*> inputs;  // every variable the members read, once each
    std::pmr::vector<double> last_inputs;    // their values at the last run, in that order
    std::pmr::vector<double> last_results;   // the members' results of the last run
    bool has_last = false;              // whether the two above hold a run
};

// The bytes a plan holds in itself for its lists; a plan of a few rules
// fits, a longer one takes the rest from the heap.
constexpr size_t EXPR_PLAN_LOCAL_BYTES = 1024;

// How a list given to expr_evaluate_in_order is evaluated; made anew when
// the list or the bindings change. Its lists and its groups' lists lie in
// one piece of memory, in the plan itself while they fit: a block's
// evaluation then finds them on the page the plan is on, not spread over
// the heap between what the load left.
struct evaluation_plan {
    evaluation_plan() = default;
    evaluation_plan(const evaluation_plan&) = delete;
    evaluation_plan& operator=(const evaluation_plan&) = delete;

    // Forgets the plan and gives its memory back.
    void clear() {
        std::pmr::vector<condition_group>(&memory).swap(groups);
        std::pmr::vector<expr_condition*>(&memory).swap(list);
        std::pmr::vector<bool>(&memory).swap(alone);
        generation = 0;
        memory.release();
    }

    alignas(std::max_align_t) std::byte local[EXPR_PLAN_LOCAL_BYTES];
    std::pmr::monotonic_buffer_resource memory{local, sizeof local};
    std::pmr::vector<expr_condition*> list{allocator()};
    unsigned generation = 0;
    std::pmr::vector<condition_group> groups{allocator()};  // by their first position
    std::pmr::vector<bool> alone{allocator()};              // positions evaluated on their own

private:
    std::pmr::polymorphic_allocator<std::byte> allocator() { return &memory; }
};
// The plans of the last lists evaluated: the rules' conditions after a
// block, and the clear conditions of the alarms that are active, take turns
// without making each other's plan anew.
constexpr size_t EXPR_KEPT_PLANS = 2;
evaluation_plan kept_plans[EXPR_KEPT_PLANS];
size_t current_plan = 0;

BLOCK_PATH evaluation_plan& plan() { return kept_plans[current_plan]; }

// The group's parser: the members' register variables, their texts joined
// by commas. It parses at its first run.
void prepare_group(condition_group& group) {
    group.parser = mupCreate(muBASETYPE_FLOAT);
    define_operators(group.parser);
    std::string text;
    text.reserve(group.text_length);
    std::unordered_set<const double*> read;
    for (expr_condition* member : group.members) {
        for (const bound_name& name : member->names) {
            mupDefineVar(group.parser, name.name.c_str(), name.registered);
            if (read.insert(name.registered).second) group.inputs.push_back(name.registered);
        }
        if (!text.empty()) text += ',';
        text += *member->text;
    }
    mupSetExpr(group.parser, text.c_str());
}

// Whether every input holds the bits it held at the group's last run.
BLOCK_PATH bool inputs_as_last_run(const condition_group& group) {
    if (!group.has_last) return false;
    // Bit for bit, as memcmp would, but without a call into the C library.
    for (size_t i = 0; i < group.inputs.size(); ++i)
        if (std::bit_cast<uint64_t>(*group.inputs[i]) != std::bit_cast<uint64_t>(group.last_inputs[i])) return false;
    return true;
}

// Keeps the run's inputs and results; without the memory for them the next
// run is a run again.
void keep_run(condition_group& group, const muFloat_t* results, size_t count) {
    try {
        group.last_inputs.resize(group.inputs.size());
        group.last_results.assign(results, results + count);
    } catch (const std::bad_alloc&) {
        group.has_last = false;
        return;
    }
    for (size_t i = 0; i < group.inputs.size(); ++i) group.last_inputs[i] = *group.inputs[i];
    group.has_last = true;
}

void make_plan(expr_condition* const* list, size_t count) {
    plan().clear();
    plan().list.assign(list, list + count);
    plan().generation = variables.generation;
    plan().alone.assign(count, true);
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
                plan().alone[i] = false;
                continue;
            }
        }
        if (!open || open->text_length + condition.text->size() + 1 > EXPR_GROUP_TEXT_LIMIT) {
            open = &plan().groups.emplace_back();
            open->first = i;
            open_results.clear();
        }
        open_results.emplace(&condition, open->members.size());
        open->slots.emplace_back(i, open->members.size());
        open->members.push_back(&condition);
        open->text_length += condition.text->size() + 1;
        plan().alone[i] = false;
    }
    for (condition_group& group : plan().groups) prepare_group(group);
}

// One run of the group's byte code fills the values of all its members. A
// group the library will not take as one (it never happened in testing)
// leaves its members to be evaluated alone, each at its own position.
BLOCK_PATH void run_group(condition_group& group, double* values) {
    if (inputs_as_last_run(group)) {
        for (const auto& slot : group.slots) values[slot.first] = group.last_results[slot.second];
        return;
    }
    int count = 0;
    const muFloat_t* results = group.parser ? mupEvalMulti(group.parser, &count) : nullptr;
    if (!results || mupError(group.parser) || count != static_cast<int>(group.members.size())) {
        for (const auto& slot : group.slots) plan().alone[slot.first] = true;
        if (group.parser) mupRelease(group.parser);
        group.parser = nullptr;
        return;
    }
    for (const auto& slot : group.slots) values[slot.first] = results[slot.second];
    keep_run(group, results, group.members.size());
}

BLOCK_PATH bool plan_holds(expr_condition* const* list, size_t count) {
    return plan().generation == variables.generation && plan().list.size() == count &&
           std::equal(plan().list.begin(), plan().list.end(), list);
}

}  // namespace

BLOCK_PATH void expr_evaluate_in_order(expr_condition* const* list, size_t count, double* values) {
    if (!expr_parser) {
        for (size_t i = 0; i < count; ++i) values[i] = 0;
        return;
    }
    sync_variables();
    // The kept plan of this list, or else the one used longest ago, made anew.
    size_t last_used = current_plan;
    bool kept = false;
    for (size_t i = 0; i < EXPR_KEPT_PLANS && !kept; ++i) {
        current_plan = (last_used + i) % EXPR_KEPT_PLANS;
        kept = plan_holds(list, count);
    }
    if (!kept) {
        current_plan = (last_used + 1) % EXPR_KEPT_PLANS;
        make_plan(list, count);
    }
    size_t next_group = 0;
    for (size_t i = 0; i < count; ++i) {
        check_for_signal_now_and_then();
        while (next_group < plan().groups.size() && plan().groups[next_group].first == i)
            run_group(plan().groups[next_group++], values);
        if (plan().alone[i]) values[i] = evaluate_alone(*list[i]);
    }
}

// Groups of conditions that name match variables. Each rule has captures of
// its own, so in a group's text every member's match names are renamed to
// names of its own ("match<k>_<member>"), bound to cells of the group that
// take the member's captures before a run. A name is one maximal run of the
// parser's name characters, as the library reads it; a text with a string
// literal is left alone, and so is a member whose new name is taken.
namespace {

// The characters of a name, as the library's parser defines them (the
// parsers here never change them).
constexpr const char* EXPR_NAME_CHARS = "0123456789_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// One match name of one member, and the cell that holds its value.
struct match_binding {
    size_t member = 0;  // in the group
    size_t k = 0;       // match<k>
    size_t cell = 0;    // in the group's cells
};

struct match_group {
    match_group() = default;
    match_group(match_group&& other) noexcept
        : group(std::move(other.group)),
          positions(std::move(other.positions)),
          renamed(std::move(other.renamed)),
          bindings(std::move(other.bindings)),
          cells(std::move(other.cells)),
          undefined(std::move(other.undefined)) {}
    match_group(const match_group&) = delete;
    match_group& operator=(const match_group&) = delete;

    condition_group group;           // members, parser, inputs and the last run
    std::vector<size_t> positions;   // per member: its list position
    std::vector<std::string> renamed;  // per member: its text with its own match names
    std::vector<match_binding> bindings;
    std::unique_ptr<double[]> cells;  // their addresses are bound in the parser
    std::vector<char> undefined;      // per member: names a match its rule has not defined, this run
};

struct match_plan_type {
    std::vector<expr_condition*> list;
    unsigned generation = 0;
    std::vector<match_group> groups;  // by their first position
    std::vector<bool> alone;
};
match_plan_type match_plan;

// Whether the condition can be a member of a match group: it parses, names
// match variables, reads only register variables that exist besides, writes
// none and has one value; and no register variable is named like a match
// variable (a match name then falls back to it when no capture defines it).
bool groupable_with_matches(const expr_condition& condition) {
    return !condition.broken && !condition.missing && condition.has_matches && !condition.assigns &&
           !condition.several && !variables.has_match_names && condition.text->find('"') == std::string::npos;
}

std::string member_match_name(size_t k, size_t member) {
    return "match" + std::to_string(k) + "_" + std::to_string(member);
}

// The condition's text with every match name renamed for member; false when
// a new name is a register variable's.
bool rename_matches(const expr_condition& condition, size_t member, const char* name_chars, std::string& renamed) {
    const std::string& text = *condition.text;
    renamed.clear();
    size_t i = 0;
    while (i < text.size()) {
        if (!strchr(name_chars, text[i]) || text[i] == '\0') {
            renamed += text[i++];
            continue;
        }
        size_t end = i;
        while (end < text.size() && text[end] != '\0' && strchr(name_chars, text[end])) ++end;
        std::string name = text.substr(i, end - i);
        int k = match_index_of(name);
        if (k < 0) {
            renamed += name;
        } else {
            std::string own = member_match_name(static_cast<size_t>(k), member);
            if (register_variable(own)) return false;
            renamed += own;
        }
        i = end;
    }
    return true;
}

// The group's parser: the members' register variables and their own match
// names, their renamed texts joined by commas. It parses at its first run.
void prepare_match_group(match_group& match) {
    condition_group& group = match.group;
    group.parser = mupCreate(muBASETYPE_FLOAT);
    define_operators(group.parser);
    match.cells = std::make_unique<double[]>(match.bindings.size());
    std::unordered_set<const double*> read;
    for (size_t m = 0; m < group.members.size(); ++m) {
        for (const bound_name& name : group.members[m]->names) {
            if (name.match_index >= 0) continue;
            mupDefineVar(group.parser, name.name.c_str(), name.registered);
            if (read.insert(name.registered).second) group.inputs.push_back(name.registered);
        }
    }
    for (size_t b = 0; b < match.bindings.size(); ++b) {
        const match_binding& binding = match.bindings[b];
        match.cells[b] = 0;
        mupDefineVar(group.parser, member_match_name(binding.k, binding.member).c_str(), &match.cells[b]);
        group.inputs.push_back(&match.cells[b]);
    }
    std::string text;
    text.reserve(group.text_length);
    for (const std::string& renamed : match.renamed) {
        if (!text.empty()) text += ',';
        text += renamed;
    }
    mupSetExpr(group.parser, text.c_str());
    std::vector<std::string>().swap(match.renamed);
    match.undefined.assign(group.members.size(), 0);
}

void make_match_plan(expr_condition* const* list, size_t count) {
    match_plan.groups.clear();
    match_plan.list.assign(list, list + count);
    match_plan.generation = variables.generation;
    match_plan.alone.assign(count, true);
    const char* name_chars = EXPR_NAME_CHARS;
    match_group* open = nullptr;
    std::string renamed;
    for (size_t i = 0; i < count; ++i) {
        expr_condition& condition = *list[i];
        resolve_if_stale(condition);
        if (!groupable_with_matches(condition)) continue;
        size_t member = open ? open->group.members.size() : 0;
        if (!rename_matches(condition, member, name_chars, renamed)) continue;
        if (open && open->group.text_length + renamed.size() + 1 > EXPR_GROUP_TEXT_LIMIT) {
            member = 0;
            if (!rename_matches(condition, member, name_chars, renamed)) continue;
        }
        if (member == 0) {
            open = &match_plan.groups.emplace_back();
            open->group.first = i;
        }
        condition_group& group = open->group;
        for (const bound_name& name : condition.names)
            if (name.match_index >= 0)
                open->bindings.push_back({member, static_cast<size_t>(name.match_index), open->bindings.size()});
        group.slots.emplace_back(i, member);
        group.members.push_back(&condition);
        group.text_length += renamed.size() + 1;
        open->positions.push_back(i);
        open->renamed.push_back(renamed);
        match_plan.alone[i] = false;
    }
    for (match_group& match : match_plan.groups) prepare_match_group(match);
}

// The members' captures into their cells, then one run (or the last run's
// results when no input changed). A member that names a match its rule has
// not defined is 0, as it is alone.
void run_match_group(match_group& match, const size_t* first, const size_t* defined, const double* matches,
                     double* values) {
    condition_group& group = match.group;
    std::fill(match.undefined.begin(), match.undefined.end(), 0);
    for (size_t b = 0; b < match.bindings.size(); ++b) {
        const match_binding& binding = match.bindings[b];
        size_t position = match.positions[binding.member];
        if (binding.k < defined[position])
            match.cells[b] = matches[first[position] + binding.k];
        else
            match.undefined[binding.member] = 1;
    }
    if (inputs_as_last_run(group)) {
        for (size_t m = 0; m < group.members.size(); ++m)
            values[match.positions[m]] = match.undefined[m] ? 0 : group.last_results[m];
        return;
    }
    int count = 0;
    const muFloat_t* results = group.parser ? mupEvalMulti(group.parser, &count) : nullptr;
    if (!results || mupError(group.parser) || count != static_cast<int>(group.members.size())) {
        for (size_t position : match.positions) match_plan.alone[position] = true;
        if (group.parser) mupRelease(group.parser);
        group.parser = nullptr;
        return;
    }
    for (size_t m = 0; m < group.members.size(); ++m)
        values[match.positions[m]] = match.undefined[m] ? 0 : results[m];
    keep_run(group, results, group.members.size());
}

// One condition on its own, with its rule's match variables defined.
double evaluate_with_own_matches(expr_condition& condition, const double* matches, size_t defined) {
    for (size_t k = 0; k < defined; ++k)
        if (!expr_define_match(static_cast<int>(k), matches[k])) break;
    double value = evaluate_alone(condition);
    expr_remove_matches();
    return value;
}

}  // namespace

void expr_evaluate_with_matches(expr_condition* const* list, size_t count, const size_t* first, const size_t* defined,
                                const double* matches, double* values) {
    if (!expr_parser) {
        for (size_t i = 0; i < count; ++i) values[i] = 0;
        return;
    }
    sync_variables();
    if (match_plan.generation != variables.generation || match_plan.list.size() != count ||
        !std::equal(match_plan.list.begin(), match_plan.list.end(), list))
        make_match_plan(list, count);
    size_t next_group = 0;
    for (size_t i = 0; i < count; ++i) {
        check_for_signal_now_and_then();
        while (next_group < match_plan.groups.size() && match_plan.groups[next_group].group.first == i)
            run_match_group(match_plan.groups[next_group++], first, defined, matches, values);
        if (match_plan.alone[i]) values[i] = evaluate_with_own_matches(*list[i], matches + first[i], defined[i]);
    }
}

void release_plan() {
    for (evaluation_plan& kept : kept_plans) kept.clear();
    match_plan = match_plan_type();
}
