// User namespaces: creation by unshare and clone, the id maps and their
// writes, setgroups, and translation through the maps.
#include <kavro/capability.h>
#include <kavro/completion.h>
#include <kavro/file.h>
#include <kavro/init_syscalls.h>
#include <kavro/read_write.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fork.h>
#include <kavro/ktest.h>
#include <kavro/nsproxy.h>
#include <kavro/rcupdate.h>
#include <kavro/sched_signal.h>
#include <kavro/slab_internal.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/user_namespace.h>
#include <kavro/utsname.h>
#include <kavro/workqueue.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "child_process.h"
#include "user_pages.h"

namespace {
using namespace ktest_child;
using ktest_user::USER_BASE;
enum : unsigned int { NR_GETUID = 199, NR_GETEUID16 = 49, NR_SETRESUID = 208, NR_SETGROUPS = 206,
		      NR_SETHOSTNAME = 74, NR_UNSHARE = 310 };

long call(unsigned int nr, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0)
{
	struct pt_regs regs = {};
	regs.bx = a;
	regs.cx = b;
	regs.dx = c;
	return ia32_sys_call(&regs, nr);
}

long cache_live(const char *name)
{
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list)
		if (!strcmp(s->name, name))
			return slab_live_objects(s);
	return 0;
}


long write_map(long (*w)(struct user_namespace *, const char *, size_t, const struct cred *), const char *text)
{
	return w(current_cred()->user_ns, text, strlen(text), current_cred());
}

void unprivileged_owner(struct ktest *__kt)
{
	KEXPECT_EQ(call(NR_SETRESUID, 1000, 1000, 1000), 0L);
	KEXPECT_FALSE(capable(CAP_SYS_ADMIN));
	KEXPECT_EQ(call(NR_UNSHARE, CL_NEW_USER_NS), 0L);
	struct user_namespace *ns = current_cred()->user_ns;
	KEXPECT_NE(ns, &init_user_ns);
	KEXPECT_EQ(ns->level, 1);
	KEXPECT_EQ(ns->owner.val, 1000u);
	// Every capability, but only inside.
	KEXPECT_TRUE(ns_capable(ns, CAP_SYS_ADMIN));
	KEXPECT_FALSE(capable(CAP_SYS_ADMIN));
	// Nothing is mapped yet: the ids show as the overflow id.
	KEXPECT_EQ(call(NR_GETUID), 65534L);
	KEXPECT_EQ(call(NR_GETEUID16), 65534L);
	// The owner maps its own id, once.
	KEXPECT_EQ(write_map(proc_uid_map_write, "0 1001 1\n"), -EPERM);
	KEXPECT_EQ(write_map(proc_uid_map_write, "0 1000 1\n"), 9L);
	KEXPECT_EQ(call(NR_GETUID), 0L);
	KEXPECT_EQ(write_map(proc_uid_map_write, "0 1000 1\n"), -EPERM);
	// Its group only after setgroups is denied, for good.
	KEXPECT_EQ(write_map(proc_gid_map_write, "0 0 1"), -EPERM);
	KEXPECT_EQ(proc_setgroups_write(ns, "deny", 4), 4L);
	KEXPECT_EQ(proc_setgroups_write(ns, "allow\n", 6), -EPERM);
	KEXPECT_EQ(proc_setgroups_write(ns, "maybe", 5), -EINVAL);
	KEXPECT_EQ(write_map(proc_gid_map_write, "0 5 1"), -EPERM); // not its group
	KEXPECT_EQ(write_map(proc_gid_map_write, "0 0 1"), 5L);
	KEXPECT_EQ(call(NR_SETGROUPS, 0, 0), -EPERM);
	// The UTS namespace belongs to the initial user namespace; a new one
	// made here is its own.
	auto *page = static_cast<char *>(ktest_user::map_user_page(USER_BASE));
	if (page) {
		strscpy(page, "inner", 8);
		KEXPECT_EQ(call(NR_SETHOSTNAME, USER_BASE, 5), -EPERM);
		KEXPECT_EQ(call(NR_UNSHARE, CL_NEW_UTS_NS), 0L);
		KEXPECT_EQ(current->nsproxy->uts_ns->user_ns, ns);
		KEXPECT_EQ(call(NR_SETHOSTNAME, USER_BASE, 5), 0L);
		KEXPECT_EQ(strcmp(utsname()->nodename, "inner"), 0);
	}
	// Its initial namespace's maps cannot be written.
	const struct cred *c = current_cred();
	KEXPECT_EQ(proc_uid_map_write(&init_user_ns, "0 0 1", 5, c), -EPERM);
}

