// Clocks, timers and scheduling calls as a C library uses them: every clock
// id in both time layouts, SIGALRM from the interval timer and from alarm
// to a handler, POSIX timer signals with their records, the CPU-time
// clocks, the scheduling calls and the memory-barrier call.
#include <user/string.h>
#include <user/sys.h>
#include <user/test.h>

namespace {
constexpr long long NS = 1000000000LL;
constexpr unsigned long SA_SIGINFO = 4;

struct kernel_sigaction {
	void (*handler)(int, void *, void *);
	unsigned long flags;
	void (*restorer)();
	unsigned long long mask;
};

struct itimerval32 {
	int isec, iusec, vsec, vusec;
};
struct itimerspec64 {
	kernel_timespec interval, value;
};
struct sigevent32 {
	int value, signo, notify, tid;
	int pad[12];
};

long long ns_of(const kernel_timespec &t) { return t.tv_sec * NS + t.tv_nsec; }

long long now_ns(int clock)
{
	kernel_timespec t = {};
	syscall(SYS_clock_gettime, clock, &t);
	return ns_of(t);
}

// What the handlers saw.
volatile int alarm_calls, usr1_calls;
volatile int last_code, last_timer_id, last_overrun, last_value;

void on_alarm(int, void *, void *) { alarm_calls = alarm_calls + 1; }
volatile int vt_calls, prof_calls, xcpu_calls;
void on_vtalrm(int, void *, void *) { vt_calls = vt_calls + 1; }
void on_prof(int, void *, void *) { prof_calls = prof_calls + 1; }
void on_xcpu(int, void *, void *) { xcpu_calls = xcpu_calls + 1; }

// Runs in user mode until the handler count reaches n or the thread has
// used limit_ns of processor time; the processor time used.
long long spin_until(volatile int &count, int n, long long limit_ns)
{
	const long long start = now_ns(3);
	volatile unsigned x = 0;
	while (count < n && now_ns(3) - start < limit_ns)
		for (unsigned i = 0; i < 20000; i++)
			x = x + i;
	return now_ns(3) - start;
}
void on_usr1(int, void *info, void *)
{
	const int *w = static_cast<const int *>(info);
	last_code = w[2];
	last_timer_id = w[3];
	last_overrun = w[4];
	last_value = w[5];
	usr1_calls = usr1_calls + 1;
}

void handle(int sig, void (*fn)(int, void *, void *))
{
	struct kernel_sigaction sa = {fn, SA_SIGINFO, nullptr, 0};
	syscall(SYS_rt_sigaction, sig, &sa, nullptr, 8);
}

// Waits for a handler count to reach n: pause returns after each handler.
bool wait_for(volatile int &count, int n)
{
	for (int i = 0; i < 1000 && count < n; i++)
		syscall(SYS_pause);
	return count >= n;
}
} // namespace

TEST(every_clock_reads_in_both_layouts)
{
	const int clocks[] = {0, 1, 2, 3, 4, 5, 6, 7, 11};
	for (int c : clocks) {
		kernel_timespec t64 = {-1, -1};
		old_timespec32 t32 = {-1, -1};
		EXPECT_EQ(syscall(SYS_clock_gettime, c, &t64), 0);
		EXPECT_EQ(syscall(SYS_clock_gettime32, c, &t32), 0);
		EXPECT_TRUE(t64.tv_nsec >= 0 && t64.tv_nsec < NS);
		EXPECT_TRUE(t32.tv_nsec >= 0 && t32.tv_nsec < NS);
		EXPECT_EQ(syscall(SYS_clock_getres, c, &t64), 0);
		EXPECT_EQ(syscall(SYS_clock_getres_time32, c, &t32), 0);
		EXPECT_TRUE(t64.tv_sec == 0 && t64.tv_nsec > 0);
	}
	kernel_timespec t;
	EXPECT_EQ(syscall(SYS_clock_gettime, 10, &t), -EINVAL);
	EXPECT_EQ(syscall(SYS_clock_gettime, 1, 16), -EFAULT);
	EXPECT_EQ(syscall(SYS_clock_settime, 1, &t), -EINVAL);
}

