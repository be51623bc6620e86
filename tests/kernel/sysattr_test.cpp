// The process attribute calls made as a program makes them: through the
// system-call table with a register frame and user buffers, privileged and
// unprivileged, with bad records and out-of-range arguments.
#include <kavro/completion.h>
#include <kavro/rcupdate.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/fork.h>
#include <kavro/fs_struct.h>
#include <kavro/ktest.h>
#include <kavro/mmzone.h>
#include <kavro/pid.h>
#include <kavro/sched_signal.h>
#include <kavro/slab_internal.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/task_work.h>
#include <kavro/entry-common.h>
#include <kavro/timer.h>
#include <kavro/user_namespace.h>
#include <kavro/utsname.h>
#include <kavro/version.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "unprivileged.h"
#include "child_process.h"
#include "user_pages.h"

namespace {
using namespace ktest_child;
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
constexpr unsigned long BAD_USER = 0x10000000ul;

long call(unsigned int nr, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0,
	  unsigned long e = 0)
{
	struct pt_regs regs = {};
	regs.bx = a;
	regs.cx = b;
	regs.dx = c;
	regs.si = d;
	regs.di = e;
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
	in_child(__kt, limits_in_child, "sysattr-child");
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
	// Another child joins the group the first one leads.
	const int other = kernel_thread(waiter, nullptr, "setpgid-join", SIGCHLD);
	KEXPECT_EQ(call(NR_SETPGID, static_cast<unsigned long>(other), static_cast<unsigned long>(child)), 0L);
	KEXPECT_EQ(call(NR_GETPGID, static_cast<unsigned long>(other)), static_cast<long>(child));
	complete_all(&jc.go);
	int status;
	KEXPECT_EQ(kernel_wait(leader, &status), leader);
	KEXPECT_EQ(kernel_wait(child, &status), child);
	KEXPECT_EQ(kernel_wait(other, &status), other);
	// The groups and the session went with their last members.
	KEXPECT_EQ(find_get_pid(leader), static_cast<struct pid *>(nullptr));
	KEXPECT_EQ(find_get_pid(child), static_cast<struct pid *>(nullptr));
}

namespace {
struct completion thread_go;
int idle_thread(void *)
{
	wait_for_completion(&thread_go);
	do_exit(0);
}
// A process with a second thread: only leaders change groups.
void thread_setpgid(struct ktest *__kt)
{
	init_completion(&thread_go);
	struct clone_request req = {};
	req.flags = CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM;
	req.thread_fn = idle_thread;
	const int tid = kernel_clone(&req);
	KEXPECT_GT(tid, 0);
	KEXPECT_EQ(call(NR_SETPGID, static_cast<unsigned long>(tid), 0), -EINVAL);
	KEXPECT_EQ(call(NR_SETPGID, 0, 0), 0L);
	KEXPECT_EQ(call(NR_GETPGRP), static_cast<long>(task_tgid_vnr(current)));
	// A thread's group is its process's.
	KEXPECT_EQ(call(NR_GETPGID, static_cast<unsigned long>(tid)), static_cast<long>(task_tgid_vnr(current)));
	complete_all(&thread_go);
}
} // namespace

KTEST(sysattr, only_thread_group_leaders_change_groups)
{
	in_child(__kt, thread_setpgid, "sysattr-child");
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
	// wait4 reports the child's own usage.
	auto *w = page.at<s32>(512);
	memset(w, 0x5a, 72);
	KEXPECT_EQ(call(114, static_cast<unsigned long>(pid), 0, 0, USER_BASE + 512), static_cast<long>(pid));
	KEXPECT_GE(w[16], 3);
	KEXPECT_EQ(w[10], 0);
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
	}, "sysattr-child");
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

