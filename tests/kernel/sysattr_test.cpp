// The process attribute calls made as a program makes them: through the
// system-call table with a register frame and user buffers, privileged and
// unprivileged, with bad records and out-of-range arguments.
#include <kavro/completion.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fork.h>
#include <kavro/fs_struct.h>
#include <kavro/ktest.h>
#include <kavro/mmzone.h>
#include <kavro/pid.h>
#include <kavro/sched_signal.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/task_work.h>
#include <kavro/timer.h>
#include <kavro/user_namespace.h>
#include <kavro/utsname.h>
#include <kavro/version.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "unprivileged.h"
#include "user_pages.h"

namespace {
using ktest_user::USER_BASE;

enum : unsigned int {
	NR_TIMES = 43, NR_SETPGID = 57, NR_OLDUNAME = 59, NR_UMASK = 60, NR_GETPGRP = 65, NR_SETSID = 66,
	NR_SETHOSTNAME = 74, NR_SETRLIMIT = 75, NR_OLD_GETRLIMIT = 76, NR_GETRUSAGE = 77, NR_GETGROUPS16 = 80,
	NR_SETGROUPS16 = 81, NR_GETPRIORITY = 96, NR_SETPRIORITY = 97, NR_UNAME = 109, NR_SYSINFO = 116,
	NR_SETDOMAINNAME = 121, NR_NEWUNAME = 122, NR_GETPGID = 132, NR_PERSONALITY = 136, NR_SETFSUID16 = 138,
	NR_GETSID = 147, NR_SETRESUID16 = 164, NR_GETRESUID16 = 165, NR_GETRLIMIT = 191, NR_GETUID16 = 24,
	NR_SETREUID = 203, NR_GETGROUPS = 205, NR_SETGROUPS = 206, NR_SETRESUID = 208, NR_GETRESUID = 209,
	NR_SETFSUID = 215, NR_GETCPU = 318, NR_PRLIMIT64 = 340,
};
constexpr unsigned long NO_CHANGE = 0xffffffffUL;
// Kernel addresses and an address no mapping backs.
const unsigned long bad_pointers[] = {0xC0000000ul, 0xFFFFF000ul, 0x10000000ul};

long call(unsigned int nr, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0)
{
	struct pt_regs regs = {};
	regs.bx = a;
	regs.cx = b;
	regs.dx = c;
	regs.si = d;
	return ia32_sys_call(&regs, nr);
}

// A page of user memory for the records, unmapped at the end of the case.
struct user_page {
	u8 *k;
	user_page() { k = static_cast<u8 *>(ktest_user::map_user_page(USER_BASE)); }
	~user_page() { ktest_user::unmap_user_page(USER_BASE); }
	template <typename T>
	T *at(unsigned long off) const
	{
		return reinterpret_cast<T *>(k + off);
	}
};

// Runs fn(kt) in a child process and reaps it: for changes the test runner
// (process 1) must not keep.
struct child_ctx {
	struct ktest *kt;
	void (*fn)(struct ktest *);
};
int child_entry(void *arg)
{
	auto *ctx = static_cast<struct child_ctx *>(arg);
	ctx->fn(ctx->kt);
	do_exit(0);
}
void in_child(struct ktest *__kt, void (*fn)(struct ktest *))
{
	struct child_ctx ctx = {__kt, fn};
	const int pid = kernel_thread(child_entry, &ctx, "sysattr-child", SIGCHLD);
	KEXPECT_GT(pid, 0);
	int status = -1;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
}
} // namespace

