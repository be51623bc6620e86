// Mount namespaces: copies made by unshare and clone, isolation of new
// mounts, propagation between namespaces, the per-namespace mount limit,
// setns through a pidfd, the listings of another task and the release of a
// namespace's tree with its last user.
#include <kavro/completion.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fork.h>
#include <kavro/fs_struct.h>
#include <kavro/init_syscalls.h>
#include <kavro/ktest.h>
#include <kavro/mnt_namespace.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/nsproxy.h>
#include <kavro/rcupdate.h>
#include <kavro/sched_signal.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/slab_internal.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <x86/syscall.h>
#include "../../fs/mount.h"
#include "child_process.h"
#include "deferred_files.h"
#include "registered_sysctl.h"
#include "unprivileged.h"
#include "user_calls.h"
#include "cache_live.h"

using ktest_user::call;

namespace {
using namespace ktest_child;

constexpr unsigned long AREA = ktest_user::USER_BASE + 0x600000;

bool is_mount_root(const char *name)
{
	struct path p;
	if (kern_path(name, WF_FOLLOW, &p))
		return false;
	const bool root = p.mnt->mnt_root == p.dentry;
	path_put(&p);
	return root;
}

bool exists(const char *name)
{
	struct path p;
	if (kern_path(name, WF_FOLLOW, &p))
		return false;
	path_put(&p);
	return true;
}

long mount_ramfs(ktest_user::call_area &u, const char *dir, unsigned long flags = 0)
{
	return call(__ia32_sys_mount, u.name("none"), u.name(dir), u.name("ramfs"), flags, 0);
}

long set_type(ktest_user::call_area &u, const char *dir, unsigned long type)
{
	return call(__ia32_sys_mount, 0, u.name(dir), 0, type, 0);
}

long umount(ktest_user::call_area &u, const char *dir, int flags = 0)
{
	return call(__ia32_sys_umount, u.name(dir), static_cast<unsigned long>(flags));
}

ktest_user::call_area *area;

// Whether the /proc/<pid>/mounts listing of task has text, read through the
// user data page.
bool listing_has(struct task_struct *task, const char *text)
{
	constexpr long SIZE = 4096;
	char *buf = static_cast<char *>(kzalloc(SIZE, GFP_KERNEL));
	struct file *f = alloc_empty_file(O_RDONLY, current_cred());
	long len = 0;
	if (buf && !IS_ERR(f) && mounts_open_task(task, f, show_vfsmnt) == 0) {
		s64 pos = 0;
		for (;;) {
			const ssize_t n = seq_read(f, reinterpret_cast<char __user *>(area->ubuf()), 4000, &pos);
			if (n <= 0 || len + n >= SIZE)
				break;
			memcpy(buf + len, area->buf, static_cast<size_t>(n));
			len += n;
		}
		mounts_release(nullptr, f);
	}
	if (!IS_ERR(f))
		fput(f);
	const bool found = buf && strstr(buf, text);
	kfree(buf);
	return found;
}

// A second view of the caller's namespace: a copy made as unshare makes
// one, with its own file-system context, entered and left in turn by the
// test task.
struct ns_view {
	struct nsproxy *nsp = nullptr, *saved_nsp = nullptr;
	struct fs_struct *fs = nullptr, *saved_fs = nullptr;
	ns_view()
	{
		fs = copy_fs_struct(current_fs());
		if (!fs)
			return;
		nsp = create_new_namespaces(CL_NEW_MNT_NS, current, current_cred()->user_ns, fs);
		if (IS_ERR(nsp))
			nsp = nullptr;
	}
	~ns_view()
	{
		if (nsp)
			put_nsproxy(nsp);
		if (fs)
			free_fs_struct(fs);
	}
	bool ok() const { return nsp && fs; }
	void enter()
	{
		saved_nsp = current->nsproxy;
		saved_fs = current->fs;
		current->nsproxy = nsp;
		current->fs = fs;
	}
	void leave()
	{
		current->nsproxy = saved_nsp;
		current->fs = saved_fs;
	}
};

struct in_view {
	ns_view &v;
	explicit in_view(ns_view &view) : v(view) { v.enter(); }
	~in_view() { v.leave(); }
};

void unsharing_child(struct ktest *__kt)
{
	ktest_user::call_area &u = *area;
	struct mnt_namespace *before = current_mnt_ns();
	KEXPECT_EQ(call(__ia32_sys_unshare, CL_NEW_MNT_NS), 0L);
	struct mnt_namespace *first = current_mnt_ns();
	KEXPECT_NE(first, before);
	KEXPECT_EQ(current->nsproxy->mnt_ns, first);
	KEXPECT_GT(mnt_ns_id(first), mnt_ns_id(before));
	// The copy has every mount of the original.
	KEXPECT_EQ(first->nr_mounts, before->nr_mounts);
	KEXPECT_TRUE(is_mount_root("/mn_iso/old"));
	KEXPECT_EQ(mount_ramfs(u, "/mn_iso/m"), 0L);
	KEXPECT_TRUE(is_mount_root("/mn_iso/m"));
	KEXPECT_EQ(init_mkdir("/mn_iso/m/child-only", 0755), 0);
	KEXPECT_TRUE(listing_has(current, "/mn_iso/m "));
	// Unsharing again copies what is seen now, with a younger id (first
	// goes with its last user).
	const u64 first_id = mnt_ns_id(first);
	KEXPECT_EQ(call(__ia32_sys_unshare, CL_NEW_MNT_NS), 0L);
	KEXPECT_GT(mnt_ns_id(current_mnt_ns()), first_id);
	KEXPECT_TRUE(exists("/mn_iso/m/child-only"));
	// An unmount in the child leaves the parent's mount alone.
	KEXPECT_EQ(umount(u, "/mn_iso/old"), 0L);
	KEXPECT_FALSE(is_mount_root("/mn_iso/old"));
	// Without privilege, no new namespace.
	unprivileged_scope user;
	KEXPECT_EQ(call(__ia32_sys_unshare, CL_NEW_MNT_NS), -EPERM);
}

void cloned_child(struct ktest *__kt)
{
	ktest_user::call_area &u = *area;
	KEXPECT_NE(current_mnt_ns(), init_nsproxy.mnt_ns);
	KEXPECT_EQ(mount_ramfs(u, "/mn_iso/m"), 0L);
	KEXPECT_EQ(init_mkdir("/mn_iso/m/cloned", 0755), 0);
	// The root and the working directory (in a mount of the parent) moved
	// to the copies.
	KEXPECT_EQ(real_mount(current->fs->pwd.mnt)->mnt_ns, current_mnt_ns());
	KEXPECT_EQ(real_mount(current->fs->root.mnt)->mnt_ns, current_mnt_ns());
	KEXPECT_EQ(init_mkdir("rel-made", 0755), 0);
}
} // namespace

