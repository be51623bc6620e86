// Namespace sets: UTS namespaces made by clone and unshare, the rest of
// unshare's flags, and setns through a pidfd.
#include <kavro/completion.h>
#include <kavro/cred.h>
#include <kavro/entry-common.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fork.h>
#include <kavro/fs_struct.h>
#include <kavro/ktest.h>
#include <kavro/nsproxy.h>
#include <kavro/rcupdate.h>
#include <kavro/sched_signal.h>
#include <kavro/slab_internal.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <kavro/user_namespace.h>
#include <kavro/utsname.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "registered_sysctl.h"
#include "unprivileged.h"
#include "child_process.h"
#include "user_pages.h"
#include "cache_live.h"

namespace {
using namespace ktest_child;
using ktest_user::USER_BASE;
enum : unsigned int { NR_SETHOSTNAME = 74, NR_UNSHARE = 310, NR_SETNS = 346, NR_PIDFD_OPEN = 434 };

long call(unsigned int nr, unsigned long a = 0, unsigned long b = 0)
{
	struct pt_regs regs = {};
	regs.bx = a;
	regs.cx = b;
	return ia32_sys_call(&regs, nr);
}

// Sets the host name from a user page.
long set_host(const char *name)
{
	auto *page = static_cast<char *>(ktest_user::map_user_page(USER_BASE));
	if (!page)
		return -ENOMEM;
	strscpy(page, name, 64);
	return call(NR_SETHOSTNAME, USER_BASE, strlen(name));
}

void new_uts_by_unshare(struct ktest *__kt)
{
	KEXPECT_EQ(current->nsproxy, &init_nsproxy);
	KEXPECT_EQ(call(NR_UNSHARE, CL_NEW_UTS_NS), 0L);
	KEXPECT_NE(current->nsproxy, &init_nsproxy);
	KEXPECT_NE(current->nsproxy->uts_ns, &init_uts_ns);
	KEXPECT_EQ(strcmp(utsname()->nodename, init_utsname()->nodename), 0);
	KEXPECT_EQ(set_host("child-host"), 0L);
	KEXPECT_EQ(strcmp(utsname()->nodename, "child-host"), 0);
	KEXPECT_NE(strcmp(init_utsname()->nodename, "child-host"), 0);
	// A second unshare makes another copy of the names seen now.
	struct uts_namespace *first = current->nsproxy->uts_ns;
	KEXPECT_EQ(call(NR_UNSHARE, CL_NEW_UTS_NS), 0L);
	KEXPECT_NE(current->nsproxy->uts_ns, first);
	KEXPECT_EQ(strcmp(utsname()->nodename, "child-host"), 0);
}

void sees_copied_names(struct ktest *__kt)
{
	KEXPECT_NE(current->nsproxy->uts_ns, &init_uts_ns);
	KEXPECT_EQ(strcmp(utsname()->nodename, init_utsname()->nodename), 0);
	KEXPECT_EQ(set_host("clone-host"), 0L);
	KEXPECT_NE(strcmp(init_utsname()->nodename, "clone-host"), 0);
}

void unprivileged_namespaces(struct ktest *__kt)
{
	unprivileged_scope u;
	KEXPECT_EQ(call(NR_UNSHARE, CL_NEW_UTS_NS), -EPERM);
	struct clone_request req = {};
	req.flags = CL_SHARE_VM | CL_NEW_UTS_NS;
	req.exit_sig = SIGCHLD;
	req.is_kthread = true;
	req.thread_fn = [](void *) -> int { do_exit(0); };
	KEXPECT_EQ(kernel_clone(&req), -EPERM);
	KEXPECT_EQ(current->nsproxy, &init_nsproxy);
}
} // namespace

KTEST(nsproxy, uts_namespaces_keep_their_own_names)
{
	rcu_barrier();
	const long uts_before = cache_live("uts_namespace"), sets_before = cache_live("nsproxy");
	KEXPECT_GE(uts_before, 0L);
	char saved[65];
	memcpy(saved, init_utsname()->nodename, sizeof(saved));
	KEXPECT_EQ(run_child(__kt, new_uts_by_unshare), 0);
	KEXPECT_EQ(run_child(__kt, sees_copied_names, CL_NEW_UTS_NS), 0);
	KEXPECT_EQ(run_child(__kt, unprivileged_namespaces), 0);
	KEXPECT_EQ(memcmp(init_utsname()->nodename, saved, sizeof(saved)), 0);
	KEXPECT_EQ(current->nsproxy, &init_nsproxy);
	// The namespaces and sets went with their last task.
	rcu_barrier();
	KEXPECT_EQ(cache_live("uts_namespace"), uts_before);
	KEXPECT_EQ(cache_live("nsproxy"), sets_before);
	ktest_user::unmap_user_page(USER_BASE);
}

