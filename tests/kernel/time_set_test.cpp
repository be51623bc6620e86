// Setting the clocks on the running machine: the time system calls move
// real time and leave monotonic time alone, absolute real-time timers and
// sleeps follow the new time, and cross-timestamps relate a counter value
// to the system clocks. Every test puts the wall clock back.
#include <kavro/clocksource.h>
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/irqflags.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include <kavro/ktime.h>
#include <kavro/restart_block.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>
#include <kavro/timex.h>
#include <x86/page.h>
#include <x86/ptrace.h>
#include <x86/setup.h>
#include <x86/syscall.h>

namespace {
constexpr s64 NS = 1000000000;
constexpr unsigned int CLOCK_REALTIME_BASE = 1; // the hrtimer base of CLOCK_REALTIME

// User memory for the system calls: the last bytes of the identity-mapped
// low memory, which nothing uses once start-up is over.
unsigned long user_scratch() { return (mapped_frame_limit << PAGE_SHIFT) - 64; }
template <typename T> T *scratch_alias() { return __va<T>(user_scratch()); }

// The wall clock as it would read had nobody set it since t0. How far the
// clock has been moved is read from the real-time offset itself, never from
// two clock reads: a virtual processor descheduled between them would show
// as a step.
struct wall_restorer {
	ktime_t real0, mono0, offs0;
	void save()
	{
		mono0 = ktime_get();
		real0 = ktime_get_real();
		offs0 = ktime_mono_to_any(0, TK_OFFS_REAL);
	}
	ktime_t shift() const { return ktime_mono_to_any(0, TK_OFFS_REAL) - offs0; }
	// Steps the clock back by exactly what it was moved.
	int restore() const
	{
		struct timespec64 back = ns_to_timespec64(-shift());
		struct kernel_timex txc = {};
		txc.modes = MOD_SETOFFSET | MOD_NANO;
		txc.time.tv_sec = back.tv_sec;
		txc.time.tv_usec = back.tv_nsec;
		int ret = do_adjtimex(&txc);
		return ret < 0 ? ret : 0;
	}
};

s64 abs64(s64 v) { return v < 0 ? -v : v; }

int settimeofday_call(s64 sec, s32 usec)
{
	s32 *tv = scratch_alias<s32>();
	tv[0] = static_cast<s32>(sec);
	tv[1] = usec;
	struct pt_regs regs = {};
	regs.bx = user_scratch();
	regs.cx = 0;
	return static_cast<int>(__ia32_sys_settimeofday(&regs));
}

int stime_call(s64 sec)
{
	*scratch_alias<s32>() = static_cast<s32>(sec);
	struct pt_regs regs = {};
	regs.bx = user_scratch();
	return static_cast<int>(__ia32_sys_stime32(&regs));
}

struct realtime_sleeper {
	ktime_t until;
	long ret;
	int done;
};

int sleep_until_realtime(void *arg)
{
	auto *s = static_cast<struct realtime_sleeper *>(arg);
	current_restart_block()->nanosleep.type = TT_NONE;
	s->ret = hrtimer_nanosleep(s->until, HRTIMER_MODE_ABS, CLOCK_REALTIME);
	__atomic_store_n(&s->done, 1, __ATOMIC_SEQ_CST);
	return 0;
}

int timer_fired[2];
enum hrtimer_restart mark_fired_abs(struct hrtimer *)
{
	__atomic_store_n(&timer_fired[0], 1, __ATOMIC_SEQ_CST);
	return HRTIMER_NORESTART;
}
enum hrtimer_restart mark_fired_rel(struct hrtimer *)
{
	__atomic_store_n(&timer_fired[1], 1, __ATOMIC_SEQ_CST);
	return HRTIMER_NORESTART;
}

// A device whose clock is the system's real time, captured with the
// current counter value.
int capture_now(ktime_t *device, struct system_counterval *scv, void *ctx)
{
	struct system_time_snapshot snap;
	ktime_get_snapshot(&snap);
	*device = snap.real;
	scv->cycles = snap.cycles;
	scv->cs_id = ctx ? *static_cast<int *>(ctx) : snap.cs_id;
	scv->use_nsecs = false;
	return 0;
}

int capture_fails(ktime_t *, struct system_counterval *, void *) { return -5; }
} // namespace