KTEST(sysattr, uname_records_are_cut_to_their_sizes_and_follow_the_personality)
{
	user_page page;
	KEXPECT_NE(page.k, static_cast<u8 *>(nullptr));
	if (!page.k)
		return;
	memset(page.k, 0x5a, 512);
	KEXPECT_EQ(call(NR_NEWUNAME, USER_BASE), 0L);
	KEXPECT_EQ(strcmp(page.at<char>(0), "Kavro"), 0);
	KEXPECT_EQ(strcmp(page.at<char>(2 * 65), KAVRO_RELEASE), 0);
	KEXPECT_EQ(strcmp(page.at<char>(4 * 65), utsname()->machine), 0);
	KEXPECT_EQ(page.k[390], 0x5a);

	memset(page.k, 0x5a, 512);
	KEXPECT_EQ(call(NR_UNAME, USER_BASE), 0L);
	KEXPECT_EQ(strcmp(page.at<char>(65), utsname()->nodename), 0);
	KEXPECT_EQ(page.k[325], 0x5a);

	// The oldest record: five 9-byte fields, each cut to 8 characters.
	memset(page.k, 0x5a, 512);
	KEXPECT_EQ(call(NR_OLDUNAME, USER_BASE), 0L);
	KEXPECT_EQ(strcmp(page.at<char>(0), "Kavro"), 0);
	KEXPECT_EQ(page.k[8], 0);
	KEXPECT_EQ(page.k[45], 0x5a);
	KEXPECT_EQ(call(NR_UNAME, 0), -EFAULT);
	KEXPECT_EQ(call(NR_OLDUNAME, 0), -EFAULT);
	for (unsigned long bad : bad_pointers) {
		KEXPECT_EQ(call(NR_NEWUNAME, bad), -EFAULT);
		KEXPECT_EQ(call(NR_UNAME, bad), -EFAULT);
	}
	// A record that ends past the page: the fault is reported.
	KEXPECT_EQ(call(NR_NEWUNAME, USER_BASE + 4096 - 100), -EFAULT);

	// Personality: the 2.6 release and the 32-bit machine name.
	const long old = call(NR_PERSONALITY, NO_CHANGE);
	KEXPECT_EQ(old, 0L);
	KEXPECT_EQ(call(NR_PERSONALITY, 0x0020008), 0L);
	KEXPECT_EQ(call(NR_PERSONALITY, NO_CHANGE), 0x0020008L);
	KEXPECT_EQ(call(NR_NEWUNAME, USER_BASE), 0L);
	KEXPECT_EQ(memcmp(page.at<char>(2 * 65), "2.6.6", 5), 0);
	KEXPECT_EQ(memcmp(page.at<char>(4 * 65), "i686\0\0\0", 7), 0);
	KEXPECT_EQ(call(NR_OLDUNAME, USER_BASE), 0L);
	KEXPECT_EQ(page.k[2 * 9 + 8], 0);
	KEXPECT_EQ(memcmp(page.at<char>(2 * 9), "2.6.6", 5), 0);
	KEXPECT_EQ(call(NR_PERSONALITY, 0), 0x0020008L);
}

KTEST(sysattr, host_and_domain_names_are_checked_and_stored_with_zeros)
{
	user_page page;
	if (!page.k)
		return;
	char saved_node[65], saved_domain[65];
	memcpy(saved_node, utsname()->nodename, 65);
	memcpy(saved_domain, utsname()->domainname, 65);

	memcpy(page.k, "kavro-test-host", 15);
	KEXPECT_EQ(call(NR_SETHOSTNAME, USER_BASE, 65), -EINVAL);
	KEXPECT_EQ(call(NR_SETHOSTNAME, USER_BASE, static_cast<unsigned long>(-1)), -EINVAL);
	KEXPECT_EQ(call(NR_SETHOSTNAME, bad_pointers[0], 5), -EFAULT);
	KEXPECT_EQ(call(NR_SETHOSTNAME, USER_BASE, 15), 0L);
	KEXPECT_EQ(strcmp(utsname()->nodename, "kavro-test-host"), 0);
	// A shorter name clears the rest of the field.
	KEXPECT_EQ(call(NR_SETHOSTNAME, USER_BASE, 5), 0L);
	KEXPECT_EQ(strcmp(utsname()->nodename, "kavro"), 0);
	for (int i = 5; i < 65; i++)
		KEXPECT_EQ(utsname()->nodename[i], 0);
	KEXPECT_EQ(call(NR_SETHOSTNAME, USER_BASE, 0), 0L);
	KEXPECT_EQ(utsname()->nodename[0], 0);
	memset(page.k, 'd', 64);
	KEXPECT_EQ(call(NR_SETDOMAINNAME, USER_BASE, 64), 0L);
	KEXPECT_EQ(strlen(utsname()->domainname), 64u);
	{
		unprivileged_scope u;
		KEXPECT_TRUE(u.ok());
		KEXPECT_EQ(call(NR_SETHOSTNAME, USER_BASE, 3), -EPERM);
		KEXPECT_EQ(call(NR_SETDOMAINNAME, USER_BASE, 3), -EPERM);
	}
	KEXPECT_EQ(strlen(utsname()->domainname), 64u);
	memcpy(utsname()->nodename, saved_node, 65);
	memcpy(utsname()->domainname, saved_domain, 65);
}

