// The POSIX clock and timer calls and the interval timers, made through
// the system-call table from process 1 with user buffers: the clock table
// in both time layouts, sleeps, timer ids, settings, expiry signals with
// their records and overruns, SIGALRM and its periodic reload.
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/kernel_stat.h>
#include <kavro/ktest.h>
#include <kavro/smp.h>
#include <x86/io.h>
#include <kavro/posix_timers.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/timekeeping.h>
#include <kavro/timex.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "user_pages.h"

// A check the rest of the case depends on (evaluated once).
#define KASSERT_TRUE(cond)                      \
	do {                                    \
		const bool kassert_ok_ = (cond); \
		KEXPECT_TRUE(kassert_ok_);      \
		if (!kassert_ok_)               \
			return;                 \
	} while (0)
#define KASSERT_EQ(a, b) KASSERT_TRUE((a) == (b))

namespace {
using ktest_user::USER_BASE;

enum : unsigned int {
	NR_ALARM = 27, NR_SETITIMER = 104, NR_GETITIMER = 105, NR_TIMER_CREATE = 259, NR_TIMER_SETTIME32 = 260,
	NR_TIMER_GETTIME32 = 261, NR_TIMER_GETOVERRUN = 262, NR_TIMER_DELETE = 263, NR_CLOCK_SETTIME32 = 264,
	NR_CLOCK_GETTIME32 = 265, NR_CLOCK_GETRES32 = 266, NR_CLOCK_NANOSLEEP32 = 267, NR_CLOCK_GETTIME = 403,
	NR_CLOCK_SETTIME = 404, NR_CLOCK_GETRES = 406, NR_CLOCK_NANOSLEEP = 407, NR_TIMER_GETTIME = 408,
	NR_TIMER_SETTIME = 409,
};
constexpr s64 NS = 1000000000LL;

long call(unsigned int nr, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0)
{
	struct pt_regs regs = {};
	regs.bx = a;
	regs.cx = b;
	regs.dx = c;
	regs.si = d;
	return ia32_sys_call(&regs, nr);
}

struct user_page {
	u8 *k;
	user_page() { k = static_cast<u8 *>(ktest_user::map_user_page(USER_BASE)); }
	~user_page() { ktest_user::unmap_user_page(USER_BASE); }
	template <typename T>
	T *at(unsigned long off) const
	{
		return reinterpret_cast<T *>(k + off);
	}
	static unsigned long u(unsigned long off) { return USER_BASE + off; }
};

struct ts64 {
	s64 sec;
	s64 nsec;
};
struct ts32 {
	s32 sec;
	s32 nsec;
};
struct its64 {
	ts64 interval, value;
};
struct itv32 {
	s32 isec, iusec, vsec, vusec;
};
struct sigev {
	u32 value;
	s32 signo;
	s32 notify;
	s32 tid;
	u32 pad[12];
};

s64 ns_of(const ts64 &t) { return t.sec * NS + t.nsec; }

// Blocks a signal for the scope, so that it stays pending for the test to
// look at, and drops whatever is left of it at the end.
struct blocked_signal {
	int sig;
	u64 old;
	explicit blocked_signal(int s) : sig(s) { sigprocmask(0, sig_bit(s), &old); }
	~blocked_signal()
	{
		struct siginfo info;
		while (take(&info))
			;
		sigprocmask(2, old, nullptr);
	}
	bool pending() const
	{
		return sigismember(&current->group->group_pending.signal, sig) ||
		       sigismember(&current->private_pending.signal, sig);
	}
	int take(struct siginfo *info) const
	{
		enum pid_type type;
		_raw_spin_lock_irq(&current->handlers->lock);
		const int got = dequeue_signal(~sig_bit(sig), info, &type);
		_raw_spin_unlock_irq(&current->handlers->lock);
		return got;
	}
};

// Sleeps ms milliseconds of monotonic time through clock_nanosleep.
void sleep_ms(const user_page &pg, long ms)
{
	*pg.at<ts64>(0xf00) = {0, ms * 1000000};
	call(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, 0, user_page::u(0xf00), 0);
}

// Waits (in steps of 5 ms of monotonic time, at most 2 s) for a blocked
// signal to become pending.
bool wait_pending(const user_page &pg, const blocked_signal &b)
{
	for (int i = 0; i < 400 && !b.pending(); i++)
		sleep_ms(pg, 5);
	return b.pending();
}
} // namespace

