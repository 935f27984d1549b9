// The probe's typed views go through the daemon's own typed functions, so
// the probe shows what a condition or a point of that form would read.
#include "probe_views.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

#include "config/config.h"
#include "modbus/modbus_rtu.h"
#include "rules/expr.h"
#include "rules/typed_functions.h"

// Turns a block's raw values into typed views, as text or JSON, and tallies repeated reads. Both
// outputs show single registers first, then run adjacent ones through pair_views_of, which lets
// order_words arrange the two words before the typed functions join them. One order index ties
// together these names, the cases of order_words and the arrays of pair_views, so all three must
// change together. Separately, block_reads gathers results and times through add, and summary and
// json reduce the times with spread_of when asked.
const char* const PROBE_ORDER_NAMES[PROBE_ORDER_COUNT] = {"ABCD", "CDAB", "BADC", "DCBA"};

namespace {

// The high and low words that each order makes of the two registers, as
// the expressions of brakvel.conf(5) write them.
void order_words(uint16_t first, uint16_t second, int order, double& hi, double& lo) {
    // With registers 0x1234 and 0x5678, the orders give hi and lo as 1234 5678, 5678 1234, 3412
    // 7856 and 7856 3412 (hex).
    switch (order) {
        case 0: hi = first, lo = second; break;                               // f32(r0, r1)
        case 1: hi = second, lo = first; break;                               // f32(r1, r0)
        case 2: hi = typed_swap16(first), lo = typed_swap16(second); break;   // f32(swap16(r0), swap16(r1))
        default: hi = typed_swap16(second), lo = typed_swap16(first); break;  // f32(swap16(r1), swap16(r0))
    }
}

// The name is looked up by the address of the block's own storage, not of the values being shown,
// so index must stay below block.count.
std::string variable_of(const register_block& block, uint32_t index) {
    const char* name = expr_variable_name(&block.values[index]);
    return name ? name : "(no variable)";
}

// Nine significant digits are enough to tell any two 32-bit floats apart.
std::string float_text(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.9g", value);
    return text;
}

}  // namespace

pair_views pair_views_of(uint16_t first, uint16_t second) {
    pair_views views{};
    for (int order = 0; order < PROBE_ORDER_COUNT; ++order) {
        double hi, lo;
        order_words(first, second, order, hi, lo);
        views.u32[order] = static_cast<uint32_t>(typed_u32(hi, lo));
        views.s32[order] = static_cast<int32_t>(typed_s32(hi, lo));
        views.f32[order] = typed_f32(hi, lo);
    }
    return views;
}

std::vector<std::string> decoded_lines(const register_block& block, const int* values, const char* indent) {
    std::vector<std::string> lines;
    char text[256];
    for (uint32_t i = 0; i < block.count; ++i) {
        // The cast keeps the low 16 bits: 65535 and -1 both become 0xFFFF, shown as u16 65535 and
        // s16 -1.
        uint16_t word = static_cast<uint16_t>(values[i]);
        snprintf(text, sizeof text, "%s%-16s u16 %5u  s16 %6d  0x%04X", indent, variable_of(block, i).c_str(), word,
                 static_cast<int>(typed_s16(word)), word);
        lines.emplace_back(text);
    }
    // Pairs overlap: three registers give (0,1) and (1,2), one gives none. Written as i + 1 <
    // count because count - 1 would wrap for an empty block.
    for (uint32_t i = 0; i + 1 < block.count; ++i) {
        pair_views views = pair_views_of(static_cast<uint16_t>(values[i]), static_cast<uint16_t>(values[i + 1]));
        std::string pair = variable_of(block, i) + "," + variable_of(block, i + 1);
        for (int order = 0; order < PROBE_ORDER_COUNT; ++order) {
            snprintf(text, sizeof text, "%s%-24s %s  u32 %10u  s32 %11d  f32 %s", indent,
                     order == 0 ? pair.c_str() : "", PROBE_ORDER_NAMES[order], views.u32[order], views.s32[order],
                     float_text(views.f32[order]).c_str());
            lines.emplace_back(text);
        }
    }
    return lines;
}

// JSON has no NaN or infinity, yet registers can hold either: 0x7F80 0x0000 read as an ABCD float
// is infinity.
nlohmann::ordered_json json_number(double value) {
    if (!isfinite(value)) return nullptr;
    return value;
}

nlohmann::ordered_json decoded_json(const register_block& block, const int* values) {
    nlohmann::ordered_json registers = nlohmann::ordered_json::array();
    for (uint32_t i = 0; i < block.count; ++i) {
        uint16_t word = static_cast<uint16_t>(values[i]);
        // The mask keeps addresses in 16 bits: the register after 0xFFFF is shown as 0.
        registers.push_back({{"variable", variable_of(block, i)},
                             {"address", (block.address + static_cast<int32_t>(i)) & 0xFFFF},
                             {"u16", word},
                             {"s16", static_cast<int>(typed_s16(word))}});
    }
    nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
    for (uint32_t i = 0; i + 1 < block.count; ++i) {
        pair_views views = pair_views_of(static_cast<uint16_t>(values[i]), static_cast<uint16_t>(values[i + 1]));
        // Two plain strings in braces become a JSON array, since only name and value pairs make an
        // object.
        nlohmann::ordered_json pair = {{"variables", {variable_of(block, i), variable_of(block, i + 1)}}};
        for (int order = 0; order < PROBE_ORDER_COUNT; ++order)
            pair[PROBE_ORDER_NAMES[order]] = {
                {"u32", views.u32[order]}, {"s32", views.s32[order]}, {"f32", json_number(views.f32[order])}};
        pairs.push_back(pair);
    }
    return {{"registers", registers}, {"pairs", pairs}};
}

void block_reads::add(int result, double ms) {
    if (result == MODBUS_OK)
        ++ok;
    else if (result == MODBUS_ERR_TIMEOUT)
        ++timeout;
    else if (result == MODBUS_ERR_CRC)
        ++crc;
    else
        ++other;
    // Failed reads leave their time too, so the size is the number of reads and equals the sum of
    // the four counters; a timeout can therefore set the maximum.
    reply_ms.push_back(ms);
}

namespace {

// NaN stands for no reads at all, which json turns into null.
struct spread {
    double min = NAN, median = NAN, max = NAN;
};

// Takes a copy, so sorting leaves the recorded order of the reads alone.
spread spread_of(std::vector<double> values) {
    spread found;
    if (values.empty()) return found;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    found.min = values.front();
    found.max = values.back();
    // An even count takes the mean of the middle two: 10, 12, 14, 40 give 13, while 10, 12, 40
    // give 12.
    found.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return found;
}

}  // namespace

std::string block_reads::summary() const {
    spread times = spread_of(reply_ms);
    char text[256];
    snprintf(text, sizeof text,
             "%zu reads: %u ok, %u timed out, %u CRC errors, %u other; reply %.1f/%.1f/%.1f ms (min/median/max)",
             reply_ms.size(), ok, timeout, crc, other, times.min, times.median, times.max);
    return text;
}

nlohmann::ordered_json block_reads::json() const {
    spread times = spread_of(reply_ms);
    // Times go out unrounded here, unlike the one decimal of summary.
    return {
        {"reads", reply_ms.size()},
        {"ok", ok},
        {"timeout", timeout},
        {"crc", crc},
        {"other", other},
        {"reply_ms",
         {{"min", json_number(times.min)}, {"median", json_number(times.median)}, {"max", json_number(times.max)}}}};
}