namespace {
struct completion thread_go;
int idle_thread(void *)
{
	wait_for_completion(&thread_go);
	do_exit(0);
}

void unshare_flags(struct ktest *__kt)
{
	KEXPECT_EQ(call(NR_UNSHARE, 0), 0L);
	KEXPECT_EQ(call(NR_UNSHARE, CL_THREAD), 0L);
	KEXPECT_EQ(call(NR_UNSHARE, CL_SHARE_SIGHAND), 0L);
	KEXPECT_EQ(call(NR_UNSHARE, 0x80000000ul), -EINVAL);
	KEXPECT_EQ(call(NR_UNSHARE, CL_VFORK), -EINVAL);
	// Kinds only the initial namespace of exists.
	const u64 not_made[] = {CL_NEW_NET_NS, CL_NEW_IPC_NS, CL_NEW_TIME_NS};
	for (u64 f : not_made)
		KEXPECT_EQ(call(NR_UNSHARE, static_cast<unsigned long>(f)), -EINVAL);
	KEXPECT_EQ(current->nsproxy, &init_nsproxy);
	// Alone, even the address space and handlers "unshare" (nothing to do).
	KEXPECT_EQ(call(NR_UNSHARE, CL_SHARE_VM), 0L);
	// A handler table shared with another process cannot be unshared.
	init_completion(&thread_go);
	struct clone_request share = {};
	share.flags = CL_SHARE_SIGHAND | CL_SHARE_VM;
	share.exit_sig = SIGCHLD;
	share.thread_fn = idle_thread;
	const int sharer = kernel_clone(&share);
	KEXPECT_GT(sharer, 0);
	KEXPECT_EQ(call(NR_UNSHARE, CL_SHARE_SIGHAND), -EINVAL);
	complete_all(&thread_go);
	int status;
	KEXPECT_EQ(kernel_wait(sharer, &status), sharer);
	KEXPECT_EQ(call(NR_UNSHARE, CL_SHARE_SIGHAND), 0L);
	// With a second thread nothing thread-wide can be unshared.
	init_completion(&thread_go);
	struct clone_request req = {};
	req.flags = CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM;
	req.thread_fn = idle_thread;
	KEXPECT_GT(kernel_clone(&req), 0);
	KEXPECT_EQ(call(NR_UNSHARE, CL_THREAD), -EINVAL);
	KEXPECT_EQ(call(NR_UNSHARE, CL_SHARE_VM), -EINVAL);
	complete_all(&thread_go);
}

struct files_struct *parent_files;
struct fs_struct *parent_fs;
void unshare_shared_records(struct ktest *__kt)
{
	// Created sharing its parent's table and context.
	KEXPECT_EQ(current->files, parent_files);
	KEXPECT_EQ(current->fs, parent_fs);
	KEXPECT_EQ(parent_fs->users, 2);
	KEXPECT_EQ(call(NR_UNSHARE, CL_SHARE_FILES | CL_SHARE_FS), 0L);
	KEXPECT_NE(current->files, parent_files);
	KEXPECT_NE(current->fs, parent_fs);
	KEXPECT_EQ(current->fs->users, 1);
	KEXPECT_EQ(parent_fs->users, 1);
	KEXPECT_EQ(current->fs->umask, parent_fs->umask);
	// Nothing shared any more: a second unshare keeps them.
	struct files_struct *mine = current->files;
	KEXPECT_EQ(call(NR_UNSHARE, CL_SHARE_FILES | CL_SHARE_FS), 0L);
	KEXPECT_EQ(current->files, mine);
}
} // namespace

KTEST(nsproxy, unshare_checks_its_flags_and_copies_what_is_shared)
{
	KEXPECT_EQ(run_child(__kt, unshare_flags), 0);

	// A parent with a private table and context of its own.
	struct files_struct *saved_files = current->files;
	struct fs_struct *saved_fs = current->fs;
	parent_files = dup_fd(current_files(), nullptr);
	parent_fs = copy_fs_struct(current_fs());
	KEXPECT_FALSE(IS_ERR(parent_files));
	KEXPECT_NE(parent_fs, static_cast<struct fs_struct *>(nullptr));
	if (IS_ERR(parent_files) || !parent_fs)
		return;
	current->files = parent_files;
	current->fs = parent_fs;
	KEXPECT_EQ(run_child(__kt, unshare_shared_records, CL_SHARE_FILES | CL_SHARE_FS), 0);
	current->files = saved_files;
	current->fs = saved_fs;
	put_files_struct(parent_files);
	free_fs_struct(parent_fs);
	task_work_run();
}