namespace {
void limits_in_child(struct ktest *__kt)
{
	user_page page;
	if (!page.k)
		return;
	auto *rl = page.at<u32>(0);
	KEXPECT_EQ(call(NR_GETRLIMIT, RLIMIT_STACK, USER_BASE), 0L);
	KEXPECT_EQ(rl[0], 8u << 20);
	KEXPECT_EQ(rl[1], 0xffffffffu);
	KEXPECT_EQ(call(NR_OLD_GETRLIMIT, RLIMIT_STACK, USER_BASE), 0L);
	KEXPECT_EQ(rl[0], 8u << 20);
	KEXPECT_EQ(rl[1], 0x7fffffffu);
	KEXPECT_EQ(call(NR_GETRLIMIT, RLIM_NLIMITS, USER_BASE), -EINVAL);
	KEXPECT_EQ(call(NR_GETRLIMIT, RLIMIT_STACK, bad_pointers[0]), -EFAULT);
	KEXPECT_EQ(call(NR_SETRLIMIT, RLIMIT_STACK, bad_pointers[2]), -EFAULT);

	struct {
		unsigned int resource;
		u32 cur, max;
		long expect;
	} const cases[] = {
		{RLIMIT_CORE, 10, 5, -EINVAL},                    // current above maximum
		{RLIM_NLIMITS, 1, 1, -EINVAL},                    // no such resource
		{RLIMIT_NOFILE, 1024, sysctl_nr_open + 1, -EPERM}, // beyond the table ceiling
		{RLIMIT_NOFILE, 512, sysctl_nr_open, 0},
		{RLIMIT_CORE, 4096, 8192, 0},
	};
	for (const auto &c : cases) {
		rl[0] = c.cur;
		rl[1] = c.max;
		KEXPECT_EQ(call(NR_SETRLIMIT, c.resource, USER_BASE), c.expect);
	}
	KEXPECT_EQ(task_rlimit(current, RLIMIT_CORE), 4096ul);
	KEXPECT_EQ(current->group->rlimits[RLIMIT_NOFILE].rlim_max, static_cast<unsigned long>(sysctl_nr_open));
	{
		unprivileged_scope u;
		// Lowering is free; raising the maximum again is not, raising the
		// current value up to the maximum is.
		rl[0] = 100;
		rl[1] = 4096;
		KEXPECT_EQ(call(NR_SETRLIMIT, RLIMIT_CORE, USER_BASE), 0L);
		rl[1] = 4097;
		KEXPECT_EQ(call(NR_SETRLIMIT, RLIMIT_CORE, USER_BASE), -EPERM);
		rl[0] = 4096;
		rl[1] = 4096;
		KEXPECT_EQ(call(NR_SETRLIMIT, RLIMIT_CORE, USER_BASE), 0L);
	}
	KEXPECT_EQ(current->group->rlimits[RLIMIT_CORE].rlim_max, 4096ul);

	// prlimit64: values at or above 2^32 - 1 become infinity; the old
	// value comes back in the 64-bit form.
	auto *n64 = page.at<u64>(64);
	auto *o64 = page.at<u64>(128);
	n64[0] = 1ull << 40;
	n64[1] = ~0ull;
	KEXPECT_EQ(call(NR_PRLIMIT64, 0, RLIMIT_FSIZE, USER_BASE + 64, USER_BASE + 128), 0L);
	KEXPECT_EQ(o64[0], ~0ull);
	KEXPECT_EQ(task_rlimit(current, RLIMIT_FSIZE), RLIM_INFINITY);
	n64[0] = 1000;
	KEXPECT_EQ(call(NR_PRLIMIT64, static_cast<unsigned long>(task_tgid_vnr(current)), RLIMIT_FSIZE, USER_BASE + 64,
			USER_BASE + 128),
		   0L);
	KEXPECT_EQ(o64[0], ~0ull);
	KEXPECT_EQ(call(NR_PRLIMIT64, 0, RLIMIT_FSIZE, 0, USER_BASE + 128), 0L);
	KEXPECT_EQ(o64[0], 1000ull);
	KEXPECT_EQ(o64[1], ~0ull);
	KEXPECT_EQ(call(NR_PRLIMIT64, 0x7ffffff0, RLIMIT_FSIZE, 0, USER_BASE + 128), -ESRCH);
	KEXPECT_EQ(call(NR_PRLIMIT64, 0, RLIMIT_FSIZE, bad_pointers[1], 0), -EFAULT);
	KEXPECT_EQ(call(NR_PRLIMIT64, 0, RLIMIT_FSIZE, 0, bad_pointers[1]), -EFAULT);
	KEXPECT_EQ(call(NR_PRLIMIT64, 0, 16, 0, USER_BASE + 128), -EINVAL);
}
} // namespace

KTEST(sysattr, resource_limits_check_ranges_privilege_and_records)
{
	const struct rlimit saved = current->group->rlimits[RLIMIT_CORE];
	in_child(__kt, limits_in_child);
	// The child's limits were its own.
	KEXPECT_EQ(current->group->rlimits[RLIMIT_CORE].rlim_cur, saved.rlim_cur);
	KEXPECT_EQ(current->group->rlimits[RLIMIT_CORE].rlim_max, saved.rlim_max);
}