KTEST(posix_timers, clock_table_in_both_layouts)
{
	user_page pg;
	KASSERT_TRUE(pg.k);
	const struct {
		int id;
		long get, res_ns;
	} cases[] = {
		{CLOCK_REALTIME, 0, -1},     {CLOCK_MONOTONIC, 0, -1},	 {CLOCK_PROCESS_CPUTIME_ID, 0, 1},
		{CLOCK_THREAD_CPUTIME_ID, 0, 1}, {CLOCK_MONOTONIC_RAW, 0, -1}, {CLOCK_REALTIME_COARSE, 0, 10000000},
		{CLOCK_MONOTONIC_COARSE, 0, 10000000}, {CLOCK_BOOTTIME, 0, -1}, {CLOCK_REALTIME_ALARM, -EINVAL, -2},
		{CLOCK_BOOTTIME_ALARM, -EINVAL, -2}, {10, -EINVAL, -2}, {CLOCK_TAI, 0, -1},
		{12, -EINVAL, -2}, {16, -EINVAL, -2},
		// Process 1's profiling clock, its scheduler thread clock, and a
		// descriptor clock (none exists).
		{static_cast<int>(~1u << 3), 0, 10000000}, {static_cast<int>((~1u << 3) | 6), 0, 1},
		{static_cast<int>((~0u << 3) | 3), -EINVAL, -2},
	};
	for (const auto &c : cases) {
		memset(pg.k, 0xa5, 64);
		KEXPECT_EQ(call(NR_CLOCK_GETTIME, static_cast<unsigned long>(c.id), user_page::u(0)), c.get);
		KEXPECT_EQ(call(NR_CLOCK_GETTIME32, static_cast<unsigned long>(c.id), user_page::u(32)), c.get);
		if (!c.get) {
			const ts64 t64 = *pg.at<ts64>(0);
			const ts32 t32 = *pg.at<ts32>(32);
			KEXPECT_TRUE(t64.nsec >= 0 && t64.nsec < NS);
			KEXPECT_TRUE(t32.nsec >= 0 && t32.nsec < NS);
			// The 32-bit form read later never reads earlier.
			KEXPECT_TRUE(t32.sec > t64.sec || (t32.sec == t64.sec && t32.nsec >= t64.nsec) ||
				     c.id == CLOCK_REALTIME_COARSE || c.id == CLOCK_MONOTONIC_COARSE);
		}
		const long want_res = c.res_ns == -2 ? -EINVAL : 0;
		KEXPECT_EQ(call(NR_CLOCK_GETRES, static_cast<unsigned long>(c.id), user_page::u(64)), want_res);
		KEXPECT_EQ(call(NR_CLOCK_GETRES32, static_cast<unsigned long>(c.id), user_page::u(96)), want_res);
		KEXPECT_EQ(call(NR_CLOCK_GETRES, static_cast<unsigned long>(c.id), 0), want_res);
		if (!want_res) {
			const long res = c.res_ns == -1 ? static_cast<long>(hrtimer_resolution) : c.res_ns;
			KEXPECT_EQ(pg.at<ts64>(64)->sec, 0);
			KEXPECT_EQ(pg.at<ts64>(64)->nsec, res);
			KEXPECT_EQ(pg.at<ts32>(96)->nsec, res);
		}
	}
	// Monotonic time read through the call lies between two kernel reads.
	const ktime_t before = ktime_get();
	KEXPECT_EQ(call(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, user_page::u(0)), 0);
	const ktime_t after = ktime_get();
	KEXPECT_TRUE(ns_of(*pg.at<ts64>(0)) >= before && ns_of(*pg.at<ts64>(0)) <= after);
	// Bad destinations.
	KEXPECT_EQ(call(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, 0xC0000000ul), -EFAULT);
	KEXPECT_EQ(call(NR_CLOCK_GETTIME32, CLOCK_REALTIME, 0x10000000ul), -EFAULT);
	KEXPECT_EQ(call(NR_CLOCK_GETRES, CLOCK_MONOTONIC, 0xC0000000ul), -EFAULT);
}

KTEST(posix_timers, clock_settime_goes_through_the_table)
{
	user_page pg;
	KASSERT_TRUE(pg.k);
	*pg.at<ts64>(0) = {100, 0};
	*pg.at<ts32>(32) = {100, 0};
	KEXPECT_EQ(call(NR_CLOCK_SETTIME, CLOCK_MONOTONIC, user_page::u(0)), -EINVAL);
	KEXPECT_EQ(call(NR_CLOCK_SETTIME32, CLOCK_BOOTTIME, user_page::u(32)), -EINVAL);
	KEXPECT_EQ(call(NR_CLOCK_SETTIME, 10, user_page::u(0)), -EINVAL);
	// A CPU clock exists but cannot be set.
	KEXPECT_EQ(call(NR_CLOCK_SETTIME, CLOCK_PROCESS_CPUTIME_ID, user_page::u(0)), -EINVAL);
	KEXPECT_EQ(call(NR_CLOCK_SETTIME, static_cast<unsigned long>(-6), user_page::u(0)), -EPERM);
	// Real time: the setter's checks apply (a bad nanosecond field).
	*pg.at<ts64>(0) = {100, NS};
	KEXPECT_EQ(call(NR_CLOCK_SETTIME, CLOCK_REALTIME, user_page::u(0)), -EINVAL);
	KEXPECT_EQ(call(NR_CLOCK_SETTIME, CLOCK_REALTIME, 0xC0000000ul), -EFAULT);
	// Setting real time to itself moves it, not the monotonic clock.
	struct timespec64 now;
	ktime_get_real_ts64(&now);
	*pg.at<ts64>(0) = {now.tv_sec + 1, now.tv_nsec};
	const ktime_t mono0 = ktime_get();
	KEXPECT_EQ(call(NR_CLOCK_SETTIME, CLOCK_REALTIME, user_page::u(0)), 0);
	KEXPECT_TRUE(ktime_get_real() - (now.tv_sec * NS + now.tv_nsec) >= NS);
	KEXPECT_TRUE(ktime_get() - mono0 < NS);
	ktime_get_real_ts64(&now);
	*pg.at<ts64>(0) = {now.tv_sec - 1, now.tv_nsec};
	KEXPECT_EQ(call(NR_CLOCK_SETTIME, CLOCK_REALTIME, user_page::u(0)), 0);
}