KTEST(mntns, unshare_and_clone_isolate_new_mounts)
{
	ktest_user::call_area u(AREA);
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	area = &u;
	KEXPECT_EQ(mnt_ns_id(init_nsproxy.mnt_ns), 2ULL);
	KEXPECT_EQ(current_mnt_ns(), init_nsproxy.mnt_ns);
	KEXPECT_EQ(init_mkdir("/mn_iso", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mn_iso/m", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mn_iso/old", 0755), 0);
	KEXPECT_EQ(mount_ramfs(u, "/mn_iso/old"), 0L);
	rcu_barrier();
	release_deferred_files();
	const long mounts_before = cache_live("mnt_cache");
	const unsigned int nr_before = current_mnt_ns()->nr_mounts;
	KEXPECT_EQ(run_child(__kt, unsharing_child, 0), 0);
	// Neither the child's mount nor its unmount reached the parent.
	KEXPECT_FALSE(is_mount_root("/mn_iso/m"));
	KEXPECT_FALSE(exists("/mn_iso/m/child-only"));
	KEXPECT_TRUE(is_mount_root("/mn_iso/old"));
	KEXPECT_FALSE(listing_has(current, "/mn_iso/m "));
	KEXPECT_EQ(current_mnt_ns()->nr_mounts, nr_before);
	// The child's namespaces went with it, and with them their mounts.
	rcu_barrier();
	release_deferred_files();
	KEXPECT_EQ(cache_live("mnt_cache"), mounts_before);

	// clone with a new namespace; the working directory is in /mn_iso/old.
	KEXPECT_EQ(init_chdir("/mn_iso/old"), 0);
	KEXPECT_EQ(run_child(__kt, cloned_child, CL_NEW_MNT_NS), 0);
	KEXPECT_EQ(init_chdir("/"), 0);
	KEXPECT_FALSE(is_mount_root("/mn_iso/m"));
	KEXPECT_FALSE(exists("/mn_iso/m/cloned"));
	// The same file system is shared: what the child made in it is seen.
	KEXPECT_TRUE(exists("/mn_iso/old/rel-made"));
	KEXPECT_EQ(run_child(__kt, cloned_child, CL_NEW_MNT_NS | CL_SHARE_FS), -EINVAL);
	{
		unprivileged_scope user;
		KEXPECT_EQ(run_child(__kt, cloned_child, CL_NEW_MNT_NS), -EPERM);
	}
	rcu_barrier();
	release_deferred_files();
	KEXPECT_EQ(cache_live("mnt_cache"), mounts_before);
	KEXPECT_EQ(umount(u, "/mn_iso/old"), 0L);
}

