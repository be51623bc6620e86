// The host model of the time-stamp counter.
#include <x86/tsc.h>
#include "tsc_services.h"

namespace {
u64 counter;
u64 read_cost;
} // namespace

u64 host_rdtsc()
{
	counter += read_cost;
	return counter;
}

namespace host {

void tsc_set(u64 value, u64 cycles_per_read)
{
	counter = value;
	read_cost = cycles_per_read;
}

void tsc_advance(u64 cycles) { counter += cycles; }

u64 tsc_now() { return counter; }

} // namespace host

// The vDSO's record of the clock modes in use: nothing maps a vDSO here.
void vclocks_set_used(unsigned int) {}
