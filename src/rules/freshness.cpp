// Freshness cells of a register block: [0] P_ok and [1] P_age as the parser
// sees them, [2] the monotonic time of the last good read (-1 before it),
// [3] whether the last read was good.
#include "rules/freshness.h"

#include <stdio.h>
#include <time.h>

#include <memory>

#include "config/config.h"
#include "core/block_path.h"
#include "rules/expr.h"

namespace {

// Indexes into the one array each bound block owns. Only the first two cells are bound as parser
// variables, so a condition that assigns to P_ok leaves the last two as they were.
constexpr int CELL_OK = 0;
constexpr int CELL_AGE = 1;
constexpr int CELL_LAST_GOOD = 2;
constexpr int CELL_LAST_READ_GOOD = 3;
constexpr int CELL_COUNT = 4;

bool ages_read = true;

BLOCK_PATH void refresh_age(double* cells, double now_s) {
    cells[CELL_AGE] = cells[CELL_LAST_GOOD] < 0 ? FRESHNESS_AGE_NEVER : now_s - cells[CELL_LAST_GOOD];
}

}  // namespace

void bind_block_freshness(register_block& block, const char* prefix) {
    // The array starts zeroed, so P_ok and the last-read flag need no setting here. The parser is
    // given addresses inside it, so it must outlive the bindings.
    block.freshness = std::make_unique<double[]>(CELL_COUNT);
    double* cells = block.freshness.get();
    cells[CELL_AGE] = FRESHNESS_AGE_NEVER;
    cells[CELL_LAST_GOOD] = -1;
    char name[EXPR_NAME_SIZE];
    snprintf(name, sizeof name, "%s_ok", prefix);
    expr_bind_variable(name, &cells[CELL_OK]);
    snprintf(name, sizeof name, "%s_age", prefix);
    expr_bind_variable(name, &cells[CELL_AGE]);
}

BLOCK_PATH void freshness_after_read(register_block& block, bool good, double now_s) {
    double* cells = block.freshness.get();
    if (!cells) return;
    // A failed read keeps the earlier time, so the age goes on growing: good at 10, failed at 12
    // gives 2.
    if (good) cells[CELL_LAST_GOOD] = now_s;
    cells[CELL_OK] = good ? 1 : 0;
    cells[CELL_LAST_READ_GOOD] = good ? 1 : 0;
    refresh_age(cells, now_s);
}

void freshness_refresh_ages(double now_s) {
    for (device_config& device : devices)
        for (register_block& block : device.registers)
            if (block.freshness) refresh_age(block.freshness.get(), now_s);
}

bool freshness_ages_read() { return ages_read; }

void freshness_set_ages_read(bool read) { ages_read = read; }

bool freshness_last_read_good(const register_block& block) {
    // A block without cells counts as not read well.
    return block.freshness && block.freshness[CELL_LAST_READ_GOOD] != 0;
}

BLOCK_PATH double freshness_clock_s() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
