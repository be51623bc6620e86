// Runs a test's faulting accesses as the kernel's page-fault handler would:
// a fault at an instruction with an exception-table entry resumes at the
// entry's fix-up; any other fault aborts.
//
// Include <signal.h>, <stdlib.h>, <sys/mman.h>, <ucontext.h> and <unistd.h>
// with the other standard headers first, then <kavro/extable.h>, then this.
#pragma once

namespace test_faults {

// The emulator may enter handlers with the stack misaligned; realign it.
__attribute__((force_align_arg_pointer)) inline void segv_fixup(int, siginfo_t *, void *uc)
{
	auto *ctx = static_cast<ucontext_t *>(uc);
	const struct exception_table_entry *e = search_exception_tables(ctx->uc_mcontext.gregs[REG_EIP]);
	if (!e)
		abort();
	ctx->uc_mcontext.gregs[REG_EIP] = ex_fixup_addr(e);
}

// Installs the handler for its lifetime; the table is sorted first.
struct fixup_scope {
	struct sigaction old_segv, old_bus;
	fixup_scope()
	{
		sort_main_extable();
		struct sigaction sa = {};
		sa.sa_sigaction = segv_fixup;
		sa.sa_flags = SA_SIGINFO;
		sigaction(SIGSEGV, &sa, &old_segv);
		sigaction(SIGBUS, &sa, &old_bus);
	}
	~fixup_scope()
	{
		sigaction(SIGSEGV, &old_segv, nullptr);
		sigaction(SIGBUS, &old_bus, nullptr);
	}
};

// Two pages: the first readable and writable, the second inaccessible.
struct guarded_page {
	long page = sysconf(_SC_PAGESIZE);
	char *base;
	guarded_page()
	{
		base = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
		if (base == MAP_FAILED)
			abort();
		mprotect(base + page, page, PROT_NONE);
	}
	~guarded_page() { munmap(base, 2 * page); }
	char *end() const { return base + page; }
};

} // namespace test_faults