KTEST(posix_timers, clock_nanosleep_through_the_table)
{
	user_page pg;
	KASSERT_TRUE(pg.k);
	*pg.at<ts64>(0) = {0, 1000000};
	*pg.at<ts32>(32) = {0, 1000000};
	// No clock, no sleep on the clock, an alarm clock without a wake-up
	// device, a CPU clock, a bad request.
	KEXPECT_EQ(call(NR_CLOCK_NANOSLEEP, 10, 0, user_page::u(0), 0), -EINVAL);
	KEXPECT_EQ(call(NR_CLOCK_NANOSLEEP, 12, 0, user_page::u(0), 0), -EINVAL);
	KEXPECT_EQ(call(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC_RAW, 0, user_page::u(0), 0), -EOPNOTSUPP);
	KEXPECT_EQ(call(NR_CLOCK_NANOSLEEP32, CLOCK_REALTIME_COARSE, 0, user_page::u(32), 0), -EOPNOTSUPP);
	KEXPECT_EQ(call(NR_CLOCK_NANOSLEEP, CLOCK_BOOTTIME_ALARM, 0, user_page::u(0), 0), -EOPNOTSUPP);
	KEXPECT_EQ(call(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, 0, 0xC0000000ul, 0), -EFAULT);
	*pg.at<ts64>(64) = {0, NS};
	KEXPECT_EQ(call(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, 0, user_page::u(64), 0), -EINVAL);
	*pg.at<ts64>(64) = {-1, 0};
	KEXPECT_EQ(call(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, 0, user_page::u(64), 0), -EINVAL);

	// Relative sleeps on each hrtimer clock last at least the request.
	const int clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_TAI};
	for (int id : clocks) {
		const ktime_t t0 = ktime_get();
		KEXPECT_EQ(call(NR_CLOCK_NANOSLEEP, static_cast<unsigned long>(id), 0, user_page::u(0), 0), 0);
		KEXPECT_EQ(call(NR_CLOCK_NANOSLEEP32, static_cast<unsigned long>(id), 0, user_page::u(32), 0), 0);
		KEXPECT_TRUE(ktime_get() - t0 >= 2000000);
	}
	// An absolute sleep that ended already returns at once and never
	// writes the remaining time.
	KEXPECT_EQ(call(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, user_page::u(64)), 0);
	memset(pg.k + 128, 0x5a, 16);
	KEXPECT_EQ(call(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, TIMER_ABSTIME, user_page::u(64), user_page::u(128)), 0);
	KEXPECT_EQ(pg.k[128], 0x5a);
	KEXPECT_EQ(pg.k[143], 0x5a);
	// An absolute sleep until 3 ms ahead ends at or after that point.
	ts64 until = *pg.at<ts64>(64);
	until.nsec += 3000000;
	if (until.nsec >= NS) {
		until.nsec -= NS;
		until.sec++;
	}
	*pg.at<ts64>(64) = until;
	KEXPECT_EQ(call(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, TIMER_ABSTIME, user_page::u(64), user_page::u(128)), 0);
	KEXPECT_TRUE(ktime_get() >= ns_of(until));
	KEXPECT_EQ(pg.k[128], 0x5a);
}