TEST(cpu_clocks_count_the_work_done)
{
	const long long t0 = now_ns(3);
	const long long p0 = now_ns(2);
	volatile unsigned x = 0;
	for (unsigned i = 0; i < 20000000; i++)
		x = x + i;
	const long long t1 = now_ns(3);
	const long long p1 = now_ns(2);
	EXPECT_GT(t1, t0);
	EXPECT_GT(p1, p0);
	// The process clock, read later, covers the thread's own time.
	EXPECT_GE(p0, t0);
	EXPECT_GE(p1, t1);
	// The same clocks by pid: the process (pid 1 is this program) and the
	// thread.
	const int pid = sys_getpid();
	const int proc_sched = static_cast<int>((~static_cast<unsigned>(pid)) << 3) | 2;
	const int thread_sched = proc_sched | 4;
	EXPECT_GE(now_ns(proc_sched), p1);
	EXPECT_GE(now_ns(thread_sched), t1);
	// User-mode ticks land in the virtual (user) and profiling clocks of
	// the process, and in times().
	const int proc_prof = static_cast<int>((~static_cast<unsigned>(pid)) << 3) | 0;
	const int proc_virt = proc_prof | 1;
	const long long v0 = now_ns(proc_virt), pr0 = now_ns(proc_prof);
	const long long start = now_ns(3);
	while (now_ns(3) - start < 60000000)
		for (unsigned i = 0; i < 100000; i++)
			x = x + i;
	EXPECT_GE(now_ns(proc_virt) - v0, 10000000);
	EXPECT_GE(now_ns(proc_prof) - pr0, now_ns(proc_virt) - v0);
	long tms[4] = {-1, -1, -1, -1};
	syscall(SYS_times, tms);
	EXPECT_GT(tms[0], 0);
	// The thread clock cannot be slept on; a descriptor clock names
	// nothing.
	kernel_timespec req = {0, 1000};
	EXPECT_EQ(syscall(SYS_clock_nanosleep, 3, 0, &req, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(syscall(SYS_clock_gettime, (~3 << 3) | 3, &req), -EINVAL);
}

TEST(interval_timer_and_alarm_reach_the_handler)
{
	handle(SIGALRM, on_alarm);
	alarm_calls = 0;
	const long long t0 = now_ns(1);
	struct itimerval32 it = {0, 10000, 0, 10000}, old = {};
	ASSERT_EQ(syscall(SYS_setitimer, 0, &it, nullptr), 0);
	EXPECT_TRUE(wait_for(alarm_calls, 3));
	// Three periods went by at least.
	EXPECT_GE(now_ns(1) - t0, 30000000);
	struct itimerval32 off = {};
	EXPECT_EQ(syscall(SYS_setitimer, 0, &off, &old), 0);
	EXPECT_EQ(old.iusec, 10000);
	EXPECT_EQ(syscall(SYS_getitimer, 0, &old), 0);
	EXPECT_EQ(old.vsec, 0);
	EXPECT_EQ(old.vusec, 0);
	// alarm: one second, cancelled before it comes.
	EXPECT_EQ(syscall(SYS_alarm, 1), 0);
	EXPECT_EQ(syscall(SYS_alarm, 0), 1);
}

TEST(posix_timer_signals_carry_their_record)
{
	handle(SIGUSR1, on_usr1);
	usr1_calls = 0;
	struct sigevent32 ev = {};
	ev.value = 0x5eed;
	ev.signo = SIGUSR1;
	ev.notify = 0;
	int id = -1;
	ASSERT_EQ(syscall(SYS_timer_create, 1, &ev, &id), 0);
	struct itimerspec64 its = {{0, 10000000}, {0, 10000000}}, cur = {};
	ASSERT_EQ(syscall(SYS_timer_settime, id, 0, &its, nullptr), 0);
	EXPECT_TRUE(wait_for(usr1_calls, 3));
	EXPECT_EQ(last_code, -2);
	EXPECT_EQ(last_timer_id, id);
	EXPECT_EQ(last_value, 0x5eed);
	EXPECT_GE(last_overrun, 0);
	EXPECT_EQ(syscall(SYS_timer_gettime, id, &cur), 0);
	EXPECT_EQ(ns_of(cur.interval), 10000000);
	EXPECT_GT(ns_of(cur.value), 0);
	EXPECT_GE(syscall(SYS_timer_getoverrun, id), 0);
	EXPECT_EQ(syscall(SYS_timer_delete, id), 0);
	EXPECT_EQ(syscall(SYS_timer_delete, id), -EINVAL);

	// Without a sigevent: SIGALRM with the id as value.
	handle(SIGALRM, on_alarm);
	alarm_calls = 0;
	ASSERT_EQ(syscall(SYS_timer_create, 0, nullptr, &id), 0);
	struct itimerspec64 once = {{0, 0}, {0, 1000000}};
	ASSERT_EQ(syscall(SYS_timer_settime, id, 0, &once, nullptr), 0);
	EXPECT_TRUE(wait_for(alarm_calls, 1));
	EXPECT_EQ(syscall(SYS_timer_gettime, id, &cur), 0);
	EXPECT_EQ(ns_of(cur.value), 0);
	EXPECT_EQ(syscall(SYS_timer_delete, id), 0);
}

TEST(a_child_inherits_no_timers)
{
	int id = -1;
	ASSERT_EQ(syscall(SYS_timer_create, 1, nullptr, &id), 0);
	const pid_t child = sys_fork();
	if (child == 0) {
		struct itimerspec64 cur;
		// The timer is the parent's; the child's first id is 0 again.
		int mine = -1;
		const bool ok = syscall(SYS_timer_gettime, id, &cur) == -EINVAL &&
				syscall(SYS_timer_create, 1, nullptr, &mine) == 0 && mine == 0;
		sys_exit_group(ok ? 0 : 5);
	}
	ASSERT_GT(child, 0);
	int status = -1;
	EXPECT_EQ(sys_wait4(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(syscall(SYS_timer_delete, id), 0);
}

TEST(scheduling_calls)
{
	EXPECT_EQ(syscall(SYS_sched_getscheduler, 0), 0);
	EXPECT_EQ(syscall(SYS_sched_getscheduler, -1), -EINVAL);
	EXPECT_EQ(syscall(SYS_sched_getscheduler, 99999), -ESRCH);
	int prio = -1;
	EXPECT_EQ(syscall(SYS_sched_getparam, 0, &prio), 0);
	EXPECT_EQ(prio, 0);
	EXPECT_EQ(syscall(SYS_sched_get_priority_max, 1), 99);
	EXPECT_EQ(syscall(SYS_sched_get_priority_min, 2), 1);
	EXPECT_EQ(syscall(SYS_sched_get_priority_max, 0), 0);
	EXPECT_EQ(syscall(SYS_sched_get_priority_min, 4), -EINVAL);
	EXPECT_EQ(syscall(SYS_sched_yield), 0);

	unsigned long mask = 0;
	EXPECT_EQ(syscall(SYS_sched_getaffinity, 0, 8, &mask), 4);
	EXPECT_TRUE(mask & 1);
	EXPECT_EQ(syscall(SYS_sched_getaffinity, 0, 2, &mask), -EINVAL);
	unsigned long one = 1;
	EXPECT_EQ(syscall(SYS_sched_setaffinity, 0, 4, &one), 0);
	EXPECT_EQ(syscall(SYS_sched_getaffinity, 0, 4, &mask), 4);
	EXPECT_EQ(mask, 1u);

	// The attribute record: sizes, and a normal task's slice.
	unsigned char attr[64];
	memset(attr, 0xff, sizeof(attr));
	EXPECT_EQ(syscall(SYS_sched_getattr, 0, attr, 48, 0), 0);
	EXPECT_EQ(*reinterpret_cast<unsigned *>(attr), 48u);
	EXPECT_EQ(attr[48], 0xff);
	EXPECT_EQ(syscall(SYS_sched_getattr, 0, attr, 64, 0), 0);
	EXPECT_EQ(*reinterpret_cast<unsigned *>(attr), 56u);
	EXPECT_EQ(syscall(SYS_sched_getattr, 0, attr, 47, 0), -EINVAL);
	memset(attr, 0, sizeof(attr));
	*reinterpret_cast<unsigned *>(attr) = 47;
	EXPECT_EQ(syscall(SYS_sched_setattr, 0, attr, 0), -E2BIG);
	EXPECT_EQ(*reinterpret_cast<unsigned *>(attr), 56u);
	*reinterpret_cast<unsigned *>(attr) = 64;
	attr[60] = 1;
	EXPECT_EQ(syscall(SYS_sched_setattr, 0, attr, 0), -E2BIG);
	attr[60] = 0;
	*reinterpret_cast<unsigned *>(attr) = 64;
	EXPECT_EQ(syscall(SYS_sched_setattr, 0, attr, 0), 0);
	// The size limits: 0 means 48, 48 and 4096 are accepted, 4097 is not.
	static unsigned char big[4104];
	const unsigned sizes[] = {0, 48, 4096, 4097};
	const long want[] = {0, 0, 0, -E2BIG};
	for (int i = 0; i < 4; i++) {
		memset(big, 0, sizeof(big));
		*reinterpret_cast<unsigned *>(big) = sizes[i];
		EXPECT_EQ(syscall(SYS_sched_setattr, 0, big, 0), want[i]);
	}
	EXPECT_EQ(syscall(SYS_sched_getattr, 0, big, 4096, 0), 0);
	EXPECT_EQ(*reinterpret_cast<unsigned *>(big), 56u);
	EXPECT_EQ(syscall(SYS_sched_getattr, 0, big, 4097, 0), -EINVAL);

	// A round-robin task's slice is 100 ms by default; a FIFO task has none.
	kernel_timespec slice = {-1, -1};
	old_timespec32 slice32 = {-1, -1};
	prio = 10;
	EXPECT_EQ(syscall(SYS_sched_setscheduler, 0, 2, &prio), 0);
	EXPECT_EQ(syscall(SYS_sched_getscheduler, 0), 2);
	EXPECT_EQ(syscall(SYS_sched_rr_get_interval, 0, &slice), 0);
	EXPECT_EQ(slice.tv_sec, 0);
	EXPECT_EQ(slice.tv_nsec, 100000000);
	EXPECT_EQ(syscall(SYS_sched_setscheduler, 0, 1, &prio), 0);
	EXPECT_EQ(syscall(SYS_sched_rr_get_interval, 0, &slice), 0);
	EXPECT_EQ(slice.tv_nsec, 0);
	prio = 0;
	EXPECT_EQ(syscall(SYS_sched_setscheduler, 0, 0, &prio), 0);
	EXPECT_EQ(syscall(SYS_sched_getscheduler, 0), 0);
	// A normal task's slice in whole ticks, in both layouts.
	EXPECT_EQ(syscall(SYS_sched_rr_get_interval, 0, &slice), 0);
	EXPECT_EQ(syscall(SYS_sched_rr_get_interval_time32, 0, &slice32), 0);
	EXPECT_EQ(slice.tv_sec, 0);
	EXPECT_EQ(slice.tv_nsec % 10000000, 0);
	EXPECT_EQ(slice32.tv_sec, 0);
	EXPECT_EQ(slice32.tv_nsec, slice.tv_nsec);
	EXPECT_EQ(syscall(SYS_sched_rr_get_interval, -1, &slice), -EINVAL);
	prio = 0;
	EXPECT_EQ(syscall(SYS_sched_setscheduler, 0, 3, &prio), 0);
	EXPECT_EQ(syscall(SYS_sched_getscheduler, 0), 3);
	EXPECT_EQ(syscall(SYS_sched_setparam, 0, &prio), 0);
	EXPECT_EQ(syscall(SYS_sched_setscheduler, 0, 0, &prio), 0);
	EXPECT_EQ(syscall(SYS_sched_getscheduler, 0), 0);
	prio = 5;
	EXPECT_EQ(syscall(SYS_sched_setscheduler, 0, 0, &prio), -EINVAL);
	EXPECT_EQ(syscall(SYS_sched_setscheduler, 0, -1, &prio), -EINVAL);
}

TEST(memory_barrier_call)
{
	EXPECT_EQ(syscall(SYS_membarrier, 0, 0, 0), 0x27f);
	EXPECT_EQ(syscall(SYS_membarrier, 0, 1, 0), -EINVAL);
	EXPECT_EQ(syscall(SYS_membarrier, 128, 0, 0), -EINVAL);
	EXPECT_EQ(syscall(SYS_membarrier, 1, 0, 0), 0);
	EXPECT_EQ(syscall(SYS_membarrier, 8, 0, 0), -EPERM);
	EXPECT_EQ(syscall(SYS_membarrier, 32, 0, 0), -EPERM);
	EXPECT_EQ(syscall(SYS_membarrier, 512, 0, 0), 0);
	EXPECT_EQ(syscall(SYS_membarrier, 16, 0, 0), 0);
	EXPECT_EQ(syscall(SYS_membarrier, 16, 0, 0), 0);
	EXPECT_EQ(syscall(SYS_membarrier, 8, 0, 0), 0);
	EXPECT_EQ(syscall(SYS_membarrier, 64, 0, 0), 0);
	EXPECT_EQ(syscall(SYS_membarrier, 32, 0, 0), 0);
	EXPECT_EQ(syscall(SYS_membarrier, 512, 0, 0), 80);
	EXPECT_EQ(syscall(SYS_membarrier, 4, 0, 0), 0);
	EXPECT_EQ(syscall(SYS_membarrier, 2, 0, 0), 0);
	EXPECT_EQ(syscall(SYS_membarrier, 512, 0, 0), 84);
}

TEST(cpu_interval_timers_fire_on_processor_time)
{
	constexpr int SIGVTALRM = 26, SIGPROF = 27;
	handle(SIGVTALRM, on_vtalrm);
	handle(SIGPROF, on_prof);
	vt_calls = 0;
	prof_calls = 0;
	// 50 ms of user time: fires once, after at least that much.
	struct itimerval32 it = {0, 0, 0, 50000}, cur = {};
	ASSERT_EQ(syscall(SYS_setitimer, 1, &it, nullptr), 0);
	EXPECT_EQ(syscall(SYS_getitimer, 1, &cur), 0);
	EXPECT_TRUE(cur.vsec == 0 && cur.vusec > 50000);
	const long long used = spin_until(vt_calls, 1, 3 * NS);
	EXPECT_EQ(vt_calls, 1);
	EXPECT_GE(used, 50000000);
	EXPECT_EQ(syscall(SYS_getitimer, 1, &cur), 0);
	EXPECT_EQ(cur.vusec, 0);
	// A periodic profiling timer keeps firing until disarmed.
	struct itimerval32 prof = {0, 20000, 0, 20000}, off = {}, old = {};
	ASSERT_EQ(syscall(SYS_setitimer, 2, &prof, nullptr), 0);
	spin_until(prof_calls, 3, 3 * NS);
	EXPECT_GE(prof_calls, 3);
	EXPECT_EQ(syscall(SYS_setitimer, 2, &off, &old), 0);
	EXPECT_EQ(old.iusec, 20000);
	EXPECT_TRUE(old.vsec == 0 && old.vusec > 0 && old.vusec <= 20000);
	const int after = prof_calls;
	spin_until(prof_calls, after + 1, 100000000);
	EXPECT_EQ(prof_calls, after);
}

TEST(cpu_limit_warns_then_kills)
{
	const pid_t child = sys_fork();
	if (child == 0) {
		constexpr int SIGXCPU = 24;
		handle(SIGXCPU, on_xcpu);
		xcpu_calls = 0;
		unsigned long lim[2] = {1, 2};
		if (syscall(SYS_setrlimit, 0, lim))
			sys_exit_group(6);
		// The soft limit warns once its second of processor time is used.
		const long long used = spin_until(xcpu_calls, 1, 5 * NS);
		if (xcpu_calls != 1 || used < NS / 2)
			sys_exit_group(7);
		// The hard limit kills.
		spin_until(xcpu_calls, 100, 10 * NS);
		sys_exit_group(8);
	}
	ASSERT_GT(child, 0);
	int status = -1;
	EXPECT_EQ(sys_wait4(child, &status, 0), child);
	EXPECT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(WTERMSIG(status), 9);
}

TEST(cpu_timers_signal_on_processor_time)
{
	constexpr int SIGUSR2 = 12;
	handle(SIGUSR1, on_usr1);
	usr1_calls = 0;
	// A one-shot timer on the process clock: 30 ms of processor time.
	struct sigevent32 ev = {};
	ev.value = 0xc0de;
	ev.signo = SIGUSR1;
	int id = -1;
	ASSERT_EQ(syscall(SYS_timer_create, 2, &ev, &id), 0);
	struct itimerspec64 its = {{0, 0}, {0, 30000000}}, cur = {};
	ASSERT_EQ(syscall(SYS_timer_settime, id, 0, &its, nullptr), 0);
	EXPECT_EQ(syscall(SYS_timer_gettime, id, &cur), 0);
	EXPECT_TRUE(ns_of(cur.value) > 0 && ns_of(cur.value) <= 30000000);
	const long long used = spin_until(usr1_calls, 1, 3 * NS);
	EXPECT_EQ(usr1_calls, 1);
	EXPECT_GE(used, 30000000);
	EXPECT_EQ(last_code, -2);
	EXPECT_EQ(last_value, 0xc0de);
	EXPECT_EQ(syscall(SYS_timer_gettime, id, &cur), 0);
	EXPECT_EQ(ns_of(cur.value), 0);
	EXPECT_EQ(syscall(SYS_timer_delete, id), 0);

	// A periodic timer on the thread clock keeps firing; disarmed, it stops.
	usr1_calls = 0;
	ASSERT_EQ(syscall(SYS_timer_create, 3, &ev, &id), 0);
	struct itimerspec64 per = {{0, 20000000}, {0, 20000000}};
	ASSERT_EQ(syscall(SYS_timer_settime, id, 0, &per, nullptr), 0);
	spin_until(usr1_calls, 3, 3 * NS);
	EXPECT_GE(usr1_calls, 3);
	EXPECT_EQ(syscall(SYS_timer_gettime, id, &cur), 0);
	EXPECT_EQ(ns_of(cur.interval), 20000000);
	EXPECT_TRUE(ns_of(cur.value) > 0 && ns_of(cur.value) <= 20000000);
	struct itimerspec64 off = {};
	EXPECT_EQ(syscall(SYS_timer_settime, id, 0, &off, &cur), 0);
	EXPECT_GT(ns_of(cur.value), 0);
	const int after = usr1_calls;
	spin_until(usr1_calls, after + 1, 100000000);
	EXPECT_EQ(usr1_calls, after);
	EXPECT_EQ(syscall(SYS_timer_delete, id), 0);

	// Without a signal the timer only counts down; past its expiry it
	// reads 0.
	ev.notify = 1;
	ASSERT_EQ(syscall(SYS_timer_create, 3, &ev, &id), 0);
	struct itimerspec64 once = {{0, 0}, {0, 20000000}};
	ASSERT_EQ(syscall(SYS_timer_settime, id, 0, &once, nullptr), 0);
	const long long t0 = now_ns(3);
	while (now_ns(3) - t0 < 40000000)
		;
	EXPECT_EQ(syscall(SYS_timer_gettime, id, &cur), 0);
	EXPECT_EQ(ns_of(cur.value), 0);
	EXPECT_EQ(syscall(SYS_timer_delete, id), 0);
	// A thread clock of another process names nothing.
	EXPECT_EQ(syscall(SYS_timer_create, static_cast<int>((~2u << 3) | 6), nullptr, &id), -EINVAL);
	(void)SIGUSR2;
}

TEST(sleeping_on_another_process_clock)
{
	const pid_t child = sys_fork();
	if (child == 0) {
		volatile unsigned x = 0;
		for (;;)
			x = x + 1;
	}
	ASSERT_GT(child, 0);
	const int clock = static_cast<int>((~static_cast<unsigned>(child)) << 3) | 2;
	const long long c0 = now_ns(clock);
	kernel_timespec req = {0, 50000000};
	EXPECT_EQ(syscall(SYS_clock_nanosleep, clock, 0, &req, nullptr), 0);
	EXPECT_GE(now_ns(clock) - c0, 50000000);
	// An absolute point already passed returns at once.
	kernel_timespec past = {0, 1};
	EXPECT_EQ(syscall(SYS_clock_nanosleep, clock, 1, &past, nullptr), 0);
	EXPECT_EQ(syscall(SYS_clock_nanosleep, 2, 1, &past, nullptr), 0);
	EXPECT_EQ(sys_kill(child, 9), 0);
	int status = -1;
	EXPECT_EQ(sys_wait4(child, &status, 0), child);
	// Its clock is gone with it.
	EXPECT_EQ(syscall(SYS_clock_gettime, clock, &req), -EINVAL);
}

TEST(exec_drops_timers_and_registrations)
{
	const pid_t child = sys_fork();
	if (child == 0) {
		int id = -1;
		struct itimerspec64 per = {{0, 1000000}, {0, 1000000}};
		struct itimerval32 it = {100, 0, 100, 0};
		// A timer whose signal is queued (blocked) when exec comes, a
		// registration, and a real interval timer that exec keeps.
		unsigned long long block = 1ull << (SIGUSR1 - 1);
		struct sigevent32 ev = {};
		ev.signo = SIGUSR1;
		if (syscall(SYS_rt_sigprocmask, 0, &block, nullptr, 8) || syscall(SYS_timer_create, 1, &ev, &id) ||
		    syscall(SYS_timer_create, 1, &ev, &id) || syscall(SYS_timer_settime, id, 0, &per, nullptr) ||
		    syscall(SYS_membarrier, 16, 0, 0) || syscall(SYS_setitimer, 0, &it, nullptr))
			sys_exit_group(20);
		struct old_timespec32 ts = {0, 5000000};
		sys_nanosleep(&ts, nullptr);
		char *argv[] = {const_cast<char *>("/bin/timers_probe"), nullptr};
		char *envp[] = {nullptr};
		sys_execve("/bin/timers_probe", argv, envp);
		sys_exit_group(21);
	}
	ASSERT_GT(child, 0);
	int status = -1;
	EXPECT_EQ(sys_wait4(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(nice_moves_within_its_range)
{
	// getpriority reports 20 - nice.
	const long start = 20 - syscall(SYS_getpriority, 0, 0);
	EXPECT_EQ(syscall(SYS_nice, 50), 0);
	EXPECT_EQ(syscall(SYS_getpriority, 0, 0), 1);
	EXPECT_EQ(syscall(SYS_nice, -3), 0);
	EXPECT_EQ(syscall(SYS_getpriority, 0, 0), 4);
	// Raising the priority takes the capability (or RLIMIT_NICE).
	const pid_t child = sys_fork();
	if (child == 0) {
		if (syscall(SYS_setresuid, 1000, 1000, 1000))
			sys_exit_group(10);
		const bool ok = syscall(SYS_nice, -1) == -EPERM && syscall(SYS_nice, 1) == 0 &&
				syscall(SYS_getpriority, 0, 0) == 3;
		sys_exit_group(ok ? 0 : 11);
	}
	ASSERT_GT(child, 0);
	int status = -1;
	EXPECT_EQ(sys_wait4(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	// As root the whole range is open.
	EXPECT_EQ(syscall(SYS_nice, -100), 0);
	EXPECT_EQ(syscall(SYS_getpriority, 0, 0), 40);
	EXPECT_EQ(syscall(SYS_nice, start + 20), 0);
	EXPECT_EQ(20 - syscall(SYS_getpriority, 0, 0), start);
}
