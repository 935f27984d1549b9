// The endless poll cycle: every device in file order, 5 ms apart, then a
// pause of 4 x poll_time.
#pragma once

struct poll_context;

// Polls for ever with context's reply time limit, telling its readers.
[[noreturn]] void poll_cycle(const poll_context& context);