// Maps written by a privileged process of the parent namespace into a
// namespace made for credentials it holds on to.
long write_map(long (*w)(struct user_namespace *, const char *, size_t, const struct cred *), const char *text,
	       struct user_namespace *ns)
{
	return w(ns, text, strlen(text), current_cred());
}
void map_rules(struct ktest *__kt)
{
	struct cred *held = prepare_creds();
	KEXPECT_NE(held, static_cast<struct cred *>(nullptr));
	if (!held)
		return;
	KEXPECT_EQ(create_user_ns(held), 0);
	struct user_namespace *ns = held->user_ns;
	auto write_map = [ns](long (*w)(struct user_namespace *, const char *, size_t, const struct cred *),
			      const char *text) { return ::write_map(w, text, ns); };
	const struct {
		const char *text;
		long expect;
	} bad[] = {
		{"", -EINVAL},
		{"0 0", -EINVAL},
		{"0 0 0", -EINVAL},
		{"0 0 1 x", -EINVAL},
		{"x 0 1", -EINVAL},
		{"4294967295 0 1", -EINVAL},
		{"0 4294967295 1", -EINVAL},
		{"4294967290 0 10", -EINVAL},
		{"0 0 10\n5 100 10", -EINVAL},  // inside ranges overlap
		{"0 0 10\n20 5 10", -EINVAL},   // parent ranges overlap
		{"0 0 99999999999", -EINVAL},
		{"0 4294967290 6", -EINVAL},    // reaches the invalid id
		{"4294967290 0 6", -EINVAL},
	};
	for (const auto &b : bad)
		KEXPECT_EQ(write_map(proc_projid_map_write, b.text), b.expect);
	KEXPECT_EQ(ns->projid_map.nr_extents, 0u);
	// Six extents move to sorted arrays; the lookups agree.
	const char *six = "  50 5000 10 \n0 1000 10\n40 4000 10\n10 2000 10\n30 3000 10\n20 6000 5\n";
	KEXPECT_EQ(write_map(proc_uid_map_write, six), static_cast<long>(strlen(six)));
	KEXPECT_EQ(ns->uid_map.nr_extents, 6u);
	KEXPECT_EQ(make_kuid(ns, 15).val, 2005u);
	KEXPECT_EQ(make_kuid(ns, 24).val, 6004u);
	KEXPECT_EQ(make_kuid(ns, 25).val, 0xffffffffu);
	KEXPECT_EQ(make_kuid(ns, 59).val, 5009u);
	KEXPECT_EQ(map_id_range_down(&ns->uid_map, 8, 4), 0xffffffffu); // spans two extents
	KEXPECT_EQ(map_id_range_down(&ns->uid_map, 10, 4), 2000u);
	KEXPECT_EQ(from_kuid(ns, kuid_t{6003}), 23u);
	KEXPECT_EQ(from_kuid(ns, kuid_t{999}), 0xffffffffu);
	KEXPECT_EQ(from_kuid_munged(ns, kuid_t{999}), 65534u);
	// The same through five inline extents.
	const char *five = "0 1000 10\n10 2000 10\n20 6000 5\n30 3000 10\n40 4000 10\n";
	KEXPECT_EQ(write_map(proc_gid_map_write, five), static_cast<long>(strlen(five)));
	KEXPECT_EQ(ns->gid_map.nr_extents, 5u);
	KEXPECT_EQ(make_kgid(ns, 24).val, 6004u);
	KEXPECT_EQ(from_kgid(ns, kgid_t{3009}), 39u);
	// 341 lines are too many.
	char *text = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	if (text) {
		size_t len = 0;
		for (int i = 0; i < 341; i++)
			len += scnprintf(text + len, 4096 - len, "%d %d 1\n", i, i);
		KEXPECT_LT(len, 4096u);
		KEXPECT_EQ(write_map(proc_projid_map_write, text), -EINVAL);
		memset(text, ' ', 4095);
		text[4095] = 0;
		KEXPECT_EQ(write_map(proc_projid_map_write, text), -EINVAL);
		kfree(text);
	}
	// A range up to the last valid id.
	KEXPECT_EQ(write_map(proc_projid_map_write, "0 4294967290 5"), 14L);
	KEXPECT_EQ(map_id_range_down(&ns->projid_map, 4, 1), 4294967294u);
	abort_creds(held);
}

