// What alarms cost the rules: the processor time of deciding 10,000 rules
// after a register block, as the daemon does after every block, for plain
// rules and for the same rules with alarm=yes, a clear condition, an
// on-delay and stale=hold. Each kind is measured in processes of its own,
// two copies of each, taken in turn, so the run shows its own noise; the
// figure to read is the ratio of the alarm rules to the plain ones.
//
//   cmake --build build --target alarm_bench && build/bench/alarm_bench
//
// Besides the steady state (no condition holds, every alarm normal) it
// shows alarms that are active: those evaluate their clear condition too.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "config/alarm_config.h"
#include "config/config.h"
#include "rules/evaluate.h"
#include "rules/event_clock.h"
#include "rules/expr.h"
#include "rules/freshness.h"

namespace {

constexpr int RULES = 10000;
constexpr int REGISTERS = 128;
constexpr int WARM_UP_PASSES = 50;
constexpr int PASSES = 2000;
constexpr int COPIES = 2;

struct variant {
    const char* name;
    bool alarms;
    int active_per_mille;  // alarms made active before measuring
};

const variant VARIANTS[] = {
    {"plain rules", false, 0},
    {"alarm rules, all normal", true, 0},
    {"alarm rules, 1% active", true, 10},
    {"alarm rules, all active", true, 1000},
};

double process_cpu_us() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// A site of one Modbus block of 128 registers and 10,000 rules over them,
// each with a condition of its own.
void build_site(const variant& v) {
    create_expr_parser();
    register_operators();
    device_config& device = devices.emplace_back();
    device.name = "meter";
    device.protocol = PROTOCOL_MODBUS;
    register_block& block = device.registers.emplace_back();
    block.name = "register_levels";
    block.count = REGISTERS;
    block.values = std::make_unique<double[]>(REGISTERS);
    for (int i = 0; i < REGISTERS; ++i) block.values[i] = 1000;
    expr_bind_register_variables("lvl", block.values.get(), block.count);
    bind_block_freshness(block, "lvl");
    freshness_after_read(block, true, 0);
    states.reserve(RULES);
    for (int i = 0; i < RULES; ++i) {
        state_rule& rule = states.emplace_back();
        rule.id = "state_" + std::to_string(i);
        rule.name = rule.id;
        int limit = 200 + i % 500;
        rule.condition = "lvl" + std::to_string(i % REGISTERS) + " < " + std::to_string(limit);
        rule.message = "low";
        rule.reaction = REACTION_LOG;
        if (!v.alarms) continue;
        auto alarm = std::make_shared<rule_alarm>();
        // A clear above the hysteresis band, which the level of 1000 never
        // reaches: an active alarm stays active and evaluates it every pass.
        alarm->clear = "lvl" + std::to_string(i % REGISTERS) + " > " + std::to_string(limit + 20000);
        alarm->on_delay = {alarm_delay_kind::readings, 3};
        alarm->stale_hold = true;
        if (i % 1000 < v.active_per_mille) {
            alarm->active = true;
            rule.alarm_busy = true;
            rule.last_fired = event_clock_seconds();  // no repeat falls due within the run
        }
        rule.alarm = std::move(alarm);
    }
}

// Microseconds of processor time per decision of all rules.
double measure(const variant& v) {
    build_site(v);
    device_config& device = devices[0];
    register_block& block = device.registers[0];
    for (int i = 0; i < WARM_UP_PASSES; ++i) evaluate_states_modbus(device, &block);
    double start = process_cpu_us();
    for (int i = 0; i < PASSES; ++i) evaluate_states_modbus(device, &block);
    return (process_cpu_us() - start) / PASSES;
}

// One copy of a variant in a process of its own; its figure, or -1.
double measure_in_child(const variant& v) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        double us = measure(v);
        if (write(pipe_fds[1], &us, sizeof us) != sizeof us) _exit(1);
        _exit(0);
    }
    close(pipe_fds[1]);
    double us = -1;
    if (read(pipe_fds[0], &us, sizeof us) != sizeof us) us = -1;
    close(pipe_fds[0]);
    waitpid(pid, nullptr, 0);
    return us;
}

}  // namespace

int main() {
    constexpr size_t VARIANT_COUNT = sizeof VARIANTS / sizeof VARIANTS[0];
    std::vector<std::vector<double>> figures(VARIANT_COUNT);
    for (int copy = 0; copy < COPIES; ++copy)
        for (size_t v = 0; v < VARIANT_COUNT; ++v) figures[v].push_back(measure_in_child(VARIANTS[v]));

    printf("%d rules decided after one block, %d passes, processor time per pass:\n", RULES, PASSES);
    double plain = 0;
    for (double us : figures[0]) plain += us / COPIES;
    for (size_t v = 0; v < VARIANT_COUNT; ++v) {
        double mean = 0;
        printf("  %-26s", VARIANTS[v].name);
        for (double us : figures[v]) {
            printf("  copy %7.1f us", us);
            mean += us / COPIES;
        }
        printf("   ratio to plain %.3f\n", mean / plain);
    }
    return 0;
}
