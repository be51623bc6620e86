// Pid namespaces: nesting, creation with a pid cache per level, the end of
// a namespace when its init dies, and reboot inside one.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/mutex.h>
#include <kavro/nsproxy.h>
#include <kavro/spinlock.h>
#include <kavro/pid.h>
#include <kavro/pid_namespace.h>
#include <kavro/reboot.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/task_struct.h>
#include <kavro/user_namespace.h>

namespace {
struct kmem_cache *pid_ns_cachep;
// The pid caches of the deeper levels, made on first use and kept: entry
// L - 1 holds pids with L + 1 numbers.
struct kmem_cache *pid_caches[MAX_PID_NS_LEVEL_DEPTH];
DEFINE_MUTEX(pid_caches_mutex);

struct kmem_cache *create_pid_cachep(unsigned int level)
{
	struct kmem_cache **slot = &pid_caches[level - 1];
	struct kmem_cache *cachep = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
	if (cachep)
		return cachep;
	mutex_lock(&pid_caches_mutex);
	if (!*slot) {
		char name[15];
		scnprintf(name, sizeof(name), "pid_%u", level + 1);
		const unsigned int len = sizeof(struct pid) + level * sizeof(struct pid_number);
		// Cache names must outlive the cache.
		char *kept = static_cast<char *>(kmalloc(sizeof(name), GFP_KERNEL));
		if (kept) {
			memcpy(kept, name, sizeof(name));
			cachep = kmem_cache_create(kept, len, 64, SLAB_HWCACHE_ALIGN | SLAB_NO_MERGE, nullptr);
			if (cachep)
				__atomic_store_n(slot, cachep, __ATOMIC_RELEASE);
			else
				kfree(kept);
		}
	}
	cachep = *slot;
	mutex_unlock(&pid_caches_mutex);
	return cachep;
}

void delayed_free_pidns(struct rcu_callback *rcu)
{
	struct pid_namespace *ns = container_of(rcu, struct pid_namespace, rcu);
	dec_ucount(ns->ucounts, UCOUNT_PID_NAMESPACES);
	put_user_ns(ns->user_ns);
	kmem_cache_free(pid_ns_cachep, ns);
}

struct pid_namespace *create_pid_namespace(struct user_namespace *user_ns, struct pid_namespace *parent)
{
	const unsigned int level = parent->level + 1;
	if (level > MAX_PID_NS_LEVEL_DEPTH)
		return ERR_PTR<struct pid_namespace>(-ENOSPC);
	struct ucounts *ucounts = inc_ucount(user_ns, current_cred()->euid, UCOUNT_PID_NAMESPACES);
	if (!ucounts)
		return ERR_PTR<struct pid_namespace>(-ENOSPC);
	if (!pid_ns_cachep) {
		mutex_lock(&pid_caches_mutex);
		if (!pid_ns_cachep)
			pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(struct pid_namespace), 0, SLAB_NO_MERGE, nullptr);
		mutex_unlock(&pid_caches_mutex);
	}
	struct pid_namespace *ns =
		pid_ns_cachep ? static_cast<struct pid_namespace *>(kmem_cache_alloc(pid_ns_cachep, GFP_KERNEL | __GFP_ZERO))
			      : nullptr;
	struct kmem_cache *cachep = ns ? create_pid_cachep(level) : nullptr;
	if (!cachep) {
		if (ns)
			kmem_cache_free(pid_ns_cachep, ns);
		dec_ucount(ucounts, UCOUNT_PID_NAMESPACES);
		return ERR_PTR<struct pid_namespace>(-ENOMEM);
	}
	const int err = ns_alloc_inum(&ns->ns, &pidns_operations);
	if (err) {
		kmem_cache_free(pid_ns_cachep, ns);
		dec_ucount(ucounts, UCOUNT_PID_NAMESPACES);
		return ERR_PTR<struct pid_namespace>(err);
	}
	idr_init(&ns->idr);
	ns->pid_cachep = cachep;
	ns->level = level;
	ns->parent = get_pid_ns(parent);
	ns->user_ns = get_user_ns(user_ns);
	ns->ucounts = ucounts;
	ns->pids_live = NS_ADMITS_NEW;
	refcount_set(&ns->refs, 1);
	return ns;
}
} // namespace

struct pid_namespace *copy_pid_ns(u64 flags, struct user_namespace *user_ns, struct pid_namespace *old)
{
	if (!(flags & CL_NEW_PID_NS))
		return get_pid_ns(old);
	// A task that already chose another namespace for its children cannot
	// nest again before it has a child there.
	if (task_active_pid_ns(current) != old)
		return ERR_PTR<struct pid_namespace>(-EINVAL);
	return create_pid_namespace(user_ns, old);
}

void put_pid_ns(struct pid_namespace *ns)
{
	while (ns && ns != &init_pid_ns) {
		struct pid_namespace *parent = ns->parent;
		if (!refcount_dec_and_test(&ns->refs))
			break;
		ns_free_inum(&ns->ns);
		idr_destroy(&ns->idr);
		call_rcu(&ns->rcu, delayed_free_pidns);
		ns = parent;
	}
}