KTEST(posix_timers, interval_timer_arguments_and_alarm)
{
	user_page pg;
	KASSERT_TRUE(pg.k);
	const itv32 bad[] = {{0, 0, 0, 1000000}, {0, 1000000, 1, 0}, {0, 0, -1, 0}, {-1, 0, 1, 0}, {0, -1, 1, 0}};
	for (const auto &b : bad) {
		*pg.at<itv32>(0) = b;
		KEXPECT_EQ(call(NR_SETITIMER, ITIMER_REAL, user_page::u(0), 0), -EINVAL);
	}
	*pg.at<itv32>(0) = {0, 0, 1, 0};
	KEXPECT_EQ(call(NR_SETITIMER, 3, user_page::u(0), 0), -EINVAL);
	KEXPECT_EQ(call(NR_GETITIMER, 3, user_page::u(16)), -EINVAL);
	KEXPECT_EQ(call(NR_SETITIMER, ITIMER_REAL, 0xC0000000ul, 0), -EFAULT);
	KEXPECT_EQ(call(NR_GETITIMER, ITIMER_REAL, 0xC0000000ul), -EFAULT);

	// Arm 5 s with a 2.5 s interval; read back; the old value comes back.
	*pg.at<itv32>(0) = {2, 500000, 5, 0};
	KEXPECT_EQ(call(NR_SETITIMER, ITIMER_REAL, user_page::u(0), user_page::u(16)), 0);
	KEXPECT_EQ(pg.at<itv32>(16)->vsec, 0);
	KEXPECT_EQ(pg.at<itv32>(16)->vusec, 0);
	KEXPECT_EQ(call(NR_GETITIMER, ITIMER_REAL, user_page::u(32)), 0);
	const itv32 got = *pg.at<itv32>(32);
	KEXPECT_EQ(got.isec, 2);
	KEXPECT_EQ(got.iusec, 500000);
	KEXPECT_TRUE((got.vsec == 4 && got.vusec > 0) || (got.vsec == 5 && got.vusec == 0));
	// alarm replaces it and reports the rounded remaining seconds.
	KEXPECT_EQ(call(NR_ALARM, 0xffffffffUL), 5);
	KEXPECT_EQ(call(NR_GETITIMER, ITIMER_REAL, user_page::u(32)), 0);
	KEXPECT_EQ(pg.at<itv32>(32)->isec, 0);
	KEXPECT_TRUE(pg.at<itv32>(32)->vsec >= 2147483646);
	KEXPECT_EQ(call(NR_ALARM, 0), 2147483647);
	KEXPECT_EQ(call(NR_ALARM, 0), 0);
	// A pending alarm with less than half a second left still reports 1.
	*pg.at<itv32>(0) = {0, 0, 0, 100000};
	KEXPECT_EQ(call(NR_SETITIMER, ITIMER_REAL, user_page::u(0), 0), 0);
	{
		blocked_signal b(SIGALRM);
		KEXPECT_EQ(call(NR_ALARM, 0), 1);
	}
	// The CPU interval timers keep their setting, one tick added.
	*pg.at<itv32>(0) = {0, 0, 1, 0};
	KEXPECT_EQ(call(NR_SETITIMER, ITIMER_VIRTUAL, user_page::u(0), 0), 0);
	KEXPECT_EQ(call(NR_GETITIMER, ITIMER_VIRTUAL, user_page::u(32)), 0);
	KEXPECT_TRUE(pg.at<itv32>(32)->vsec == 1 || (pg.at<itv32>(32)->vsec == 0 && pg.at<itv32>(32)->vusec > 900000));
	KEXPECT_EQ(call(NR_SETITIMER, ITIMER_VIRTUAL, 0, user_page::u(16)), 0);
	KEXPECT_TRUE(pg.at<itv32>(16)->vsec == 1 || pg.at<itv32>(16)->vusec > 900000);
	KEXPECT_EQ(call(NR_GETITIMER, ITIMER_VIRTUAL, user_page::u(32)), 0);
	KEXPECT_EQ(pg.at<itv32>(32)->vsec, 0);
	KEXPECT_EQ(pg.at<itv32>(32)->vusec, 0);
}

KTEST(posix_timers, real_interval_timer_sends_sigalrm_and_reloads)
{
	user_page pg;
	KASSERT_TRUE(pg.k);
	blocked_signal b(SIGALRM);
	*pg.at<itv32>(0) = {0, 20000, 0, 10000};
	KEXPECT_EQ(call(NR_SETITIMER, ITIMER_REAL, user_page::u(0), 0), 0);
	KASSERT_TRUE(wait_pending(pg, b));
	struct thread_group_struct *sig = current->group;
	// Expired, signal pending: not queued, but still reads as armed.
	KEXPECT_FALSE(hrtimer_is_queued(&sig->real_timer));
	KEXPECT_EQ(call(NR_GETITIMER, ITIMER_REAL, user_page::u(32)), 0);
	KEXPECT_EQ(pg.at<itv32>(32)->iusec, 20000);
	struct siginfo info;
	KEXPECT_EQ(b.take(&info), SIGALRM);
	KEXPECT_EQ(info.si_code, static_cast<int>(SI_FROM_KERNEL));
	// Taking the signal starts the next period, one interval past the
	// last expiry that has gone by.
	KEXPECT_TRUE(hrtimer_is_queued(&sig->real_timer));
	KEXPECT_EQ(call(NR_GETITIMER, ITIMER_REAL, user_page::u(32)), 0);
	KEXPECT_TRUE(pg.at<itv32>(32)->vsec == 0 && pg.at<itv32>(32)->vusec > 1 && pg.at<itv32>(32)->vusec <= 20000);
	KEXPECT_TRUE(wait_pending(pg, b));
	// Disarming stops it for good and reports the setting it had.
	struct itimerspec64 zero = {}, old;
	memset(&old, 0x5a, sizeof(old));
	KEXPECT_EQ(do_setitimer(ITIMER_REAL, &zero, &old), 0);
	KEXPECT_EQ(old.it_interval.tv_sec, 0);
	KEXPECT_EQ(old.it_interval.tv_nsec, 20000000);
	// Expired with its signal still pending, it was not running.
	KEXPECT_TRUE(old.it_value.tv_sec == 0 && old.it_value.tv_nsec == 0);
	KEXPECT_EQ(b.take(&info), SIGALRM);
	KEXPECT_FALSE(hrtimer_is_queued(&sig->real_timer));
}

