// The clocks on the running machine. QEMU's counters follow different
// clocks, so only relations that hold on any time base are checked.
#include <kavro/clocksource.h>
#include <kavro/hrtimer.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/tick.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>

KTEST(time, clocks_never_go_back)
{
	ktime_t prev = ktime_get();
	u64 prev_fast = ktime_get_mono_fast_ns();
	for (int i = 0; i < 2000; i++) {
		ktime_t now = ktime_get();
		u64 fast = ktime_get_mono_fast_ns();
		KEXPECT_GE(now, prev);
		KEXPECT_GE(fast, prev_fast);
		prev = now;
		prev_fast = fast;
	}
	struct timespec64 ts, raw;
	ktime_get_ts64(&ts);
	ktime_get_raw_ts64(&raw);
	KEXPECT_GE(ts.tv_nsec, 0);
	KEXPECT_LT(ts.tv_nsec, 1000000000);
	KEXPECT_GE(raw.tv_sec, 0);
}

KTEST(time, wall_clock_from_the_persistent_clock)
{
	// QEMU's real-time clock starts at the host's date: after 2020.
	KEXPECT_GT(ktime_get_real_seconds(), 1577836800);
	// Real time is monotonic time plus the real offset.
	ktime_t offset = ktime_mono_to_any(0, TK_OFFS_REAL);
	ktime_t mono = ktime_get();
	ktime_t real = ktime_get_real();
	KEXPECT_GE(real - offset, mono);
	KEXPECT_LT(real - offset - mono, 1000000000);
	struct timespec64 boot;
	getboottime64(&boot);
	KEXPECT_GT(boot.tv_sec, 1577836800);
}

KTEST(time, jiffies_is_the_low_word)
{
	// A tick may land between the two reads: take a pair that no tick split.
	u64 j64;
	unsigned long j;
	do {
		j = jiffies;
		j64 = get_jiffies_64();
	} while (j != jiffies);
	KEXPECT_GE(j64, INITIAL_JIFFIES);
	KEXPECT_EQ(static_cast<unsigned long>(j64), j);
}

KTEST(time, a_clocksource_is_current)
{
	KEXPECT_NE(strlen(clocksource_current_name()), 0u);
	KEXPECT_TRUE(timekeeping_max_deferment() > 0);
}

// Suspend and resume on the running machine: monotonic time keeps its
// pace, and whatever sleep was measured moves real and boot time alike.
KTEST(time, suspend_and_resume)
{
	unsigned long flags;
	unsigned int seq0 = ~0u, seq1 = ~0u;
	ktime_t real0, boot0, tai0, real1, boot1, tai1;

	local_irq_save(flags);
	ktime_t mono0 = ktime_get_update_offsets_now(&seq0, &real0, &boot0, &tai0);
	KEXPECT_EQ(timekeeping_suspend(), 0);
	u64 fast0 = ktime_get_mono_fast_ns();
	for (int i = 0; i < 100000; i++)
		barrier();
	// Suspended: the fast reader stands still.
	KEXPECT_EQ(ktime_get_mono_fast_ns(), fast0);
	timekeeping_resume();
	ktime_t mono1 = ktime_get_update_offsets_now(&seq1, &real1, &boot1, &tai1);
	local_irq_restore(flags);

	KEXPECT_GE(mono1, mono0);
	KEXPECT_LT(mono1 - mono0, 1000000000LL);
	// Time slept moves the real and boot offsets by the same amount.
	KEXPECT_GE(boot1, boot0);
	KEXPECT_EQ(real1 - real0, boot1 - boot0);
	KEXPECT_EQ(tai1 - tai0, boot1 - boot0);
	// Either a clock measured the sleep or the RTC layer still may.
	KEXPECT_EQ(timekeeping_rtc_skipresume(), boot1 != boot0);
	// The PIT clocksource counts within one tick only while interrupts are
	// off, so across a long stop it may read behind; every other one may not.
	if (strcmp(clocksource_current_name(), "pit") != 0)
		KEXPECT_GE(ktime_get_mono_fast_ns(), fast0);
}

extern "C" enum hrtimer_restart ktest_timer_list_probe(struct hrtimer *) { return HRTIMER_NORESTART; }

// The SysRq timer list names a queued timer by its function and shows each
// processor's bases and tick device.
KTEST(time, timer_list_shows_queued_timers)
{
	static struct hrtimer probe;
	hrtimer_init(&probe, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	probe.function = ktest_timer_list_probe;
	hrtimer_start(&probe, ktime_get() + 3600LL * 1000000000, HRTIMER_MODE_ABS);

	ktest_log::capture_start();
	sysrq_timer_list_show();
	ktest_log::capture_stop();
	hrtimer_cancel(&probe);

	const char *log = ktest_log::captured;
	const char *expected[] = {
		"Timer List Version: v0.10\nHRTIMER_MAX_CLOCK_BASES: 8\nnow at ",
		"cpu: 0\n clock 0:\n  .base:       ",
		"ktest_timer_list_probe, S:01\n # expires at ",
		"  .hres_active    : ",
		"Tick Device: mode:     ",
		"Broadcast device\n",
		"tick_broadcast_mask: ",
		"Per CPU device: 0\nClock Event Device: ",
	};
	for (const char *e : expected)
		KEXPECT_TRUE(strstr(log, e) != nullptr);
}
