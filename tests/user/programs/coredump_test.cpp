// Core dumps: a child that dies of SIGSEGV with an unlimited core size
// leaves an ELF core whose header, notes and load segments are checked
// here; limits 0 and 8192 give no file and a cut-off file. The last core is
// printed in hex between marker lines for a host check with readelf.
#include <user/string.h>
#include <user/test.h>

namespace {
constexpr int RLIMIT_CORE = 4;
constexpr unsigned long long UNLIMITED = ~0ull;
constexpr int O_RDONLY = 0;
constexpr unsigned int NT_PRSTATUS = 1, NT_PRFPREG = 2, NT_PRPSINFO = 3, NT_AUXV = 6, NT_SIGINFO = 0x53494749,
		       NT_FILE = 0x46494c45;

struct elf_hdr {
	unsigned char ident[16];
	unsigned short type, machine;
	unsigned int version, entry, phoff, shoff, flags;
	unsigned short ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf_phdr {
	unsigned int type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
struct prstatus {
	int signo, code, err;
	short cursig, pad;
	unsigned int sigpend, sighold;
	int pid, ppid, pgrp, sid;
	int times[8];
	unsigned int regs[17];
	int fpvalid;
};
static_assert(sizeof(prstatus) == 144);
struct prpsinfo {
	unsigned char state;
	char sname;
	unsigned char zomb;
	signed char nice;
	unsigned int flag;
	unsigned short uid, gid;
	int pid, ppid, pgrp, sid;
	char fname[16];
	char psargs[80];
};
static_assert(sizeof(prpsinfo) == 124);

// A second thread of the crashing process: it announces itself and spins
// with a known value in esi, which its status note must show.
extern "C" volatile int thread_running;
volatile int thread_running;
extern "C" long spawn_thread(void *stack_top);
asm(".pushsection .text\n"
    ".globl spawn_thread\n"
    "spawn_thread:\n\t"
    "pushl %ebx\n\tpushl %esi\n\tpushl %edi\n\t"
    "movl 16(%esp), %ecx\n\t"
    "movl $0x50f00, %ebx\n\t" // VM, FS, FILES, SIGHAND, THREAD, SYSVSEM
    "xorl %edx, %edx\n\txorl %esi, %esi\n\txorl %edi, %edi\n\t"
    "movl $120, %eax\n\tint $0x80\n\t"
    "testl %eax, %eax\n\tjnz 1f\n\t"
    "movl $1, thread_running\n\t"
    "movl $0x7eadbeef, %esi\n"
    "2:\tjmp 2b\n"
    "1:\tpopl %edi\n\tpopl %esi\n\tpopl %ebx\n\tret\n"
    ".popsection\n");
alignas(16) unsigned char thread_stack[8192];

// A page of known bytes the dump must carry.
alignas(4096) unsigned char marker[4096];

int set_core_limit(unsigned long long limit)
{
	const unsigned long long lim[2] = {limit, limit};
	return static_cast<int>(syscall(SYS_prlimit64, 0, RLIMIT_CORE, lim, nullptr));
}

// Fixed places of the mappings whose dump the filter decides: shared
// anonymous memory (dumped), a shared file mapping and an untouched private
// one (not dumped), and a private file mapping written to (dumped).
constexpr unsigned long MAP_SHARED_ANON = 0x50000000, MAP_SHARED_FILE = 0x50010000,
			MAP_PRIVATE_CLEAN = 0x50020000, MAP_PRIVATE_DIRTY = 0x50030000;

bool map_kinds(const char *file)
{
	const int fd = sys_open(file, 2 /* O_RDWR */);
	if (fd < 0)
		return false;
	const int rw = PROT_READ | PROT_WRITE;
	auto fixed = [&](unsigned long at, int flags, int from) {
		return reinterpret_cast<unsigned long>(sys_mmap(reinterpret_cast<void *>(at), 4096, rw,
							      flags | MAP_FIXED, from, 0)) == at;
	};
	const bool ok = fixed(MAP_SHARED_ANON, MAP_SHARED | MAP_ANONYMOUS, -1) &&
			fixed(MAP_SHARED_FILE, MAP_SHARED, fd) && fixed(MAP_PRIVATE_CLEAN, MAP_PRIVATE, fd) &&
			fixed(MAP_PRIVATE_DIRTY, MAP_PRIVATE, fd);
	sys_close(fd);
	if (!ok)
		return false;
	memset(reinterpret_cast<void *>(MAP_SHARED_ANON), 0x5a, 4096);
	*reinterpret_cast<volatile char *>(MAP_PRIVATE_DIRTY) = 'd';
	return *reinterpret_cast<volatile char *>(MAP_PRIVATE_CLEAN) == 'f';
}

// Forks a child that sets its core limit, works in dir (making the mapping
// kinds above from map_file when given) and dies of SIGSEGV; returns its
// wait status (pid in *pid_out).
int crash_child(const char *dir, unsigned long long limit, pid_t *pid_out, const char *map_file = nullptr,
		void (*in_child)() = nullptr)
{
	const pid_t pid = sys_fork();
	if (pid == 0) {
		if (sys_chdir(dir) || set_core_limit(limit))
			sys_exit_group(100);
		if (map_file && !map_kinds(map_file))
			sys_exit_group(102);
		if (in_child)
			in_child();
		for (unsigned i = 0; i < sizeof(marker); i++)
			marker[i] = static_cast<unsigned char>(i * 7 + 3);
		// A store to address 16, hidden from the compiler.
		asm volatile("movl $1, 16" ::: "memory");
		sys_exit_group(101);
	}
	*pid_out = pid;
	int status = -1;
	sys_wait4(pid, &status, 0);
	return status;
}

// Reads a whole file into a fresh anonymous mapping; its size in *size.
unsigned char *read_file(const char *path, long long *size)
{
	*size = -1;
	const int fd = sys_open(path, O_RDONLY);
	if (fd < 0)
		return nullptr;
	struct stat64 st;
	if (sys_fstat64(fd, &st)) {
		sys_close(fd);
		return nullptr;
	}
	*size = st.st_size;
	const size_t len = (static_cast<size_t>(st.st_size) + 4095) & ~4095u;
	void *p = sys_mmap(nullptr, len ? len : 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (reinterpret_cast<unsigned long>(p) >= MAP_FAILED_MIN) {
		sys_close(fd);
		return nullptr;
	}
	long long got = 0;
	while (got < st.st_size) {
		const long n = sys_read(fd, static_cast<char *>(p) + got, static_cast<size_t>(st.st_size - got));
		if (n <= 0)
			break;
		got += n;
	}
	sys_close(fd);
	return got == st.st_size ? static_cast<unsigned char *>(p) : nullptr;
}

bool valid_header(const unsigned char *core, long long size)
{
	if (size < 52)
		return false;
	const auto *eh = reinterpret_cast<const elf_hdr *>(core);
	return memcmp(eh->ident, "\x7f" "ELF\x01\x01\x01", 7) == 0 && eh->type == 4 && eh->machine == 3 &&
	       eh->version == 1 && eh->phoff == 52 && eh->ehsize == 52 && eh->phentsize == 32 && eh->entry == 0;
}

void print_hex(const unsigned char *p, long long size)
{
	static const char digits[] = "0123456789abcdef";
	printf("CORE-HEX-BEGIN %lld\n", size);
	char line[129];
	for (long long off = 0; off < size; off += 64) {
		int n = 0;
		for (long long i = off; i < off + 64 && i < size; i++) {
			line[n++] = digits[p[i] >> 4];
			line[n++] = digits[p[i] & 15];
		}
		line[n] = '\0';
		printf("%s\n", line);
	}
	printf("CORE-HEX-END\n");
}
} // namespace

TEST(segv_core_with_notes_and_segments)
{
	sys_mkdir("/c1", 0755);
	{
		static char page[4096];
		memset(page, 'f', sizeof(page));
		const int fd = sys_open("/c1/data", 0x41 /* O_WRONLY | O_CREAT */, 0644);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(sys_write(fd, page, sizeof(page)), 4096);
		sys_close(fd);
	}
	pid_t pid;
	const int status = crash_child("/c1", UNLIMITED, &pid, "/c1/data");
	ASSERT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(WTERMSIG(status), SIGSEGV);
	EXPECT_EQ(status & 0x80, 0x80); // core dumped
	long long size;
	unsigned char *core = read_file("/c1/core", &size);
	ASSERT_TRUE(core != nullptr);
	ASSERT_TRUE(valid_header(core, size));
	const auto *eh = reinterpret_cast<const elf_hdr *>(core);
	EXPECT_EQ(eh->shoff, 0u);
	EXPECT_EQ(eh->shnum, 0);
	ASSERT_GE(eh->phnum, 2);
	ASSERT_LE(52 + 32ll * eh->phnum, size);
	const auto *ph = reinterpret_cast<const elf_phdr *>(core + 52);

	// The note segment right after the headers, then the notes in order.
	EXPECT_EQ(ph[0].type, 4u);
	EXPECT_EQ(ph[0].offset, 52u + 32u * eh->phnum);
	EXPECT_EQ(ph[0].align, 4u);
	ASSERT_LE(static_cast<long long>(ph[0].offset) + ph[0].filesz, size);
	unsigned int types[16] = {};
	int ntypes = 0;
	const prstatus *st = nullptr;
	const prpsinfo *ps = nullptr;
	const int *si = nullptr;
	const unsigned long *auxv = nullptr;
	unsigned int auxv_words = 0;
	const unsigned int *files = nullptr;
	unsigned int files_size = 0;
	for (unsigned int off = 0; off + 12 <= ph[0].filesz;) {
		const auto *n = reinterpret_cast<const unsigned int *>(core + ph[0].offset + off);
		const unsigned int namesz = n[0], descsz = n[1], type = n[2];
		const char *name = reinterpret_cast<const char *>(n + 3);
		const unsigned char *desc = reinterpret_cast<const unsigned char *>(name) + ((namesz + 3) & ~3u);
		if (ntypes < 16)
			types[ntypes++] = type;
		const bool core_owner = namesz == 5 && memcmp(name, "CORE", 5) == 0;
		if (type == NT_PRSTATUS || type == NT_PRPSINFO || type == NT_SIGINFO || type == NT_AUXV ||
		    type == NT_FILE || type == NT_PRFPREG)
			EXPECT_TRUE(core_owner);
		if (type == NT_PRSTATUS && descsz == sizeof(prstatus))
			st = reinterpret_cast<const prstatus *>(desc);
		if (type == NT_PRPSINFO && descsz == sizeof(prpsinfo))
			ps = reinterpret_cast<const prpsinfo *>(desc);
		if (type == NT_SIGINFO && descsz == 128)
			si = reinterpret_cast<const int *>(desc);
		if (type == NT_AUXV) {
			auxv = reinterpret_cast<const unsigned long *>(desc);
			auxv_words = descsz / 4;
		}
		if (type == NT_FILE) {
			files = reinterpret_cast<const unsigned int *>(desc);
			files_size = descsz;
		}
		off += 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
	}
	ASSERT_GE(ntypes, 6);
	EXPECT_EQ(types[0], NT_PRSTATUS);
	EXPECT_EQ(types[1], NT_PRPSINFO);
	EXPECT_EQ(types[2], NT_SIGINFO);
	EXPECT_EQ(types[3], NT_AUXV);
	EXPECT_EQ(types[4], NT_FILE);
	EXPECT_EQ(types[5], NT_PRFPREG);

	ASSERT_TRUE(st != nullptr);
	EXPECT_EQ(st->signo, SIGSEGV);
	EXPECT_EQ(st->cursig, SIGSEGV);
	EXPECT_EQ(st->pid, pid);
	EXPECT_EQ(st->ppid, sys_getpid());
	EXPECT_EQ(st->regs[13] & 3, 3u); // cs: user mode
	EXPECT_EQ(st->fpvalid, 1);
	ASSERT_TRUE(ps != nullptr);
	EXPECT_EQ(ps->pid, pid);
	EXPECT_EQ(ps->sname, 'R');
	EXPECT_EQ(memcmp(ps->psargs, "/init", 5), 0);
	ASSERT_TRUE(si != nullptr);
	EXPECT_EQ(si[0], SIGSEGV);
	EXPECT_EQ(si[3], 16); // the faulting address
	// The auxiliary vector ends with its empty pair and names the page size.
	ASSERT_TRUE(auxv != nullptr);
	ASSERT_GE(auxv_words, 2u);
	EXPECT_EQ(auxv[auxv_words - 2], 0ul);
	bool pagesz = false;
	for (unsigned i = 0; i + 1 < auxv_words; i += 2)
		pagesz = pagesz || (auxv[i] == 6 && auxv[i + 1] == 4096);
	EXPECT_TRUE(pagesz);
	// The program file is among the mapped files.
	ASSERT_TRUE(files != nullptr);
	ASSERT_GE(files_size, 8u);
	EXPECT_GE(files[0], 1u);
	EXPECT_EQ(files[1], 4096u);
	const char *names = reinterpret_cast<const char *>(files + 2 + 3 * files[0]);
	EXPECT_EQ(strcmp(names, "/init"), 0);

	// Load segments back to back from the first page boundary after the
	// notes; the marker page is in one of them, byte for byte.
	unsigned int expect_off = (ph[0].offset + ph[0].filesz + 4095) & ~4095u;
	bool found_marker = false;
	int kinds_seen = 0;
	for (int i = 1; i < eh->phnum; i++) {
		// What the default filter keeps of each kind of mapping.
		static const struct {
			unsigned long at;
			unsigned int filesz;
		} kinds[] = {{MAP_SHARED_ANON, 4096}, {MAP_SHARED_FILE, 0}, {MAP_PRIVATE_CLEAN, 0}, {MAP_PRIVATE_DIRTY, 4096}};
		for (const auto &k : kinds) {
			if (ph[i].vaddr != k.at)
				continue;
			kinds_seen++;
			EXPECT_EQ(ph[i].filesz, k.filesz);
			EXPECT_EQ(ph[i].memsz, 4096u);
			if (k.at == MAP_SHARED_ANON && ph[i].filesz == 4096)
				EXPECT_EQ(core[ph[i].offset + 100], 0x5a);
			if (k.at == MAP_PRIVATE_DIRTY && ph[i].filesz == 4096)
				EXPECT_EQ(core[ph[i].offset], 'd');
		}
		EXPECT_EQ(ph[i].type, 1u);
		EXPECT_EQ(ph[i].offset, expect_off);
		EXPECT_EQ(ph[i].align, 4096u);
		EXPECT_LE(ph[i].filesz, ph[i].memsz);
		EXPECT_LE(static_cast<long long>(ph[i].offset) + ph[i].filesz, size);
		expect_off += ph[i].filesz;
		const unsigned long m = reinterpret_cast<unsigned long>(marker);
		if (m >= ph[i].vaddr && m + 4096 <= ph[i].vaddr + ph[i].filesz) {
			EXPECT_EQ(ph[i].flags & 6, 6u); // readable and writable
			const unsigned char *copy = core + ph[i].offset + (m - ph[i].vaddr);
			bool same = true;
			for (unsigned j = 0; j < 4096; j++)
				same = same && copy[j] == static_cast<unsigned char>(j * 7 + 3);
			EXPECT_TRUE(same);
			found_marker = true;
		}
	}
	EXPECT_TRUE(found_marker);
	EXPECT_EQ(kinds_seen, 4);
	EXPECT_EQ(static_cast<long long>(expect_off), size);
	print_hex(core, size);
}

// Every thread has its status note: the dumping thread's first, the other
// thread's after the process notes, with its own registers.
TEST(threads_each_have_a_status_note)
{
	sys_mkdir("/c5", 0755);
	const pid_t pid = sys_fork();
	if (pid == 0) {
		if (sys_chdir("/c5") || set_core_limit(UNLIMITED))
			sys_exit_group(100);
		if (spawn_thread(thread_stack + sizeof(thread_stack)) <= 0)
			sys_exit_group(102);
		while (!thread_running)
			syscall(SYS_sched_yield);
		asm volatile("movl $1, 16" ::: "memory");
		sys_exit_group(101);
	}
	int status = -1;
	ASSERT_EQ(sys_wait4(pid, &status, 0), pid);
	ASSERT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(WTERMSIG(status), SIGSEGV);
	EXPECT_EQ(status & 0x80, 0x80);
	long long size;
	unsigned char *core = read_file("/c5/core", &size);
	ASSERT_TRUE(core != nullptr);
	ASSERT_TRUE(valid_header(core, size));
	const auto *ph = reinterpret_cast<const elf_phdr *>(core + 52);
	const prstatus *st[3] = {};
	int nst = 0, index_of_second = -1, n = 0;
	for (unsigned int off = 0; off + 12 <= ph[0].filesz; n++) {
		const auto *note = reinterpret_cast<const unsigned int *>(core + ph[0].offset + off);
		const unsigned char *desc = reinterpret_cast<const unsigned char *>(note + 3) + ((note[0] + 3) & ~3u);
		if (note[2] == NT_PRSTATUS && nst < 3) {
			if (nst == 1)
				index_of_second = n;
			st[nst++] = reinterpret_cast<const prstatus *>(desc);
		}
		off += 12 + ((note[0] + 3) & ~3u) + ((note[1] + 3) & ~3u);
	}
	ASSERT_EQ(nst, 2);
	EXPECT_EQ(st[0]->pid, pid);
	EXPECT_NE(st[1]->pid, pid);
	EXPECT_GT(st[1]->pid, 0);
	EXPECT_EQ(st[1]->signo, SIGSEGV);
	EXPECT_EQ(st[1]->regs[3], 0x7eadbeefu); // esi of the spinning thread
	EXPECT_EQ(st[1]->fpvalid, 1);
	EXPECT_GT(index_of_second, 5); // after the process and the dumper's notes
}

// The name comes from kernel.core_pattern: %p and %s expand, and with
// kernel.core_uses_pid a pattern without %p gets ".pid".
TEST(core_name_from_the_pattern)
{
	sys_mkdir("/proc", 0555);
	sys_mount("proc", "/proc", "proc", 0, nullptr);
	auto set_sysctl = [](const char *file, const char *value) {
		const int fd = sys_open(file, 0x201 /* O_WRONLY | O_TRUNC */);
		if (fd < 0)
			return static_cast<long>(fd);
		const long n = sys_write(fd, value, strlen(value));
		sys_close(fd);
		return n;
	};
	ASSERT_GT(set_sysctl("/proc/sys/kernel/core_pattern", "dump-%p-%s%%"), 0);
	sys_mkdir("/c6", 0755);
	pid_t pid;
	int status = crash_child("/c6", UNLIMITED, &pid);
	EXPECT_EQ(status & 0x80, 0x80);
	char name[64];
	snprintf(name, sizeof(name), "/c6/dump-%d-11%%", pid);
	struct stat64 st;
	EXPECT_EQ(sys_stat64(name, &st), 0);
	EXPECT_EQ(sys_stat64("/c6/core", &st), -ENOENT);

	ASSERT_GT(set_sysctl("/proc/sys/kernel/core_pattern", "core"), 0);
	ASSERT_GT(set_sysctl("/proc/sys/kernel/core_uses_pid", "1"), 0);
	status = crash_child("/c6", UNLIMITED, &pid);
	EXPECT_EQ(status & 0x80, 0x80);
	snprintf(name, sizeof(name), "/c6/core.%d", pid);
	EXPECT_EQ(sys_stat64(name, &st), 0);
	EXPECT_EQ(set_sysctl("/proc/sys/kernel/core_uses_pid", "0"), 1);
}

// Core limit 0: no file, no core bit.
TEST(no_core_with_zero_limit)
{
	sys_mkdir("/c2", 0755);
	pid_t pid;
	const int status = crash_child("/c2", 0, &pid);
	ASSERT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(WTERMSIG(status), SIGSEGV);
	EXPECT_EQ(status & 0x80, 0);
	struct stat64 st;
	EXPECT_EQ(sys_stat64("/c2/core", &st), -ENOENT);
}

// Core limit 8192: the file stops at the limit with its headers and notes.
TEST(core_cut_at_limit)
{
	sys_mkdir("/c3", 0755);
	pid_t pid;
	const int status = crash_child("/c3", 8192, &pid);
	ASSERT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(status & 0x80, 0x80);
	long long size;
	unsigned char *core = read_file("/c3/core", &size);
	ASSERT_TRUE(core != nullptr);
	EXPECT_TRUE(valid_header(core, size));
	EXPECT_LE(size, 8192);
	EXPECT_GT(size, 4096);
}

// An existing file of the core name is replaced, not written through:
// another link to it keeps the old contents.
TEST(existing_core_replaced)
{
	sys_mkdir("/c4", 0755);
	const int fd = sys_open("/c4/core", 0x41 /* O_WRONLY | O_CREAT */, 0644);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(sys_write(fd, "old", 3), 3);
	sys_close(fd);
	ASSERT_EQ(syscall(SYS_link, "/c4/core", "/c4/keep"), 0);
	pid_t pid;
	const int status = crash_child("/c4", UNLIMITED, &pid);
	EXPECT_EQ(status & 0x80, 0x80);
	long long size;
	unsigned char *keep = read_file("/c4/keep", &size);
	ASSERT_TRUE(keep != nullptr);
	EXPECT_EQ(size, 3);
	unsigned char *core = read_file("/c4/core", &size);
	ASSERT_TRUE(core != nullptr);
	EXPECT_TRUE(valid_header(core, size));
}

namespace {
long set_sysctl(const char *file, const char *value)
{
	sys_mkdir("/proc", 0555);
	sys_mount("proc", "/proc", "proc", 0, nullptr);
	const int fd = sys_open(file, 0x201 /* O_WRONLY | O_TRUNC */);
	if (fd < 0)
		return fd;
	const long n = sys_write(fd, value, strlen(value));
	sys_close(fd);
	return n;
}

bool exists(const char *path)
{
	struct stat64 st;
	return sys_stat64(path, &st) == 0;
}

// Waits (in steps of 10 ms, 20 s at most) until path exists.
bool wait_for_file(const char *path)
{
	const struct old_timespec32 step = {0, 10 * 1000 * 1000};
	for (int i = 0; i < 2000; i++) {
		if (exists(path))
			return true;
		sys_nanosleep(&step, nullptr);
	}
	return false;
}

const char *child_comm;
void set_child_comm() { syscall(SYS_prctl, 15 /* PR_SET_NAME */, child_comm); }

// Memory the crashing child maps and touches one page of.
constexpr unsigned long SPARSE_AT = 0x58000000, SPARSE_LEN = 4 << 20;
void map_sparse()
{
	if (reinterpret_cast<unsigned long>(sys_mmap(reinterpret_cast<void *>(SPARSE_AT), SPARSE_LEN,
						     PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
						     -1, 0)) != SPARSE_AT)
		sys_exit_group(103);
	*reinterpret_cast<volatile int *>(SPARSE_AT + SPARSE_LEN / 2) = 0x5eed;
}

// The load segment of the core that maps addr, or null.
const elf_phdr *segment_at(const unsigned char *core, long long size, unsigned long addr)
{
	const auto *eh = reinterpret_cast<const elf_hdr *>(core);
	for (unsigned i = 0; i < eh->phnum; i++) {
		const auto *ph = reinterpret_cast<const elf_phdr *>(core + eh->phoff + 32 * i);
		if (eh->phoff + 32 * (i + 1) > size)
			return nullptr;
		if (ph->type == 1 && ph->vaddr == addr)
			return ph;
	}
	return nullptr;
}
} // namespace

// A pipe pattern runs the handler with the core on its standard input: the
// words of the pattern are its arguments, an expanded name stays one
// argument even with a space and is made safe (no slash, never "." or
// ".."), %F gives it a pidfd as descriptor 3, and it runs with core limit 1.
TEST(core_to_pipe_handler)
{
	struct {
		const char *comm, *expect;
	} cases[] = {
		{"sp ace/x", "sp ace!x"},
		{"..", "!."},
		{".", "!"},
	};
	sys_mkdir("/p1", 0755);
	ASSERT_GT(set_sysctl("/proc/sys/kernel/core_pattern", "|/bin/core_handler  /p1 %p\t%e-%s %F %%"), 0);
	for (auto &c : cases) {
		sys_unlink("/p1/done");
		child_comm = c.comm;
		pid_t pid;
		const int status = crash_child("/", UNLIMITED, &pid, nullptr, set_child_comm);
		EXPECT_EQ(status & 0x7f, SIGSEGV);
		EXPECT_EQ(status & 0x80, 0x80);
		ASSERT_TRUE(wait_for_file("/p1/done"));
		long long size;
		const char *args = reinterpret_cast<const char *>(read_file("/p1/args", &size));
		ASSERT_TRUE(args != nullptr);
		char want[200];
		snprintf(want, sizeof(want), "%d\n%s-11\n3\n%%\nlimit=1\nfd3=open\n", pid, c.expect);
		EXPECT_EQ(size, static_cast<long long>(strlen(want)));
		EXPECT_EQ(memcmp(args, want, strlen(want)), 0);
		unsigned char *core = read_file("/p1/core", &size);
		ASSERT_TRUE(core != nullptr);
		EXPECT_TRUE(valid_header(core, size));
	}
	EXPECT_GT(set_sysctl("/proc/sys/kernel/core_pattern", "core"), 0);
}

// Memory never touched leaves a hole in a core file, and reads as zeros
// through a pipe, where nothing can be skipped.
TEST(untouched_memory_is_a_hole)
{
	sys_mkdir("/h1", 0755);
	pid_t pid;
	int status = crash_child("/h1", UNLIMITED, &pid, nullptr, map_sparse);
	ASSERT_EQ(status & 0x80, 0x80);
	long long size;
	unsigned char *core = read_file("/h1/core", &size);
	ASSERT_TRUE(core != nullptr);
	const elf_phdr *ph = segment_at(core, size, SPARSE_AT);
	ASSERT_TRUE(ph != nullptr);
	EXPECT_EQ(ph->filesz, SPARSE_LEN);
	ASSERT_LE(ph->offset + ph->filesz, static_cast<unsigned long long>(size));
	EXPECT_EQ(*reinterpret_cast<const int *>(core + ph->offset + SPARSE_LEN / 2), 0x5eed);
	struct stat64 st;
	ASSERT_EQ(sys_stat64("/h1/core", &st), 0);
	// Of the 4 MiB only the touched page takes room in the file.
	EXPECT_LE(st.st_blocks * 512 + SPARSE_LEN - 8192, static_cast<unsigned long long>(st.st_size));

	sys_mkdir("/h2", 0755);
	ASSERT_GT(set_sysctl("/proc/sys/kernel/core_pattern", "|/bin/core_handler /h2"), 0);
	status = crash_child("/", UNLIMITED, &pid, nullptr, map_sparse);
	EXPECT_EQ(status & 0x80, 0x80);
	ASSERT_TRUE(wait_for_file("/h2/done"));
	unsigned char *piped = read_file("/h2/core", &size);
	ASSERT_TRUE(piped != nullptr);
	ph = segment_at(piped, size, SPARSE_AT);
	ASSERT_TRUE(ph != nullptr);
	ASSERT_LE(ph->offset + ph->filesz, static_cast<unsigned long long>(size));
	const unsigned char *seg = piped + ph->offset;
	bool zeros = true;
	for (unsigned long i = 0; i < SPARSE_LEN; i += 4)
		if (i != SPARSE_LEN / 2 && *reinterpret_cast<const int *>(seg + i))
			zeros = false;
	EXPECT_TRUE(zeros);
	EXPECT_EQ(*reinterpret_cast<const int *>(seg + SPARSE_LEN / 2), 0x5eed);
	EXPECT_GT(set_sysctl("/proc/sys/kernel/core_pattern", "core"), 0);
}

// With kernel.core_pipe_limit set the dumper waits until the handler has
// closed its input, so the process is reaped only after the handler is
// done; a process whose core limit is 1 (a crashing handler) starts no
// handler at all.
TEST(core_pipe_limit_waits_for_the_handler)
{
	sys_mkdir("/p2", 0755);
	ASSERT_GT(set_sysctl("/proc/sys/kernel/core_pattern", "|/bin/core_handler /p2"), 0);
	ASSERT_GT(set_sysctl("/proc/sys/kernel/core_pipe_limit", "1"), 0);
	pid_t pid;
	int status = crash_child("/", UNLIMITED, &pid);
	EXPECT_EQ(status & 0x80, 0x80);
	EXPECT_TRUE(exists("/p2/done"));

	sys_unlink("/p2/done");
	sys_unlink("/p2/core");
	status = crash_child("/", 1, &pid);
	EXPECT_EQ(status & 0x7f, SIGSEGV);
	EXPECT_EQ(status & 0x80, 0);
	EXPECT_FALSE(exists("/p2/core"));
	EXPECT_GT(set_sysctl("/proc/sys/kernel/core_pipe_limit", "0"), 0);
	EXPECT_GT(set_sysctl("/proc/sys/kernel/core_pattern", "core"), 0);
}

namespace {
void narrow_umask() { syscall(SYS_umask, 0277); }
} // namespace

// A core file that would not be the dumper's own 0600 file is not written:
// with umask 0277 it is made 0400, and the dump stops there.
TEST(core_file_must_keep_its_permissions)
{
	sys_mkdir("/c8", 0755);
	pid_t pid;
	const int status = crash_child("/c8", UNLIMITED, &pid, nullptr, narrow_umask);
	EXPECT_EQ(status & 0x7f, SIGSEGV);
	EXPECT_EQ(status & 0x80, 0);
	struct stat64 st;
	ASSERT_EQ(sys_stat64("/c8/core", &st), 0);
	EXPECT_EQ(st.st_size, 0);
}