KTEST(posix_timers, timer_create_ids_and_sigevents)
{
	user_page pg;
	KASSERT_TRUE(pg.k);
	KEXPECT_EQ(call(NR_TIMER_CREATE, 10, 0, user_page::u(0)), -EINVAL);
	KEXPECT_EQ(call(NR_TIMER_CREATE, 12, 0, user_page::u(0)), -EINVAL);
	KEXPECT_EQ(call(NR_TIMER_CREATE, CLOCK_MONOTONIC_RAW, 0, user_page::u(0)), -EOPNOTSUPP);
	KEXPECT_EQ(call(NR_TIMER_CREATE, CLOCK_REALTIME_ALARM, 0, user_page::u(0)), -EOPNOTSUPP);
	// Bad sigevents.
	const sigev bad[] = {{0, 0, SIGEV_SIGNAL, 0, {}}, {0, 65, SIGEV_SIGNAL, 0, {}}, {0, 10, 3, 0, {}},
			     {0, 10, SIGEV_THREAD_ID, 2, {}}, {0, 10, SIGEV_THREAD_ID, 99999, {}}};
	for (const auto &e : bad) {
		*pg.at<sigev>(64) = e;
		KEXPECT_EQ(call(NR_TIMER_CREATE, CLOCK_MONOTONIC, user_page::u(64), user_page::u(0)), -EINVAL);
	}
	KEXPECT_EQ(call(NR_TIMER_CREATE, CLOCK_MONOTONIC, 0xC0000000ul, user_page::u(0)), -EFAULT);

	// Ids follow each other; a freed id is not taken again at once.
	int ids[4];
	for (int i = 0; i < 3; i++) {
		KEXPECT_EQ(call(NR_TIMER_CREATE, CLOCK_MONOTONIC, 0, user_page::u(0)), 0);
		ids[i] = *pg.at<int>(0);
	}
	KEXPECT_EQ(ids[1], ids[0] + 1);
	KEXPECT_EQ(ids[2], ids[1] + 1);
	KEXPECT_EQ(call(NR_TIMER_DELETE, static_cast<unsigned long>(ids[1])), 0);
	KEXPECT_EQ(call(NR_TIMER_DELETE, static_cast<unsigned long>(ids[1])), -EINVAL);
	*pg.at<sigev>(64) = {7, SIGUSR1, SIGEV_NONE, 0, {}};
	KEXPECT_EQ(call(NR_TIMER_CREATE, CLOCK_REALTIME, user_page::u(64), user_page::u(0)), 0);
	ids[3] = *pg.at<int>(0);
	KEXPECT_EQ(ids[3], ids[2] + 1);
	// A fault writing the id destroys the new timer again.
	KEXPECT_EQ(call(NR_TIMER_CREATE, CLOCK_MONOTONIC, 0, 0xC0000000ul), -EFAULT);
	KEXPECT_EQ(call(NR_TIMER_GETTIME, static_cast<unsigned long>(ids[3] + 1), user_page::u(128)), -EINVAL);
	KEXPECT_EQ(call(NR_TIMER_GETOVERRUN, static_cast<unsigned long>(-1)), -EINVAL);
	for (int i : (const int[]){ids[0], ids[2], ids[3]})
		KEXPECT_EQ(call(NR_TIMER_DELETE, static_cast<unsigned long>(i)), 0);
	KEXPECT_TRUE(list_empty(&current->group->posix_timers));
}