KTEST(time_set, settimeofday_and_stime_move_real_time_not_monotonic)
{
	struct wall_restorer w;
	w.save();
	const ktime_t boot_off0 = ktime_mono_to_any(0, TK_OFFS_BOOT);
	const ktime_t tai_minus_real = ktime_mono_to_any(0, TK_OFFS_TAI) - ktime_mono_to_any(0, TK_OFFS_REAL);
	const s64 sec0 = w.real0 / NS;

	KEXPECT_EQ(settimeofday_call(sec0 + 1000, 250000), 0);
	ktime_t real = ktime_get_real(), mono = ktime_get();
	KEXPECT_LT(abs64(real - (sec0 + 1000) * NS - 250000000), NS);
	KEXPECT_LT(mono - w.mono0, NS);
	KEXPECT_EQ(ktime_mono_to_any(0, TK_OFFS_BOOT), boot_off0);
	// TAI moves with real time.
	KEXPECT_EQ(ktime_mono_to_any(0, TK_OFFS_TAI) - ktime_mono_to_any(0, TK_OFFS_REAL), tai_minus_real);

	KEXPECT_EQ(stime_call(sec0 - 500), 0);
	real = ktime_get_real();
	KEXPECT_LT(abs64(real - (sec0 - 500) * NS), NS);
	KEXPECT_LT(ktime_get() - w.mono0, NS);

	// Refused: microseconds out of range, and a time before the boot
	// instant's epoch (less than the monotonic time).
	KEXPECT_EQ(settimeofday_call(sec0, 1000000), -22);
	struct timespec64 early = {ktime_get() / NS - 1, 0};
	KEXPECT_EQ(do_settimeofday64(&early), -22);
	KEXPECT_LT(abs64(ktime_get_real() - (sec0 - 500) * NS), NS);

	KEXPECT_EQ(w.restore(), 0);
	KEXPECT_EQ(w.shift(), 0);
}

KTEST(time_set, adjtimex_setoffset_steps_real_time)
{
	struct wall_restorer w;
	w.save();
	struct kernel_timex txc = {};

	txc.modes = MOD_SETOFFSET | MOD_NANO;
	txc.time.tv_sec = -6;
	txc.time.tv_usec = 500000000; // back 5.5 s
	KEXPECT_GE(do_adjtimex(&txc), 0);
	KEXPECT_EQ(w.shift(), -5500000000LL);

	// To 100 ms before the monotonic time, which would put the boot
	// instant before the epoch: refused, nothing moves.
	struct timespec64 back = ns_to_timespec64(-(ktime_mono_to_any(0, TK_OFFS_REAL) + 100000000));
	txc = {};
	txc.modes = MOD_SETOFFSET | MOD_NANO;
	txc.time.tv_sec = back.tv_sec;
	txc.time.tv_usec = back.tv_nsec;
	KEXPECT_EQ(do_adjtimex(&txc), -22);
	KEXPECT_EQ(w.shift(), -5500000000LL);

	KEXPECT_EQ(w.restore(), 0);
}

// The first settimeofday that sets a timezone without a time takes the
// persistent clock for local time and moves the wall clock by the zone.
KTEST(time_set, first_timezone_warps_the_clock)
{
	struct wall_restorer w;
	w.save();
	struct timezone_rec tz = {-60, 0};

	KEXPECT_EQ(do_sys_settimeofday64(nullptr, &tz), 0);
	KEXPECT_EQ(w.shift(), -3600 * NS);
	KEXPECT_LT(ktime_get() - w.mono0, NS);
	// Only once.
	tz = {-120, 0};
	KEXPECT_EQ(do_sys_settimeofday64(nullptr, &tz), 0);
	KEXPECT_EQ(w.shift(), -3600 * NS);

	tz = {0, 0};
	KEXPECT_EQ(do_sys_settimeofday64(nullptr, &tz), 0);
	KEXPECT_EQ(w.restore(), 0);
}