void zap_pid_ns_processes(struct pid_namespace *pid_ns)
{
	struct task_struct *me = current;
	disable_pid_allocation(pid_ns);

	// Children that exit now reap themselves.
	{
		const unsigned long flags = _raw_spin_lock_irqsave(&me->handlers->lock);
		me->handlers->actions[SIGCHLD - 1].handler = SIG_IGN_HANDLER;
		_raw_spin_unlock_irqrestore(&me->handlers->lock, flags);
	}

	// Every other member gets SIGKILL from the kernel.
	rcu_read_lock();
	_raw_read_lock_irq(&tasklist_lock);
	int nr = 2;
	struct pid *pid;
	while ((pid = static_cast<struct pid *>(idr_get_next(&pid_ns->idr, &nr)))) {
		struct task_struct *task = pid_task(pid, PID_THREAD);
		if (task && !__fatal_signal_pending(task))
			group_send_sig_info(SIGKILL, SEND_PRIV, task, PID_TGROUP);
		nr++;
	}
	_raw_read_unlock_irq(&tasklist_lock);
	rcu_read_unlock();

	// Reap the children, whatever kind they are, until none is left.
	long rc;
	do {
		clear_tsk_thread_flag(me, TIF_SIGPENDING);
		clear_tsk_thread_flag(me, TIF_NOTIFY_SIGNAL);
		rc = kernel_wait4(-1, nullptr, WAIT_ALL, nullptr);
	} while (rc != -ECHILD);

	// Members that are not children (traced, or reparented elsewhere) go
	// too: wait for the last number but the init's own to be given back.
	const int init_pids = thread_group_leader(me) ? 1 : 2;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (READ_ONCE(pid_ns->pids_live) == init_pids)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);

	if (pid_ns->reboot_signal)
		me->group->group_exit_status = pid_ns->reboot_signal;
}

int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd)
{
	if (pid_ns == &init_pid_ns)
		return 0;
	switch (static_cast<unsigned int>(cmd)) {
	case LINUX_REBOOT_CMD_RESTART2:
	case LINUX_REBOOT_CMD_RESTART:
		pid_ns->reboot_signal = SIGHUP;
		break;
	case LINUX_REBOOT_CMD_POWER_OFF:
	case LINUX_REBOOT_CMD_HALT:
		pid_ns->reboot_signal = SIGINT;
		break;
	default:
		return -EINVAL;
	}
	_raw_read_lock_irq(&tasklist_lock);
	send_sig(SIGKILL, pid_ns->child_reaper, 1);
	_raw_read_unlock_irq(&tasklist_lock);
	do_exit(0);
}

namespace {
struct ns_header *pidns_get(struct task_struct *task)
{
	rcu_read_lock();
	struct pid_namespace *ns = task_active_pid_ns(task);
	if (ns)
		get_pid_ns(ns);
	rcu_read_unlock();
	return ns ? &ns->ns : nullptr;
}

// The namespace the task's later children are born in; none before that
// namespace has its init.
struct ns_header *pidns_for_children_get(struct task_struct *task)
{
	struct pid_namespace *ns = nullptr;
	const unsigned long flags = _raw_spin_lock_irqsave(&task->attach_lock);
	if (task->nsproxy) {
		ns = task->nsproxy->pid_ns_for_children;
		get_pid_ns(ns);
	}
	_raw_spin_unlock_irqrestore(&task->attach_lock, flags);
	if (ns) {
		read_lock(&tasklist_lock);
		if (!ns->child_reaper && ns != &init_pid_ns) {
			put_pid_ns(ns);
			ns = nullptr;
		}
		read_unlock(&tasklist_lock);
	}
	return ns ? &ns->ns : nullptr;
}

void pidns_put(struct ns_header *ns) { put_pid_ns(to_pid_ns(ns)); }

struct user_namespace *pidns_owner(struct ns_header *ns)
{
	struct user_namespace *owner = to_pid_ns(ns)->user_ns;
	return owner ? owner : &init_user_ns;
}

// Whether ancestor is ns or lies above it.
bool pidns_is_ancestor(const struct pid_namespace *ancestor, const struct pid_namespace *ns)
{
	for (; ns; ns = ns->parent)
		if (ns == ancestor)
			return true;
	return false;
}

// The namespace becomes the one of the caller's later children: it must be
// the caller's own or one below it.
int pidns_install(struct ns_switch *nsset, struct ns_header *header)
{
	struct pid_namespace *ns = to_pid_ns(header);
	if (!ns_switch_may_join(nsset, pidns_owner(header)))
		return -EPERM;
	if (!pidns_is_ancestor(task_active_pid_ns(current), ns))
		return -EINVAL;
	put_pid_ns(nsset->nsproxy->pid_ns_for_children);
	nsset->nsproxy->pid_ns_for_children = get_pid_ns(ns);
	return 0;
}

// The parent, for callers that see it (their namespace is it or above it).
struct ns_header *pidns_get_parent(struct ns_header *ns)
{
	struct pid_namespace *parent = to_pid_ns(ns)->parent;
	if (!parent || !pidns_is_ancestor(task_active_pid_ns(current), parent))
		return ERR_PTR<struct ns_header>(-EPERM);
	return &get_pid_ns(parent)->ns;
}
} // namespace

const struct ns_operations pidns_operations = {
	.name = "pid",
	.kind_name = nullptr,
	.type = static_cast<int>(CL_NEW_PID_NS),
	.get = pidns_get,
	.put = pidns_put,
	.install = pidns_install,
	.owner = pidns_owner,
	.parent_of = pidns_get_parent,
};

const struct ns_operations pidns_for_children_operations = {
	.name = "pid_for_children",
	.kind_name = "pid",
	.type = static_cast<int>(CL_NEW_PID_NS),
	.get = pidns_for_children_get,
	.put = pidns_put,
	.install = pidns_install,
	.owner = pidns_owner,
	.parent_of = pidns_get_parent,
};
