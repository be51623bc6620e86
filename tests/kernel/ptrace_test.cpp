// Process tracing from the kernel's side: the access check's modes and
// credentials, the requests refused before any tracee is touched, the
// register-set readers and the core-dump writers' offsets.
#include <kavro/coredump.h>
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/kthread.h>
#include <kavro/pid.h>
#include <kavro/ptrace.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "unprivileged.h"

namespace {
constexpr unsigned int NR_PTRACE = 26;

long ptrace_call(long request, int pid, unsigned long addr = 0, unsigned long data = 0)
{
	struct pt_regs regs = {};
	regs.bx = static_cast<unsigned long>(request);
	regs.cx = static_cast<unsigned long>(pid);
	regs.dx = addr;
	regs.si = data;
	return ia32_sys_call(&regs, NR_PTRACE);
}
} // namespace

// Exactly one credential mode; one's own group always; a task without an
// address space (a kernel thread) only with the tracing capability.
KTEST(ptrace, access_check_modes_and_credentials)
{
	struct task_struct *kt = kthreadd_task;
	KEXPECT_EQ(__ptrace_may_access(kt, PTRACE_MODE_READ_ACCESS), -EPERM);
	KEXPECT_EQ(__ptrace_may_access(kt, PTRACE_MODE_READ_ACCESS | PTRACE_MODE_FS_CREDS | PTRACE_MODE_REAL_CREDS),
		   -EPERM);
	KEXPECT_EQ(__ptrace_may_access(current, PTRACE_MODE_ATTACH_REALCREDS), 0);
	KEXPECT_EQ(__ptrace_may_access(kt, PTRACE_MODE_READ_REALCREDS), 0);
	KEXPECT_TRUE(ptrace_may_access(kt, PTRACE_MODE_READ_FSCREDS));
	unprivileged_scope unpriv;
	KEXPECT_TRUE(unpriv.ok());
	KEXPECT_EQ(__ptrace_may_access(current, PTRACE_MODE_ATTACH_REALCREDS), 0);
	KEXPECT_EQ(__ptrace_may_access(kt, PTRACE_MODE_READ_REALCREDS), -EPERM);
	KEXPECT_EQ(__ptrace_may_access(kt, PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NO_AUDIT), -EPERM);
	KEXPECT_FALSE(ptrace_may_access(kt, PTRACE_MODE_ATTACH_FSCREDS));
	// A task whose address space was dumpable by its user when it let it
	// go stays open to a caller with the same ids.
	kt->exited_mm_user_dumpable = true;
	KEXPECT_EQ(__ptrace_may_access(kt, PTRACE_MODE_READ_REALCREDS), 0);
	kt->exited_mm_user_dumpable = false;
	KEXPECT_EQ(__ptrace_may_access(kt, PTRACE_MODE_READ_REALCREDS), -EPERM);
}

// Requests on tasks this caller does not trace, and attach's own checks.
KTEST(ptrace, requests_refused_before_any_tracee)
{
	const int kpid = task_pid_vnr(kthreadd_task);
	const int none = 0x3ffffff;
	static const struct {
		long request;
		int pid;
		unsigned long addr, data;
		long expect;
	} cases[] = {
		{16, kpid, 0, 0, -EPERM},          // attach to a kernel thread
		{0x4206, kpid, 0, 0, -EPERM},      // seize one
		{0x4206, kpid, 1, 0, -EIO},        // seize with an address
		{0x4206, kpid, 0, 0x400, -EIO},    // an option seize does not know
		{0x4206, kpid, 0, 0x200000, -EINVAL}, // suspend filters
		{16, none, 0, 0, -ESRCH},
		{7, none, 0, 0, -ESRCH},
		{7, kpid, 0, 0, -ESRCH},            // continue: not traced
		{8, kpid, 0, 0, -ESRCH},            // kill: not traced either
		{2, kpid, 0, 0, -ESRCH},            // peek
		{0x420f, kpid, 0, 0, -ESRCH},       // the tracee check comes first
	};
	for (const auto &c : cases)
		KEXPECT_EQ(ptrace_call(c.request, c.pid, c.addr, c.data), c.expect);
	// Memory of a task not traced by the caller is never reached.
	u32 word = 0;
	KEXPECT_EQ(ptrace_access_vm(kthreadd_task, 0x1000, &word, 4, 0), 0);
}

// Register sets: sizes are clamped to the set, a zero size reads nothing,
// a set without a reader or writer is refused.
KTEST(ptrace, register_sets_clamp_and_refuse)
{
	const struct register_set_view *view = task_user_regset_view(current);
	KEXPECT_STREQ(view->name, "i386");
	KEXPECT_EQ(view->e_machine, 3);
	KEXPECT_GE(view->set_count, 5u);
	const struct register_set *gen = &view->sets[0];
	KEXPECT_EQ(gen->note_type, 1u);
	u32 buf[64];
	memset(buf, 0xa5, sizeof(buf));
	KEXPECT_EQ(regset_get(current, gen, sizeof(buf), buf), 68);
	KEXPECT_EQ(buf[17], 0xa5a5a5a5u); // nothing past the set
	KEXPECT_EQ(regset_get(current, gen, 0, buf), 0);
	KEXPECT_EQ(regset_get(current, gen, 6, buf), 6);
	void *alloc = nullptr;
	KEXPECT_EQ(regset_get_alloc(current, gen, 1000, &alloc), 68);
	KEXPECT_TRUE(alloc != nullptr);
	kvfree(alloc);
	const struct register_set none = {nullptr, nullptr, nullptr, 4, 4, 4, 0, 0x999};
	alloc = &alloc;
	KEXPECT_EQ(regset_get_alloc(current, &none, 16, &alloc), -EOPNOTSUPP);
	KEXPECT_TRUE(alloc == nullptr);
	KEXPECT_EQ(regset_get(current, &none, 16, buf), -EOPNOTSUPP);
	// The I/O permission set has no writer.
	for (unsigned int i = 0; i < view->set_count; i++)
		if (view->sets[i].note_type == 0x201)
			KEXPECT_TRUE(view->sets[i].set_op == nullptr);
}

// The dump writers' offsets: alignment pads to the next multiple, skips
// add holes, and a write past the size limit fails before touching a file.
KTEST(ptrace, dump_writer_offsets)
{
	struct dump_request req = {};
	KEXPECT_EQ(dump_align(&req, 3), 0);
	KEXPECT_EQ(dump_align(&req, 0), 0);
	req.logical_pos = 5;
	KEXPECT_EQ(dump_align(&req, 4), 1);
	KEXPECT_EQ(req.pending_fill, 3u);
	KEXPECT_EQ(dump_align(&req, 4), 1);
	KEXPECT_EQ(req.pending_fill, 3u);
	dump_skip(&req, 10);
	KEXPECT_EQ(req.pending_fill, 13u);
	dump_skip_to(&req, 4096);
	KEXPECT_EQ(req.pending_fill, 4091u);
	dump_skip_to(&req, 2);
	KEXPECT_EQ(req.pending_fill, 0u);
	req.size_limit = 8;
	KEXPECT_EQ(dump_emit(&req, "abcd", 4), 0); // 5 + 4 > 8
	KEXPECT_EQ(req.logical_pos, 5u);
	KEXPECT_EQ(req.bytes_written, 0u);
}
