// A system-call fuzzer: forked workers, each an unprivileged user in a
// session of its own, make random system calls with random and boundary
// arguments (null, kernel-space, unmapped and misaligned pointers, huge
// lengths, negative descriptors). The parent reaps every worker; a worker
// that outlives its time (blocked in a call) is killed, and one that cannot
// be reaped after that is a lost child and fails the run. The kernel's own
// faults (oops, BUG, warnings) are judged from the console by the runner.
//
// FUZZ_SEED and FUZZ_COUNT in the environment choose the seed and the number
// of calls (as /init, words "FUZZ_SEED=..." on the kernel command line).
#include <user/start.h>
#include <user/string.h>
#include <user/test.h>

namespace {

struct rng {
	unsigned long long s;
	unsigned long long next()
	{
		s ^= s >> 12;
		s ^= s << 25;
		s ^= s >> 27;
		return s * 2685821657736338717ULL;
	}
	unsigned long below(unsigned long n) { return static_cast<unsigned long>(next() % n); }
};

unsigned long parse(const char *s, unsigned long fallback)
{
	if (!s || !*s)
		return fallback;
	unsigned long v = 0;
	for (; *s >= '0' && *s <= '9'; s++)
		v = v * 10 + static_cast<unsigned long>(*s - '0');
	return v;
}

// Calls that would end the run or the machine rather than test it: starting
// more processes (a fork bomb), replacing the worker's program, restarting.
bool skipped(long nr)
{
	switch (nr) {
	case SYS_fork: case SYS_vfork: case SYS_clone: case SYS_clone3:
	case SYS_execve: case SYS_execveat: case SYS_reboot:
	case SYS_kexec_load:
		return true;
	default:
		return false;
	}
}

constexpr unsigned long SCRATCH = 0x20000000, SCRATCH_SIZE = 0x10000;
const char *const PATHS[] = {"/", "/tmp", "/tmp/fz", "/dev/null", "/proc/self/status",
			     ".", "..", "", "/init", "/tmp/fz/d"};
constexpr unsigned NPATHS = sizeof(PATHS) / sizeof(PATHS[0]);

// Path strings at the start of the scratch area (calls may overwrite them).
void lay_paths()
{
	char *p = reinterpret_cast<char *>(SCRATCH);
	for (unsigned i = 0; i < NPATHS; i++)
		memcpy(p + i * 32, PATHS[i], strlen(PATHS[i]) + 1);
}

long argument(rng &r)
{
	switch (r.below(16)) {
	case 0: return 0;
	case 1: return static_cast<long>(r.below(8)); // small, often a descriptor
	case 2: return -static_cast<long>(r.below(4) + 1); // negative
	case 3: return static_cast<long>(r.next()); // anything
	case 4: return static_cast<long>(SCRATCH + r.below(SCRATCH_SIZE)); // inside, any alignment
	case 5: return static_cast<long>(SCRATCH + 32 * r.below(NPATHS)); // a path
	case 6: return static_cast<long>(0xc0000000UL + (r.below(0x100000) << 8)); // kernel space
	case 7: return static_cast<long>(0x10000000UL + r.below(0x1000) * 0x1000); // unmapped
	case 8: return static_cast<long>(SCRATCH + SCRATCH_SIZE - r.below(16)); // runs off the end
	case 9: return 0x7fffffff;
	case 10: return static_cast<long>(0xffffffffUL);
	case 11: return static_cast<long>(0x80000000UL);
	case 12: return static_cast<long>(r.below(4096));
	case 13: return static_cast<long>(1UL << r.below(32));
	case 14: return static_cast<long>(0xfffff000UL + r.below(0x1000));
	default: return 1;
	}
}

// One worker: drops its privileges and makes calls until count is reached,
// counting each in the shared counter before making it.
[[noreturn]] void worker(unsigned long long seed, volatile unsigned long *done, unsigned long count,
			unsigned long show_from)
{
	syscall(SYS_setsid);
	// FUZZ_SHOW=N: the calls from number N on are printed, before they are
	// made, on the console kept as descriptor 100.
	if (show_from)
		sys_dup2(1, 100);
	int null = sys_open("/dev/null", O_RDWR);
	for (int fd = 0; fd < 3; fd++) {
		if (null >= 0)
			sys_dup2(null, fd);
		else
			sys_close(fd);
	}
	if (null > 2)
		sys_close(null);
	sys_chdir("/tmp");
	syscall(SYS_setgid, 65534);
	if (syscall(SYS_setuid, 65534) != 0)
		sys_exit_group(120);
	rng r{seed | 1};
	for (unsigned long i = 0; *done < count; i++) {
		if (i % 32 == 0)
			lay_paths();
		long nr;
		do
			nr = static_cast<long>(r.below(SYS_count_));
		while (skipped(nr));
		long a[6];
		for (long &x : a)
			x = argument(r);
		// The call, where the parent can report it if the worker blocks.
		done[1] = static_cast<unsigned long>(nr);
		for (int k = 0; k < 6; k++)
			done[2 + k] = static_cast<unsigned long>(a[k]);
		const unsigned long n = __atomic_add_fetch(done, 1, __ATOMIC_RELAXED);
		if (show_from && n >= show_from)
			dprintf(100, "  fuzz call %lu: %ld(%lx, %lx, %lx, %lx, %lx, %lx)\n", n, nr, a[0], a[1], a[2],
				a[3], a[4], a[5]);
		user_syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
	}
	sys_exit_group(0);
}

long long now_ns()
{
	old_timespec32 ts{};
	sys_clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void pause_ms(int ms)
{
	old_timespec32 ts{0, ms * 1000000};
	sys_nanosleep(&ts, nullptr);
}

} // namespace

TEST(random_calls_leave_the_kernel_whole)
{
	const unsigned long seed = parse(getenv("FUZZ_SEED"), 1);
	const unsigned long count = parse(getenv("FUZZ_COUNT"), 20000);
	const unsigned long show_from = parse(getenv("FUZZ_SHOW"), 0);
	// FUZZ_BLOCKED=1: the call a blocked worker is killed in is printed.
	const bool report_blocked = parse(getenv("FUZZ_BLOCKED"), 0) != 0;
	ASSERT_EQ(reinterpret_cast<unsigned long>(sys_mmap(reinterpret_cast<void *>(SCRATCH), SCRATCH_SIZE,
							  PROT_READ | PROT_WRITE,
							  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)),
		  SCRATCH);
	// The count lives in a shared page, so it survives a worker's death.
	auto *done = static_cast<volatile unsigned long *>(
		sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	ASSERT_LT(reinterpret_cast<unsigned long>(done), MAP_FAILED_MIN);
	sys_mkdir("/tmp", 01777);
	syscall(SYS_chmod, "/tmp", 01777);
	*done = 0;
	rng seeds{seed * 0x9e3779b97f4a7c15ULL + 1};
	unsigned long workers = 0, signalled = 0, overdue = 0, lost = 0, stalled = 0;
	unsigned long reported = 0;
	while (*done < count) {
		const unsigned long before = *done;
		// Progress, so that a run that stops can be placed.
		if (before / 100000 != reported) {
			reported = before / 100000;
			printf("  fuzz: %lu calls by %lu workers\n", before, workers);
		}
		pid_t pid = sys_fork();
		ASSERT_GE(pid, 0);
		if (pid == 0)
			worker(seeds.next(), done, count, show_from);
		workers++;
		// A worker that has made no call for 100 ms of the machine's clock
		// is blocked in one: it is killed, and must be reaped within 10 s.
		long long start = now_ns(), killed_at = 0;
		unsigned long seen = *done;
		int status = 0;
		bool killed = false;
		for (;;) {
			pid_t got = sys_wait4(pid, &status, 1 /* WNOHANG */);
			if (got == pid)
				break;
			if (got < 0) {
				lost++;
				break;
			}
			const long long now = now_ns();
			if (*done != seen) {
				seen = *done;
				start = now;
			}
			if (!killed && now - start > 100000000LL) {
				if (report_blocked)
					printf("  worker %d blocked in %lu(%lx, %lx, %lx, %lx, %lx, %lx)\n", pid, done[1],
					       done[2], done[3], done[4], done[5], done[6], done[7]);
				sys_kill(pid, SIGKILL);
				killed = true;
				killed_at = now;
				overdue++;
			} else if (killed && now - killed_at > 10000000000LL) {
				dprintf(1, "  worker %d not reaped 10 s after SIGKILL\n", pid);
				lost++;
				break;
			}
			pause_ms(1);
		}
		if (lost)
			break;
		if (WIFSIGNALED(status) && !killed)
			signalled++;
		else if (WIFEXITED(status) && WEXITSTATUS(status) == 120)
			break; // could not drop privileges: judged below
		if (*done == before)
			stalled++;
		if (stalled > 100)
			break;
	}
	printf("  fuzz: seed %lu, %lu calls by %lu workers; %lu died of a signal, %lu blocked and were killed\n",
	       seed, *done, workers, signalled, overdue);
	EXPECT_EQ(lost, 0UL);
	EXPECT_LE(stalled, 100UL);
	EXPECT_GE(*done, count);
}