long nested_depth;
void nesting(struct ktest *__kt)
{
	for (int level = 1; level <= 40; level++) {
		const long ret = call(NR_UNSHARE, CL_NEW_USER_NS);
		if (ret) {
			nested_depth = ret == -ENOSPC ? level - 1 : ret;
			return;
		}
		// Map root through so that the next level's owner is known.
		struct user_namespace *ns = current_cred()->user_ns;
		if (write_map(proc_uid_map_write, "0 0 1") != 5 || proc_setgroups_write(ns, "deny", 4) != 4 ||
		    write_map(proc_gid_map_write, "0 0 1") != 5) {
			nested_depth = -1000 - level;
			return;
		}
	}
}

// A creator without the file-capability capability may not map the
// parent's root into its namespace, even as its owner.
void no_setfcap(struct ktest *__kt)
{
	struct cred *c = prepare_creds();
	if (!c)
		return;
	c->caps_effective &= ~(1ull << CAP_SETFCAP);
	commit_creds(c);
	KEXPECT_EQ(call(NR_UNSHARE, CL_NEW_USER_NS), 0L);
	KEXPECT_FALSE(current_cred()->user_ns->creator_had_setfcap);
	KEXPECT_EQ(write_map(proc_uid_map_write, "0 0 1"), -EPERM);
	// Its own id elsewhere is fine.
	KEXPECT_EQ(write_map(proc_uid_map_write, "5 0 1") == -EPERM, true);
	KEXPECT_EQ(current_cred()->user_ns->uid_map.nr_extents, 0u);
}

int clone_child(void *) { do_exit(current_cred()->user_ns != &init_user_ns ? 0 : 1 << 8); }
} // namespace

KTEST(userns, an_owner_maps_its_own_ids_once)
{
	flush_workqueue(system_percpu_wq);
	rcu_barrier();
	rcu_barrier();
	flush_workqueue(system_percpu_wq);
	const long before = cache_live("user_namespace");
	in_child(__kt, unprivileged_owner, "userns-child");
	in_child(__kt, no_setfcap, "userns-child");
	in_child(__kt, map_rules, "userns-child");
	nested_depth = 0;
	in_child(__kt, nesting, "userns-child");
	KEXPECT_EQ(nested_depth, 33L);
	// clone makes one too.
	struct clone_request req = {};
	req.flags = CL_SHARE_VM | CL_NEW_USER_NS;
	req.exit_sig = SIGCHLD;
	req.thread_fn = clone_child;
	const int pid = kernel_clone(&req);
	int status = -1;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	KEXPECT_EQ(status, -1);
	KEXPECT_EQ(current_cred()->user_ns, &init_user_ns);
	// Credentials go after grace periods, the namespaces from work items.
	for (int i = 0; i < 3; i++) {
		rcu_barrier();
		flush_workqueue(system_percpu_wq);
	}
	KEXPECT_EQ(cache_live("user_namespace"), before);
}