KTEST(posix_timers, timer_settings_and_expiry_signal)
{
	user_page pg;
	KASSERT_TRUE(pg.k);
	blocked_signal b(SIGALRM);
	KASSERT_EQ(call(NR_TIMER_CREATE, CLOCK_MONOTONIC, 0, user_page::u(0)), 0);
	const int id = *pg.at<int>(0);
	// Invalid settings.
	*pg.at<its64>(64) = {{0, 0}, {0, NS}};
	KEXPECT_EQ(call(NR_TIMER_SETTIME, static_cast<unsigned long>(id), 0, user_page::u(64), 0), -EINVAL);
	*pg.at<its64>(64) = {{-1, 0}, {1, 0}};
	KEXPECT_EQ(call(NR_TIMER_SETTIME, static_cast<unsigned long>(id), 0, user_page::u(64), 0), -EINVAL);
	KEXPECT_EQ(call(NR_TIMER_SETTIME, static_cast<unsigned long>(id + 100), 0, user_page::u(64), 0), -EINVAL);
	// Arm for 5 s, read it back in both layouts, then disarm with the
	// old value returned.
	*pg.at<its64>(64) = {{0, 0}, {5, 0}};
	KEXPECT_EQ(call(NR_TIMER_SETTIME, static_cast<unsigned long>(id), 0, user_page::u(64), 0), 0);
	KEXPECT_EQ(call(NR_TIMER_GETTIME, static_cast<unsigned long>(id), user_page::u(128)), 0);
	const s64 left = ns_of(pg.at<its64>(128)->value);
	KEXPECT_TRUE(left > 4 * NS && left <= 5 * NS);
	KEXPECT_EQ(call(NR_TIMER_GETTIME32, static_cast<unsigned long>(id), user_page::u(192)), 0);
	KEXPECT_TRUE(pg.at<ts32>(200)->sec == 4 || pg.at<ts32>(200)->sec == 5);
	*pg.at<its64>(64) = {{0, 0}, {0, 0}};
	KEXPECT_EQ(call(NR_TIMER_SETTIME, static_cast<unsigned long>(id), 0, user_page::u(64), user_page::u(256)), 0);
	KEXPECT_TRUE(ns_of(pg.at<its64>(256)->value) > 4 * NS);
	KEXPECT_EQ(call(NR_TIMER_GETTIME, static_cast<unsigned long>(id), user_page::u(128)), 0);
	KEXPECT_EQ(ns_of(pg.at<its64>(128)->value), 0);

	// A one-shot 1 ms timer (32-bit layout) fires: SIGALRM with the
	// timer's record, and reads back all zeros.
	*pg.at<ts32>(64) = {0, 0};
	*pg.at<ts32>(72) = {0, 1000000};
	KEXPECT_EQ(call(NR_TIMER_SETTIME32, static_cast<unsigned long>(id), 0, user_page::u(64), 0), 0);
	KASSERT_TRUE(wait_pending(pg, b));
	KEXPECT_EQ(call(NR_TIMER_GETTIME, static_cast<unsigned long>(id), user_page::u(128)), 0);
	KEXPECT_EQ(ns_of(pg.at<its64>(128)->value), 0);
	KEXPECT_EQ(ns_of(pg.at<its64>(128)->interval), 0);
	struct siginfo info;
	KEXPECT_EQ(b.take(&info), SIGALRM);
	KEXPECT_EQ(info.si_code, SI_TIMER);
	KEXPECT_EQ(info.timer.tid, id);
	KEXPECT_EQ(info.timer.value, static_cast<unsigned long>(id));
	KEXPECT_EQ(info.timer.overrun, 0);
	KEXPECT_EQ(info.timer.sys_private, 0);
	KEXPECT_EQ(call(NR_TIMER_GETOVERRUN, static_cast<unsigned long>(id)), 0);

	// An absolute timer in the past fires at once.
	*pg.at<its64>(64) = {{0, 0}, {0, 1}};
	KEXPECT_EQ(call(NR_TIMER_SETTIME, static_cast<unsigned long>(id), TIMER_ABSTIME, user_page::u(64), 0), 0);
	KEXPECT_TRUE(wait_pending(pg, b));
	KEXPECT_EQ(b.take(&info), SIGALRM);
	KEXPECT_EQ(call(NR_TIMER_DELETE, static_cast<unsigned long>(id)), 0);
}

KTEST(posix_timers, periodic_timer_counts_overruns_while_its_signal_waits)
{
	user_page pg;
	KASSERT_TRUE(pg.k);
	blocked_signal b(SIGUSR2);
	*pg.at<sigev>(64) = {0x1234, SIGUSR2, SIGEV_SIGNAL | SIGEV_THREAD_ID, task_pid_vnr(current), {}};
	KASSERT_EQ(call(NR_TIMER_CREATE, CLOCK_BOOTTIME, user_page::u(64), user_page::u(0)), 0);
	const int id = *pg.at<int>(0);
	// A 10 ms period: no shorter than the timers' resolution before the
	// switch to high resolution.
	*pg.at<its64>(128) = {{0, 10000000}, {0, 10000000}};
	KEXPECT_EQ(call(NR_TIMER_SETTIME, static_cast<unsigned long>(id), 0, user_page::u(128), 0), 0);
	KASSERT_TRUE(wait_pending(pg, b));
	// Thread-directed.
	KEXPECT_TRUE(sigismember(&current->private_pending.signal, SIGUSR2));
	// While the signal waits the timer is not re-armed, yet reads as the
	// time to its next period, never zero.
	sleep_ms(pg, 100);
	KEXPECT_EQ(call(NR_TIMER_GETTIME, static_cast<unsigned long>(id), user_page::u(192)), 0);
	const s64 next = ns_of(pg.at<its64>(192)->value);
	// Forwarded to the next period, not the 1 ns of a signal still due.
	KEXPECT_TRUE(next > 1 && next <= 10000000);
	KEXPECT_EQ(ns_of(pg.at<its64>(192)->interval), 10000000);
	struct siginfo info;
	KEXPECT_EQ(b.take(&info), SIGUSR2);
	KEXPECT_EQ(info.si_code, SI_TIMER);
	KEXPECT_EQ(info.timer.value, 0x1234ul);
	// At least the 100 ms slept went by as overruns.
	KEXPECT_TRUE(info.timer.overrun >= 9);
	KEXPECT_EQ(call(NR_TIMER_GETOVERRUN, static_cast<unsigned long>(id)), info.timer.overrun);
	// Taking the signal re-armed it: it fires again.
	KEXPECT_TRUE(wait_pending(pg, b));
	KEXPECT_EQ(call(NR_TIMER_DELETE, static_cast<unsigned long>(id)), 0);
	// The queued entry goes with the signal.
	KEXPECT_EQ(b.take(&info), SIGUSR2);
}

