// What the work-queue suites share: keeping the legacy interrupt
// controller quiet while items open interrupts, and polling for a state.
#pragma once

#include <kavro/timer.h>
#include <x86/io.h>

// Work items open interrupts; no device may use the moment while start-up
// has not set up interrupt handlers yet.
inline void quiet_legacy_pic()
{
	outb(0xff, 0x21);
	outb(0xff, 0xa1);
}

// Polls cond every 10 ms for at most 5 s.
template <typename F>
bool wait_until(F cond)
{
	for (int i = 0; i < 500; i++) {
		if (cond())
			return true;
		msleep(10);
	}
	return cond();
}
