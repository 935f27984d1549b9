// Freshness of register blocks: for a block with variable prefix P, P_ok is
// 1 after a good read and 0 before the first read and after a failed one;
// P_age is the seconds since the last good read, FRESHNESS_AGE_NEVER before
// the first. Register variables are a prefix and decimal digits, so these
// names never collide with them.
#pragma once

struct register_block;

constexpr double FRESHNESS_AGE_NEVER = 2147483647;  // P_age before the first good read

// Gives block its freshness cells and binds "<prefix>_ok" and "<prefix>_age"
// to them. A name the parser refuses is simply not defined.
void bind_block_freshness(register_block& block, const char* prefix);

// After a read of block at now_s (monotonic seconds): P_ok, P_age and the
// time of the last good read.
void freshness_after_read(register_block& block, bool good, double now_s);
// Every block's P_age as of now_s; the poll calls it at the start of each
// cycle, when freshness_ages_read.
void freshness_refresh_ages(double now_s);

// Whether an expression of the model may read a P_age: only then does the
// poll read the clock for the blocks' freshness (P_ok needs none). True until
// the model's start says otherwise.
bool freshness_ages_read();
void freshness_set_ages_read(bool read);
// Whether the block's last read succeeded (what P_ok was set to, whatever a
// condition wrote into it since).
bool freshness_last_read_good(const register_block& block);

// The monotonic clock in seconds.
double freshness_clock_s();
