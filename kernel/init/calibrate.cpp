// Delay-loop calibration: how many iterations of the delay loop pass in one
// tick, measured once per processor and printed in BogoMIPS.
#include <kavro/cpu.h>
#include <kavro/delay.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/kstrtox.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <x86/delay.h>
#include <x86/processor.h>

namespace {
unsigned long preset_lpj;
unsigned long cpu_loops_per_jiffy[NR_CPUS];
bool printed;

constexpr int DELAY_CALIBRATION_TICKS = (HZ < 100) ? 1 : (HZ / 100);
constexpr int MAX_DIRECT_CALIBRATION_RETRIES = 5;
constexpr int LPS_PREC = 8;

int lpj_setup(char *str)
{
	return str && !kstrtoul(str, 0, &preset_lpj) ? 1 : 0;
}
__setup("lpj=", lpj_setup);

// Measures one tick with the free-running counter, five times, and keeps
// the estimates that agree.
unsigned long calibrate_delay_direct()
{
	unsigned long pre_start, start, post_start;
	unsigned long pre_end, end, post_end;
	unsigned long start_jiffies;
	unsigned long timer_rate_min, timer_rate_max;
	unsigned long good_timer_sum = 0;
	unsigned long good_timer_count = 0;
	unsigned long measured_times[MAX_DIRECT_CALIBRATION_RETRIES];
	int max = -1; // index of the largest good value
	int min = -1; // and of the smallest

	if (read_current_timer(&pre_start) < 0)
		return 0;

	for (int i = 0; i < MAX_DIRECT_CALIBRATION_RETRIES; i++) {
		pre_start = 0;
		read_current_timer(&start);
		start_jiffies = jiffies;
		while (time_before_eq(jiffies, start_jiffies + 1)) {
			pre_start = start;
			read_current_timer(&start);
		}
		read_current_timer(&post_start);

		pre_end = 0;
		end = post_start;
		while (time_before_eq(jiffies, start_jiffies + 1 + DELAY_CALIBRATION_TICKS)) {
			pre_end = end;
			read_current_timer(&end);
		}
		read_current_timer(&post_end);

		timer_rate_max = (post_end - pre_start) / DELAY_CALIBRATION_TICKS;
		timer_rate_min = (pre_end - post_start) / DELAY_CALIBRATION_TICKS;

		if (start >= post_end)
			pr_notice("calibrate_delay_direct() ignoring timer_rate as we had a TSC wrap around start=%lu >=post_end=%lu\n",
				  start, post_end);
		if (start < post_end && pre_start != 0 && pre_end != 0 &&
		    (timer_rate_max - timer_rate_min) < (timer_rate_max >> 3)) {
			good_timer_count++;
			good_timer_sum += timer_rate_max;
			measured_times[i] = timer_rate_max;
			if (max < 0 || timer_rate_max > measured_times[max])
				max = i;
			if (min < 0 || timer_rate_max < measured_times[min])
				min = i;
		} else {
			measured_times[i] = 0;
		}
	}

	// Drop the estimate farthest from the mean until the rest agree.
	while (good_timer_count > 1) {
		const unsigned long estimate = good_timer_sum / good_timer_count;
		const unsigned long maxdiff = estimate >> 3;

		if (measured_times[max] - measured_times[min] < maxdiff)
			return estimate;

		good_timer_sum = 0;
		good_timer_count = 0;
		if (measured_times[max] - estimate < estimate - measured_times[min]) {
			pr_notice("calibrate_delay_direct() dropping min bogoMips estimate %d = %lu\n", min,
				  measured_times[min]);
			measured_times[min] = 0;
			min = max;
		} else {
			pr_notice("calibrate_delay_direct() dropping max bogoMips estimate %d = %lu\n", max,
				  measured_times[max]);
			measured_times[max] = 0;
			max = min;
		}
		for (int i = 0; i < MAX_DIRECT_CALIBRATION_RETRIES; i++) {
			if (measured_times[i] == 0)
				continue;
			good_timer_count++;
			good_timer_sum += measured_times[i];
			if (measured_times[i] < measured_times[min])
				min = i;
			if (measured_times[i] > measured_times[max])
				max = i;
		}
	}

	pr_notice("calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\nProbably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");
	return 0;
}

// Brackets the loop count between a delay that fits in a tick and one
// that does not, then refines it bit by bit.
unsigned long calibrate_delay_converge()
{
	unsigned long lpj, lpj_base, ticks, loopadd, loopadd_base, chop_limit;
	int trials = 0, band = 0, trial_in_band = 0;

	lpj = (1 << 12);

	// Wait for the start of a tick.
	ticks = jiffies;
	while (ticks == jiffies)
		;
	// Go up in growing bands until the delay spans the tick.
	ticks = jiffies;
	do {
		if (++trial_in_band == (1 << band)) {
			++band;
			trial_in_band = 0;
		}
		__delay(lpj * band);
		trials += band;
	} while (ticks == jiffies);
	// Step back one band.
	trials -= band;
	loopadd_base = lpj * band;
	lpj_base = lpj * trials;

recalibrate:
	lpj = lpj_base;
	loopadd = loopadd_base;

	chop_limit = lpj >> LPS_PREC;
	while (loopadd > chop_limit) {
		lpj += loopadd;
		ticks = jiffies;
		while (ticks == jiffies)
			;
		ticks = jiffies;
		__delay(lpj);
		if (jiffies != ticks) // longer than a tick: back off
			lpj -= loopadd;
		loopadd >>= 1;
	}
	// Every step was kept: a gross underestimate; start again from here
	// with larger steps.
	if (lpj + loopadd * 2 == lpj_base + loopadd_base * 2) {
		lpj_base = lpj;
		loopadd_base <<= 2;
		goto recalibrate;
	}
	return lpj;
}
} // namespace

void calibrate_delay()
{
	unsigned long lpj;
	const unsigned int this_cpu = smp_processor_id();

	if (cpu_loops_per_jiffy[this_cpu]) {
		lpj = cpu_loops_per_jiffy[this_cpu];
		if (!printed)
			pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
	} else if (preset_lpj) {
		lpj = preset_lpj;
		if (!printed)
			pr_info("Calibrating delay loop (skipped) preset value.. ");
	} else if (!printed && lpj_fine) {
		lpj = lpj_fine;
		pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
	} else if ((lpj = calibrate_delay_is_known())) {
		;
	} else if (arch_irqs_disabled()) {
		// The tick cannot advance with interrupts off: measuring would
		// never end. Keep the value the delays already use.
		lpj = loops_per_jiffy;
	} else if ((lpj = calibrate_delay_direct()) != 0) {
		if (!printed)
			pr_info("Calibrating delay using timer specific routine.. ");
	} else {
		if (!printed)
			pr_info("Calibrating delay loop... ");
		lpj = calibrate_delay_converge();
	}
	cpu_loops_per_jiffy[this_cpu] = lpj;
	if (!printed)
		pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100, lpj);

	loops_per_jiffy = lpj;
	printed = true;
	calibration_delay_done();
}
