// What brakvel-probe shows beyond the raw registers: every typed view of a
// block's registers (16-bit signed and unsigned; 32-bit unsigned, signed and
// float in the four byte and word orders for each adjacent pair), the reads
// of repeated polls with their reply times, and the same as JSON.
#pragma once

#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct register_block;

// The four orders of a 32-bit value's bytes A (most significant) to D in two
// registers.
constexpr int PROBE_ORDER_COUNT = 4;
extern const char* const PROBE_ORDER_NAMES[PROBE_ORDER_COUNT];  // "ABCD", "CDAB", "BADC", "DCBA"

// The 32-bit views of registers first and second in each order.
struct pair_views {
    uint32_t u32[PROBE_ORDER_COUNT];
    int32_t s32[PROBE_ORDER_COUNT];
    double f32[PROBE_ORDER_COUNT];
};
pair_views pair_views_of(uint16_t first, uint16_t second);

// The views of a block's values as lines of text, each starting with indent.
std::vector<std::string> decoded_lines(const register_block& block, const int* values, const char* indent);
// The same as JSON: {"registers":[...],"pairs":[...]}.
nlohmann::ordered_json decoded_json(const register_block& block, const int* values);

// The reads of one block over repeated polls.
struct block_reads {
    unsigned ok = 0;
    unsigned timeout = 0;
    unsigned crc = 0;    // a bad CRC (an exception reply counts as one, as the daemon logs it)
    unsigned other = 0;  // another slave, another function, a lost line
    std::vector<double> reply_ms;

    // One read: a MODBUS_* result and its time.
    void add(int result, double ms);
    // "5 reads: 4 ok, 1 timed out, 0 CRC errors, 0 other; reply 11.9/12.1/210.3 ms (min/median/max)".
    std::string summary() const;
    nlohmann::ordered_json json() const;
};

// A double as JSON: null when it is not finite.
nlohmann::ordered_json json_number(double value);