namespace {
struct job_child {
	struct completion go, done;
	int setsid_result, setsid_again, getsid, getpgrp, setpgid_self;
};
struct job_child jc;

int session_maker(void *)
{
	jc.setsid_result = static_cast<int>(call(NR_SETSID));
	jc.setsid_again = static_cast<int>(call(NR_SETSID));
	jc.getsid = static_cast<int>(call(NR_GETSID, 0));
	jc.getpgrp = static_cast<int>(call(NR_GETPGRP));
	// A session leader cannot change its group.
	jc.setpgid_self = static_cast<int>(call(NR_SETPGID, 0, 0));
	complete(&jc.done);
	wait_for_completion(&jc.go);
	do_exit(0);
}

int waiter(void *)
{
	wait_for_completion(&jc.go);
	do_exit(0);
}
} // namespace

KTEST(sysattr, process_groups_and_sessions_follow_the_job_control_rules)
{
	init_completion(&jc.go);
	init_completion(&jc.done);
	const int leader = kernel_thread(session_maker, nullptr, "setsid-test", SIGCHLD);
	const int child = kernel_thread(waiter, nullptr, "setpgid-test", SIGCHLD);
	KEXPECT_GT(leader, 0);
	KEXPECT_GT(child, 0);
	wait_for_completion(&jc.done);
	KEXPECT_EQ(jc.setsid_result, leader);
	KEXPECT_EQ(jc.setsid_again, -EPERM);
	KEXPECT_EQ(jc.getsid, leader);
	KEXPECT_EQ(jc.getpgrp, leader);
	KEXPECT_EQ(jc.setpgid_self, -EPERM);
	KEXPECT_EQ(call(NR_GETSID, static_cast<unsigned long>(leader)), static_cast<long>(leader));
	KEXPECT_EQ(call(NR_GETPGID, static_cast<unsigned long>(leader)), static_cast<long>(leader));

	const long my_session = call(NR_GETSID, 0);
	const long my_group = call(NR_GETPGRP);
	KEXPECT_EQ(call(NR_GETPGID, static_cast<unsigned long>(child)), my_group);
	// The other child is in another session now.
	KEXPECT_EQ(call(NR_SETPGID, static_cast<unsigned long>(leader), static_cast<unsigned long>(leader)), -EPERM);
	// Into a group of another session, or one that does not exist.
	KEXPECT_EQ(call(NR_SETPGID, static_cast<unsigned long>(child), static_cast<unsigned long>(leader)), -EPERM);
	KEXPECT_EQ(call(NR_SETPGID, static_cast<unsigned long>(child), 0x7ffffff0), -EPERM);
	KEXPECT_EQ(call(NR_SETPGID, static_cast<unsigned long>(child), static_cast<unsigned long>(-3)), -EINVAL);
	KEXPECT_EQ(call(NR_SETPGID, 0x7ffffff0, 0), -ESRCH);
	// Neither the caller nor its child.
	KEXPECT_EQ(call(NR_SETPGID, 2, 0), -ESRCH);
	KEXPECT_EQ(call(NR_GETPGID, 0x7ffffff0), -ESRCH);
	KEXPECT_EQ(call(NR_GETSID, 0x7ffffff0), -ESRCH);

	// The child leads a group of its own, and can go back.
	KEXPECT_EQ(call(NR_SETPGID, static_cast<unsigned long>(child), 0), 0L);
	KEXPECT_EQ(call(NR_GETPGID, static_cast<unsigned long>(child)), static_cast<long>(child));
	KEXPECT_EQ(call(NR_GETSID, static_cast<unsigned long>(child)), my_session);
	KEXPECT_EQ(call(NR_SETPGID, static_cast<unsigned long>(child), static_cast<unsigned long>(child)), 0L);
	struct task_struct *t = find_get_task_by_vpid(child);
	KEXPECT_NE(t, static_cast<struct task_struct *>(nullptr));
	if (t) {
		// A child that has executed a program is out of reach.
		t->flags &= ~PF_FORKNOEXEC;
		KEXPECT_EQ(call(NR_SETPGID, static_cast<unsigned long>(child), static_cast<unsigned long>(child)), -EACCES);
		t->flags |= PF_FORKNOEXEC;
		put_task_struct(t);
	}
	complete_all(&jc.go);
	int status;
	KEXPECT_EQ(kernel_wait(leader, &status), leader);
	KEXPECT_EQ(kernel_wait(child, &status), child);
	// The groups and the session went with their last members.
	KEXPECT_EQ(find_get_pid(leader), static_cast<struct pid *>(nullptr));
	KEXPECT_EQ(find_get_pid(child), static_cast<struct pid *>(nullptr));
}

