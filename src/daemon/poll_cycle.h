// The endless poll cycle: every device in file order, 5 ms apart, then a
// pause of 4 x poll_time.
#pragma once

[[noreturn]] void poll_cycle();