namespace {
struct completion holder_go, holder_ready;
int ns_holder(void *)
{
	call(NR_UNSHARE, CL_NEW_USER_NS);
	complete(&holder_ready);
	wait_for_completion(&holder_go);
	do_exit(0);
}

int joined_holder;
void join_user_ns(struct ktest *__kt)
{
	struct files_struct *mine = dup_fd(current_files(), nullptr);
	if (IS_ERR(mine))
		return;
	current->files = mine;
	struct task_struct *t = find_get_task_by_vpid(joined_holder);
	KEXPECT_NE(t, static_cast<struct task_struct *>(nullptr));
	if (!t)
		return;
	struct user_namespace *target = t->real_cred->user_ns;
	put_task_struct(t);
	const long pidfd = call(434, static_cast<unsigned long>(joined_holder), 0);
	KEXPECT_GE(pidfd, 0L);
	{
		// A stranger without capabilities may not join.
		struct cred *other = prepare_creds();
		if (other) {
			other->uid = other->euid = other->fsuid = kuid_t{4321};
			other->caps_effective = 0;
			const struct cred *saved = override_creds(other);
			put_cred(other);
			KEXPECT_EQ(call(346, static_cast<unsigned long>(pidfd), CL_NEW_USER_NS), -EPERM);
			revert_creds(saved);
		}
	}
	// The UTS namespace belongs to the initial user namespace, over which
	// the new credentials have no capability: the whole join is refused.
	KEXPECT_EQ(call(346, static_cast<unsigned long>(pidfd), CL_NEW_USER_NS | CL_NEW_UTS_NS), -EPERM);
	KEXPECT_EQ(current_cred()->user_ns, &init_user_ns);
	KEXPECT_EQ(call(346, static_cast<unsigned long>(pidfd), CL_NEW_USER_NS), 0L);
	KEXPECT_EQ(current_cred()->user_ns, target);
	KEXPECT_TRUE(ns_capable(target, CAP_SYS_ADMIN));
	KEXPECT_FALSE(capable(CAP_SYS_ADMIN));
	// Joining again is refused, first by the tracing check: the target
	// (a kernel thread, with no address space) may be looked at only with
	// the tracing capability in the initial namespace, which is gone.
	KEXPECT_EQ(call(346, static_cast<unsigned long>(pidfd), CL_NEW_USER_NS), -EPERM);
}

long proc_rw(const char *path, bool write, char *buf, size_t len)
{
	struct file *f = filp_open(path, write ? O_WRONLY : O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	s64 pos = 0;
	long n;
	if (write) {
		// Written as a program writes, from user memory.
		auto *page = static_cast<char *>(ktest_user::map_user_page(USER_BASE));
		if (!page) {
			fput(f);
			return -ENOMEM;
		}
		memcpy(page, buf, len);
		n = vfs_write(f, reinterpret_cast<const char __user *>(USER_BASE), len, &pos);
	} else {
		n = kernel_read(f, buf, len - 1, &pos);
	}
	if (!write && n >= 0)
		buf[n] = 0;
	fput(f);
	return n;
}
} // namespace

KTEST(userns, the_proc_files_show_and_write_a_processs_maps)
{
	init_mkdir("/proc", 0555);
	const int mret = init_mount("proc", "/proc", "proc", 0, nullptr);
	KEXPECT_TRUE(mret == 0 || mret == -EBUSY);
	{
		struct file *f = filp_open("/proc/self/status", O_RDONLY, 0);
		KEXPECT_FALSE(IS_ERR(f));
		if (!IS_ERR(f))
			fput(f);
		f = filp_open("/proc/self/uid_map", O_RDONLY, 0);
		KEXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0L, 0L);
		if (!IS_ERR(f))
			fput(f);
	}
	init_completion(&holder_go);
	init_completion(&holder_ready);
	const int pid = kernel_thread(ns_holder, nullptr, "userns-holder", SIGCHLD);
	wait_for_completion(&holder_ready);
	char path[64], buf[256];
	auto file = [&](const char *name) {
		scnprintf(path, sizeof(path), "/proc/%d/%s", pid, name);
		return path;
	};
	KEXPECT_EQ(proc_rw(file("uid_map"), false, buf, sizeof(buf)), 0L);
	strscpy(buf, "0 1000 10\n", sizeof(buf));
	KEXPECT_EQ(proc_rw(file("uid_map"), true, buf, strlen(buf)), 10L);
	KEXPECT_EQ(proc_rw(file("uid_map"), true, buf, strlen(buf)), -EPERM);
	KEXPECT_GT(proc_rw(file("uid_map"), false, buf, sizeof(buf)), 0L);
	KEXPECT_EQ(strcmp(buf, "         0       1000         10\n"), 0);
	KEXPECT_GT(proc_rw(file("setgroups"), false, buf, sizeof(buf)), 0L);
	KEXPECT_EQ(strcmp(buf, "allow\n"), 0);
	strscpy(buf, "deny", sizeof(buf));
	KEXPECT_EQ(proc_rw(file("setgroups"), true, buf, 4), 4L);
	KEXPECT_GT(proc_rw(file("setgroups"), false, buf, sizeof(buf)), 0L);
	KEXPECT_EQ(strcmp(buf, "deny\n"), 0);
	strscpy(buf, "0 2000 5", sizeof(buf));
	KEXPECT_EQ(proc_rw(file("gid_map"), true, buf, strlen(buf)), 8L);
	KEXPECT_GT(proc_rw(file("gid_map"), false, buf, sizeof(buf)), 0L);
	KEXPECT_EQ(strcmp(buf, "         0       2000          5\n"), 0);
	strscpy(buf, "0 0 1 bad", sizeof(buf));
	KEXPECT_EQ(proc_rw(file("projid_map"), true, buf, strlen(buf)), -EINVAL);
	// Our own (initial) namespace's maps: shown, never written.
	KEXPECT_GT(proc_rw("/proc/self/uid_map", false, buf, sizeof(buf)), 0L);
	KEXPECT_EQ(strcmp(buf, "         0          0 4294967295\n"), 0);
	strscpy(buf, "0 0 1", sizeof(buf));
	KEXPECT_EQ(proc_rw("/proc/self/uid_map", true, buf, strlen(buf)), -EPERM);
	// Another process joins the holder's user namespace through a pidfd.
	joined_holder = pid;
	in_child(__kt, join_user_ns, "userns-child");
	complete_all(&holder_go);
	int status;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
}
