// What a freshly executed program finds: prints one line per argument and
// environment string, the auxiliary-vector values the exec test checks, the
// descriptors named by PROBE_FDS that are still open, and the handlers of
// SIGUSR1 and SIGUSR2, then exits with status 0. The exec test reads the
// lines back through a pipe.
#include <user/printf.h>
#include <user/start.h>
#include <user/string.h>
#include <user/sys.h>

namespace {
struct elf_ehdr {
	unsigned char ident[16];
	unsigned short type, machine;
	unsigned int version, entry, phoff, shoff, flags;
	unsigned short ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf_shdr {
	unsigned int name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
struct elf_sym {
	unsigned int name, value, size;
	unsigned char info, other;
	unsigned short shndx;
};

// The offset of a symbol of the vDSO image at base, or 0.
unsigned long vdso_symbol(unsigned long base, const char *name)
{
	const auto *eh = reinterpret_cast<const elf_ehdr *>(base);
	if (memcmp(eh->ident, "\177ELF", 4) || eh->shentsize != sizeof(elf_shdr))
		return 0;
	const auto *sh = reinterpret_cast<const elf_shdr *>(base + eh->shoff);
	for (int i = 0; i < eh->shnum; i++) {
		if (sh[i].type != 11) // the dynamic symbol table
			continue;
		const auto *syms = reinterpret_cast<const elf_sym *>(base + sh[i].offset);
		const char *strs = reinterpret_cast<const char *>(base + sh[sh[i].link].offset);
		for (unsigned j = 0; j < sh[i].size / sizeof(elf_sym); j++)
			if (!strcmp(strs + syms[j].name, name))
				return syms[j].value - (sh[i].addr - sh[i].offset);
	}
	return 0;
}

unsigned long parse_number(const char *&s)
{
	unsigned long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + static_cast<unsigned long>(*s++ - '0');
	return v;
}

struct k_sigaction_rec {
	unsigned long handler, flags, restorer;
	unsigned long long mask;
};
} // namespace

int main(int argc, char **argv, char **envp)
{
	printf("argc=%d\n", argc);
	for (int i = 0; i < argc; i++)
		printf("arg=%s\n", argv[i]);
	for (char **e = envp; *e; e++)
		printf("env=%s\n", *e);
	printf("pagesz=%lu\n", getauxval(AT_PAGESZ, 1));
	printf("clktck=%lu\n", getauxval(AT_CLKTCK, 1));
	printf("secure=%lu\n", getauxval(AT_SECURE, 7));
	const char *platform = reinterpret_cast<const char *>(getauxval(AT_PLATFORM));
	printf("platform=%s\n", platform ? platform : "(none)");
	struct new_utsname u;
	if (!sys_uname(&u))
		printf("machine=%s\nsysname=%s\n", u.machine, u.sysname);
	const unsigned long ehdr = getauxval(AT_SYSINFO_EHDR);
	if (ehdr) {
		// The system-call entry is the vDSO's __kernel_vsyscall.
		const unsigned long off = vdso_symbol(ehdr, "__kernel_vsyscall");
		printf("vsyscall=%s\n", off && getauxval(AT_SYSINFO) == ehdr + off ? "ok" : "wrong");
	}
	if (const char *fds = getenv("PROBE_FDS")) {
		while (*fds) {
			const int fd = static_cast<int>(parse_number(fds));
			const long flags = syscall(SYS_fcntl64, fd, 1 /* F_GETFD */);
			printf("fd%d=%s\n", fd, flags >= 0 ? "open" : "closed");
			if (*fds == ',')
				fds++;
			else
				break;
		}
	}
	static const int sigs[] = {SIGUSR1, SIGUSR2};
	for (int sig : sigs) {
		k_sigaction_rec old = {};
		if (!syscall(SYS_rt_sigaction, sig, nullptr, &old, 8))
			printf("sig%d=%lu\n", sig, old.handler);
	}
	return 0;
}
