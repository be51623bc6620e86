// Delays before the loop is calibrated: the loop's speed is measured once
// against the PIT, so an early wait is never short and not much too long.
#include <kavro/delay.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/printk.h>
#include <x86/delay.h>
#include <x86/processor.h>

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

// With the calibration undone, delays run on the measured speed: 50 ms take
// five to fifteen ticks, not the hundreds the boot guess would give.
KTEST(early_delay, uncalibrated_delays_use_the_measured_speed)
{
	const unsigned int cpu = smp_processor_id();
	const unsigned long lpj = loops_per_jiffy, cpu_lpj = cpu_data(cpu).loops_per_jiffy;

	loops_per_jiffy = BOOT_LOOPS_PER_JIFFY;
	cpu_data(cpu).loops_per_jiffy = BOOT_LOOPS_PER_JIFFY;
	const unsigned long used = delay_lpj();
	const unsigned long start = jiffies;
	mdelay(50);
	const unsigned long ticks = jiffies - start;
	loops_per_jiffy = lpj;
	cpu_data(cpu).loops_per_jiffy = cpu_lpj;

	KEXPECT_NE(used, BOOT_LOOPS_PER_JIFFY);
	KEXPECT_GE(used, lpj);
	KEXPECT_GE(ticks, 5ul);
	KEXPECT_LE(ticks, 15ul);
}
