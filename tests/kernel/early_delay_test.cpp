// Delays before the loop is calibrated: the loop's speed is measured once
// against the PIT, so an early wait is never short and not much too long.
#include <kavro/ktest.h>
#include <kavro/printk.h>
#include <x86/delay.h>

extern unsigned long loops_per_jiffy;

// Booted where the loop itself is calibrated against the tick (no TSC), and
// with the instruction count as the clock, so that both measurements see the
// same loop speed.
KTEST(early_delay, measured_speed_is_close_above_the_calibrated_one)
{
	const unsigned long lpj = loops_per_jiffy;
	const unsigned long early = early_delay_lpj();
	pr_info("early delay: %lu loops per tick measured, %lu calibrated\n", early, lpj);
	KEXPECT_NE(lpj, BOOT_LOOPS_PER_JIFFY);
	KEXPECT_GE(early, lpj);
	KEXPECT_LE(early, 3 * lpj);
}