namespace {
struct completion holder_go, holder_ready;
int holder(void *)
{
	if (!call(NR_UNSHARE, CL_NEW_UTS_NS))
		set_host("holder-host");
	complete(&holder_ready);
	wait_for_completion(&holder_go);
	do_exit(0);
}

int holder_pid;
void joiner(struct ktest *__kt)
{
	struct files_struct *mine = dup_fd(current_files(), nullptr);
	if (IS_ERR(mine))
		return;
	current->files = mine;
	const long pidfd = call(NR_PIDFD_OPEN, static_cast<unsigned long>(holder_pid), 0);
	KEXPECT_GE(pidfd, 0L);
	const unsigned long fd = static_cast<unsigned long>(pidfd);
	KEXPECT_EQ(call(NR_SETNS, fd, 0), -EINVAL);
	KEXPECT_EQ(call(NR_SETNS, fd, CL_NEW_CGROUP_NS), -EINVAL);
	KEXPECT_EQ(call(NR_SETNS, fd, CL_NEW_UTS_NS | CL_NEW_TIME_NS), -EINVAL);
	KEXPECT_EQ(call(NR_SETNS, fd, CL_NEW_USER_NS), -EINVAL);
	KEXPECT_EQ(call(NR_SETNS, 999, CL_NEW_UTS_NS), -EBADF);
	// A descriptor that is no pidfd (nor a namespace file).
	auto *page = static_cast<s32 *>(ktest_user::map_user_page(USER_BASE));
	KEXPECT_TRUE(page != nullptr);
	if (page) {
		KEXPECT_EQ(call(42, USER_BASE + 256), 0L);
		KEXPECT_EQ(call(NR_SETNS, static_cast<unsigned long>(page[64]), CL_NEW_UTS_NS), -EINVAL);
	}
	{
		unprivileged_scope u;
		KEXPECT_EQ(call(NR_SETNS, fd, CL_NEW_UTS_NS), -EPERM);
	}
	KEXPECT_EQ(current->nsproxy->uts_ns, &init_uts_ns);
	KEXPECT_EQ(call(NR_SETNS, fd, CL_NEW_UTS_NS | CL_NEW_PID_NS | CL_NEW_NET_NS), 0L);
	KEXPECT_EQ(strcmp(utsname()->nodename, "holder-host"), 0);
	// The holder goes; its pidfd no longer names a set.
	complete_all(&holder_go);
	int status;
	KEXPECT_EQ(kernel_wait(holder_pid, &status), holder_pid);
	KEXPECT_EQ(call(NR_SETNS, fd, CL_NEW_UTS_NS), -ESRCH);
	// The joined namespace lives on in the joiner.
	KEXPECT_EQ(strcmp(utsname()->nodename, "holder-host"), 0);
}
} // namespace

KTEST(nsproxy, setns_joins_the_namespaces_of_a_pidfd)
{
	init_completion(&holder_go);
	init_completion(&holder_ready);
	rcu_barrier();
	const long uts_before = cache_live("uts_namespace");
	// The joiner creates the holder so that it can reap it.
	struct child_ctx ctx = {__kt, [](struct ktest *__kt) {
					holder_pid = kernel_thread(holder, nullptr, "ns-holder", SIGCHLD);
					wait_for_completion(&holder_ready);
					joiner(__kt);
				}};
	const int pid = kernel_thread(child_entry, &ctx, "ns-joiner", SIGCHLD);
	int status;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	rcu_barrier();
	KEXPECT_EQ(cache_live("uts_namespace"), uts_before);
	KEXPECT_EQ(strcmp(init_utsname()->nodename, "holder-host") == 0, false);
	ktest_user::unmap_user_page(USER_BASE);
}