KTEST(sysattr, priorities_are_clamped_and_lowering_needs_permission)
{
	KEXPECT_EQ(call(NR_GETPRIORITY, 0, 0), 20L);
	KEXPECT_EQ(call(NR_SETPRIORITY, 0, 0, static_cast<unsigned long>(-30)), 0L);
	KEXPECT_EQ(call(NR_GETPRIORITY, 0, 0), 40L);
	KEXPECT_EQ(call(NR_SETPRIORITY, 0, 0, 25), 0L);
	KEXPECT_EQ(call(NR_GETPRIORITY, 0, static_cast<unsigned long>(task_pid_vnr(current))), 1L);
	{
		unprivileged_scope u;
		KEXPECT_EQ(call(NR_SETPRIORITY, 0, 0, 5), -EACCES);
		KEXPECT_EQ(call(NR_GETPRIORITY, 0, 0), 1L);
	}
	KEXPECT_EQ(call(NR_SETPRIORITY, 0, 0, 0), 0L);
	KEXPECT_EQ(call(NR_SETPRIORITY, 3, 0, 0), -EINVAL);
	KEXPECT_EQ(call(NR_GETPRIORITY, static_cast<unsigned long>(-1), 0), -EINVAL);
	KEXPECT_EQ(call(NR_GETPRIORITY, 0, 0x7ffffff0), -ESRCH);
	KEXPECT_EQ(call(NR_SETPRIORITY, 0, 0x7ffffff0, 0), -ESRCH);
	// A user without any task, and one without even a record.
	KEXPECT_EQ(call(NR_GETPRIORITY, 2, 12345), -ESRCH);
	KEXPECT_EQ(call(NR_GETPRIORITY, 1, 0x7ffffff0), -ESRCH);

	// A process group: every member.
	init_completion(&jc.go);
	const int a = kernel_thread(waiter, nullptr, "prio-a", SIGCHLD);
	KEXPECT_EQ(call(NR_SETPGID, static_cast<unsigned long>(a), 0), 0L);
	KEXPECT_EQ(call(NR_SETPRIORITY, 1, static_cast<unsigned long>(a), 7), 0L);
	KEXPECT_EQ(call(NR_GETPRIORITY, 1, static_cast<unsigned long>(a)), 13L);
	KEXPECT_EQ(call(NR_GETPRIORITY, 0, static_cast<unsigned long>(a)), 13L);
	KEXPECT_EQ(call(NR_GETPRIORITY, 0, 0), 20L);
	// The user's tasks include the caller: the best value of them all.
	KEXPECT_GE(call(NR_GETPRIORITY, 2, 0), 20L);
	complete_all(&jc.go);
	int status;
	KEXPECT_EQ(kernel_wait(a, &status), a);
}

namespace {
int sleeper(void *)
{
	for (int i = 0; i < 3; i++)
		schedule_timeout_interruptible(1);
	do_exit(0);
}
} // namespace

KTEST(sysattr, times_and_usage_count_the_caller_and_its_reaped_children)
{
	user_page page;
	if (!page.k)
		return;
	auto *r = page.at<s32>(0);
	KEXPECT_EQ(call(NR_GETRUSAGE, 2, USER_BASE), -EINVAL);
	KEXPECT_EQ(call(NR_GETRUSAGE, static_cast<unsigned long>(-2), USER_BASE), -EINVAL);
	KEXPECT_EQ(call(NR_GETRUSAGE, 0, bad_pointers[0]), -EFAULT);
	KEXPECT_EQ(call(NR_TIMES, bad_pointers[2]), -EFAULT);

	KEXPECT_EQ(call(NR_GETRUSAGE, static_cast<unsigned long>(-1), USER_BASE), 0L);
	const s32 children_switches = r[16];
	const int pid = kernel_thread(sleeper, nullptr, "rusage-test", SIGCHLD);
	int status;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	KEXPECT_EQ(call(NR_GETRUSAGE, static_cast<unsigned long>(-1), USER_BASE), 0L);
	// The reaped child slept three times at least.
	KEXPECT_GE(r[16] - children_switches, 3);

	KEXPECT_EQ(call(NR_GETRUSAGE, 0, USER_BASE), 0L);
	const s32 self_switches = r[16];
	KEXPECT_EQ(r[5] | r[6] | r[7] | r[10] | r[13] | r[14] | r[15], 0);
	KEXPECT_GE(r[1], 0);
	KEXPECT_LT(r[1], 1000000);
	schedule_timeout_interruptible(1);
	KEXPECT_EQ(call(NR_GETRUSAGE, 1, USER_BASE), 0L);
	KEXPECT_GT(r[16], 0);
	KEXPECT_EQ(call(NR_GETRUSAGE, 0, USER_BASE), 0L);
	KEXPECT_GT(r[16], self_switches);

	auto *tms = page.at<s32>(256);
	const long t1 = call(NR_TIMES, USER_BASE + 256);
	const s32 user1 = tms[0], cuser1 = tms[2];
	schedule_timeout_interruptible(3);
	const long t2 = call(NR_TIMES, USER_BASE + 256);
	KEXPECT_GT(t2, t1);
	KEXPECT_GE(tms[0], user1);
	KEXPECT_EQ(tms[2], cuser1);
}

