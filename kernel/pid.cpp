// Process identifiers: pid objects, their numbers in the name spaces, the
// task lists of each role and the lookups by number.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/init.h>
#include <kavro/pid.h>
#include <kavro/printk.h>
#include <kavro/sched_signal.h>
#include <kavro/slab.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>

struct pid_namespace init_pid_ns = {
	0, nullptr, IDR_INIT(init_pid_ns.idr), NS_ADMITS_NEW, nullptr, nullptr,
};

struct pid initial_pid;

namespace {
void init_pid_object(struct pid *pid, unsigned int level)
{
	refcount_set(&pid->refs, 1);
	pid->level = level;
	pid->lock = {};
	for (auto &h : pid->task_lists)
		h.first = nullptr;
	init_waitqueue_head(&pid->wait_pidfd);
	pid->stashed = nullptr;
}

void delayed_put_pid(struct rcu_callback *rhp) { put_pid(container_of(rhp, struct pid, rcu)); }
} // namespace

void pid_idr_init(void)
{
	const int cpus = static_cast<int>(cpumask_weight(cpu_possible_mask));
	int max = pid_max > 1024 * cpus ? pid_max : 1024 * cpus;
	pid_max = max < PID_MAX_CEILING ? max : PID_MAX_CEILING;
	if (pid_max_floor < 8 * cpus)
		pid_max_floor = 8 * cpus;
	pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_floor);

	init_pid_ns.ns = {nullptr, &pidns_operations, PROC_PID_INIT_INO};
	init_pid_object(&initial_pid, 0);
	initial_pid.level_numbers[0] = {0, &init_pid_ns};
	init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(struct pid), 64, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_NO_MERGE,
						   nullptr);
}

struct pid *alloc_pid(struct pid_namespace *ns, const int *requested, int count)
{
	if (count > static_cast<int>(ns->level) + 1)
		return ERR_PTR<struct pid>(-EINVAL);
	auto *pid = static_cast<struct pid *>(kmem_cache_alloc_noprof(ns->pid_cachep, GFP_KERNEL));
	if (!pid)
		return ERR_PTR<struct pid>(-ENOMEM);
	pid->level = ns->level;

	int err = 0;
	int i = static_cast<int>(ns->level);
	struct pid_namespace *tmp = ns;
	for (; i >= 0; i--, tmp = tmp->parent) {
		int want = 0;
		if (count > 0) {
			want = requested[ns->level - i];
			count--;
			if (want < 1 || want >= pid_max) {
				err = -EINVAL;
				break;
			}
			if (want != 1 && !tmp->child_reaper) {
				err = -EINVAL;
				break;
			}
			if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN)) {
				err = -EPERM;
				break;
			}
		}
		const int nr = pid_ns_alloc_number(tmp, want);
		if (nr < 0) {
			err = nr;
			break;
		}
		pid->level_numbers[i] = {nr, tmp};
	}
	if (!err && !(READ_ONCE(ns->pids_live) & NS_ADMITS_NEW))
		err = -ENOMEM;
	if (err) {
		// Give back the numbers reserved at the deeper levels.
		for (int j = static_cast<int>(ns->level); j > i; j--)
			pid_ns_free_number(pid->level_numbers[j].ns, pid->level_numbers[j].number, false);
		kmem_cache_free(ns->pid_cachep, pid);
		return ERR_PTR<struct pid>(err);
	}
	init_pid_object(pid, ns->level);
	get_pid_ns(ns);
	for (int j = static_cast<int>(ns->level); j >= 0; j--)
		pid_ns_publish(pid->level_numbers[j].ns, pid->level_numbers[j].number, pid);
	return pid;
}

void put_pid(struct pid *pid)
{
	if (!pid)
		return;
	if (refcount_dec_and_test(&pid->refs)) {
		struct pid_namespace *ns = pid->level_numbers[pid->level].ns;
		if (WARN_ON_ONCE(pid == &initial_pid))
			return;
		kmem_cache_free(ns->pid_cachep, pid);
		put_pid_ns(ns);
	}
}

void free_pid(struct pid *pid)
{
	for (unsigned int i = 0; i <= pid->level; i++) {
		struct pid_namespace *ns = pid->level_numbers[i].ns;
		const int left = pid_ns_free_number(ns, pid->level_numbers[i].number, true);
		// The namespace's init may wait for the others to be gone.
		if ((left == 1 || left == 2) && ns->child_reaper)
			wake_up_process(ns->child_reaper);
	}
	call_rcu(&pid->rcu, delayed_put_pid);
}

