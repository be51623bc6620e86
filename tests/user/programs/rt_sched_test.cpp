// Real-time policies as processes see them, all on processor 0 and judged
// by the (virtual) monotonic clock: a woken SCHED_FIFO task preempts a
// normal one at once and keeps the processor while it runs; SCHED_RR tasks
// of equal priority take turns every 100 ms slice; a FIFO task of equal
// priority waits for the running one.
#include <user/string.h>
#include <user/sys.h>
#include <user/test.h>

namespace {

constexpr int FUTEX_WAIT = 0, FUTEX_WAKE = 1;
constexpr int POLICY_NORMAL = 0, POLICY_FIFO = 1, POLICY_RR = 2;
constexpr long long MS = 1000000;

struct shared_page {
	volatile unsigned int cond, ran, done, last, turns, counter, seen_counter;
	volatile long long times[16];
	volatile int who[16];
};
shared_page *shm;

void reset()
{
	if (!shm) {
		void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
		if ((unsigned long)p < MAP_FAILED_MIN)
			shm = static_cast<shared_page *>(p);
		sys_mkdir("/proc", 0555);
		sys_mount("proc", "/proc", "proc", 0, nullptr);
	}
	memset((void *)shm, 0, sizeof(*shm));
	// Everything here shares processor 0; children inherit the mask.
	unsigned long mask = 1;
	syscall(SYS_sched_setaffinity, 0, sizeof(mask), &mask);
}

long long now_ns()
{
	struct kernel_timespec ts = {};
	syscall(SYS_clock_gettime, 1, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long set_policy(int pid, int policy, int prio) { return syscall(SYS_sched_setscheduler, pid, policy, &prio); }

long futex(volatile unsigned int *uaddr, int op, unsigned int val)
{
	return syscall(SYS_futex, uaddr, op, val, 0, 0, 0);
}

int reap(int pid)
{
	int status = -1;
	if (sys_wait4(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool wait_asleep(int pid)
{
	char path[32], buf[256];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	for (int i = 0; i < 100000; i++) {
		const int fd = sys_open(path, O_RDONLY);
		if (fd < 0)
			return false;
		const ssize_t len = sys_read(fd, buf, sizeof(buf) - 1);
		sys_close(fd);
		if (len > 0) {
			buf[len] = 0;
			const char *p = buf;
			for (const char *q = buf; *q; q++)
				if (*q == ')')
					p = q + 2;
			if (*p == 'S')
				return true;
		}
		syscall(SYS_sched_yield);
	}
	return false;
}

// Sleeps until woken, then spins for 50 ms noting whether the parent got
// to run meanwhile.
int sleep_then_spin(int)
{
	while (shm->cond == 0)
		futex(&shm->cond, FUTEX_WAIT, 0);
	shm->ran = 1;
	const unsigned int before = shm->counter;
	const long long end = now_ns() + 50 * MS;
	while (now_ns() < end)
		;
	shm->seen_counter = shm->counter - before;
	shm->done = 1;
	return 0;
}

int spawn(int (*fn)(int), int arg = 0)
{
	const int pid = sys_fork();
	if (pid == 0)
		sys_exit_group(fn(arg));
	return pid;
}

// Spins until eight changes of turn were seen, logging each change.
int take_turns(int me)
{
	if (set_policy(0, POLICY_RR, 5))
		return 30;
	while (shm->turns < 8) {
		if (shm->last != (unsigned int)me) {
			const unsigned int t = shm->turns;
			shm->times[t] = now_ns();
			shm->who[t] = me;
			shm->turns = t + 1;
			shm->last = me;
		}
	}
	return 0;
}

} // namespace

TEST(fifo_task_preempts_a_normal_one_at_once)
{
	reset();
	const int child = spawn(sleep_then_spin);
	ASSERT_TRUE(wait_asleep(child));
	ASSERT_EQ(set_policy(child, POLICY_FIFO, 10), 0);
	EXPECT_EQ(syscall(SYS_sched_getscheduler, child), POLICY_FIFO);
	int prio = -1;
	EXPECT_EQ(syscall(SYS_sched_getparam, child, &prio), 0);
	EXPECT_EQ(prio, 10);

	shm->cond = 1;
	EXPECT_EQ(futex(&shm->cond, FUTEX_WAKE, 1), 1);
	// Back in user mode only after the woken task ran (and finished its
	// 50 ms without this task running at all).
	EXPECT_EQ(shm->ran, 1u);
	EXPECT_EQ(shm->done, 1u);
	while (!shm->done)
		shm->counter = shm->counter + 1;
	EXPECT_EQ(reap(child), 0);
	EXPECT_EQ(shm->seen_counter, 0u);
}

TEST(round_robin_tasks_alternate_every_slice)
{
	reset();
	// Above the children while starting them.
	ASSERT_EQ(set_policy(0, POLICY_FIFO, 10), 0);
	const int a = spawn(take_turns, 1), b = spawn(take_turns, 2);
	// The children run (and take turns) only while this one waits.
	EXPECT_EQ(reap(a), 0);
	EXPECT_EQ(reap(b), 0);
	EXPECT_EQ(set_policy(0, POLICY_NORMAL, 0), 0);
	// The loser of the last turn may log one more before it sees the end.
	ASSERT_TRUE(shm->turns == 8u || shm->turns == 9u);
	for (int i = 1; i < 8; i++) {
		EXPECT_NE(shm->who[i], shm->who[i - 1]);
		// Whole turns after the first: one 100 ms slice each, give or
		// take the tick the switch waited for.
		if (i >= 2) {
			const long long turn = shm->times[i] - shm->times[i - 1];
			EXPECT_GT(turn, 90 * MS);
			EXPECT_LT(turn, 111 * MS);
		}
	}
}

namespace {
int fifo_spin(int)
{
	shm->ran = 1;
	const long long end = now_ns() + 30 * MS;
	while (now_ns() < end)
		;
	return 0;
}
} // namespace

TEST(equal_fifo_task_waits_for_the_running_one)
{
	reset();
	ASSERT_EQ(set_policy(0, POLICY_FIFO, 20), 0);
	// The child inherits FIFO 20: queued behind this task, it does not run
	// while this one spins for longer than many ticks.
	const int child = spawn(fifo_spin);
	const long long end = now_ns() + 100 * MS;
	while (now_ns() < end)
		;
	EXPECT_EQ(shm->ran, 0u);
	// Yielding puts this task behind it.
	syscall(SYS_sched_yield);
	EXPECT_EQ(shm->ran, 1u);
	EXPECT_EQ(reap(child), 0);
	EXPECT_EQ(set_policy(0, POLICY_NORMAL, 0), 0);
}

namespace {
// Writes a setting; the result of the write.
long write_setting(const char *name, const char *value)
{
	char path[80];
	snprintf(path, sizeof(path), "/proc/sys/kernel/%s", name);
	const int fd = sys_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	const long ret = sys_write(fd, value, strlen(value));
	sys_close(fd);
	return ret;
}

long read_setting(const char *name)
{
	char path[80], buf[32] = {};
	snprintf(path, sizeof(path), "/proc/sys/kernel/%s", name);
	const int fd = sys_open(path, O_RDONLY);
	if (fd < 0)
		return -1000000000;
	const ssize_t len = sys_read(fd, buf, sizeof(buf) - 1);
	sys_close(fd);
	if (len <= 0)
		return -1000000000;
	long v = 0, sign = 1;
	const char *p = buf;
	if (*p == '-') {
		sign = -1;
		p++;
	}
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return sign * v;
}
} // namespace

// The deadline share (real-time runtime per period) and the allowed range of
// deadline periods; a refused write leaves the setting as it was.
TEST(deadline_settings_keep_their_bounds)
{
	reset();
	EXPECT_EQ(read_setting("sched_rt_period_us"), 1000000);
	EXPECT_EQ(read_setting("sched_rt_runtime_us"), 950000);
	EXPECT_EQ(read_setting("sched_deadline_period_min_us"), 100);
	EXPECT_EQ(read_setting("sched_deadline_period_max_us"), 4194304);

	static const struct {
		const char *name, *value;
		long result, after;
	} cases[] = {
		{"sched_rt_runtime_us", "1000001", -22, 950000},
		{"sched_rt_runtime_us", "-2", -22, 950000},
		{"sched_rt_period_us", "0", -22, 1000000},
		// A period shorter than the runtime is refused and undone.
		{"sched_rt_period_us", "900000", -22, 1000000},
		{"sched_rt_runtime_us", "-1", 2, -1},
		{"sched_rt_runtime_us", "950000", 6, 950000},
		{"sched_deadline_period_min_us", "4194305", -22, 100},
		{"sched_deadline_period_max_us", "99", -22, 4194304},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(write_setting(c.name, c.value), c.result);
		EXPECT_EQ(read_setting(c.name), c.after);
	}
}