KTEST(mntns, propagation_between_namespaces)
{
	ktest_user::call_area u(AREA);
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	KEXPECT_EQ(init_mkdir("/mn_pg", 0755), 0);
	KEXPECT_EQ(mount_ramfs(u, "/mn_pg"), 0L);
	KEXPECT_EQ(set_type(u, "/mn_pg", MR_SHARED), 0L);
	KEXPECT_EQ(init_mkdir("/mn_pv", 0755), 0);
	KEXPECT_EQ(mount_ramfs(u, "/mn_pv"), 0L);
	static const char *const dirs[] = {"/mn_pg/a", "/mn_pg/b", "/mn_pg/c", "/mn_pg/d", "/mn_pv/a"};
	for (const char *d : dirs)
		KEXPECT_EQ(init_mkdir(d, 0755), 0);
	{
		ns_view peer;
		KEXPECT_TRUE(peer.ok());
		if (!peer.ok())
			return;
		// The copy of a shared mount is its peer: events go both ways.
		KEXPECT_EQ(mount_ramfs(u, "/mn_pg/a"), 0L);
		KEXPECT_EQ(mount_ramfs(u, "/mn_pv/a"), 0L);
		{
			in_view in(peer);
			KEXPECT_TRUE(is_mount_root("/mn_pg/a"));
			// A private mount's copy gets nothing.
			KEXPECT_FALSE(is_mount_root("/mn_pv/a"));
			KEXPECT_EQ(mount_ramfs(u, "/mn_pg/b"), 0L);
			// The copy becomes a slave: it still receives, but sends nothing.
			KEXPECT_EQ(set_type(u, "/mn_pg", MR_SLAVE), 0L);
		}
		KEXPECT_TRUE(is_mount_root("/mn_pg/b"));
		KEXPECT_EQ(mount_ramfs(u, "/mn_pg/c"), 0L);
		{
			in_view in(peer);
			KEXPECT_TRUE(is_mount_root("/mn_pg/c"));
			KEXPECT_EQ(mount_ramfs(u, "/mn_pg/d"), 0L);
			KEXPECT_TRUE(is_mount_root("/mn_pg/d"));
		}
		KEXPECT_FALSE(is_mount_root("/mn_pg/d"));
		// An unmount in the master reaches the slave's copy too.
		KEXPECT_EQ(umount(u, "/mn_pg/c"), 0L);
		{
			in_view in(peer);
			KEXPECT_FALSE(is_mount_root("/mn_pg/c"));
		}
	}
	KEXPECT_EQ(umount(u, "/mn_pg", UMOUNT_DETACH), 0L);
	KEXPECT_EQ(umount(u, "/mn_pv", UMOUNT_DETACH), 0L);
}

