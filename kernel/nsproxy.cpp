// Namespace sets: copied at fork, replaced by unshare and setns, dropped at
// exit. User, UTS and pid namespaces can be made (user ones through the
// credentials); the other kinds exist only as the initial namespaces, so
// asking for a new one of them is refused.
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fork.h>
#include <kavro/fs_struct.h>
#include <kavro/mnt_namespace.h>
#include <kavro/nsproxy.h>
#include <kavro/pid.h>
#include <kavro/pid_namespace.h>
#include <kavro/pidfs.h>
#include <kavro/proc_ns.h>
#include <kavro/ptrace.h>
#include <kavro/security.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/task_struct.h>
#include <kavro/user_namespace.h>
#include <kavro/utsname.h>
#include <net/net_namespace.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

struct nsproxy init_nsproxy = {
	REFCOUNT_INIT(1), &init_uts_ns, nullptr, nullptr, &init_pid_ns, &init_net, nullptr, nullptr, nullptr,
};

namespace {
struct kmem_cache *nsproxy_cachep;

constexpr u64 CL_NEW_NS_KINDS =
	CL_NEW_MNT_NS | CL_NEW_UTS_NS | CL_NEW_IPC_NS | CL_NEW_PID_NS | CL_NEW_NET_NS | CL_NEW_CGROUP_NS | CL_NEW_TIME_NS;
// The kinds of namespace only the initial one of exists.
constexpr u64 CL_NS_NOT_MADE = CL_NEW_IPC_NS | CL_NEW_NET_NS | CL_NEW_CGROUP_NS | CL_NEW_TIME_NS;

struct nsproxy *create_nsproxy(void)
{
	auto *ns = static_cast<struct nsproxy *>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
	if (ns) {
		*ns = {};
		refcount_set(&ns->refs, 1);
	}
	return ns;
}
} // namespace

void nsproxy_cache_init(void)
{
	nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 0, SLAB_PANIC, nullptr);
}

struct nsproxy *create_new_namespaces(u64 flags, struct task_struct *tsk, struct user_namespace *user_ns,
				      struct fs_struct *new_fs)
{
	if (flags & CL_NS_NOT_MADE)
		return ERR_PTR<struct nsproxy>(-EINVAL);
	struct nsproxy *new_nsp = create_nsproxy();
	if (!new_nsp)
		return ERR_PTR<struct nsproxy>(-ENOMEM);
	const struct nsproxy *old = tsk->nsproxy;
	new_nsp->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, user_ns, new_fs);
	if (IS_ERR(new_nsp->mnt_ns)) {
		const long err = PTR_ERR(new_nsp->mnt_ns);
		kmem_cache_free(nsproxy_cachep, new_nsp);
		return ERR_PTR<struct nsproxy>(err);
	}
	new_nsp->uts_ns = copy_utsname(flags, user_ns, old->uts_ns);
	if (IS_ERR(new_nsp->uts_ns)) {
		const long err = PTR_ERR(new_nsp->uts_ns);
		put_mnt_ns(new_nsp->mnt_ns);
		kmem_cache_free(nsproxy_cachep, new_nsp);
		return ERR_PTR<struct nsproxy>(err);
	}
	new_nsp->pid_ns_for_children = copy_pid_ns(flags, user_ns, old->pid_ns_for_children);
	if (IS_ERR(new_nsp->pid_ns_for_children)) {
		const long err = PTR_ERR(new_nsp->pid_ns_for_children);
		put_uts_ns(new_nsp->uts_ns);
		put_mnt_ns(new_nsp->mnt_ns);
		kmem_cache_free(nsproxy_cachep, new_nsp);
		return ERR_PTR<struct nsproxy>(err);
	}
	new_nsp->ipc_ns = old->ipc_ns;
	new_nsp->net_ns = old->net_ns;
	new_nsp->time_ns_for_children = old->time_ns_for_children;
	new_nsp->time_ns = old->time_ns;
	new_nsp->cgroup_ns = old->cgroup_ns;
	return new_nsp;
}

