// The local APIC timer's calibration check against the PM timer: a 100 ms
// run must measure 357,954 PM ticks within 1 %; outside that window the
// APIC and TSC deltas are scaled to the PM timer.
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/string.h>
#include <x86/apic.h>

KTEST(apic_timer, pm_timer_window)
{
	const struct {
		unsigned int deltapm;
		bool referenced;
		long delta, deltatsc; // after the check, from 1,000,000 each
		bool warned;
	} cases[] = {
		{0, false, 1000000, 1000000, false},	     // no PM timer
		{357954, true, 1000000, 1000000, false},     // exact
		{360000, true, 1000000, 1000000, false},     // 0.6 % off
		{354376, true, 1000000, 1000000, false},     // just inside below
		{361532, true, 1000000, 1000000, false},     // just inside above
		{354375, true, 1010099, 1010099, true},	     // the lower bound itself
		{361533, true, 990100, 990100, true},	     // the upper bound itself
		{380000, true, 941984, 941984, true},	     // 6 % slow
		{322159, true, 1111109, 1111109, true},	     // 10 % fast
	};
	for (const auto &c : cases) {
		long delta = 1000000, deltatsc = 1000000;
		ktest_log::capture_start();
		const bool referenced = calibrate_by_pmtimer(c.deltapm, &delta, &deltatsc);
		ktest_log::capture_stop();
		KEXPECT_EQ(referenced, c.referenced);
		KEXPECT_EQ(delta, c.delta);
		KEXPECT_EQ(deltatsc, c.deltatsc);
		KEXPECT_EQ(strstr(ktest_log::captured, "APIC calibration not consistent with PM-Timer") != nullptr,
			   c.warned);
	}
	// The warning states the measured length of the run.
	long delta = 1000000, deltatsc = 1000000;
	ktest_log::capture_start();
	calibrate_by_pmtimer(380000, &delta, &deltatsc);
	ktest_log::capture_stop();
	KEXPECT_TRUE(strstr(ktest_log::captured, "APIC calibration not consistent with PM-Timer: 106ms instead of 100ms") !=
		     nullptr);
	KEXPECT_TRUE(strstr(ktest_log::captured, "APIC delta adjusted to PM-Timer: 941984 (1000000)") != nullptr);
}