KTEST(mntns, mount_max_bounds_each_namespace)
{
	ktest_user::call_area u(AREA);
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	const struct ctl_table *t = ktest_registered_sysctl("fs", "mount-max");
	KEXPECT_NE(t, nullptr);
	if (!t)
		return;
	auto set_max = [t](long v) {
		char buf[32];
		snprintf(buf, sizeof(buf), "%ld\n", v);
		size_t len = strlen(buf);
		loff_t pos = 0;
		return t->proc_handler(t, 1, buf, &len, &pos);
	};
	KEXPECT_EQ(set_max(0), -EINVAL);
	static const char *const dirs[] = {"/mn_max", "/mn_max/a", "/mn_max/b", "/mn_max/c", "/mn_max/s"};
	for (const char *d : dirs)
		KEXPECT_EQ(init_mkdir(d, 0755), 0);
	ns_view other;
	KEXPECT_TRUE(other.ok());
	if (!other.ok())
		return;
	struct mnt_namespace *ns = current_mnt_ns();
	// Room for two more mounts here; the limit counts each namespace alone.
	const unsigned int nr = ns->nr_mounts;
	KEXPECT_EQ(set_max(nr + 2), 0);
	KEXPECT_EQ(mount_ramfs(u, "/mn_max/a"), 0L);
	KEXPECT_EQ(mount_ramfs(u, "/mn_max/b"), 0L);
	KEXPECT_EQ(mount_ramfs(u, "/mn_max/c"), -ENOSPC);
	KEXPECT_EQ(ns->nr_mounts, nr + 2);
	KEXPECT_EQ(ns->pending_mounts, 0u);
	{
		in_view in(other);
		KEXPECT_EQ(mount_ramfs(u, "/mn_max/c"), 0L);
	}
	// A recursive bind of a two-mount tree needs room for both.
	KEXPECT_EQ(umount(u, "/mn_max/b"), 0L);
	KEXPECT_EQ(init_mkdir("/mn_max/a/in", 0755), 0);
	KEXPECT_EQ(mount_ramfs(u, "/mn_max/a/in"), 0L);
	KEXPECT_EQ(mount_ramfs(u, "/mn_max/b"), -ENOSPC);
	KEXPECT_EQ(set_max(nr + 3), 0);
	KEXPECT_EQ(call(__ia32_sys_mount, u.name("/mn_max/a"), u.name("/mn_max/s"), 0, MR_BIND | MR_REC, 0), -ENOSPC);
	KEXPECT_EQ(ns->pending_mounts, 0u);
	KEXPECT_EQ(ns->nr_mounts, nr + 2);
	KEXPECT_EQ(set_max(nr + 4), 0);
	KEXPECT_EQ(call(__ia32_sys_mount, u.name("/mn_max/a"), u.name("/mn_max/s"), 0, MR_BIND | MR_REC, 0), 0L);
	KEXPECT_EQ(ns->nr_mounts, nr + 4);
	KEXPECT_EQ(set_max(100000), 0);
	KEXPECT_EQ(umount(u, "/mn_max/s", UMOUNT_DETACH), 0L);
	KEXPECT_EQ(umount(u, "/mn_max/a", UMOUNT_DETACH), 0L);
	KEXPECT_EQ(ns->nr_mounts, nr);
}