namespace {
// setreuid from real 100, effective 200, saved 300 (no capability left):
// which ids it may take, and where the saved uid follows the effective one.
struct reuid_case {
	u32 r, e;
	long expect;
	u32 uid, euid, suid;
};
const struct reuid_case reuid_cases[] = {
	{NO_CHANGE, 100, 0, 100, 100, 300},   // back to the real uid: saved stays
	{NO_CHANGE, 200, 0, 100, 200, 200},   // effective differs from real: saved follows
	{NO_CHANGE, 300, 0, 100, 300, 300},
	{NO_CHANGE, 400, -EPERM, 100, 200, 300},
	{200, NO_CHANGE, 0, 200, 200, 200},   // a new real uid: saved follows
	{300, NO_CHANGE, -EPERM, 100, 200, 300}, // the saved uid is no real uid
	{200, 100, 0, 200, 100, 100},
};
const struct reuid_case *reuid_now;

void reuid_in_child(struct ktest *__kt)
{
	const struct reuid_case &c = *reuid_now;
	KEXPECT_EQ(call(NR_SETRESUID, 100, 200, 300), 0L);
	KEXPECT_EQ(call(NR_SETREUID, c.r, c.e), c.expect);
	const struct cred *cred = current_cred();
	KEXPECT_EQ(cred->uid.val, c.uid);
	KEXPECT_EQ(cred->euid.val, c.euid);
	KEXPECT_EQ(cred->suid.val, c.suid);
	KEXPECT_EQ(cred->fsuid.val, c.euid);
	KEXPECT_EQ(cred->user_rec->uid.val, c.uid);
}

void privileged_reuid_in_child(struct ktest *__kt)
{
	// Any ids with the capability; the per-user record follows the real uid.
	KEXPECT_EQ(call(NR_SETREUID, 50, 60), 0L);
	const struct cred *cred = current_cred();
	KEXPECT_EQ(cred->uid.val, 50u);
	KEXPECT_EQ(cred->euid.val, 60u);
	KEXPECT_EQ(cred->suid.val, 60u);
	KEXPECT_EQ(cred->fsuid.val, 60u);
	KEXPECT_EQ(cred->user_rec->uid.val, 50u);
}
} // namespace

namespace {
long live_creds()
{
	// A task's credentials go a grace period after it, and are freed one
	// later.
	rcu_barrier();
	rcu_barrier();
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list)
		if (!strcmp(s->name, "cred"))
			return slab_live_objects(s);
	return -1;
}
} // namespace

KTEST(sysattr, the_id_calls_keep_their_permission_rules)
{
	const long creds_before = live_creds();
	in_child(__kt, ids_in_child, "sysattr-child");
	in_child(__kt, big_ids_in_child, "sysattr-child");
	for (const auto &c : reuid_cases) {
		reuid_now = &c;
		in_child(__kt, reuid_in_child, "sysattr-child");
	}
	in_child(__kt, privileged_reuid_in_child, "sysattr-child");
	KEXPECT_EQ(current_cred()->uid.val, 0u);
	// Refused changes left no copy behind.
	KEXPECT_EQ(live_creds(), creds_before);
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

	// Nothing is stored past the groups, whatever the size allows.
	g[4] = 0x5a5a5a5a;
	KEXPECT_EQ(call(NR_GETGROUPS, 5, USER_BASE), 4L);
	KEXPECT_EQ(g[4], 0x5a5a5a5au);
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
	// The largest id that fits in 16 bits is shown as it is.
	g[0] = 0xffff;
	KEXPECT_EQ(call(NR_SETGROUPS, 1, USER_BASE), 0L);
	KEXPECT_EQ(call(NR_GETGROUPS16, 1, USER_BASE + 256), 1L);
	KEXPECT_EQ(g16[0], 0xffffu);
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
	in_child(__kt, groups_in_child, "sysattr-child");
	KEXPECT_EQ(current_cred()->group_list, &init_groups);
}