KTEST(sysattr, umask_getcpu_and_sysinfo)
{
	user_page page;
	if (!page.k)
		return;
	const long old = call(NR_UMASK, 0xffff);
	KEXPECT_EQ(call(NR_UMASK, static_cast<unsigned long>(old)), 0777L);
	KEXPECT_EQ(current_umask(), static_cast<int>(old));

	auto *w = page.at<u32>(0);
	w[0] = w[1] = 0x5a5a5a5a;
	KEXPECT_EQ(call(NR_GETCPU, USER_BASE, USER_BASE + 4, 0), 0L);
	KEXPECT_EQ(w[0], smp_processor_id());
	KEXPECT_EQ(w[1], 0u);
	KEXPECT_EQ(call(NR_GETCPU, 0, 0, 0), 0L);
	KEXPECT_EQ(call(NR_GETCPU, bad_pointers[0], 0, 0), -EFAULT);
	KEXPECT_EQ(call(NR_GETCPU, 0, bad_pointers[0], 0), -EFAULT);

	memset(page.k, 0x5a, 128);
	KEXPECT_EQ(call(NR_SYSINFO, USER_BASE), 0L);
	auto *si = page.at<u32>(0);
	KEXPECT_GE(static_cast<s32>(si[0]), 1);
	// The machine's memory fits in 32 bits of bytes: the unit is 1.
	KEXPECT_EQ(si[13], 1u);
	KEXPECT_EQ(si[4], static_cast<u32>(totalram_pages() * 4096));
	KEXPECT_LE(si[5], si[4]);
	KEXPECT_EQ(si[8] | si[9], 0u);
	KEXPECT_EQ(*page.at<u16>(40), static_cast<u16>(task_count));
	KEXPECT_EQ(*page.at<u16>(42), 0u);
	KEXPECT_EQ(si[14] | si[15], 0u);
	KEXPECT_EQ(page.k[64], 0x5a);
	KEXPECT_EQ(call(NR_SYSINFO, bad_pointers[0]), -EFAULT);
}

