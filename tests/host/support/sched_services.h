// Controls of the scheduler's host layer.
#pragma once

namespace host {
// The scheduler clock (and the global time) in nanoseconds.
void set_sched_clock(unsigned long long ns);
void advance_sched_clock(unsigned long long ns);
} // namespace host