KTEST(posix_timers, sigev_none_timer_reads_its_own_expiry)
{
	user_page pg;
	KASSERT_TRUE(pg.k);
	*pg.at<sigev>(64) = {0, 0, SIGEV_NONE, 0, {}};
	KASSERT_EQ(call(NR_TIMER_CREATE, CLOCK_MONOTONIC, user_page::u(64), user_page::u(0)), 0);
	const int id = *pg.at<int>(0);
	*pg.at<its64>(128) = {{0, 0}, {0, 2000000}};
	KEXPECT_EQ(call(NR_TIMER_SETTIME, static_cast<unsigned long>(id), 0, user_page::u(128), 0), 0);
	KEXPECT_EQ(call(NR_TIMER_GETTIME, static_cast<unsigned long>(id), user_page::u(192)), 0);
	KEXPECT_TRUE(ns_of(pg.at<its64>(192)->value) > 0);
	sleep_ms(pg, 5);
	// Past its expiry it reads zero: no signal is ever to come.
	KEXPECT_EQ(call(NR_TIMER_GETTIME, static_cast<unsigned long>(id), user_page::u(192)), 0);
	KEXPECT_EQ(ns_of(pg.at<its64>(192)->value), 0);
	KEXPECT_EQ(call(NR_TIMER_DELETE, static_cast<unsigned long>(id)), 0);
}

KTEST(posix_timers, ticks_charge_system_time_and_reports_add_up)
{
	struct task_struct *p = current;
	const u64 st0 = p->stime, ut0 = p->utime;
	const u64 sys0 = kcpustat_cpu(smp_processor_id())->cpustat[CPUTIME_SYSTEM];
	u64 prev_ut = 0, prev_st = 0;
	task_cputime_adjusted(p, &prev_ut, &prev_st);
	// Run 60 ms of processor time in the kernel, ticks on.
	const u64 run0 = task_sched_runtime(p);
	while (task_sched_runtime(p) - run0 < 60000000)
		cpu_relax();
	// Kernel-mode ticks are system time, of the task and the processor.
	KEXPECT_TRUE(p->stime - st0 >= 10000000);
	KEXPECT_EQ(p->utime, ut0);
	KEXPECT_TRUE(kcpustat_cpu(smp_processor_id())->cpustat[CPUTIME_SYSTEM] - sys0 >= 10000000);
	// The reported split adds up to the run time and never goes back.
	for (int i = 0; i < 3; i++) {
		u64 ut, st;
		task_cputime_adjusted(p, &ut, &st);
		const u64 rt = task_sched_runtime(p);
		KEXPECT_TRUE(ut >= prev_ut && st >= prev_st);
		KEXPECT_TRUE(ut + st <= rt);
		KEXPECT_TRUE(st > 0);
		prev_ut = ut;
		prev_st = st;
	}
	// The process totals include the thread's.
	struct task_cputime tg;
	thread_group_cputime(p, &tg);
	KEXPECT_TRUE(tg.stime >= p->stime && tg.sum_exec_runtime >= run0 + 60000000);
	u64 gut, gst;
	thread_group_cputime_adjusted(p, &gut, &gst);
	KEXPECT_TRUE(gut + gst >= prev_ut + prev_st);
}