namespace {
void ids_in_child(struct ktest *__kt)
{
	user_page page;
	if (!page.k)
		return;
	const struct cred *before = current_cred();
	KEXPECT_EQ(call(NR_SETRESUID, NO_CHANGE, NO_CHANGE, NO_CHANGE), 0L);
	KEXPECT_EQ(current_cred(), before);
	KEXPECT_EQ(call(NR_SETRESUID16, 0xffff, 0xffff, 0xffff), 0L);
	KEXPECT_EQ(current_cred(), before);
	KEXPECT_EQ(call(NR_SETRESUID, 0xfffffffe, NO_CHANGE, 0xffffffff), 0L);
	KEXPECT_EQ(current_cred()->uid.val, 0xfffffffeu);
	// Real 1000, effective 2000, saved 3000: no capability left.
	KEXPECT_EQ(call(NR_SETRESUID, 1000, 2000, 3000), 0L);
	const struct cred *c = current_cred();
	KEXPECT_EQ(c->uid.val, 1000u);
	KEXPECT_EQ(c->euid.val, 2000u);
	KEXPECT_EQ(c->suid.val, 3000u);
	KEXPECT_EQ(c->fsuid.val, 2000u);
	KEXPECT_EQ(c->caps_effective, 0ull);
	KEXPECT_EQ(call(NR_SETREUID, 4000, NO_CHANGE), -EPERM);
	KEXPECT_EQ(call(NR_SETRESUID, NO_CHANGE, 4000, NO_CHANGE), -EPERM);
	KEXPECT_EQ(call(NR_SETREUID, NO_CHANGE, 3000), 0L);
	c = current_cred();
	KEXPECT_EQ(c->euid.val, 3000u);
	KEXPECT_EQ(c->fsuid.val, 3000u);
	// The effective uid differs from the real one: saved follows it.
	KEXPECT_EQ(c->suid.val, 3000u);
	KEXPECT_EQ(call(NR_GETRESUID, USER_BASE, USER_BASE + 4, USER_BASE + 8), 0L);
	KEXPECT_EQ(*page.at<u32>(0), 1000u);
	KEXPECT_EQ(*page.at<u32>(4), 3000u);
	KEXPECT_EQ(*page.at<u32>(8), 3000u);
	// The first fault stops the stores.
	*page.at<u32>(0) = 7;
	KEXPECT_EQ(call(NR_GETRESUID, USER_BASE, bad_pointers[0], USER_BASE + 8), -EFAULT);
	KEXPECT_EQ(*page.at<u32>(0), 1000u);

	// The file-system uid: the previous one comes back, a stranger is
	// refused silently.
	KEXPECT_EQ(call(NR_SETFSUID, 1000), 3000L);
	KEXPECT_EQ(current_cred()->fsuid.val, 1000u);
	KEXPECT_EQ(call(NR_SETFSUID, 5555), 1000L);
	KEXPECT_EQ(call(NR_SETFSUID, NO_CHANGE), 1000L);
	KEXPECT_EQ(current_cred()->fsuid.val, 1000u);
	KEXPECT_EQ(call(NR_SETFSUID16, 0xffff), 1000L);

	// 16-bit views of large ids.
	KEXPECT_EQ(call(NR_SETREUID, 3000, 3000), 0L);
	KEXPECT_EQ(call(NR_GETUID16), 3000L);
	in_child(__kt, [](struct ktest *__kt) {
		KEXPECT_EQ(current_cred()->uid.val, 3000u);
		// Without capabilities, only its own ids.
		KEXPECT_EQ(__sys_setuid(70000), -EPERM);
	});
}

void big_ids_in_child(struct ktest *__kt)
{
	user_page page;
	if (!page.k)
		return;
	KEXPECT_EQ(call(NR_SETRESUID, 70000, 70000, 70001), 0L);
	KEXPECT_EQ(call(NR_GETUID16), 65534L);
	KEXPECT_EQ(call(NR_GETRESUID16, USER_BASE, USER_BASE + 2, USER_BASE + 4), 0L);
	KEXPECT_EQ(*page.at<u16>(0), 65534u);
	KEXPECT_EQ(*page.at<u16>(4), 65534u);
	KEXPECT_EQ(call(NR_SETRESUID16, 0xffff, 0xffff, 0xffff), 0L);
	KEXPECT_EQ(current_cred()->suid.val, 70001u);
}
} // namespace

KTEST(sysattr, the_id_calls_keep_their_permission_rules)
{
	in_child(__kt, ids_in_child);
	in_child(__kt, big_ids_in_child);
	KEXPECT_EQ(current_cred()->uid.val, 0u);
}

namespace {
void groups_in_child(struct ktest *__kt)
{
	user_page page;
	if (!page.k)
		return;
	auto *g = page.at<u32>(0);
	KEXPECT_EQ(call(NR_GETGROUPS, 0, 0), 0L);
	g[0] = 9;
	g[1] = 3;
	g[2] = 70000;
	g[3] = 5;
	KEXPECT_EQ(call(NR_SETGROUPS, 4, USER_BASE), 0L);
	KEXPECT_EQ(call(NR_GETGROUPS, 0, 0), 4L);
	memset(page.k, 0, 64);
	KEXPECT_EQ(call(NR_GETGROUPS, 3, USER_BASE), -EINVAL);
	KEXPECT_EQ(call(NR_GETGROUPS, static_cast<unsigned long>(-1), USER_BASE), -EINVAL);
	KEXPECT_EQ(call(NR_GETGROUPS, 4, USER_BASE), 4L);
	KEXPECT_EQ(g[0], 3u);
	KEXPECT_EQ(g[1], 5u);
	KEXPECT_EQ(g[2], 9u);
	KEXPECT_EQ(g[3], 70000u);
	KEXPECT_TRUE(in_group_p(kgid_t{9}));
	KEXPECT_TRUE(in_egroup_p(kgid_t{70000}));
	KEXPECT_FALSE(in_group_p(kgid_t{4}));
	KEXPECT_EQ(call(NR_GETGROUPS, 4, bad_pointers[0]), -EFAULT);

	auto *g16 = page.at<u16>(256);
	KEXPECT_EQ(call(NR_GETGROUPS16, 4, USER_BASE + 256), 4L);
	KEXPECT_EQ(g16[3], 65534u);
	KEXPECT_EQ(g16[2], 9u);

	// Refused lists leave the groups as they were.
	const struct cred *before = current_cred();
	KEXPECT_EQ(call(NR_SETGROUPS, 65537, USER_BASE), -EINVAL);
	g[0] = 0xffffffff;
	KEXPECT_EQ(call(NR_SETGROUPS, 2, USER_BASE), -EINVAL);
	KEXPECT_EQ(call(NR_SETGROUPS, 2, bad_pointers[2]), -EFAULT);
	g16[0] = 0xffff;
	KEXPECT_EQ(call(NR_SETGROUPS16, 1, USER_BASE + 256), -EINVAL);
	KEXPECT_EQ(current_cred(), before);
	g16[0] = 44;
	g16[1] = 11;
	KEXPECT_EQ(call(NR_SETGROUPS16, 2, USER_BASE + 256), 0L);
	KEXPECT_EQ(call(NR_GETGROUPS, 2, USER_BASE), 2L);
	KEXPECT_EQ(g[0], 11u);
	KEXPECT_EQ(g[1], 44u);
	{
		unprivileged_scope u;
		KEXPECT_EQ(call(NR_SETGROUPS, 0, 0), -EPERM);
	}
	KEXPECT_EQ(call(NR_SETGROUPS, 0, 0), 0L);
	KEXPECT_EQ(call(NR_GETGROUPS, 0, 0), 0L);
	KEXPECT_FALSE(in_group_p(kgid_t{11}));
}
} // namespace

