// Points: each compiled once through the expression environment, with the
// register blocks its variables belong to (found from the addresses the
// parser holds for the names it uses), and the state of its publication.
// Nothing allocates once prepared.
#include "rules/points.h"

#include <math.h>

#include <algorithm>
#include <map>

#include "config/config.h"
#include "rules/expr.h"
#include "rules/freshness.h"

namespace {

struct point_state {
    expr_condition* compiled = nullptr;
    std::vector<const register_block*> blocks;
    bool valid = false;
    bool known = false;  // had a good read
    double last_good = 0;
    bool published = false;
    double published_value = 0;
    bool published_good = false;
    double published_at_s = 0;
};

// Per device (by its index in devices), its points' states in key order.
std::vector<std::vector<point_state>> point_states;

// The block each bound address belongs to: its values and its freshness.
std::map<const double*, std::pair<const double*, const register_block*>> block_of_address;

void index_blocks() {
    block_of_address.clear();
    for (const device_config& device : devices) {
        for (const register_block& block : device.registers) {
            block_of_address[block.values.get()] = {block.values.get() + block.count, &block};
            if (block.freshness) block_of_address[block.freshness.get()] = {block.freshness.get() + 2, &block};
        }
    }
}

const register_block* block_at(const double* address) {
    auto found = block_of_address.upper_bound(address);
    if (found == block_of_address.begin()) return nullptr;
    --found;
    return address < found->second.first ? found->second.second : nullptr;
}

// Whether text parses and names only variables that exist; the blocks of
// those it names into blocks.
bool examine(const std::string& text, std::vector<const register_block*>& blocks) {
    std::string error;
    std::vector<std::string> unknown;
    std::vector<const double*> known;
    if (!expr_examine(text.c_str(), error, unknown, &known) || !unknown.empty()) return false;
    for (const double* address : known) {
        const register_block* block = block_at(address);
        if (block && std::find(blocks.begin(), blocks.end(), block) == blocks.end()) blocks.push_back(block);
    }
    return true;
}

size_t device_index(const device_config& device) { return static_cast<size_t>(&device - devices.data()); }

point_state& state_of(const device_config& device, size_t index) { return point_states[device_index(device)][index]; }

// Moved by more than deadband: NaN against a number counts as a move, NaN
// against NaN and a value against itself (an infinity too) do not.
bool moved(double now, double before, double deadband) {
    if (isnan(now) || isnan(before)) return isnan(now) != isnan(before);
    if (now == before) return false;
    return !(fabs(now - before) <= deadband);
}

}  // namespace

void points_prepare() {
    points_release();
    index_blocks();
    point_states.resize(devices.size());
    for (size_t d = 0; d < devices.size(); ++d) {
        const device_config& device = devices[d];
        point_states[d].resize(device.points.size());
        for (size_t i = 0; i < device.points.size(); ++i) {
            point_state& state = point_states[d][i];
            state.valid = examine(device.points[i].expression, state.blocks);
            if (state.valid) state.compiled = expr_compile(device.points[i].expression.c_str());
        }
    }
}

point_reading points_read(const device_config& device, size_t index) {
    point_reading reading;
    if (device_index(device) >= point_states.size()) return reading;
    point_state& state = state_of(device, index);
    reading.valid = state.valid;
    if (!state.valid) return reading;
    reading.good = true;
    for (const register_block* block : state.blocks) reading.good = reading.good && freshness_last_read_good(*block);
    if (reading.good) {
        state.last_good = expr_evaluate(state.compiled);
        state.known = true;
    }
    reading.value = state.last_good;
    reading.known = state.known;
    return reading;
}

void points_after_device(const device_config& device, double now_s, point_publisher publish) {
    if (device_index(device) >= point_states.size()) return;
    for (size_t i = 0; i < device.points.size(); ++i) {
        point_reading reading = points_read(device, i);
        if (!reading.known) continue;  // first published at the first good read
        point_state& state = state_of(device, i);
        const point_config& point = device.points[i];
        bool due = !state.published || reading.good != state.published_good ||
                   (reading.good && moved(reading.value, state.published_value, point.deadband)) ||
                   (point.heartbeat > 0 && now_s - state.published_at_s >= point.heartbeat);
        if (!due) continue;
        state.published = true;
        state.published_value = reading.value;
        state.published_good = reading.good;
        state.published_at_s = now_s;
        publish(device, point, reading.value, reading.good);
    }
}

const std::vector<const register_block*>& points_blocks(const device_config& device, size_t index) {
    return state_of(device, index).blocks;
}

void points_release() {
    point_states.clear();
    block_of_address.clear();
}
