// The host model of the time-stamp counter: a counter that moves only when
// the code under test reads it or a model device says time has passed.
#pragma once

#include <kavro/types.h>

namespace host {

// Sets the counter and how far each read moves it on.
void tsc_set(u64 value, u64 cycles_per_read = 0);
// Time passing outside a read, in cycles.
void tsc_advance(u64 cycles);
u64 tsc_now();

} // namespace host
