// Busy-wait delays. They wait at least the time asked for, possibly longer.
#pragma once

#include <kavro/types.h>

// Delay-loop iterations per tick, from calibration; a processor's own
// calibration, when it has one, wins.
extern unsigned long loops_per_jiffy;
// The loops per tick the architecture derives from its timer frequency (0: none).
extern unsigned long lpj_fine;

// Scale factors to the 2^32-based count of __const_udelay, rounded up:
// 2^32 / 10^6 per microsecond and 2^32 / 10^9 per nanosecond.
constexpr unsigned long UDELAY_MULT = 0x10c7;
constexpr unsigned long NDELAY_MULT = 5;

void __delay(unsigned long loops);
// Waits xloops / 2^32 seconds.
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);

#define udelay(n) __udelay(n)
#define ndelay(n) __ndelay(n)
inline void mdelay(unsigned long msecs)
{
	while (msecs--)
		__udelay(1000);
}