namespace {
enum : unsigned int { NR_PIPE = 42, NR_FCNTL = 55, NR_WAITID = 284, NR_PIDFD_OPEN = 434, NR_PIDFD_GETFD = 438 };

unsigned int poll_of(int fd)
{
	struct file *f = fget(static_cast<unsigned int>(fd));
	if (!f)
		return 0xdead;
	const unsigned int mask = f->f_op->poll ? f->f_op->poll(f, nullptr) : 0xbad;
	fput(f);
	return mask;
}

struct completion pidfd_go;
int pidfd_target(void *)
{
	wait_for_completion(&pidfd_go);
	do_exit(0);
}

void pidfds_in_child(struct ktest *__kt)
{
	user_page page;
	if (!page.k)
		return;
	// A descriptor table of its own (a kernel thread may run on the first
	// task's), as a process has.
	struct files_struct *mine = dup_fd(current_files(), nullptr);
	KEXPECT_FALSE(IS_ERR(mine));
	if (IS_ERR(mine))
		return;
	current->files = mine;
	init_completion(&pidfd_go);
	KEXPECT_EQ(call(NR_PIDFD_OPEN, static_cast<unsigned long>(task_tgid_vnr(current)), 1), -EINVAL);
	KEXPECT_EQ(call(NR_PIDFD_OPEN, 0, 0), -EINVAL);
	KEXPECT_EQ(call(NR_PIDFD_OPEN, static_cast<unsigned long>(-5), 0), -EINVAL);
	KEXPECT_EQ(call(NR_PIDFD_OPEN, 0x7ffffff0, 0), -ESRCH);

	const int target = kernel_thread(pidfd_target, nullptr, "pidfd-target", SIGCHLD);
	const long pidfd = call(NR_PIDFD_OPEN, static_cast<unsigned long>(target), 0x800);
	KEXPECT_GE(pidfd, 0L);
	KEXPECT_EQ(call(NR_FCNTL, static_cast<unsigned long>(pidfd), 1), 1L); // close-on-exec
	KEXPECT_EQ(poll_of(static_cast<int>(pidfd)), 0u);

	// A second thread: a pidfd of its own only with the thread bit.
	init_completion(&thread_go);
	struct clone_request req = {};
	req.flags = CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM;
	req.thread_fn = idle_thread;
	const int tid = kernel_clone(&req);
	KEXPECT_EQ(call(NR_PIDFD_OPEN, static_cast<unsigned long>(tid), 0), -EINVAL);
	const long thread_fd = call(NR_PIDFD_OPEN, static_cast<unsigned long>(tid), 0x80);
	KEXPECT_GE(thread_fd, 0L);

	// pidfd_getfd: from the caller's own process, a copy of the same file.
	KEXPECT_EQ(call(NR_PIPE, USER_BASE), 0L);
	const int rfd = *reinterpret_cast<s32 *>(page.k);
	const long self = call(NR_PIDFD_OPEN, static_cast<unsigned long>(task_tgid_vnr(current)), 0);
	KEXPECT_GE(self, 0L);
	const long copy = call(NR_PIDFD_GETFD, static_cast<unsigned long>(self), static_cast<unsigned long>(rfd), 0);
	KEXPECT_GE(copy, 0L);
	struct file *a = fget(static_cast<unsigned int>(rfd)), *b = fget(static_cast<unsigned int>(copy));
	KEXPECT_TRUE(a && a == b);
	if (a)
		fput(a);
	if (b)
		fput(b);
	KEXPECT_EQ(call(NR_FCNTL, static_cast<unsigned long>(copy), 1), 1L);
	KEXPECT_EQ(call(NR_PIDFD_GETFD, static_cast<unsigned long>(self), static_cast<unsigned long>(rfd), 1), -EINVAL);
	KEXPECT_EQ(call(NR_PIDFD_GETFD, 999, static_cast<unsigned long>(rfd), 0), -EBADF);
	KEXPECT_EQ(call(NR_PIDFD_GETFD, static_cast<unsigned long>(rfd), static_cast<unsigned long>(rfd), 0), -EBADF);
	KEXPECT_EQ(call(NR_PIDFD_GETFD, static_cast<unsigned long>(self), 999, 0), -EBADF);
	// Another process's descriptors need the right to trace it.
	KEXPECT_EQ(call(NR_PIDFD_GETFD, static_cast<unsigned long>(pidfd), 0, 0) == -EPERM, false);
	{
		// Another user without capabilities.
		struct cred *other = prepare_creds();
		KEXPECT_NE(other, static_cast<struct cred *>(nullptr));
		if (other) {
			other->uid = other->euid = other->fsuid = kuid_t{4321};
			other->caps_effective = 0;
			const struct cred *saved = override_creds(other);
			put_cred(other);
			KEXPECT_EQ(call(NR_PIDFD_GETFD, static_cast<unsigned long>(pidfd), 0, 0), -EPERM);
			revert_creds(saved);
		}
	}

	// Once the target has exited it reads as ready; once reaped, its number
	// is gone but the pidfd still stands for it.
	complete_all(&pidfd_go);
	complete_all(&thread_go);
	struct task_struct *t = find_get_task_by_vpid(target);
	if (t) {
		while (READ_ONCE(t->exit_state) != EXIT_ZOMBIE)
			schedule_timeout_interruptible(1);
		put_task_struct(t);
	}
	KEXPECT_EQ(poll_of(static_cast<int>(pidfd)), 0x41u);
	KEXPECT_EQ(call(NR_PIDFD_GETFD, static_cast<unsigned long>(pidfd), 0, 0), -ESRCH);
	// waitid through the pidfd reaps it (a non-blocking pidfd does not
	// wait); afterwards nothing matches.
	KEXPECT_EQ(call(NR_WAITID, 3, static_cast<unsigned long>(pidfd), USER_BASE + 1024, WEXITED), 0L);
	KEXPECT_EQ(*page.at<s32>(1024 + 12), target);
	KEXPECT_EQ(call(NR_WAITID, 3, static_cast<unsigned long>(pidfd), USER_BASE + 1024, WEXITED), -ECHILD);
	KEXPECT_EQ(call(NR_WAITID, 3, 999, USER_BASE + 1024, WEXITED), -EBADF);
	int status;
	// Reaped: readable and hung up.
	KEXPECT_EQ(poll_of(static_cast<int>(pidfd)), 0x51u);
	KEXPECT_EQ(call(NR_PIDFD_OPEN, static_cast<unsigned long>(target), 0), -ESRCH);
	// A non-blocking pidfd of a live child: waitid does not wait.
	init_completion(&pidfd_go);
	const int live = kernel_thread(pidfd_target, nullptr, "pidfd-live", SIGCHLD);
	const long nbfd = call(NR_PIDFD_OPEN, static_cast<unsigned long>(live), 0x800);
	KEXPECT_EQ(call(NR_WAITID, 3, static_cast<unsigned long>(nbfd), USER_BASE + 1024, WEXITED), 0L);
	KEXPECT_EQ(*page.at<s32>(1024 + 12), 0);
	complete_all(&pidfd_go);
	KEXPECT_EQ(kernel_wait(live, &status), live);
	KEXPECT_EQ(call(NR_PIDFD_GETFD, static_cast<unsigned long>(pidfd), 0, 0), -ESRCH);

	// Process creation hands out a pidfd when asked; a pidfd that cannot be
	// stored fails the creation and leaves no descriptor behind.
	init_completion(&pidfd_go);
	struct clone_request creq = {};
	creq.flags = CL_SHARE_VM | CL_UNTRACED | CL_PIDFD;
	creq.exit_sig = SIGCHLD;
	creq.is_kthread = true;
	creq.thread_fn = pidfd_target;
	creq.pidfd_out = reinterpret_cast<int __user *>(BAD_USER);
	// The lowest free descriptor, found by a duplicate closed at once.
	auto lowest_free = [&] {
		const long fd = call(NR_FCNTL, static_cast<unsigned long>(pidfd), 0, 0);
		call(6, static_cast<unsigned long>(fd));
		return fd;
	};
	const long next_free = lowest_free();
	KEXPECT_EQ(static_cast<long>(kernel_clone(&creq)), -EFAULT);
	KEXPECT_EQ(lowest_free(), next_free);
	creq.pidfd_out = reinterpret_cast<int __user *>(USER_BASE + 16);
	const int born = kernel_clone(&creq);
	KEXPECT_GT(born, 0);
	const int born_fd = *reinterpret_cast<s32 *>(page.k + 16);
	KEXPECT_EQ(static_cast<long>(born_fd), next_free);
	KEXPECT_EQ(call(NR_FCNTL, static_cast<unsigned long>(born_fd), 1), 1L);
	KEXPECT_EQ(poll_of(born_fd), 0u);
	complete_all(&pidfd_go);
	KEXPECT_EQ(kernel_wait(born, &status), born);
	KEXPECT_EQ(poll_of(born_fd), 0x51u);
	// The process exits with its table; its pid files go with it.
}
} // namespace

