// Points of Modbus devices: a name and an expression over register
// variables, compiled once like the rules, with a quality (good when every
// block it reads succeeded at its last read, otherwise stale with its last
// good value) and published by exception: at most once per cycle, when it
// moved by more than its deadband since it was last published, when its
// quality changed, or when its heartbeat elapsed. The first publication is
// at the first good read.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

struct device_config;
struct point_config;
struct register_block;

// Compiles every device's points and finds the blocks each reads; a point
// that does not parse or names a variable that does not exist is left out.
// After the configuration is loaded and the operators are registered.
void points_prepare();

// A point's value as of now.
struct point_reading {
    double value = 0;    // the value now when good, else the last good value
    bool good = false;   // every block it reads succeeded at its last read
    bool valid = false;  // it is taken: it parses and names only variables that exist
    bool known = false;  // it has had a good read
};
// Evaluates point index of device (without publishing it).
point_reading points_read(const device_config& device, size_t index);

// Called for each point that is due.
using point_publisher = void (*)(const device_config& device, const point_config& point, double value, bool good);
// After device's blocks were read: evaluates its points at now_s (monotonic
// seconds) and hands each one due to publish.
void points_after_device(const device_config& device, double now_s, point_publisher publish);

// The blocks a point reads, as found by points_prepare.
const std::vector<const register_block*>& points_blocks(const device_config& device, size_t index);

// Forgets everything points_prepare made.
void points_release();
