// Priority-inheriting futexes and requeueing between processes that share
// an anonymous mapping (so the futexes are shared ones and the owner ids
// are process ids): taking a free lock, self-deadlock, trylock, unlock by
// a stranger, a contended hand-over that lends the waiter's priority to the
// owner, owners that die with and without a robust list, owners that are
// kernel threads, plain and compare requeue counts, and requeue-PI.
#include <user/string.h>
#include <user/sys.h>
#include <user/test.h>

namespace {

constexpr int FUTEX_WAIT = 0, FUTEX_WAKE = 1, FUTEX_REQUEUE = 3, FUTEX_CMP_REQUEUE = 4, FUTEX_LOCK_PI = 6,
	      FUTEX_UNLOCK_PI = 7, FUTEX_TRYLOCK_PI = 8, FUTEX_WAIT_REQUEUE_PI = 11, FUTEX_CMP_REQUEUE_PI = 12,
	      FUTEX_LOCK_PI2 = 13, FUTEX_PRIVATE = 128;
constexpr unsigned int WAITERS = 0x80000000u, OWNER_DIED = 0x40000000u, TID_MASK = 0x3fffffffu;

long futex(volatile unsigned int *uaddr, int op, unsigned int val, long val2 = 0,
	   volatile unsigned int *uaddr2 = nullptr, unsigned int val3 = 0)
{
	return syscall(SYS_futex, uaddr, op, val, val2, uaddr2, val3);
}

// Words shared with the children, in one shared page.
struct shared_page {
	volatile unsigned int lock, cond, other, ready, results[8];
};
shared_page *shm;

void map_shared()
{
	if (shm)
		return;
	void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if ((unsigned long)p < MAP_FAILED_MIN)
		shm = static_cast<shared_page *>(p);
	sys_mkdir("/proc", 0555);
	sys_mount("proc", "/proc", "proc", 0, nullptr);
}

void reset()
{
	map_shared();
	memset((void *)shm, 0, sizeof(*shm));
}

void yield() { syscall(SYS_sched_yield); }

// Field n (1-based) of /proc/<pid>/stat, as a number, or the state letter
// for field 3.
long stat_field(int pid, int n)
{
	char path[32], buf[512];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	const int fd = sys_open(path, O_RDONLY);
	if (fd < 0)
		return -1000;
	const ssize_t len = sys_read(fd, buf, sizeof(buf) - 1);
	sys_close(fd);
	if (len <= 0)
		return -1000;
	buf[len] = 0;
	// Fields after the name, which is in parentheses.
	char *p = buf;
	for (char *q = buf; *q; q++)
		if (*q == ')')
			p = q + 1;
	int field = 2;
	while (*p && field < n) {
		if (*p == ' ')
			field++;
		p++;
	}
	if (n == 3)
		return *p;
	long sign = 1, v = 0;
	if (*p == '-') {
		sign = -1;
		p++;
	}
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return sign * v;
}
long priority_of(int pid) { return stat_field(pid, 18); }

// Waits (yielding, without a time bound tied to the clock) until the
// process sleeps and cond holds.
template <typename F> bool wait_until_asleep(int pid, F cond)
{
	for (int i = 0; i < 200000; i++) {
		if (cond() && stat_field(pid, 3) == 'S')
			return true;
		yield();
	}
	return false;
}

// Starts fn in a child; its exit status is what fn returned.
pid_t spawn(int (*fn)(int), int arg = 0)
{
	const pid_t pid = sys_fork();
	if (pid == 0)
		sys_exit_group(fn(arg));
	return pid;
}

int reap(pid_t pid)
{
	int status = -1;
	if (sys_wait4(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A child: takes the lock (blocking), records what it saw, then lets go.
int lock_then_unlock(int slot)
{
	const long r = futex(&shm->lock, FUTEX_LOCK_PI, 0);
	if (r)
		return 10;
	shm->results[slot] = shm->lock;
	if ((shm->lock & TID_MASK) != (unsigned int)sys_gettid())
		return 11;
	return futex(&shm->lock, FUTEX_UNLOCK_PI, 0) == 0 ? 0 : 12;
}

} // namespace

TEST(free_lock_is_taken_then_self_lock_deadlocks)
{
	reset();
	const unsigned int me = sys_gettid();
	EXPECT_EQ(futex(&shm->lock, FUTEX_LOCK_PI, 0), 0);
	EXPECT_EQ(shm->lock, me); // no waiters bit: taken without sleeping
	EXPECT_EQ(futex(&shm->lock, FUTEX_LOCK_PI, 0), -EDEADLK);
	EXPECT_EQ(futex(&shm->lock, FUTEX_LOCK_PI2, 0), -EDEADLK);
	EXPECT_EQ(futex(&shm->lock, FUTEX_TRYLOCK_PI, 0), -EDEADLK);
	EXPECT_EQ(futex(&shm->lock, FUTEX_UNLOCK_PI, 0), 0);
	EXPECT_EQ(shm->lock, 0u);
	// The private form on the same word works alike.
	EXPECT_EQ(futex(&shm->lock, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE, 0), 0);
	EXPECT_EQ(shm->lock, me);
	EXPECT_EQ(futex(&shm->lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0), 0);
}

namespace {
int stranger(int)
{
	int bad = 0;
	// Not the owner: refused, word untouched.
	bad += futex(&shm->lock, FUTEX_UNLOCK_PI, 0) != -EPERM;
	// Held by another: trylock does not queue or wait.
	bad += futex(&shm->lock, FUTEX_TRYLOCK_PI, 0) != -EAGAIN;
	return bad;
}
} // namespace

TEST(stranger_cannot_unlock_and_trylock_does_not_wait)
{
	reset();
	const unsigned int me = sys_gettid();
	ASSERT_EQ(futex(&shm->lock, FUTEX_LOCK_PI, 0), 0);
	EXPECT_EQ(reap(spawn(stranger)), 0);
	// The trylock marked the word contended but left no waiter behind:
	// the unlock finds nobody and frees it.
	EXPECT_EQ(shm->lock & TID_MASK, me);
	EXPECT_EQ(futex(&shm->lock, FUTEX_UNLOCK_PI, 0), 0);
	EXPECT_EQ(shm->lock, 0u);
	// Not held at all: unlock is not ours to do.
	EXPECT_EQ(futex(&shm->lock, FUTEX_UNLOCK_PI, 0), -EPERM);
}

TEST(bad_words_and_arguments)
{
	reset();
	EXPECT_EQ(futex((volatile unsigned int *)((char *)&shm->lock + 2), FUTEX_LOCK_PI, 0), -EINVAL);
	EXPECT_EQ(futex((volatile unsigned int *)0x10, FUTEX_LOCK_PI, 0), -EFAULT);
	EXPECT_EQ(futex((volatile unsigned int *)0x10, FUTEX_UNLOCK_PI, 0), -EFAULT);
	// Requeue-PI wakes exactly one and needs two different futexes.
	EXPECT_EQ(futex(&shm->cond, FUTEX_CMP_REQUEUE_PI, 2, 1, &shm->lock, 0), -EINVAL);
	EXPECT_EQ(futex(&shm->cond, FUTEX_CMP_REQUEUE_PI, 1, 1, &shm->cond, 0), -EINVAL);
	EXPECT_EQ(futex(&shm->cond, FUTEX_WAIT_REQUEUE_PI, 0, 0, &shm->cond, 0), -EINVAL);
	EXPECT_EQ(futex(&shm->cond, FUTEX_CMP_REQUEUE, 1, -1, &shm->other, 0), -EINVAL);
	// A word that changed: the waiter does not sleep.
	EXPECT_EQ(futex(&shm->cond, FUTEX_WAIT_REQUEUE_PI, 7, 0, &shm->lock, 0), -EAGAIN);
	// An owner id that names nobody.
	shm->lock = 0x3ffffff0;
	EXPECT_EQ(futex(&shm->lock, FUTEX_LOCK_PI, 0), -ESRCH);
	// A kernel thread (process 2 starts the others) cannot own one.
	shm->lock = 2;
	EXPECT_EQ(futex(&shm->lock, FUTEX_LOCK_PI, 0), -EPERM);
	shm->lock = 0;
}

TEST(contended_lock_boosts_the_owner_and_is_handed_over)
{
	reset();
	const int me = sys_gettid();
	const long own_prio = priority_of(me);
	ASSERT_EQ(own_prio, 20); // nice 0
	ASSERT_EQ(futex(&shm->lock, FUTEX_LOCK_PI, 0), 0);
	// A waiter of higher priority (nice -10).
	const pid_t child = sys_fork();
	if (child == 0) {
		syscall(SYS_setpriority, 0, 0, -10);
		sys_exit_group(lock_then_unlock(0));
	}
	ASSERT_TRUE(wait_until_asleep(child, [] { return (shm->lock & WAITERS) != 0; }));
	// The owner runs at the waiter's priority while it waits.
	EXPECT_EQ(priority_of(me), 10);
	EXPECT_EQ(shm->lock, (unsigned int)me | WAITERS);
	EXPECT_EQ(futex(&shm->lock, FUTEX_UNLOCK_PI, 0), 0);
	// Unboosted as it lets go; the waiter got the word with its own id.
	EXPECT_EQ(priority_of(me), own_prio);
	EXPECT_EQ(reap(child), 0);
	EXPECT_EQ(shm->results[0], (unsigned int)child | WAITERS);
	EXPECT_EQ(shm->lock, 0u);
}

namespace {
// Takes the lock, lets the parent know, and waits on cond until told to
// exit (holding the lock), optionally with the lock on its robust list.
int hold_and_die(int robust)
{
	// Outlives this function: the list is walked at exit.
	static struct {
		unsigned int next;
		int offset;
		unsigned int pending;
	} head;
	if (robust) {
		// A list of one PI entry (bit 0) whose word is the lock.
		head.next = ((unsigned int)(unsigned long)&shm->results[0]) | 1;
		head.offset = (int)((char *)&shm->lock - (char *)&shm->results[0]);
		head.pending = 0;
		shm->results[0] = (unsigned int)(unsigned long)&head;
		if (syscall(SYS_set_robust_list, &head, 12))
			return 20;
	}
	if (futex(&shm->lock, FUTEX_LOCK_PI, 0))
		return 21;
	shm->ready = 1;
	while (shm->cond == 0)
		futex(&shm->cond, FUTEX_WAIT, 0);
	return 0;
}

void tell_holder_to_exit()
{
	shm->cond = 1;
	futex(&shm->cond, FUTEX_WAKE, 1);
}
} // namespace

TEST(owner_dying_with_robust_list_leaves_owner_died_to_the_waiter)
{
	reset();
	const pid_t holder = spawn(hold_and_die, 1);
	ASSERT_TRUE(wait_until_asleep(holder, [] { return shm->ready != 0; }));
	// This waiter blocks on the holder; a second process tells the
	// holder to exit once the waiter sleeps.
	const int me = sys_gettid();
	const pid_t helper = sys_fork();
	if (helper == 0) {
		const bool asleep = wait_until_asleep(me, [] { return (shm->lock & WAITERS) != 0; });
		tell_holder_to_exit();
		sys_exit_group(asleep ? 0 : 1);
	}
	EXPECT_EQ(futex(&shm->lock, FUTEX_LOCK_PI, 0), 0);
	// Ours now, marked: the previous owner died holding it.
	EXPECT_EQ(shm->lock & TID_MASK, (unsigned int)me);
	EXPECT_TRUE(shm->lock & OWNER_DIED);
	EXPECT_EQ(reap(helper), 0);
	EXPECT_EQ(reap(holder), 0);
	EXPECT_EQ(futex(&shm->lock, FUTEX_UNLOCK_PI, 0), 0);
	EXPECT_EQ(shm->lock, 0u);
}

TEST(dead_owner_without_waiters)
{
	// With a robust list: the word keeps only the owner-died bit, and the
	// next locker takes it, keeping the bit.
	reset();
	pid_t holder = spawn(hold_and_die, 1);
	ASSERT_TRUE(wait_until_asleep(holder, [] { return shm->ready != 0; }));
	tell_holder_to_exit();
	EXPECT_EQ(reap(holder), 0);
	EXPECT_EQ(shm->lock, OWNER_DIED);
	EXPECT_EQ(futex(&shm->lock, FUTEX_LOCK_PI, 0), 0);
	EXPECT_EQ(shm->lock, (unsigned int)sys_gettid() | OWNER_DIED);
	EXPECT_EQ(futex(&shm->lock, FUTEX_UNLOCK_PI, 0), 0);

	// Without one: the word still names the dead process.
	reset();
	holder = spawn(hold_and_die, 0);
	ASSERT_TRUE(wait_until_asleep(holder, [] { return shm->ready != 0; }));
	tell_holder_to_exit();
	EXPECT_EQ(reap(holder), 0);
	EXPECT_EQ(shm->lock, (unsigned int)holder);
	EXPECT_EQ(futex(&shm->lock, FUTEX_LOCK_PI, 0), -ESRCH);
	EXPECT_EQ(shm->lock, (unsigned int)holder | WAITERS);
}

namespace {
int plain_waiter(int)
{
	__atomic_add_fetch(&shm->ready, 1, __ATOMIC_SEQ_CST);
	return futex(&shm->cond, FUTEX_WAIT, 0) == 0 ? 0 : 1;
}

bool all_asleep(const pid_t *pids, int n)
{
	for (int i = 0; i < n; i++)
		if (!wait_until_asleep(pids[i], [] { return true; }))
			return false;
	return true;
}
} // namespace

TEST(requeue_counts)
{
	reset();
	pid_t pids[3];
	for (pid_t &p : pids)
		p = spawn(plain_waiter);
	ASSERT_TRUE(all_asleep(pids, 3));
	// A stale compare value moves nobody.
	EXPECT_EQ(futex(&shm->cond, FUTEX_CMP_REQUEUE, 1, 2, &shm->other, 5), -EAGAIN);
	EXPECT_EQ(futex(&shm->other, FUTEX_WAKE, 10), 0);
	// One woken, one moved: the count is both.
	EXPECT_EQ(futex(&shm->cond, FUTEX_CMP_REQUEUE, 1, 1, &shm->other, 0), 2);
	// The plain form: nobody woken, the last one moved.
	EXPECT_EQ(futex(&shm->cond, FUTEX_REQUEUE, 0, 5, &shm->other), 1);
	EXPECT_EQ(futex(&shm->cond, FUTEX_WAKE, 10), 0);
	EXPECT_EQ(futex(&shm->other, FUTEX_WAKE, 10), 2);
	for (pid_t p : pids)
		EXPECT_EQ(reap(p), 0);
	// Plain waiters cannot be moved onto a PI futex.
	const pid_t w = spawn(plain_waiter);
	ASSERT_TRUE(all_asleep(&w, 1));
	EXPECT_EQ(futex(&shm->cond, FUTEX_CMP_REQUEUE_PI, 1, 1, &shm->lock, 0), -EINVAL);
	EXPECT_EQ(futex(&shm->cond, FUTEX_WAKE, 1), 1);
	EXPECT_EQ(reap(w), 0);
}

namespace {
// Waits on cond to be requeued to lock; returns holding it, then records
// its turn and lets go.
int requeue_pi_waiter(int slot)
{
	__atomic_add_fetch(&shm->ready, 1, __ATOMIC_SEQ_CST);
	const long r = futex(&shm->cond, FUTEX_WAIT_REQUEUE_PI, 0, 0, &shm->lock, 0);
	if (r)
		return 30 + (int)-r;
	if ((shm->lock & TID_MASK) != (unsigned int)sys_gettid())
		return 31;
	shm->results[slot] = __atomic_add_fetch(&shm->other, 1, __ATOMIC_SEQ_CST);
	return futex(&shm->lock, FUTEX_UNLOCK_PI, 0) == 0 ? 0 : 32;
}
} // namespace

TEST(requeue_pi_onto_a_held_lock)
{
	reset();
	ASSERT_EQ(futex(&shm->lock, FUTEX_LOCK_PI, 0), 0);
	pid_t pids[2];
	for (int i = 0; i < 2; i++)
		pids[i] = spawn(requeue_pi_waiter, i);
	ASSERT_TRUE(all_asleep(pids, 2));
	// A plain wake does not touch requeue-PI waiters.
	EXPECT_EQ(futex(&shm->cond, FUTEX_WAKE, 1), -EINVAL);
	// The lock is held: both are moved onto it, none woken.
	EXPECT_EQ(futex(&shm->cond, FUTEX_CMP_REQUEUE_PI, 1, 10, &shm->lock, 0), 2);
	EXPECT_EQ(shm->lock, (unsigned int)sys_gettid() | WAITERS);
	EXPECT_EQ(futex(&shm->cond, FUTEX_WAKE, 10), 0);
	// Letting go hands it to them one after the other.
	EXPECT_EQ(futex(&shm->lock, FUTEX_UNLOCK_PI, 0), 0);
	EXPECT_EQ(reap(pids[0]), 0);
	EXPECT_EQ(reap(pids[1]), 0);
	EXPECT_EQ(shm->results[0] + shm->results[1], 3u);
	EXPECT_EQ(shm->lock, 0u);
}

TEST(requeue_pi_onto_a_free_lock_takes_it_for_the_top_waiter)
{
	reset();
	pid_t pids[2];
	for (int i = 0; i < 2; i++)
		pids[i] = spawn(requeue_pi_waiter, i);
	ASSERT_TRUE(all_asleep(pids, 2));
	// Free: the top waiter gets it at once (woken), the other waits on it.
	const long r = futex(&shm->cond, FUTEX_CMP_REQUEUE_PI, 1, 10, &shm->lock, 0);
	EXPECT_EQ(r, 2);
	EXPECT_EQ(reap(pids[0]), 0);
	EXPECT_EQ(reap(pids[1]), 0);
	EXPECT_EQ(shm->results[0], 1u); // the first to wait went first
	EXPECT_EQ(shm->results[1], 2u);
	EXPECT_EQ(shm->lock, 0u);
}

TEST(requeue_pi_with_only_a_wake)
{
	reset();
	const pid_t p = spawn(requeue_pi_waiter, 0);
	ASSERT_TRUE(all_asleep(&p, 1));
	// Requeue count 0: the top waiter is woken owning the free lock.
	EXPECT_EQ(futex(&shm->cond, FUTEX_CMP_REQUEUE_PI, 1, 0, &shm->lock, 0), 1);
	EXPECT_EQ(reap(p), 0);
	EXPECT_EQ(shm->lock, 0u);
}

namespace {
constexpr int POLICY_FIFO = 1;

long set_policy(int pid, int policy, int prio) { return syscall(SYS_sched_setscheduler, pid, policy, &prio); }

long long now_ns()
{
	struct kernel_timespec ts = {};
	syscall(SYS_clock_gettime, 1, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// FIFO 20: once the medium task spins, waits for the lock, then tells the
// medium task to stop.
int high_waiter(int)
{
	if (set_policy(0, POLICY_FIFO, 20))
		return 40;
	const struct old_timespec32 ms = {0, 1000000};
	while (!shm->ready)
		sys_nanosleep(&ms, nullptr);
	if (futex(&shm->lock, FUTEX_LOCK_PI, 0))
		return 41;
	shm->results[0] = shm->lock;
	shm->other = 1;
	return futex(&shm->lock, FUTEX_UNLOCK_PI, 0) ? 42 : 0;
}

// FIFO 10: busy until the waiter got the lock. A 5 s bound (a starved
// owner never lets go) turns a hang into a failure.
int medium_spinner(int)
{
	if (set_policy(0, POLICY_FIFO, 10))
		return 50;
	shm->ready = 1;
	const long long end = now_ns() + 5000000000LL;
	while (!shm->other)
		if (now_ns() > end)
			return 51;
	return 0;
}
} // namespace

// All on one processor: a normal owner, a busy FIFO 10 task and a FIFO 20
// waiter. The waiter lends its priority to the owner, which then runs
// ahead of the busy task and lets go.
TEST(boosted_owner_is_not_starved_by_a_busy_medium_task)
{
	reset();
	unsigned long mask = 1;
	ASSERT_EQ(syscall(SYS_sched_setaffinity, 0, sizeof(mask), &mask), 0);
	const int me = sys_gettid();
	ASSERT_EQ(futex(&shm->lock, FUTEX_LOCK_PI, 0), 0);
	const pid_t high = spawn(high_waiter);
	ASSERT_TRUE(wait_until_asleep(high, [] { return true; }));
	const pid_t medium = spawn(medium_spinner);
	// Past this loop only with the waiter's priority: the medium task
	// spins at FIFO 10 from the moment it starts.
	while (!(shm->lock & WAITERS))
		yield();
	EXPECT_EQ(priority_of(me), -21);
	EXPECT_EQ(shm->ready, 1u);
	EXPECT_EQ(shm->other, 0u);
	EXPECT_EQ(futex(&shm->lock, FUTEX_UNLOCK_PI, 0), 0);
	EXPECT_EQ(priority_of(me), 20);
	EXPECT_EQ(reap(high), 0);
	EXPECT_EQ(reap(medium), 0);
	EXPECT_EQ(shm->results[0], (unsigned int)high | WAITERS);
}
