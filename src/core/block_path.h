// The code every register block runs through, kept in one part of the text.
// Between two blocks the daemon sleeps, and whatever else the machine runs
// then takes the caches and the TLB: each page a block's code lies on is
// looked up again after every wake-up, so that code is placed together, in
// as few pages as it fills (bench/line_footprint.py counts them).
#pragma once

// Marks a function definition as part of a register block's path.
#define BLOCK_PATH __attribute__((section(".text.hot.block_path")))
// Marks a function that a register block's path calls but that is no part
// of it (once per start, cycle or device, a text device's script, the
// feed): it stays a call, so that its code does not come into the path.
#define OFF_BLOCK_PATH __attribute__((noinline))