namespace {
// Reads or writes a "kernel" string entry as /proc/sys would.
int uts_sysctl(const char *name, bool write, char *buf, size_t *len)
{
	const struct ctl_table *t = ktest_registered_sysctl("kernel", name);
	if (!t)
		return -ENOENT;
	loff_t pos = 0;
	return t->proc_handler(t, write, buf, len, &pos);
}

void sysctl_in_new_namespace(struct ktest *__kt)
{
	KEXPECT_EQ(call(NR_UNSHARE, CL_NEW_UTS_NS), 0L);
	char buf[128] = "sysctl-host\n";
	size_t len = strlen(buf);
	KEXPECT_EQ(uts_sysctl("hostname", true, buf, &len), 0);
	KEXPECT_EQ(strcmp(utsname()->nodename, "sysctl-host"), 0);
	KEXPECT_NE(strcmp(init_utsname()->nodename, "sysctl-host"), 0);
	memset(buf, 0, sizeof(buf));
	len = sizeof(buf);
	KEXPECT_EQ(uts_sysctl("hostname", false, buf, &len), 0);
	KEXPECT_EQ(strcmp(buf, "sysctl-host\n"), 0);
	// At most 64 characters are kept.
	memset(buf, 'x', 100);
	buf[100] = 0;
	len = 100;
	KEXPECT_EQ(uts_sysctl("domainname", true, buf, &len), 0);
	KEXPECT_EQ(strlen(utsname()->domainname), 64u);
}
} // namespace

KTEST(nsproxy, the_kernel_string_entries_follow_the_callers_namespace)
{
	char buf[128] = {};
	size_t len = sizeof(buf);
	KEXPECT_EQ(uts_sysctl("ostype", false, buf, &len), 0);
	KEXPECT_EQ(strcmp(buf, "Kavro\n"), 0);
	len = sizeof(buf);
	KEXPECT_EQ(uts_sysctl("arch", false, buf, &len), 0);
	KEXPECT_EQ(buf[0], 'i');
	const struct ctl_table *t = ktest_registered_sysctl("kernel", "osrelease");
	KEXPECT_TRUE(t && t->mode == 0444);
	t = ktest_registered_sysctl("kernel", "hostname");
	KEXPECT_TRUE(t && t->mode == 0644);
	char saved_domain[65];
	memcpy(saved_domain, init_utsname()->domainname, sizeof(saved_domain));
	KEXPECT_EQ(run_child(__kt, sysctl_in_new_namespace), 0);
	KEXPECT_EQ(memcmp(init_utsname()->domainname, saved_domain, sizeof(saved_domain)), 0);
}

namespace {
enum : unsigned int { NR_GETPPID = 64, NR_REBOOT = 88 };
struct pidns_test {
	struct completion go, ready, members_go;
	int vpid, vtgid, ppid, members[2], member_global[2];
};
struct pidns_test pt;

int member(void *)
{
	// Killable: only the namespace's end stops it.
	if (wait_for_completion_killable(&pt.members_go))
		do_exit(current->group->group_exit_status);
	do_exit(0);
}

int ns_init(void *)
{
	pt.vpid = task_pid_vnr(current);
	pt.vtgid = task_tgid_vnr(current);
	pt.ppid = static_cast<int>(call(NR_GETPPID));
	for (int i = 0; i < 2; i++) {
		pt.members[i] = user_mode_thread(member, nullptr, SIGCHLD);
		rcu_read_lock();
		struct task_struct *t = find_task_by_vpid(pt.members[i]);
		pt.member_global[i] = t ? t->pid : -1;
		rcu_read_unlock();
	}
	complete(&pt.ready);
	if (wait_for_completion_killable(&pt.go))
		do_exit(current->group->group_exit_status);
	do_exit(5 << 8);
}

int clone_new_pid_ns(int (*fn)(void *))
{
	struct clone_request req = {};
	req.flags = CL_SHARE_VM | CL_UNTRACED | CL_NEW_PID_NS;
	req.exit_sig = SIGCHLD;
	req.thread_fn = fn;
	return kernel_clone(&req);
}
} // namespace