// An absolute real-time timer and sleep end as soon as the clock is set past
// them; a relative real-time timer runs on monotonic time and is not moved.
KTEST(time_set, absolute_realtime_timers_fire_when_the_clock_passes_them)
{
	// High-resolution mode starts once the refined TSC is the clocksource:
	// give it the time (the checks below that need it are skipped without).
	for (int i = 0; i < 400 && !hrtimer_this_cpu_base()->hres_active; i++)
		msleep(10);
	struct wall_restorer w;
	w.save();
	static struct hrtimer abs_timer, rel_timer;
	static struct realtime_sleeper sleeper;

	timer_fired[0] = timer_fired[1] = 0;
	const ktime_t deadline = w.real0 + 30 * NS;
	hrtimer_init(&abs_timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	abs_timer.function = mark_fired_abs;
	hrtimer_start(&abs_timer, deadline, HRTIMER_MODE_ABS);
	hrtimer_init(&rel_timer, CLOCK_REALTIME, HRTIMER_MODE_REL);
	rel_timer.function = mark_fired_rel;
	hrtimer_start(&rel_timer, 30 * NS, HRTIMER_MODE_REL);

	sleeper = {deadline, -1, 0};
	struct task_struct *t = kthread_create_on_node(sleep_until_realtime, &sleeper, -1, "ktest_rtsleep");
	KEXPECT_FALSE(IS_ERR(t));
	if (IS_ERR(t))
		return;
	wake_up_process(t);
	msleep(100);
	KEXPECT_EQ(__atomic_load_n(&sleeper.done, __ATOMIC_SEQ_CST), 0);
	KEXPECT_EQ(__atomic_load_n(&timer_fired[0], __ATOMIC_SEQ_CST), 0);

	const ktime_t set_at = ktime_get();
	struct timespec64 later = ns_to_timespec64(ktime_get_real() + 60 * NS);
	unsigned long flags;
	local_irq_save(flags);
	KEXPECT_EQ(do_settimeofday64(&later), 0);
	struct hrtimer_cpu_base *cb = hrtimer_this_cpu_base();
	if (cb->hres_active) {
		// The timers were told at once, not at the next tick: the
		// real-time base has the new offset and the next event is now due.
		KEXPECT_EQ(cb->clock_base[CLOCK_REALTIME_BASE].offset, ktime_mono_to_any(0, TK_OFFS_REAL));
		KEXPECT_LE(cb->expires_next, ktime_get());
	}
	local_irq_restore(flags);
	for (int i = 0; i < 300 && !(__atomic_load_n(&sleeper.done, __ATOMIC_SEQ_CST) &&
				     __atomic_load_n(&timer_fired[0], __ATOMIC_SEQ_CST));
	     i++)
		msleep(10);
	KEXPECT_EQ(__atomic_load_n(&timer_fired[0], __ATOMIC_SEQ_CST), 1);
	KEXPECT_EQ(__atomic_load_n(&sleeper.done, __ATOMIC_SEQ_CST), 1);
	KEXPECT_EQ(sleeper.ret, 0);
	// Far sooner than the 30 s they were set for.
	KEXPECT_LT(ktime_get() - set_at, 3 * NS);
	KEXPECT_EQ(__atomic_load_n(&timer_fired[1], __ATOMIC_SEQ_CST), 0);
	KEXPECT_TRUE(hrtimer_is_queued(&rel_timer));

	hrtimer_cancel(&rel_timer);
	hrtimer_cancel(&abs_timer);
	KEXPECT_EQ(w.restore(), 0);
}

KTEST(time_set, snapshot_and_cross_timestamp)
{
	struct system_time_snapshot before, history;
	ktime_t real0 = ktime_get_real();
	ktime_t raw0 = ktime_get_raw();
	ktime_get_snapshot(&before);
	KEXPECT_GE(before.real, real0);
	KEXPECT_LT(before.real - real0, NS);
	KEXPECT_GE(before.raw, raw0);
	KEXPECT_LT(before.raw - raw0, NS);

	// One fast read gives the three clocks with the current offsets.
	struct ktime_timestamps fast;
	ktime_get_fast_timestamps(&fast);
	KEXPECT_EQ(static_cast<ktime_t>(fast.boot - fast.mono), ktime_mono_to_any(0, TK_OFFS_BOOT));
	KEXPECT_EQ(static_cast<ktime_t>(fast.real - fast.mono), ktime_mono_to_any(0, TK_OFFS_REAL));
	KEXPECT_LE(static_cast<ktime_t>(fast.mono), ktime_get());

	// The device's time is the real time of the same counter value, so the
	// cross-timestamp's real time equals it (up to the interpolation's
	// rounding should an update fall in between).
	struct system_device_crosststamp xts;
	ktime_get_snapshot(&history);
	KEXPECT_EQ(get_device_system_crosststamp(capture_now, nullptr, &history, &xts), 0);
	KEXPECT_LT(abs64(xts.sys_realtime - xts.device), 1000);
	KEXPECT_GE(xts.sys_monoraw, history.raw);

	KEXPECT_EQ(get_device_system_crosststamp(capture_fails, nullptr, &history, &xts), -5);
	int other = CSID_X86_KVM_CLK;
	if (before.cs_id != other && !timekeeping_clocksource_has_base(other))
		KEXPECT_EQ(get_device_system_crosststamp(capture_now, &other, &history, &xts), -19);
	int generic = CSID_GENERIC;
	if (before.cs_id != generic)
		KEXPECT_EQ(get_device_system_crosststamp(capture_now, &generic, &history, &xts), -19);
}