void free_nsproxy(struct nsproxy *ns)
{
	if (WARN_ON(ns == &init_nsproxy))
		return;
	if (ns->uts_ns)
		put_uts_ns(ns->uts_ns);
	if (ns->pid_ns_for_children)
		put_pid_ns(ns->pid_ns_for_children);
	put_mnt_ns(ns->mnt_ns);
	kmem_cache_free(nsproxy_cachep, ns);
}

int copy_namespaces(u64 flags, struct task_struct *tsk)
{
	struct nsproxy *old = tsk->nsproxy;
	if (!(flags & CL_NEW_NS_KINDS)) {
		get_nsproxy(old);
		return 0;
	}
	struct user_namespace *user_ns = tsk->cred->user_ns;
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if ((flags & CL_NEW_IPC_NS) && (flags & CL_SYSVSEM))
		return -EINVAL;
	struct nsproxy *new_ns = create_new_namespaces(flags, tsk, user_ns, tsk->fs);
	if (IS_ERR(new_ns))
		return static_cast<int>(PTR_ERR(new_ns));
	tsk->nsproxy = new_ns;
	return 0;
}

void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_ns)
{
	const unsigned long flags = _raw_spin_lock_irqsave(&p->attach_lock);
	struct nsproxy *ns = p->nsproxy;
	p->nsproxy = new_ns;
	_raw_spin_unlock_irqrestore(&p->attach_lock, flags);
	if (ns)
		put_nsproxy(ns);
}

void exit_task_namespaces(struct task_struct *p) { switch_task_namespaces(p, nullptr); }

namespace {
int check_unshare_flags(u64 flags)
{
	if (flags & ~(CL_THREAD | CL_SHARE_FS | CL_NEW_MNT_NS | CL_SHARE_SIGHAND | CL_SHARE_VM | CL_SHARE_FILES |
		      CL_SYSVSEM | CL_NEW_UTS_NS | CL_NEW_IPC_NS | CL_NEW_NET_NS | CL_NEW_USER_NS | CL_NEW_PID_NS |
		      CL_NEW_CGROUP_NS | CL_NEW_TIME_NS))
		return -EINVAL;
	// Sharing cannot be undone: these pass only when nothing is shared.
	if ((flags & (CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM)) && !thread_group_empty(current))
		return -EINVAL;
	if ((flags & (CL_SHARE_SIGHAND | CL_SHARE_VM)) && refcount_read(&current->handlers->refs) > 1)
		return -EINVAL;
	if ((flags & CL_SHARE_VM) && !current_is_single_threaded())
		return -EINVAL;
	return 0;
}

// A private copy of the caller's root, directory and umask when they are
// shared (or a new mount namespace needs one).
int unshare_fs(u64 flags, struct fs_struct **new_fsp)
{
	struct fs_struct *fs = current->fs;
	if (!(flags & CL_SHARE_FS) || !fs)
		return 0;
	spin_lock(&fs->lock);
	const bool shared = fs->users > 1;
	spin_unlock(&fs->lock);
	if (!shared && !(flags & CL_NEW_MNT_NS))
		return 0;
	*new_fsp = copy_fs_struct(fs);
	return *new_fsp ? 0 : -ENOMEM;
}

int unshare_fd(u64 flags, struct files_struct **new_fdp)
{
	struct files_struct *fd = current->files;
	if (!(flags & CL_SHARE_FILES) || !fd || atomic_read(&fd->count) <= 1)
		return 0;
	struct files_struct *copy = dup_fd(fd, nullptr);
	if (IS_ERR(copy))
		return static_cast<int>(PTR_ERR(copy));
	*new_fdp = copy;
	return 0;
}

int unshare_nsproxy_namespaces(u64 flags, struct nsproxy **new_nsp, struct cred *new_cred, struct fs_struct *new_fs)
{
	if (!(flags & CL_NEW_NS_KINDS))
		return 0;
	struct user_namespace *user_ns = new_cred ? new_cred->user_ns : current_cred()->user_ns;
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	struct nsproxy *ns = create_new_namespaces(flags, current, user_ns, new_fs ? new_fs : current->fs);
	if (IS_ERR(ns))
		return static_cast<int>(PTR_ERR(ns));
	*new_nsp = ns;
	return 0;
}
} // namespace