KTEST(nsproxy, a_pid_namespace_ends_with_its_init)
{
	init_completion(&pt.go);
	init_completion(&pt.ready);
	init_completion(&pt.members_go);
	// A pid goes after a grace period, and its namespace one later.
	rcu_barrier();
	rcu_barrier();
	// The caches of level 1 appear with the first namespace there.
	const long before = cache_live("pid_2") > 0 ? cache_live("pid_2") : 0;
	const long ns_before = cache_live("pid_namespace") > 0 ? cache_live("pid_namespace") : 0;
	const int init = clone_new_pid_ns(ns_init);
	KEXPECT_GT(init, 1);
	wait_for_completion(&pt.ready);
	// Inside it is 1, its parent is outside, its children count from 2.
	KEXPECT_EQ(pt.vpid, 1);
	KEXPECT_EQ(pt.vtgid, 1);
	KEXPECT_EQ(pt.ppid, 0);
	KEXPECT_EQ(pt.members[0], 2);
	KEXPECT_EQ(pt.members[1], 3);
	// Outside they have numbers of the parent's namespace.
	for (int g : pt.member_global) {
		KEXPECT_GT(g, 1);
		struct pid *p = find_get_pid(g);
		KEXPECT_NE(p, static_cast<struct pid *>(nullptr));
		if (p) {
			KEXPECT_EQ(p->level, 1u);
			put_pid(p);
		}
	}
	struct task_struct *t = find_get_task_by_vpid(init);
	KEXPECT_NE(t, static_cast<struct task_struct *>(nullptr));
	if (t) {
		KEXPECT_EQ(task_active_pid_ns(t)->child_reaper, t);
		KEXPECT_EQ(task_active_pid_ns(t)->parent, &init_pid_ns);
		put_task_struct(t);
	}
	// The init exits: the members are killed and reaped before its parent
	// sees its status.
	complete_all(&pt.go);
	int status = -1;
	KEXPECT_EQ(kernel_wait(init, &status), init);
	KEXPECT_EQ(status, 5 << 8);
	for (int g : pt.member_global)
		KEXPECT_EQ(find_get_pid(g), static_cast<struct pid *>(nullptr));
	rcu_barrier();
	rcu_barrier();
	KEXPECT_EQ(cache_live("pid_2"), before);
	KEXPECT_EQ(cache_live("pid_namespace"), ns_before);
}

namespace {
int rebooter(void *)
{
	user_mode_thread(member, nullptr, SIGCHLD);
	struct pt_regs regs = {};
	regs.bx = 0xfee1dead;
	regs.cx = 672274793;
	regs.dx = 0x01234567;
	ia32_sys_call(&regs, NR_REBOOT);
	do_exit(7 << 8);
}

int quick(void *) { do_exit(0); }

void unshared_pid_ns(struct ktest *__kt)
{
	const int me = task_pid_vnr(current);
	KEXPECT_EQ(call(NR_UNSHARE, CL_NEW_PID_NS), 0L);
	// The caller keeps its pid; a second namespace for its children, or a
	// thread, is refused until it has a child there.
	KEXPECT_EQ(task_pid_vnr(current), me);
	KEXPECT_EQ(call(NR_UNSHARE, CL_NEW_PID_NS), -EINVAL);
	struct clone_request req = {};
	req.flags = CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM;
	req.thread_fn = quick;
	KEXPECT_EQ(kernel_clone(&req), -EINVAL);
	// Its next child is the new namespace's init.
	const int child = user_mode_thread(quick, nullptr, SIGCHLD);
	KEXPECT_GT(child, 0);
	struct pid *p = find_get_pid(child);
	KEXPECT_TRUE(p && p->level == 1 && p->level_numbers[1].number == 1);
	put_pid(p);
	int status;
	KEXPECT_EQ(kernel_wait(child, &status), child);
}

int depth_reached;
int nest(void *arg)
{
	const long level = reinterpret_cast<long>(arg);
	const long ret = call(NR_UNSHARE, CL_NEW_PID_NS);
	if (ret) {
		depth_reached = static_cast<int>(ret == -ENOSPC ? level : -1);
		do_exit(0);
	}
	const int child = user_mode_thread(nest, reinterpret_cast<void *>(level + 1), SIGCHLD);
	int status;
	if (child > 0)
		kernel_wait(child, &status);
	do_exit(0);
}
} // namespace

KTEST(nsproxy, unshare_and_nesting_of_pid_namespaces)
{
	KEXPECT_EQ(run_child(__kt, unshared_pid_ns), 0);
	// 32 levels below the initial namespace, not 33.
	depth_reached = 0;
	const int top = user_mode_thread(nest, reinterpret_cast<void *>(0), SIGCHLD);
	int status;
	KEXPECT_EQ(kernel_wait(top, &status), top);
	KEXPECT_EQ(depth_reached, 32);

	// A reboot inside a namespace ends it: its init is seen killed by SIGHUP.
	init_completion(&pt.members_go);
	const int init = clone_new_pid_ns(rebooter);
	KEXPECT_GT(init, 0);
	KEXPECT_EQ(kernel_wait(init, &status), init);
	KEXPECT_EQ(status & 0x7f, SIGHUP);
}