KTEST(sysattr, supplementary_groups_are_sorted_checked_and_narrowed)
{
	in_child(__kt, groups_in_child);
	KEXPECT_EQ(current_cred()->group_list, &init_groups);
}

namespace {
struct work_probe {
	struct callback_head head;
	char name;
	char *log;
	struct work_probe *chain;
};
void probe_run(struct callback_head *h)
{
	auto *w = container_of(h, struct work_probe, head);
	const size_t len = strlen(w->log);
	w->log[len] = w->name;
	w->log[len + 1] = 0;
	if (w->chain)
		(void)task_work_add(current, &w->chain->head, TWA_NONE);
}

struct completion exit_go;
int quick_exit(void *)
{
	wait_for_completion(&exit_go);
	do_exit(0);
}
} // namespace

KTEST(sysattr, task_work_runs_last_added_first_and_ends_at_exit)
{
	char log[16] = {};
	struct work_probe d = {{nullptr, probe_run}, 'D', log, nullptr};
	struct work_probe a = {{nullptr, probe_run}, 'A', log, nullptr};
	struct work_probe b = {{nullptr, probe_run}, 'B', log, &d};
	struct work_probe c = {{nullptr, probe_run}, 'C', log, nullptr};
	struct work_probe x = {{nullptr, probe_run}, 'X', log, nullptr};
	KEXPECT_EQ(task_work_add(current, &a.head, TWA_NONE), 0);
	KEXPECT_EQ(task_work_add(current, &x.head, TWA_NONE), 0);
	KEXPECT_EQ(task_work_add(current, &b.head, TWA_NONE), 0);
	KEXPECT_EQ(task_work_add(current, &c.head, TWA_NONE), 0);
	KEXPECT_TRUE(task_work_cancel(current, &x.head));
	KEXPECT_FALSE(task_work_cancel(current, &x.head));
	KEXPECT_EQ(task_work_cancel_func(current, probe_run), &c.head);
	KEXPECT_EQ(task_work_add(current, &c.head, TWA_NONE), 0);
	task_work_run();
	// B queued D while running; D ran in the same pass.
	KEXPECT_EQ(strcmp(log, "CBAD"), 0);
	KEXPECT_EQ(current->task_works, static_cast<struct callback_head *>(nullptr));

	init_completion(&exit_go);
	const int pid = kernel_thread(quick_exit, nullptr, "work-exit", SIGCHLD);
	struct task_struct *t = find_get_task_by_vpid(pid);
	KEXPECT_NE(t, static_cast<struct task_struct *>(nullptr));
	if (!t)
		return;
	log[0] = 0;
	KEXPECT_EQ(task_work_add(t, &a.head, TWA_NONE), 0);
	complete(&exit_go);
	while (READ_ONCE(t->exit_state) != EXIT_ZOMBIE)
		schedule_timeout_interruptible(1);
	// Its work ran at exit, and nothing more is taken.
	KEXPECT_EQ(strcmp(log, "A"), 0);
	KEXPECT_EQ(task_work_add(t, &b.head, TWA_NONE), -ESRCH);
	put_task_struct(t);
	int status;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
}