struct pid *task_pid_type(struct task_struct *task, enum pid_type type)
{
	if (type == PID_THREAD)
		return task->own_pid;
	return task->group ? task->group->group_pids[type] : nullptr;
}

namespace {
struct pid **task_pid_slot(struct task_struct *task, enum pid_type type)
{
	return type == PID_THREAD ? &task->own_pid : &task->group->group_pids[type];
}
} // namespace

void attach_pid(struct task_struct *task, enum pid_type type)
{
	struct pid *pid = *task_pid_slot(task, type);
	hlist_add_head(&task->pid_hooks[type], &pid->task_lists[type]);
}

namespace {
// Moves the task's role from its pid to new_pid (none: detaches it), and
// frees the old pid once no task uses it in any role.
void __change_pid(struct task_struct *task, enum pid_type type, struct pid *new_pid)
{
	struct pid **slot = task_pid_slot(task, type);
	struct pid *pid = *slot;

	__hlist_del(&task->pid_hooks[type]);
	INIT_HLIST_NODE(&task->pid_hooks[type]);
	*slot = new_pid;
	if (type == PID_THREAD) {
		WARN_ON_ONCE(pid->task_lists[PID_THREAD].first);
		wake_up_all(&pid->wait_pidfd);
	}
	for (auto &h : pid->task_lists)
		if (h.first)
			return;
	if (pid != &initial_pid)
		free_pid(pid);
}
} // namespace

void detach_pid(struct task_struct *task, enum pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	__change_pid(task, type, pid);
	attach_pid(task, type);
}

struct task_struct *pid_task_of_node(struct hlist_node *node, enum pid_type type)
{
	return reinterpret_cast<struct task_struct *>(reinterpret_cast<char *>(node - type) -
						      offsetof(struct task_struct, pid_hooks));
}

struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	if (nr <= 0)
		return nullptr;
	return static_cast<struct pid *>(idr_find(&ns->idr, nr));
}

struct pid_namespace *task_active_pid_ns(struct task_struct *tsk)
{
	struct pid *pid = tsk->own_pid;
	return pid ? pid->level_numbers[pid->level].ns : nullptr;
}

struct pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }

struct pid *find_get_pid(int nr)
{
	rcu_read_lock();
	struct pid *pid = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return pid;
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	struct hlist_node *first = READ_ONCE(pid->task_lists[type].first);
	return first ? pid_task_of_node(first, type) : nullptr;
}

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
	rcu_read_lock();
	struct task_struct *t = pid_task(pid, type);
	if (t)
		get_task_struct(t);
	rcu_read_unlock();
	return t;
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
	rcu_read_lock();
	struct pid *pid = get_pid(task_pid_type(task, type));
	rcu_read_unlock();
	return pid;
}

struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), PID_THREAD);
}

struct task_struct *find_task_by_vpid(int nr) { return find_task_by_pid_ns(nr, task_active_pid_ns(current)); }

struct task_struct *find_get_task_by_vpid(int nr)
{
	rcu_read_lock();
	struct task_struct *t = find_task_by_vpid(nr);
	if (t)
		get_task_struct(t);
	rcu_read_unlock();
	return t;
}

int pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
	if (!pid || !ns || ns->level > pid->level)
		return 0;
	const struct pid_number &n = pid->level_numbers[ns->level];
	return n.ns == ns ? n.number : 0;
}

int pid_vnr(struct pid *pid) { return pid_nr_ns(pid, task_active_pid_ns(current)); }

int __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
	rcu_read_lock();
	if (!ns)
		ns = task_active_pid_ns(current);
	const int nr = pid_nr_ns(task_pid_type(task, type), ns);
	rcu_read_unlock();
	return nr;
}

namespace {
const int pid_max_ceiling = PID_MAX_CEILING;
const struct ctl_table pid_table[] = {
	{"pid_max", &pid_max, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &pid_max_floor,
	 const_cast<int *>(&pid_max_ceiling)},
};

int __init pid_sysctls_init()
{
	__register_sysctl_init("kernel", pid_table, "pid_table", ARRAY_SIZE(pid_table));
	return 0;
}
} // namespace
late_initcall(pid_sysctls_init);