KTEST(posix_timers, ignored_and_stale_timer_signals)
{
	user_page pg;
	KASSERT_TRUE(pg.k);
	// Ignored: nothing is queued, but the periodic timer keeps running.
	struct k_sigaction ign = {}, old = {};
	ign.handler = SIG_IGN_HANDLER;
	KASSERT_EQ(do_sigaction(SIGUSR2, &ign, &old), 0);
	*pg.at<sigev>(64) = {0, SIGUSR2, SIGEV_SIGNAL, 0, {}};
	KASSERT_EQ(call(NR_TIMER_CREATE, CLOCK_MONOTONIC, user_page::u(64), user_page::u(0)), 0);
	int id = *pg.at<int>(0);
	*pg.at<its64>(128) = {{0, 10000000}, {0, 10000000}};
	KEXPECT_EQ(call(NR_TIMER_SETTIME, static_cast<unsigned long>(id), 0, user_page::u(128), 0), 0);
	sleep_ms(pg, 50);
	KEXPECT_FALSE(sigismember(&current->group->group_pending.signal, SIGUSR2));
	KEXPECT_EQ(call(NR_TIMER_GETTIME, static_cast<unsigned long>(id), user_page::u(192)), 0);
	const s64 next = ns_of(pg.at<its64>(192)->value);
	KEXPECT_TRUE(next > 1 && next <= 20000000);
	{
		// Still running: once the signal is blocked (so no longer
		// ignored) the next expiry queues it.
		blocked_signal b(SIGUSR2);
		KEXPECT_TRUE(wait_pending(pg, b));
		KEXPECT_EQ(call(NR_TIMER_DELETE, static_cast<unsigned long>(id)), 0);
	}
	do_sigaction(SIGUSR2, &old, nullptr);

	// A signal queued before timer_settime re-armed the timer does not
	// re-arm it again when it is taken, nor report overruns.
	blocked_signal b(SIGUSR2);
	KASSERT_EQ(call(NR_TIMER_CREATE, CLOCK_MONOTONIC, user_page::u(64), user_page::u(0)), 0);
	id = *pg.at<int>(0);
	KEXPECT_EQ(call(NR_TIMER_SETTIME, static_cast<unsigned long>(id), 0, user_page::u(128), 0), 0);
	KASSERT_TRUE(wait_pending(pg, b));
	*pg.at<its64>(128) = {{5, 0}, {5, 0}};
	KEXPECT_EQ(call(NR_TIMER_SETTIME, static_cast<unsigned long>(id), 0, user_page::u(128), 0), 0);
	sleep_ms(pg, 30);
	struct siginfo info;
	KEXPECT_EQ(b.take(&info), SIGUSR2);
	KEXPECT_EQ(info.timer.overrun, 0);
	KEXPECT_EQ(call(NR_TIMER_GETOVERRUN, static_cast<unsigned long>(id)), 0);
	KEXPECT_EQ(call(NR_TIMER_GETTIME, static_cast<unsigned long>(id), user_page::u(192)), 0);
	KEXPECT_TRUE(ns_of(pg.at<its64>(192)->value) > 4 * NS);
	KEXPECT_EQ(call(NR_TIMER_DELETE, static_cast<unsigned long>(id)), 0);
}

KTEST(posix_timers, rescaled_times_add_up_and_never_go_back)
{
	const struct {
		u64 prev_ut, prev_st; // the split reported before
		u64 stime, utime, rtime;
		u64 ut, st; // reported now
	} cases[] = {
		{0, 0, 0, 50, 100, 100, 0},      // no system ticks: all user time
		{0, 0, 50, 0, 100, 0, 100},      // no user ticks: all system time
		{0, 0, 30, 10, 100, 25, 75},     // the sampled ratio
		{25, 75, 30, 90, 120, 45, 75},   // system time never goes back
		{60, 40, 90, 10, 110, 60, 50},   // nor user time
		{50, 50, 10, 10, 100, 50, 50},   // a run time not beyond the last report
		{50, 50, 10, 10, 90, 50, 50},    // nor one behind it
		{0, 0, 1ull << 40, 1ull << 40, 3ull << 40, 3ull << 39, 3ull << 39}, // no overflow
	};
	for (const auto &c : cases) {
		struct prev_cputime prev = {c.prev_ut, c.prev_st, {}};
		const struct task_cputime curr = {c.stime, c.utime, c.rtime};
		u64 ut = 0, st = 0;
		cputime_adjust(&curr, &prev, &ut, &st);
		KEXPECT_EQ(ut, c.ut);
		KEXPECT_EQ(st, c.st);
		KEXPECT_EQ(prev.utime, c.ut);
		KEXPECT_EQ(prev.stime, c.st);
	}
}

KTEST(posix_timers, clock_adjtime_through_the_table)
{
	user_page pg;
	KASSERT_TRUE(pg.k);
	enum : unsigned int { NR_CLOCK_ADJTIME32 = 343, NR_CLOCK_ADJTIME = 405 };
	// A read-only query (modes 0) of the real-time clock, in both forms:
	// the record comes back filled (the tick length is never 0).
	memset(pg.k, 0, 512);
	KEXPECT_GE(call(NR_CLOCK_ADJTIME, CLOCK_REALTIME, user_page::u(0)), 0);
	KEXPECT_NE(pg.at<struct kernel_timex>(0)->tick, 0);
	KEXPECT_GE(call(NR_CLOCK_ADJTIME32, CLOCK_REALTIME, user_page::u(256)), 0);
	KEXPECT_NE(pg.at<s32>(256)[11], 0); // the tick word of the old record
	// Other clocks cannot be adjusted; unknown ones do not exist.
	KEXPECT_EQ(call(NR_CLOCK_ADJTIME, CLOCK_MONOTONIC, user_page::u(0)), -EOPNOTSUPP);
	KEXPECT_EQ(call(NR_CLOCK_ADJTIME32, CLOCK_PROCESS_CPUTIME_ID, user_page::u(256)), -EOPNOTSUPP);
	KEXPECT_EQ(call(NR_CLOCK_ADJTIME, 10, user_page::u(0)), -EINVAL);
	KEXPECT_EQ(call(NR_CLOCK_ADJTIME, CLOCK_REALTIME, 0xC0000000ul), -EFAULT);
}
