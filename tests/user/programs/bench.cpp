// Benchmarks in guest instructions: run as /init under
// qemu-system-i386 -icount shift=0,sleep=off, where the time-stamp counter
// advances by one for each instruction executed. Each line it prints is
// "bench NAME VALUE" (instructions per operation, or in all for the boot);
// scripts/bench.sh collects them. As /init it then powers the machine off;
// run with the argument "exit" it only exits (the fork+exec benchmark's
// child).
#include <user/printf.h>
#include <user/start.h>
#include <user/string.h>
#include <user/sys.h>

namespace {

inline unsigned long long tsc()
{
	unsigned lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return (static_cast<unsigned long long>(hi) << 32) | lo;
}

void report(const char *name, unsigned long long total, unsigned long n)
{
	printf("bench %s %llu\n", name, total / n);
}

template <typename F>
void measure(const char *name, unsigned long n, F body)
{
	body(0); // warm up: first-use costs are not the figure
	unsigned long long t = tsc();
	for (unsigned long i = 1; i <= n; i++)
		body(i);
	report(name, tsc() - t, n);
}

constexpr int WNOHANG_NONE = 0;

void wait_child(pid_t pid)
{
	int status;
	sys_wait4(pid, &status, WNOHANG_NONE);
}

} // namespace

int main(int argc, char **argv, char **)
{
	const unsigned long long boot = tsc();
	if (argc > 1 && !strcmp(argv[1], "exit"))
		return 0;
	printf("bench boot_to_init %llu\n", boot);

	measure("getpid_int80", 2000, [](unsigned long) { user_syscall_int80(SYS_getpid, 0, 0, 0, 0, 0, 0); });
	if (user_vsyscall_entry)
		measure("getpid_sysenter", 2000, [](unsigned long) { syscall(SYS_getpid); });

	{
		constexpr unsigned long pages = 256;
		char *p = static_cast<char *>(sys_mmap(nullptr, (pages + 1) * 4096, PROT_READ | PROT_WRITE,
						      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
		if (reinterpret_cast<unsigned long>(p) < MAP_FAILED_MIN)
			measure("page_fault_first_touch", pages, [p](unsigned long i) { p[i * 4096] = 1; });
	}

	{
		// A 1 MiB process: its heap touched, so fork copies its page tables.
		char *heap = static_cast<char *>(sys_mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE,
							 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
		if (reinterpret_cast<unsigned long>(heap) < MAP_FAILED_MIN)
			for (unsigned long off = 0; off < (1 << 20); off += 4096)
				heap[off] = 1;
		measure("fork_exit_wait_1MiB", 50, [](unsigned long) {
			pid_t pid = sys_fork();
			if (pid == 0)
				sys_exit_group(0);
			wait_child(pid);
		});
		sys_munmap(heap, 1 << 20);
	}

	measure("fork_exec_wait", 30, [argv](unsigned long) {
		pid_t pid = sys_fork();
		if (pid == 0) {
			char *args[] = {argv[0], const_cast<char *>("exit"), nullptr};
			char *env[] = {nullptr};
			sys_execve(argv[0], args, env);
			sys_exit_group(1);
		}
		wait_child(pid);
	});

	{
		int ab[2], ba[2];
		if (sys_pipe(ab) == 0 && sys_pipe(ba) == 0) {
			pid_t pid = sys_fork();
			if (pid == 0) {
				// The echo side holds only its own ends, so that it sees
				// the end of the input.
				sys_close(ab[1]);
				sys_close(ba[0]);
				char c;
				while (sys_read(ab[0], &c, 1) == 1)
					sys_write(ba[1], &c, 1);
				sys_exit_group(0);
			}
			measure("pipe_round_trip", 1000, [&](unsigned long) {
				char c = 'x';
				sys_write(ab[1], &c, 1);
				sys_read(ba[0], &c, 1);
			});
			sys_close(ab[1]);
			wait_child(pid);
			sys_close(ab[0]);
			sys_close(ba[0]);
			sys_close(ba[1]);
		}
	}

	sys_mkdir("/tmp", 01777);
	sys_mount("tmpfs", "/tmp", "tmpfs", 0, nullptr);
	int fd = sys_open("/tmp/bench", O_RDWR | O_CREAT, 0644);
	if (fd >= 0) {
		sys_close(fd);
		measure("open_close_tmpfs", 1000, [](unsigned long) { sys_close(sys_open("/tmp/bench", O_RDONLY)); });
		fd = sys_open("/tmp/bench", O_RDWR);
		static char page[4096];
		memset(page, 'a', sizeof(page));
		sys_write(fd, page, sizeof(page));
		measure("read_4KiB_page_cache", 1000, [fd](unsigned long) {
			syscall(SYS_ia32_pread64, fd, page, sizeof(page), 0, 0);
		});
		sys_close(fd);
	}

	measure("mmap_munmap_4KiB", 1000, [](unsigned long) {
		void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		sys_munmap(p, 4096);
	});

	printf("bench done\n");
	if (sys_getpid() == 1) {
		sys_reboot(REBOOT_CMD_POWER_OFF);
		for (;;)
			syscall(SYS_pause);
	}
	return 0;
}