namespace {
struct completion holder_ready, holder_go;
int holder_pid;

int holder(void *)
{
	if (ksys_unshare(CL_NEW_MNT_NS) == 0)
		init_mount("none", "/mn_join/m", "ramfs", 0, nullptr);
	init_mkdir("/mn_join/m/held", 0755);
	complete(&holder_ready);
	wait_for_completion(&holder_go);
	do_exit(0);
}

void joiner(struct ktest *__kt)
{
	holder_pid = kernel_thread(holder, nullptr, "mntns-holder", SIGCHLD);
	KEXPECT_GT(holder_pid, 0);
	wait_for_completion(&holder_ready);
	const long fd = call(__ia32_sys_pidfd_open, static_cast<unsigned long>(holder_pid), 0);
	KEXPECT_GE(fd, 0L);
	KEXPECT_FALSE(exists("/mn_join/m/held"));
	{
		unprivileged_scope user;
		KEXPECT_EQ(call(__ia32_sys_setns, static_cast<unsigned long>(fd), CL_NEW_MNT_NS), -EPERM);
	}
	// A context shared with another task cannot move.
	struct fs_struct *fs = current->fs;
	spin_lock(&fs->lock);
	fs->users++;
	spin_unlock(&fs->lock);
	KEXPECT_EQ(call(__ia32_sys_setns, static_cast<unsigned long>(fd), CL_NEW_MNT_NS), -EINVAL);
	spin_lock(&fs->lock);
	fs->users--;
	spin_unlock(&fs->lock);
	KEXPECT_EQ(current_mnt_ns(), init_nsproxy.mnt_ns);
	KEXPECT_EQ(call(__ia32_sys_setns, static_cast<unsigned long>(fd), CL_NEW_MNT_NS), 0L);
	KEXPECT_NE(current_mnt_ns(), init_nsproxy.mnt_ns);
	KEXPECT_TRUE(exists("/mn_join/m/held"));
	KEXPECT_FALSE(current_chrooted());
	// Chrooted below the namespace's root.
	KEXPECT_EQ(init_chroot("/mn_join"), 0);
	KEXPECT_TRUE(current_chrooted());
	complete(&holder_go);
	int status;
	KEXPECT_EQ(kernel_wait(holder_pid, &status), holder_pid);
	// The joined namespace outlives the task that made it.
	KEXPECT_TRUE(exists("/m/held"));
	call(__ia32_sys_close, static_cast<unsigned long>(fd));
}
} // namespace

KTEST(mntns, setns_through_a_pidfd_and_chroot)
{
	ktest_user::call_area u(AREA);
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	area = &u;
	init_completion(&holder_ready);
	init_completion(&holder_go);
	KEXPECT_EQ(init_mkdir("/mn_join", 0755), 0);
	KEXPECT_EQ(init_mkdir("/mn_join/m", 0755), 0);
	KEXPECT_FALSE(current_chrooted());
	KEXPECT_EQ(run_child(__kt, joiner, 0), 0);
	KEXPECT_FALSE(is_mount_root("/mn_join/m"));
}