KTEST(sysattr, pidfds_stand_for_a_process_beyond_its_exit)
{
	in_child(__kt, pidfds_in_child, "sysattr-child");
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

namespace {
#define SYSCALL(nr, name)
#define SYSCALL_NONE(nr)
#define SYSCALL_ABSENT(nr, name) nr,
const unsigned int absent_calls[] = {
#include "../../arch/x86/entry/syscall_table_32.h"
};
#undef SYSCALL
#undef SYSCALL_NONE
#undef SYSCALL_ABSENT
} // namespace

// Facilities this system does not have answer -ENOSYS whatever the
// arguments, bad pointers included.
KTEST(sysattr, absent_facilities_answer_enosys)
{
	KEXPECT_EQ(sizeof(absent_calls) / sizeof(absent_calls[0]), 50u);
	for (unsigned int nr : absent_calls) {
		KEXPECT_EQ(call(nr, 0, 0, 0, 0), -ENOSYS);
		KEXPECT_EQ(call(nr, bad_pointers[0], bad_pointers[1], 0xffffffff, 1), -ENOSYS);
	}
}

namespace {
constexpr unsigned int NR_KCMP = 349;
struct completion kcmp_go;
int own_table_child(void *)
{
	struct files_struct *mine = dup_fd(current_files(), nullptr);
	if (!IS_ERR(mine))
		current->files = mine;
	wait_for_completion(&kcmp_go);
	do_exit(0);
}
long kcmp(int a, int b, int kind, unsigned long i1 = 0, unsigned long i2 = 0)
{
	return call(NR_KCMP, static_cast<unsigned long>(a), static_cast<unsigned long>(b),
		    static_cast<unsigned long>(kind), i1, i2);
}
} // namespace

KTEST(sysattr, kcmp_orders_objects_without_showing_them)
{
	user_page page;
	if (!page.k)
		return;
	const int me = task_tgid_vnr(current);
	init_completion(&kcmp_go);
	const int a = kernel_thread(own_table_child, nullptr, "kcmp-a", SIGCHLD);
	const int b = kernel_thread(own_table_child, nullptr, "kcmp-b", SIGCHLD);
	struct task_struct *ta = find_get_task_by_vpid(a), *tb = find_get_task_by_vpid(b);
	KEXPECT_TRUE(ta && tb);
	// Wait until both run on tables of their own.
	for (int i = 0; i < 100 && ta && tb && (!READ_ONCE(ta->files) || !READ_ONCE(tb->files)); i++)
		schedule_timeout_interruptible(1);

	KEXPECT_EQ(kcmp(me, me, 1), 0L);
	KEXPECT_EQ(kcmp(me, me, 4), 0L);
	KEXPECT_EQ(kcmp(a, a, 2), 0L);
	const long ab = kcmp(a, b, 2);
	KEXPECT_TRUE(ab == 1 || ab == 2);
	// The same answer every time, and the opposite one the other way round.
	for (int i = 0; i < 8; i++)
		KEXPECT_EQ(kcmp(a, b, 2), ab);
	KEXPECT_EQ(kcmp(b, a, 2), 3 - ab);
	// Separate handler tables, and an order that is not the addresses'
	// for every kind (the kinds mix differently).
	const long sh = kcmp(a, b, 4);
	KEXPECT_TRUE(sh == 1 || sh == 2);
	KEXPECT_EQ(kcmp(b, a, 4), 3 - sh);

	KEXPECT_EQ(kcmp(me, me, 8), -EINVAL);
	KEXPECT_EQ(kcmp(me, me, -1), -EINVAL);
	KEXPECT_EQ(kcmp(me, 0x7ffffff0, 1), -ESRCH);
	KEXPECT_EQ(kcmp(0x7ffffff0, me, 1), -ESRCH);
	KEXPECT_EQ(kcmp(a, b, 0, 999, 999), -EBADF);
	KEXPECT_EQ(kcmp(a, b, 7, 0, bad_pointers[0]), -EFAULT);
	KEXPECT_EQ(kcmp(me, me, 5), 0L);
	KEXPECT_EQ(kcmp(me, me, 6), 0L);
	{
		// Another user without capabilities may not look.
		struct cred *other = prepare_creds();
		if (other) {
			other->uid = other->euid = other->fsuid = kuid_t{4321};
			other->caps_effective = 0;
			const struct cred *saved = override_creds(other);
			put_cred(other);
			KEXPECT_EQ(kcmp(a, b, 2), -EPERM);
			revert_creds(saved);
		}
	}
	complete_all(&kcmp_go);
	if (ta)
		put_task_struct(ta);
	if (tb)
		put_task_struct(tb);
	int status;
	KEXPECT_EQ(kernel_wait(a, &status), a);
	KEXPECT_EQ(kernel_wait(b, &status), b);
}

KTEST(sysattr, kcmp_compares_open_files_by_identity)
{
	user_page page;
	if (!page.k)
		return;
	struct files_struct *saved = current->files;
	struct files_struct *mine = dup_fd(current_files(), nullptr);
	KEXPECT_FALSE(IS_ERR(mine));
	if (IS_ERR(mine))
		return;
	current->files = mine;
	const int me = task_tgid_vnr(current);
	KEXPECT_EQ(call(NR_PIPE, USER_BASE), 0L);
	const int r = *page.at<s32>(0), w = *page.at<s32>(4);
	const long dup = call(NR_FCNTL, static_cast<unsigned long>(r), 0, 0);
	KEXPECT_EQ(kcmp(me, me, 0, static_cast<unsigned long>(r), static_cast<unsigned long>(dup)), 0L);
	const long rw = kcmp(me, me, 0, static_cast<unsigned long>(r), static_cast<unsigned long>(w));
	KEXPECT_TRUE(rw == 1 || rw == 2);
	KEXPECT_EQ(kcmp(me, me, 0, static_cast<unsigned long>(r), 999), -EBADF);
	// A pipe is no epoll instance.
	auto *slot = page.at<u32>(64);
	slot[0] = static_cast<u32>(w);
	slot[1] = static_cast<u32>(r);
	slot[2] = 0;
	KEXPECT_EQ(kcmp(me, me, 7, static_cast<unsigned long>(r), USER_BASE + 64), -EINVAL);
	slot[0] = 999;
	KEXPECT_EQ(kcmp(me, me, 7, static_cast<unsigned long>(r), USER_BASE + 64), -EBADF);
	current->files = saved;
	put_files_struct(mine);
	task_work_run();
}

namespace {
constexpr unsigned int NR_PIDFD_SEND_SIGNAL = 424;
struct signal_target {
	struct completion go, ready;
};
struct signal_target st;
int killable_target(void *)
{
	complete(&st.ready);
	if (wait_for_completion_killable(&st.go))
		do_exit(current->group->group_exit_status);
	do_exit(0);
}

void pidfd_signals(struct ktest *__kt)
{
	user_page page;
	if (!page.k)
		return;
	struct files_struct *mine = dup_fd(current_files(), nullptr);
	if (IS_ERR(mine))
		return;
	current->files = mine;
	init_completion(&st.go);
	init_completion(&st.ready);
	const int target = user_mode_thread(killable_target, nullptr, SIGCHLD);
	wait_for_completion(&st.ready);
	const long fd = call(NR_PIDFD_OPEN, static_cast<unsigned long>(target), 0);
	KEXPECT_GE(fd, 0L);
	const unsigned long pfd = static_cast<unsigned long>(fd);
	KEXPECT_EQ(call(NR_PIDFD_SEND_SIGNAL, pfd, 0, 0, 3), -EINVAL);
	KEXPECT_EQ(call(NR_PIDFD_SEND_SIGNAL, pfd, 0, 0, 8), -EINVAL);
	KEXPECT_EQ(call(NR_PIDFD_SEND_SIGNAL, 999, 0, 0, 0), -EBADF);
	KEXPECT_EQ(call(NR_PIPE, USER_BASE + 512), 0L);
	KEXPECT_EQ(call(NR_PIDFD_SEND_SIGNAL, static_cast<unsigned long>(*page.at<s32>(512)), 0, 0, 0), -EBADF);
	// Signal 0 only checks.
	KEXPECT_EQ(call(NR_PIDFD_SEND_SIGNAL, pfd, 0, 0, 0), 0L);

	// A record: its own number must be the signal, and one claiming to come
	// from kill may not go to another process.
	auto *info = page.at<s32>(0);
	memset(info, 0, 128);
	info[0] = SIGUSR1;
	info[2] = 0; // from kill
	KEXPECT_EQ(call(NR_PIDFD_SEND_SIGNAL, pfd, SIGUSR2, USER_BASE, 0), -EINVAL);
	KEXPECT_EQ(call(NR_PIDFD_SEND_SIGNAL, pfd, SIGUSR1, USER_BASE, 0), -EPERM);
	info[2] = -1; // a queued value
	info[5] = 77;
	KEXPECT_EQ(call(NR_PIDFD_SEND_SIGNAL, pfd, SIGUSR1, bad_pointers[0], 0), -EFAULT);
	struct task_struct *t = find_get_task_by_vpid(target);
	if (t) {
		t->blocked_mask |= 1ull << (SIGUSR1 - 1);
		KEXPECT_EQ(call(NR_PIDFD_SEND_SIGNAL, pfd, SIGUSR1, USER_BASE, 2), 0L);
		KEXPECT_TRUE(sigismember(&t->group->group_pending.signal, SIGUSR1));
		// The thread scope queues it on the thread itself.
		KEXPECT_EQ(call(NR_PIDFD_SEND_SIGNAL, pfd, SIGUSR2, 0, 1), 0L);
		KEXPECT_TRUE(sigismember(&t->private_pending.signal, SIGUSR2) || __fatal_signal_pending(t));
		put_task_struct(t);
	}
	int status = -1;
	KEXPECT_EQ(kernel_wait(target, &status), target);
	// SIGUSR2's default action ended it.
	KEXPECT_EQ(status & 0x7f, SIGUSR2);
	KEXPECT_EQ(call(NR_PIDFD_SEND_SIGNAL, pfd, SIGKILL, 0, 0), -ESRCH);

	// The process-group scope reaches every member of the target's group.
	init_completion(&st.go);
	init_completion(&st.ready);
	const int a = user_mode_thread(killable_target, nullptr, SIGCHLD);
	wait_for_completion(&st.ready);
	init_completion(&st.ready);
	const int b = user_mode_thread(killable_target, nullptr, SIGCHLD);
	wait_for_completion(&st.ready);
	KEXPECT_EQ(call(NR_SETPGID, static_cast<unsigned long>(a), 0), 0L);
	KEXPECT_EQ(call(NR_SETPGID, static_cast<unsigned long>(b), static_cast<unsigned long>(a)), 0L);
	const long afd = call(NR_PIDFD_OPEN, static_cast<unsigned long>(a), 0);
	KEXPECT_EQ(call(NR_PIDFD_SEND_SIGNAL, static_cast<unsigned long>(afd), SIGTERM, 0, 4), 0L);
	KEXPECT_EQ(kernel_wait(a, &status), a);
	KEXPECT_EQ(status & 0x7f, SIGTERM);
	KEXPECT_EQ(kernel_wait(b, &status), b);
	KEXPECT_EQ(status & 0x7f, SIGTERM);
}
} // namespace

KTEST(sysattr, pidfd_send_signal_reaches_the_pidfds_process)
{
	in_child(__kt, pidfd_signals, "sysattr-child");
}
