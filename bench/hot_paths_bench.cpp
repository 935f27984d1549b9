// What the poll cycle spends between the waits: framing and checking a
// reply, deciding the rules after each register block, and the text
// substitutions of a rule's message.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "config/config.h"
#include "config/replace_token.h"
#include "modbus/modbus_rtu.h"
#include "rules/evaluate.h"
#include "rules/expr.h"

namespace {

// The longest reply: 128 registers, 261 bytes with its CRC.
void crc_of_largest_reply(benchmark::State& state) {
    uint8_t frame[261] = {1, 3, 0};
    for (int i = 3; i < 259; ++i) frame[i] = static_cast<uint8_t>(i * 7);
    for (auto _ : state) {
        modbus_crc_append(frame, 259);
        benchmark::DoNotOptimize(modbus_crc_check(frame, 259));
    }
    state.SetBytesProcessed(state.iterations() * 259 * 2);
}
BENCHMARK(crc_of_largest_reply);

// All rules are decided after every block: the cost per block grows with the
// number of rules, each evaluated from its compiled form.
void rules_after_one_block(benchmark::State& state) {
    create_expr_parser();
    register_operators();
    device_config device;
    device.name = "meter";
    register_block& block = device.registers.emplace_back();
    block.count = 8;
    block.values = std::make_unique<double[]>(8);
    expr_bind_register_variables("lvl", block.values.get(), block.count);
    for (int i = 0; i < state.range(0); ++i) {
        state_rule& rule = states.emplace_back();
        rule.id = "state" + std::to_string(i);
        rule.name = rule.id;
        rule.condition = "(lvl" + std::to_string(i % 8) + " & 255) > 900 && lvl0 >> 2 < 10";
        rule.message = "never";
        rule.reaction = REACTION_LOG;
    }
    for (auto _ : state) evaluate_states_modbus(device);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    states.clear();
    release_expr_parser();
}
BENCHMARK(rules_after_one_block)->Arg(1)->Arg(16)->Arg(128);

// A message with a token, substituted into a buffer sized like the rule
// evaluation sizes it.
void substitute_capture(benchmark::State& state) {
    const char* message = "Tank level match0 reached on line 3 (match0 of 1000)";
    char buffer[128];
    for (auto _ : state) {
        strcpy(buffer, message);
        benchmark::DoNotOptimize(replace_token("match0", "812.5", buffer, sizeof buffer));
    }
}
BENCHMARK(substitute_capture);

}  // namespace

BENCHMARK_MAIN();