namespace {
// In a new user namespace with its own copy of the mount tree: what came
// read-only, nosuid or with its atime choice stays so; what was not locked
// can change.
void locked_flags_child(struct ktest *__kt)
{
	ktest_user::call_area &u = *area;
	KEXPECT_EQ(call(__ia32_sys_unshare, CL_NEW_USER_NS | CL_NEW_MNT_NS), 0L);
	struct path p;
	KEXPECT_EQ(kern_path("/mn_lk/ro", WF_FOLLOW, &p), 0);
	const int flags = p.mnt->mnt_flags;
	path_put(&p);
	constexpr int all_locks = MNTF_LOCK_READONLY | MNTF_LOCK_NOSUID | MNTF_LOCK_NODEV | MNTF_LOCK_NOEXEC |
				  MNTF_LOCK_ATIME | MNTF_LOCKED;
	KEXPECT_EQ(flags & all_locks, all_locks);
	KEXPECT_TRUE(exists("/mn_lk/rw"));
	auto remount = [&u](const char *dir, unsigned long f) {
		return call(__ia32_sys_mount, 0, u.name(dir), 0, MR_REMOUNT | MR_BIND | f, 0);
	};
	const struct {
		unsigned long flags;
		long want;
	} cases[] = {
		{MR_NOSUID | MR_NODEV | MR_NOEXEC, -EPERM},                          // read-only cleared
		{MR_RDONLY | MR_NODEV | MR_NOEXEC, -EPERM},                          // nosuid cleared
		{MR_RDONLY | MR_NOSUID | MR_NOEXEC, -EPERM},                         // nodev cleared
		{MR_RDONLY | MR_NOSUID | MR_NODEV, -EPERM},                          // noexec cleared
		{MR_RDONLY | MR_NOSUID | MR_NODEV | MR_NOEXEC | MR_NOATIME, -EPERM},     // atime changed
		{MR_RDONLY | MR_NOSUID | MR_NODEV | MR_NOEXEC | MR_STRICTATIME, -EPERM}, // atime changed
		{MR_RDONLY | MR_NOSUID | MR_NODEV | MR_NOEXEC, 0},                      // all kept
		{MR_RDONLY | MR_NOSUID | MR_NODEV | MR_NOEXEC | MR_NOSYMFOLLOW, 0},     // one more
	};
	for (const auto &c : cases)
		KEXPECT_EQ(remount("/mn_lk/ro", c.flags), c.want);
	// mount_setattr is held to the same rule.
	u64 *attr = reinterpret_cast<u64 *>(u.buf);
	memset(u.buf, 0, 64);
	attr[1] = 0x1; // clear read-only
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, u.name("/mn_lk/ro"), 0, u.ubuf(), 32), -EPERM);
	attr[1] = 0x8; // clear noexec
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, u.name("/mn_lk/ro"), 0, u.ubuf(), 32), -EPERM);
	attr[1] = 0x200000; // clear nosymfollow, which was not locked
	KEXPECT_EQ(call(__ia32_sys_mount_setattr, AT_FDCWD, u.name("/mn_lk/ro"), 0, u.ubuf(), 32), 0L);
	// A writable mount may become read-only and writable again.
	KEXPECT_EQ(remount("/mn_lk/rw", MR_RDONLY), 0L);
	KEXPECT_EQ(remount("/mn_lk/rw", 0), 0L);
	// New file systems stay the initial administrator's.
	KEXPECT_EQ(mount_ramfs(u, "/mn_lk/rw"), -EPERM);
}
} // namespace

KTEST(mntns, locked_flags_survive_in_a_less_privileged_namespace)
{
	ktest_user::call_area u(AREA);
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	area = &u;
	static const char *const dirs[] = {"/mn_lk", "/mn_lk/ro", "/mn_lk/rw"};
	for (const char *d : dirs)
		KEXPECT_EQ(init_mkdir(d, 0755), 0);
	KEXPECT_EQ(mount_ramfs(u, "/mn_lk/ro"), 0L);
	KEXPECT_EQ(mount_ramfs(u, "/mn_lk/rw"), 0L);
	KEXPECT_EQ(call(__ia32_sys_mount, 0, u.name("/mn_lk/ro"), 0,
			MR_REMOUNT | MR_BIND | MR_RDONLY | MR_NOSUID | MR_NODEV | MR_NOEXEC, 0),
		   0L);
	KEXPECT_EQ(run_child(__kt, locked_flags_child, 0), 0);
	// The original is not locked: its owner may change it.
	KEXPECT_EQ(call(__ia32_sys_mount, 0, u.name("/mn_lk/ro"), 0, MR_REMOUNT | MR_BIND, 0), 0L);
	KEXPECT_EQ(umount(u, "/mn_lk/ro"), 0L);
	KEXPECT_EQ(umount(u, "/mn_lk/rw"), 0L);
}