int ksys_unshare(u64 unshare_flags)
{
	if (unshare_flags & CL_NEW_USER_NS)
		unshare_flags |= CL_THREAD | CL_SHARE_FS;
	if (unshare_flags & CL_SHARE_VM)
		unshare_flags |= CL_SHARE_SIGHAND;
	if (unshare_flags & CL_SHARE_SIGHAND)
		unshare_flags |= CL_THREAD;
	if (unshare_flags & CL_NEW_MNT_NS)
		unshare_flags |= CL_SHARE_FS;
	int err = check_unshare_flags(unshare_flags);
	if (err)
		return err;

	struct fs_struct *new_fs = nullptr;
	struct files_struct *new_fd = nullptr;
	struct nsproxy *new_nsproxy = nullptr;
	struct cred *new_cred = nullptr;
	err = unshare_fs(unshare_flags, &new_fs);
	if (!err)
		err = unshare_fd(unshare_flags, &new_fd);
	if (!err)
		err = unshare_userns(unshare_flags, &new_cred);
	if (!err)
		err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_cred, new_fs);
	if (!err && new_cred) {
		err = set_cred_ucounts(new_cred);
		if (err && new_nsproxy) {
			put_nsproxy(new_nsproxy);
			new_nsproxy = nullptr;
		}
	}
	if (!err && (new_fs || new_fd || new_nsproxy || new_cred)) {
		if (new_nsproxy)
			switch_task_namespaces(current, new_nsproxy);
		const unsigned long flags = _raw_spin_lock_irqsave(&current->attach_lock);
		if (new_fs) {
			struct fs_struct *fs = current->fs;
			spin_lock(&fs->lock);
			current->fs = new_fs;
			// The old context is freed below when this was its last user.
			new_fs = --fs->users ? nullptr : fs;
			spin_unlock(&fs->lock);
		}
		if (new_fd) {
			struct files_struct *fd = current->files;
			current->files = new_fd;
			new_fd = fd;
		}
		_raw_spin_unlock_irqrestore(&current->attach_lock, flags);
	}
	if (new_cred) {
		if (err)
			abort_creds(new_cred);
		else
			commit_creds(new_cred);
	}
	if (new_fd)
		put_files_struct(new_fd);
	if (new_fs)
		free_fs_struct(new_fs);
	return err;
}

long __ia32_sys_unshare(const struct pt_regs *regs) { return ksys_unshare(static_cast<u32>(regs->bx)); }

bool ns_switch_may_join(const struct ns_switch *nsset, struct user_namespace *owner)
{
	const struct cred *cred = nsset->cred ? nsset->cred : current_cred();
	return cap_capable(cred, owner, CAP_SYS_ADMIN, CAP_OPT_NONE) == 0 &&
	       cap_capable(cred, cred->user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE) == 0;
}

