// Choice of the busy-wait mechanism behind the delays.
#pragma once

#include <kavro/delay.h>

// Once the time-stamp counter is calibrated: wait on the counter instead
// of a calibrated loop (only while the loop is still the choice).
void use_tsc_delay(void);
// On processors with the wait package: light sleep with TPAUSE.
void use_tpause_delay(void);
// On AMD and Hygon processors: MWAITX with its timer.
void use_mwaitx_delay(void);

// The time-stamp counter, when the delays run on it: 0 with the value, else -1.
int read_current_timer(unsigned long *timer_val);

// The delay-loop iterations of __const_udelay(xloops) with lpj loops per tick:
// the high word of 4 * xloops * (lpj * HZ / 4), plus one.
unsigned long const_udelay_loops(unsigned long xloops, unsigned long lpj);
// The loops per tick that apply on this processor. Before the loop is
// calibrated, the boot guess BOOT_LOOPS_PER_JIFFY is replaced by a
// measurement against the PIT (early_delay_lpj), taken once.
constexpr unsigned long BOOT_LOOPS_PER_JIFFY = 1UL << 26;
unsigned long delay_lpj(void);
unsigned long early_delay_lpj(void);