namespace {
// Joins the namespace of the given kind, dropping the reference taken.
int install_ns(struct ns_switch *nsset, const struct ns_operations *ops, struct ns_header *ns)
{
	if (!ns)
		return -ESRCH;
	const int err = ops->install(nsset, ns);
	ops->put(ns);
	return err;
}

// The namespaces of the target's set (and its user and pid namespaces), in
// the order user, mount, UTS, IPC, pid, network.
int install_from(struct ns_switch *nsset, struct task_struct *target)
{
	int err = 0;
	if (nsset->flags & CL_NEW_USER_NS)
		err = install_ns(nsset, &userns_operations, userns_operations.get(target));
	// IPC and network namespaces: only the initial ones exist, so joining
	// changes nothing once it is allowed.
	if (!err && (nsset->flags & (CL_NEW_IPC_NS | CL_NEW_NET_NS)) && !ns_switch_may_join(nsset, &init_user_ns))
		err = -EPERM;
	if (!err && (nsset->flags & CL_NEW_UTS_NS))
		err = install_ns(nsset, &utsns_operations, utsns_operations.get(target));
	if (!err && (nsset->flags & CL_NEW_PID_NS))
		err = install_ns(nsset, &pidns_operations, pidns_operations.get(target));
	// Last, as it moves the caller's root and working directory.
	if (!err && (nsset->flags & CL_NEW_MNT_NS)) {
		struct mnt_namespace *ns = mntns_get(target);
		if (!ns)
			return -EINVAL;
		err = mntns_install(nsset->nsproxy, nsset->cred ? nsset->cred : current_cred(), ns);
		mntns_put(ns);
	}
	return err;
}

// The pidfd form: every kind asked for, from the thread's set.
int setns_from_pidfd(struct ns_switch *nsset, struct pid *pid)
{
	struct task_struct *tsk = get_pid_task(pid, PID_THREAD);
	if (!tsk)
		return -ESRCH;
	int err;
	if (!ptrace_may_access(tsk, PTRACE_MODE_READ_REALCREDS)) {
		err = -EPERM;
	} else {
		const unsigned long irqflags = _raw_spin_lock_irqsave(&tsk->attach_lock);
		const bool has_set = tsk->nsproxy;
		_raw_spin_unlock_irqrestore(&tsk->attach_lock, irqflags);
		err = has_set ? install_from(nsset, tsk) : -ESRCH;
	}
	put_task_struct(tsk);
	return err;
}
} // namespace

long __ia32_sys_setns(const struct pt_regs *regs)
{
	const unsigned int fd = static_cast<unsigned int>(regs->bx);
	u64 flags = static_cast<u32>(regs->cx);
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	struct ns_header *ns = nullptr;
	struct pid *pid = nullptr;
	long err = 0;
	if (proc_ns_file(fd_file(f))) {
		// A namespace file names its kind; a kind given must match it.
		ns = get_proc_ns(file_inode(fd_file(f)));
		if (flags && static_cast<int>(flags) != ns->ops->type)
			err = -EINVAL;
		flags = static_cast<u32>(ns->ops->type);
	} else if (!IS_ERR(pid = pidfd_pid(fd_file(f)))) {
		if (!flags ||
		    (flags & ~(CL_NEW_MNT_NS | CL_NEW_UTS_NS | CL_NEW_IPC_NS | CL_NEW_USER_NS | CL_NEW_PID_NS | CL_NEW_NET_NS)))
			err = -EINVAL;
	} else {
		err = -EINVAL;
	}
	if (err) {
		fdput(f);
		return err;
	}
	struct ns_switch nsset = {flags, create_new_namespaces(0, current, current_cred()->user_ns, current->fs), nullptr};
	if (IS_ERR(nsset.nsproxy)) {
		fdput(f);
		return PTR_ERR(nsset.nsproxy);
	}
	if (flags & CL_NEW_USER_NS) {
		nsset.cred = prepare_creds();
		if (!nsset.cred) {
			put_nsproxy(nsset.nsproxy);
			fdput(f);
			return -ENOMEM;
		}
	}
	err = ns ? ns->ops->install(&nsset, ns) : setns_from_pidfd(&nsset, pid);
	if (!err) {
		if (nsset.cred)
			commit_creds(nsset.cred);
		switch_task_namespaces(current, nsset.nsproxy);
	} else {
		if (nsset.cred)
			abort_creds(nsset.cred);
		put_nsproxy(nsset.nsproxy);
	}
	fdput(f);
	return err;
}

int exec_task_namespaces(void)
{
	struct task_struct *tsk = current;
	struct nsproxy *ns = tsk->nsproxy;
	if (!ns || ns->time_ns == ns->time_ns_for_children)
		return 0;
	struct nsproxy *fresh = create_new_namespaces(0, tsk, current_cred()->user_ns, tsk->fs);
	if (IS_ERR(fresh))
		return static_cast<int>(PTR_ERR(fresh));
	fresh->time_ns = fresh->time_ns_for_children;
	switch_task_namespaces(tsk, fresh);
	return 0;
}
