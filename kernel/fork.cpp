// Process creation: the initial task, the task, thread-group and handler
// records, copy_process and its front ends (kernel threads, the first user
// thread, fork, vfork, clone and clone3), and the freeing of tasks.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/completion.h>
#include <kavro/cpumask.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fork.h>
#include <kavro/fs_struct.h>
#include <kavro/futex.h>
#include <kavro/init.h>
#include <kavro/kthread.h>
#include <kavro/mm_types.h>
#include <kavro/mmzone.h>
#include <kavro/nsproxy.h>
#include <kavro/page_alloc.h>
#include <kavro/pid.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/sched_mm.h>
#include <kavro/posix_timers.h>
#include <kavro/sched_signal.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <kavro/tty.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <kavro/user_namespace.h>
#include <x86/ptrace.h>
#include <kavro/ptrace.h>
#include <kavro/entry-common.h>
#include <kavro/signalfd.h>
#include <x86/thread.h>
#include <x86/syscall.h>

#include "scheduler/sched.h"

extern "C" char init_stack[];

DEFINE_RWLOCK(tasklist_lock);
int task_count;
int thread_limit;
unsigned long fork_count;

namespace {
constexpr unsigned long STACK_END_MAGIC = 0x57AC6E9D;
constexpr unsigned int THREAD_SIZE_ORDER = 1; // 8 KiB, aligned to its size
constexpr unsigned long THREAD_SIZE = 8192;
constexpr int MAX_THREADS = 0x3fffffff;

struct kmem_cache *task_struct_cachep;
struct kmem_cache *signal_cachep;
struct kmem_cache *sighand_cachep;
int process_counts[NR_CPUS];

struct task_struct init_task;
struct thread_group_struct init_signals;
struct sighand_table init_sighand;
bool init_task_ready;

constexpr struct rlimit init_rlimits[RLIM_NLIMITS] = {
	{RLIM_INFINITY, RLIM_INFINITY}, // CPU
	{RLIM_INFINITY, RLIM_INFINITY}, // FSIZE
	{RLIM_INFINITY, RLIM_INFINITY}, // DATA
	{8 << 20, RLIM_INFINITY},       // STACK
	{0, RLIM_INFINITY},             // CORE
	{RLIM_INFINITY, RLIM_INFINITY}, // RSS
	{0, 0},                         // NPROC, set by fork_init
	{1024, 4096},                   // NOFILE
	{8 << 20, 8 << 20},             // MEMLOCK
	{RLIM_INFINITY, RLIM_INFINITY}, // AS
	{RLIM_INFINITY, RLIM_INFINITY}, // LOCKS
	{0, 0},                         // SIGPENDING, set by fork_init
	{819200, 819200},               // MSGQUEUE
	{0, 0},                         // NICE
	{0, 0},                         // RTPRIO
	{RLIM_INFINITY, RLIM_INFINITY}, // RTTIME
};

void init_group_record(struct thread_group_struct *sig, struct task_struct *leader)
{
	refcount_set(&sig->group_refs, 1);
	atomic_set(&sig->live_threads, 1);
	sig->thread_count = 1;
	sig->running_threads = 1;
	INIT_LIST_HEAD(&sig->thread_list);
	list_add_tail(&leader->group_link, &sig->thread_list);
	init_waitqueue_head(&sig->wait_chldexit);
	sig->signal_target = leader;
	INIT_LIST_HEAD(&sig->fork_watchers);
	init_pending_signals(&sig->group_pending);
	mutex_init(&sig->cred_guard_mutex);
	init_rwsem(&sig->exec_update_lock);
	sig->exec_waiter = nullptr;
	posix_timers_group_init(sig);
}

void sighand_ctor(void *data)
{
	auto *sighand = static_cast<struct sighand_table *>(data);
	sighand->lock = {};
	init_waitqueue_head(&sighand->signalfd_wqh);
}

void init_process_links(struct task_struct *p)
{
	INIT_LIST_HEAD(&p->child_list);
	INIT_LIST_HEAD(&p->sibling_link);
	INIT_LIST_HEAD(&p->group_link);
	INIT_LIST_HEAD(&p->all_tasks_link);
	INIT_LIST_HEAD(&p->traced_list);
	INIT_LIST_HEAD(&p->trace_link);
	p->trace_flags = 0;
	p->trace_message = 0;
	p->exited_mm_user_dumpable = false;
	for (auto &h : p->pid_hooks)
		INIT_HLIST_NODE(&h);
	init_pending_signals(&p->private_pending);
}
} // namespace

// The initial task: start-up runs as it, and it becomes processor 0's idle
// task. It heads the list of all thread-group leaders.
struct task_struct *sched_boot_task(void)
{
	struct task_struct *p = &init_task;
	if (likely(READ_ONCE(init_task_ready)))
		return p;
	p->stack = init_stack;
	p->flags = PF_KTHREAD;
	__builtin_memcpy(p->comm, "swapper", 8);
	init_process_links(p);
	atomic_set(&p->rcu_refs, 1);
	atomic_set(&p->kstack_refs, 1);
	p->own_pid = &initial_pid;
	p->group_head = p;
	p->birth_parent = p->report_parent = p;
	p->group = &init_signals;
	p->handlers = &init_sighand;
	p->death_signal = SIGCHLD;
	p->timer_slack_ns = p->default_timer_slack_ns = 50000;
	p->nsproxy = &init_nsproxy;
	p->real_cred = p->cred = &init_cred;
	init_group_record(&init_signals, p);
	for (int i = 0; i < PID_TYPES; i++)
		init_signals.group_pids[i] = &initial_pid;
	memcpy(init_signals.rlimits, init_rlimits, sizeof(init_rlimits));
	refcount_set(&init_sighand.refs, 1);
	sighand_ctor(&init_sighand);
	WRITE_ONCE(init_task_ready, true);
	return p;
}


void fork_init(void)
{
	task_struct_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct), 128,
					       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_NO_MERGE, nullptr);
	// At most an eighth of memory for 8 KiB thread structures.
	u64 threads = static_cast<u64>(totalram_pages()) * 4096 / (8 * THREAD_SIZE);
	if (threads > MAX_THREADS)
		threads = MAX_THREADS;
	if (threads < 600)
		threads = 600;
	thread_limit = static_cast<int>(threads);
	struct rlimit *rl = sched_boot_task()->group->rlimits;
	rl[RLIMIT_NPROC].rlim_cur = rl[RLIMIT_NPROC].rlim_max = thread_limit / 2;
	rl[RLIMIT_SIGPENDING].rlim_cur = rl[RLIMIT_SIGPENDING].rlim_max = thread_limit / 2;
	init_user_ns_limits(thread_limit);
}

void proc_caches_init(void)
{
	nsproxy_cache_init();
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_table), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_TYPESAFE_BY_RCU, sighand_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(struct thread_group_struct), 0,
					  SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_NO_MERGE, nullptr);
}

int nr_processes(void)
{
	int total = 0;
	for (int c : process_counts)
		total += c;
	return total;
}

void process_count_dec(void) { process_counts[smp_processor_id()]--; }

unsigned long task_rlimit(const struct task_struct *p, unsigned int limit)
{
	return READ_ONCE(p->group->rlimits[limit].rlim_cur);
}

bool thread_group_leader(const struct task_struct *p) { return p->death_signal >= 0; }
bool thread_group_empty(const struct task_struct *p)
{
	const struct list_head *h = &p->group->thread_list;
	return !list_empty(h) && h->next == h->prev;
}
struct task_struct *task_group_leader(const struct task_struct *p) { return p->group_head; }
int get_nr_threads(const struct task_struct *p) { return p->group->thread_count; }

struct task_struct *next_task(const struct task_struct *p)
{
	return list_entry(READ_ONCE(p->all_tasks_link.next), struct task_struct, all_tasks_link);
}

struct task_struct *next_thread(const struct task_struct *p)
{
	struct list_head *n = READ_ONCE(p->group_link.next);
	if (n == &p->group->thread_list)
		n = READ_ONCE(n->next);
	return list_entry(n, struct task_struct, group_link);
}

// Freeing.

namespace {
void free_stack_rcu(struct rcu_callback *rh) { free_pages(reinterpret_cast<unsigned long>(rh), THREAD_SIZE_ORDER); }

void free_task(struct task_struct *tsk)
{
	WARN_ON_ONCE(atomic_read(&tsk->kstack_refs));
	if (tsk->flags & PF_KTHREAD)
		free_kthread_struct(tsk);
	arch_free_thread_record(tsk);
	kmem_cache_free(task_struct_cachep, tsk);
}

void delayed_put_task_struct(struct rcu_callback *rhp)
{
	put_task_struct(container_of(rhp, struct task_struct, rcu));
}

void put_group_record(struct thread_group_struct *sig)
{
	if (!refcount_dec_and_test(&sig->group_refs))
		return;
	if (sig->tty)
		tty_kref_put(sig->tty);
	put_pid(sig->tty_old_pgrp);
	// The address space the out-of-memory killer noted goes on a worker:
	// this may run where sleeping is not allowed.
	if (sig->oom_mm)
		mmdrop_async(sig->oom_mm);
	kmem_cache_free(signal_cachep, sig);
}
} // namespace

bool try_get_task_stack(struct task_struct *p)
{
	int refs = atomic_read(&p->kstack_refs);
	while (refs) {
		if (__atomic_compare_exchange_n(&p->kstack_refs.counter, &refs, refs + 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return true;
	}
	return false;
}

void put_task_stack(struct task_struct *tsk)
{
	if (tsk == sched_boot_task() || !atomic_dec_and_test(&tsk->kstack_refs))
		return;
	if (WARN_ON(READ_ONCE(tsk->__state) != TASK_DEAD)) {
		atomic_set(&tsk->kstack_refs, 1);
		return;
	}
	// The RCU record lives in the dead stack itself.
	auto *rh = static_cast<struct rcu_callback *>(tsk->stack);
	tsk->stack = nullptr;
	call_rcu(rh, free_stack_rcu);
}

void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(atomic_read(&tsk->usage));
	WARN_ON(tsk == current);
	exit_creds(tsk);
	put_group_record(tsk->group);
	free_task(tsk);
}

void put_task_struct_rcu_user(struct task_struct *task)
{
	if (atomic_dec_and_test(&task->rcu_refs))
		call_rcu(&task->rcu, delayed_put_task_struct);
}

void __cleanup_sighand(struct sighand_table *sighand)
{
	if (refcount_dec_and_test(&sighand->refs)) {
		signalfd_cleanup(sighand);
		kmem_cache_free(sighand_cachep, sighand);
	}
}

// Creation.

namespace {
struct task_struct *dup_task_struct(struct task_struct *orig)
{
	auto *tsk = static_cast<struct task_struct *>(kmem_cache_alloc_noprof(task_struct_cachep, GFP_KERNEL));
	if (!tsk)
		return nullptr;
	void *stack = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, THREAD_SIZE_ORDER));
	if (!stack || arch_dup_task_struct(tsk, orig)) {
		if (stack)
			free_pages(reinterpret_cast<unsigned long>(stack), THREAD_SIZE_ORDER);
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	tsk->stack = stack;
	atomic_set(&tsk->kstack_refs, 1);
	clear_tsk_thread_flag(tsk, TIF_NEED_RESCHED);
	*static_cast<unsigned long *>(stack) = STACK_END_MAGIC;
	cpumask_copy(&tsk->cpus_mask, orig->cpus_ptr);
	tsk->cpus_ptr = &tsk->cpus_mask;
	tsk->user_cpus_ptr = nullptr;
	tsk->nr_cpus_allowed = static_cast<int>(cpumask_weight(&tsk->cpus_mask));
	atomic_set(&tsk->rcu_refs, 2);
	atomic_set(&tsk->usage, 1);
	tsk->wake_q.next = nullptr;
	tsk->pi_lock = {};
	tsk->pi_top_task = nullptr;
	tsk->pi_blocked_on = nullptr;
	tsk->pi_waiters = RB_ROOT_CACHED;
	tsk->worker_private = nullptr;
	tsk->plug = nullptr;
	tsk->kmap_local.depth = 0;
	tsk->capture_control = nullptr;
	tsk->migration_disabled = 0;
	init_pending_signals(&tsk->private_pending);
	// No stop, trap or signal wait carries over; the alternate stack does.
	tsk->job_control_bits = 0;
	tsk->stop_siginfo = nullptr;
	tsk->restore_mask_pending = false;
	tsk->saved_blocked_mask = 0;
	tsk->restart.fn = do_no_restart_syscall;
	tsk->exit_state = 0;
	tsk->task_works = nullptr;
	return tsk;
}

void free_dead_new_task(struct task_struct *p)
{
	WRITE_ONCE(p->__state, TASK_DEAD);
	atomic_set(&p->usage, 0);
	put_task_stack(p);
	free_task(p);
}

int copy_sighand(u64 flags, struct task_struct *tsk)
{
	if (flags & CL_SHARE_SIGHAND) {
		refcount_inc(&current->handlers->refs);
		tsk->handlers = current->handlers;
		return 0;
	}
	auto *sig = static_cast<struct sighand_table *>(kmem_cache_alloc_noprof(sighand_cachep, GFP_KERNEL));
	if (!sig)
		return -ENOMEM;
	refcount_set(&sig->refs, 1);
	const unsigned long irqflags = _raw_spin_lock_irqsave(&current->handlers->lock);
	memcpy(sig->actions, current->handlers->actions, sizeof(sig->actions));
	_raw_spin_unlock_irqrestore(&current->handlers->lock, irqflags);
	if (flags & CL_CLEAR_SIGHAND)
		for (auto &ka : sig->actions)
			if (ka.handler != SIG_IGN_HANDLER)
				ka.handler = SIG_DFL_HANDLER;
	tsk->handlers = sig;
	return 0;
}

} // namespace

int unshare_sighand(struct task_struct *me)
{
	struct sighand_table *oldsighand = me->handlers;
	if (refcount_read(&oldsighand->refs) == 1)
		return 0;
	auto *newsighand = static_cast<struct sighand_table *>(kmem_cache_alloc_noprof(sighand_cachep, GFP_KERNEL));
	if (!newsighand)
		return -ENOMEM;
	refcount_set(&newsighand->refs, 1);
	write_lock_irq(&tasklist_lock);
	_raw_spin_lock(&oldsighand->lock);
	memcpy(newsighand->actions, oldsighand->actions, sizeof(newsighand->actions));
	me->handlers = newsighand;
	_raw_spin_unlock(&oldsighand->lock);
	write_unlock_irq(&tasklist_lock);
	__cleanup_sighand(oldsighand);
	return 0;
}

namespace {
int copy_signal(u64 flags, struct task_struct *tsk)
{
	if (flags & CL_THREAD)
		return 0;
	auto *sig = static_cast<struct thread_group_struct *>(kmem_cache_alloc_noprof(signal_cachep, GFP_KERNEL | __GFP_ZERO));
	if (!sig)
		return -ENOMEM;
	init_group_record(sig, tsk);
	struct task_struct *leader = current->group_head;
	const unsigned long irqflags = _raw_spin_lock_irqsave(&leader->attach_lock);
	memcpy(sig->rlimits, current->group->rlimits, sizeof(sig->rlimits));
	_raw_spin_unlock_irqrestore(&leader->attach_lock, irqflags);
	posix_cputimers_group_init(sig, sig->rlimits[RLIMIT_CPU].rlim_cur);
	sig->oom_score_adj = current->group->oom_score_adj;
	sig->oom_score_adj_floor = current->group->oom_score_adj_floor;
	tsk->group = sig;
	return 0;
}

// File-system information: shared with CL_SHARE_FS (refused while an exec
// replaces the caller's), copied otherwise. A caller without its own gives
// a child without one; both use the first task's.
int copy_fs(u64 flags, struct task_struct *tsk)
{
	struct fs_struct *fs = current->fs;
	if (!fs) {
		// A task without a context of its own shares the first task's;
		// a child that does not share gets a copy of it.
		if (flags & CL_SHARE_FS)
			return 0;
		fs = current_fs();
	}
	if (flags & CL_SHARE_FS) {
		spin_lock(&fs->lock);
		if (fs->in_exec) {
			spin_unlock(&fs->lock);
			return -EAGAIN;
		}
		fs->users++;
		spin_unlock(&fs->lock);
		return 0;
	}
	tsk->fs = copy_fs_struct(fs);
	return tsk->fs ? 0 : -ENOMEM;
}

int copy_mm(u64 flags, struct task_struct *tsk)
{
	tsk->nvcsw = tsk->nivcsw = 0;
	tsk->mm = nullptr;
	tsk->active_mm = nullptr;
	struct mm_struct *oldmm = current->mm;
	if (!oldmm)
		return 0;
	struct mm_struct *mm = oldmm;
	if (flags & CL_SHARE_VM) {
		mmget(oldmm);
	} else {
		mm = dup_mm(tsk, oldmm);
		if (!mm)
			return -ENOMEM;
	}
	tsk->mm = tsk->active_mm = mm;
	return 0;
}
} // namespace

struct task_struct *copy_process(struct pid *pid, int trace, int node, struct clone_request *req)
{
	const u64 flags = req->flags;
	struct task_struct *parent = current;

	int err = clone_flags_check(flags, parent->group->group_flags & GF_UNKILLABLE);
	if (err)
		return ERR_PTR<struct task_struct>(err);
	// Namespaces other than user, mount, UTS and pid ones cannot be made
	// yet: refused rather than silently left out.
	if (flags & (CL_NEW_TIME_NS | CL_NEW_CGROUP_NS | CL_NEW_IPC_NS | CL_NEW_NET_NS))
		return ERR_PTR<struct task_struct>(-EINVAL);
	// A thread joins its process's namespace: a caller that chose another
	// one for its children cannot make threads.
	if ((flags & CL_THREAD) && task_active_pid_ns(parent) != parent->nsproxy->pid_ns_for_children)
		return ERR_PTR<struct task_struct>(-EINVAL);
	if (!(flags & CL_THREAD) && signal_pending(parent))
		return ERR_PTR<struct task_struct>(-ERESTARTNOINTR);

	int pidfd = -1;
	struct file *pidfile = nullptr;
	struct task_struct *p = dup_task_struct(parent);
	if (!p)
		return ERR_PTR<struct task_struct>(-ENOMEM);

	p->flags &= ~(PF_KTHREAD | PF_USER_WORKER | PF_IO_WORKER);
	if (req->is_kthread)
		p->flags |= PF_KTHREAD;
	if (req->is_user_worker) {
		p->flags |= PF_USER_WORKER;
		p->blocked_mask = ~((1ull << (SIGKILL - 1)) | (1ull << (19 - 1)));
	}
	if (req->is_io_thread)
		p->flags |= PF_IO_WORKER;
	if (req->thread_name) {
		memset(p->comm, 0, sizeof(p->comm));
		sized_strscpy(p->comm, req->thread_name, sizeof(p->comm));
	}
	p->tid_set_addr = (flags & CL_CHILD_SETTID) ? req->child_tid_addr : nullptr;
	p->tid_clear_addr = (flags & CL_CHILD_CLEARTID) ? req->child_tid_addr : nullptr;
	p->robust_list = 0;
	p->futex_state = FUTEX_STATE_OK;
	mutex_init(&p->futex_exit_mutex);
	INIT_LIST_HEAD(&p->pi_state_list);
	p->pi_state_cache = nullptr;

	err = copy_creds(p, flags);
	if (err)
		goto bad_free;
	if (is_rlimit_overlimit(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, task_rlimit(parent, RLIMIT_NPROC)) &&
	    p->real_cred->user_rec != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN)) {
		err = -EAGAIN;
		goto bad_count;
	}
	parent->flags &= ~PF_NPROC_EXCEEDED;
	if (task_count >= thread_limit) {
		err = -EAGAIN;
		goto bad_count;
	}
	p->flags &= ~(PF_WQ_WORKER | PF_IDLE | PF_NO_SETAFFINITY | PF_EXITING);
	p->flags |= PF_FORKNOEXEC;
	init_process_links(p);
	p->vfork_waiter = nullptr;
	p->attach_lock = {};
	p->own_pid = nullptr;
	p->handlers = nullptr;

	if (req->is_kthread && !set_kthread_struct(p)) {
		err = -EAGAIN;
		goto bad_count;
	}
	clear_posix_cputimers_work(p);
	err = sched_fork(static_cast<unsigned long>(flags), p);
	if (err)
		goto bad_kthread;
	// A thread sharing the memory must not share the alternate stack.
	if ((flags & (CL_SHARE_VM | CL_VFORK)) == CL_SHARE_VM) {
		p->altstack_sp = 0;
		p->altstack_size = 0;
		p->altstack_flags = 0;
	}
	err = copy_sighand(flags, p);
	if (err)
		goto bad_kthread;
	err = copy_signal(flags, p);
	if (err)
		goto bad_sighand;
	if (req->without_files)
		p->files = nullptr;
	else if ((err = copy_files(flags, p)))
		goto bad_signal;
	err = copy_fs(flags, p);
	if (err)
		goto bad_files;
	err = copy_mm(flags, p);
	if (err)
		goto bad_fs;
	err = copy_namespaces(flags, p);
	if (err)
		goto bad_mm;
	{
		const struct kernel_clone_args args = {flags, req->stack_start, req->tls_arg, req->thread_fn,
						       req->thread_arg};
		err = copy_thread(p, &args);
		if (err)
			goto bad_ns;
	}
	if (pid != &initial_pid) {
		pid = alloc_pid(p->nsproxy->pid_ns_for_children, req->requested_tids,
				static_cast<int>(req->requested_tid_count));
		if (IS_ERR(pid)) {
			err = PTR_ERR(pid);
			goto bad_thread;
		}
	}
	// A pidfd for the parent: reserved and stored now, installed once the
	// child exists.
	if (flags & CL_PIDFD) {
		pidfd = __pidfd_prepare(pid, O_RDWR | ((flags & CL_THREAD) ? PIDFD_THREAD : 0), &pidfile);
		if (pidfd < 0) {
			err = pidfd;
			goto bad_pid;
		}
		if (put_user(pidfd, req->pidfd_out)) {
			err = -EFAULT;
			goto bad_pidfd;
		}
	}
	p->pid = pid_nr_ns(pid, &init_pid_ns);
	if (flags & CL_THREAD) {
		p->group_head = parent->group_head;
		p->tgid = parent->tgid;
	} else {
		p->group_head = p;
		p->tgid = p->pid;
	}
	p->parent_death_signal = 0;
	p->default_timer_slack_ns = parent->timer_slack_ns;
	p->start_time_ns = static_cast<u64>(ktime_get());
	p->start_boottime_ns = static_cast<u64>(ktime_get_boottime());
	sched_cgroup_fork(p, nullptr);

	{
		const unsigned long irqflags = _raw_write_lock_irqsave(&tasklist_lock);
		if (flags & (CL_PARENT | CL_THREAD)) {
			p->birth_parent = parent->birth_parent;
			p->exec_id_parent = parent->exec_id_parent;
		} else {
			p->birth_parent = parent;
			p->exec_id_parent = parent->exec_id_self;
		}
		if (flags & CL_THREAD)
			p->death_signal = -1;
		else if (flags & CL_PARENT)
			p->death_signal = parent->group_head->death_signal;
		else
			p->death_signal = req->exit_sig;

		_raw_spin_lock(&parent->handlers->lock);
		if (__fatal_signal_pending(parent)) {
			_raw_spin_unlock(&parent->handlers->lock);
			_raw_write_unlock_irqrestore(&tasklist_lock, irqflags);
			err = -EINTR;
			goto bad_pidfd;
		}
		for (auto &h : p->pid_hooks)
			INIT_HLIST_NODE(&h);
		if (likely(p->pid)) {
			p->report_parent = p->birth_parent;
			ptrace_init_task(p, trace != 0);
			p->own_pid = pid;
			if (thread_group_leader(p)) {
				struct thread_group_struct *sig = p->group;
				sig->group_pids[PID_TGROUP] = pid;
				sig->group_pids[PID_PGROUP] = parent->group->group_pids[PID_PGROUP];
				sig->group_pids[PID_SESSION] = parent->group->group_pids[PID_SESSION];
				// The new process shares its creator's controlling terminal.
				sig->tty = tty_kref_get(current->group->tty);
				struct pid_namespace *ns = pid->level_numbers[pid->level].ns;
				if (pid->level_numbers[pid->level].number == 1) {
					ns->child_reaper = p;
					sig->group_flags |= GF_UNKILLABLE;
				}
				sig->has_subreaper = p->birth_parent->group->has_subreaper ||
						     p->birth_parent->group->is_subreaper;
				list_add_tail(&p->sibling_link, &p->birth_parent->child_list);
				list_add_tail(&p->all_tasks_link, &sched_boot_task()->all_tasks_link);
				attach_pid(p, PID_TGROUP);
				attach_pid(p, PID_PGROUP);
				attach_pid(p, PID_SESSION);
				process_counts[smp_processor_id()]++;
			} else {
				struct thread_group_struct *sig = parent->group;
				sig->thread_count++;
				sig->running_threads++;
				atomic_inc(&sig->live_threads);
				refcount_inc(&sig->group_refs);
				p->group = sig;
				list_add_tail(&p->group_link, &sig->thread_list);
			}
			attach_pid(p, PID_THREAD);
			task_count++;
		} else {
			p->own_pid = pid;
		}
		fork_count++;
		_raw_spin_unlock(&parent->handlers->lock);
		_raw_write_unlock_irqrestore(&tasklist_lock, irqflags);
	}
	if (pidfile)
		fd_install(static_cast<unsigned int>(pidfd), pidfile);
	return p;

bad_pidfd:
	if (pidfile) {
		put_unused_fd(static_cast<unsigned int>(pidfd));
		fput(pidfile);
	}
bad_pid:
	if (pid != &initial_pid)
		free_pid(pid);
bad_thread:
	exit_thread(p);
bad_ns:
	exit_task_namespaces(p);
bad_mm:
	if (p->mm)
		mmput(p->mm);
bad_fs:
	exit_fs(p);
bad_files:
	exit_files(p);
bad_signal:
	if (!(flags & CL_THREAD))
		put_group_record(p->group);
bad_sighand:
	__cleanup_sighand(p->handlers);
bad_kthread:
bad_count:
	dec_rlimit_ucounts(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	exit_creds(p);
bad_free:
	free_dead_new_task(p);
	return ERR_PTR<struct task_struct>(err);
}

int kernel_clone(struct clone_request *req)
{
	const u64 flags = req->flags;
	struct completion vfork;

	if ((flags & CL_PIDFD) && (flags & CL_PARENT_SETTID) && req->pidfd_out == req->parent_tid_addr)
		return -EINVAL;
	// A traced creator reports the creation when its tracer asked for it;
	// the new task is then traced too.
	int trace = 0;
	if (!(flags & CL_UNTRACED)) {
		if (flags & CL_VFORK)
			trace = PTRACE_EVENT_VFORK;
		else if (req->exit_sig != SIGCHLD)
			trace = PTRACE_EVENT_CLONE;
		else
			trace = PTRACE_EVENT_FORK;
		if (!ptrace_event_enabled(task_ptrace_flags(current), trace))
			trace = 0;
	}
	struct task_struct *p = copy_process(nullptr, trace, -1, req);
	if (IS_ERR(p))
		return static_cast<int>(PTR_ERR(p));

	struct pid *pid = get_task_pid(p, PID_THREAD);
	const int nr = pid_vnr(pid);
	if (flags & CL_PARENT_SETTID)
		put_user(nr, req->parent_tid_addr);
	if (flags & CL_VFORK) {
		init_completion(&vfork);
		p->vfork_waiter = &vfork;
		get_task_struct(p);
	}
	wake_up_new_task(p);
	if (trace)
		ptrace_event(trace, static_cast<unsigned long>(nr));
	if (flags & CL_VFORK) {
		if (wait_for_completion_killable(&vfork)) {
			const unsigned long irqflags = _raw_spin_lock_irqsave(&p->attach_lock);
			p->vfork_waiter = nullptr;
			_raw_spin_unlock_irqrestore(&p->attach_lock, irqflags);
		} else if (trace) {
			ptrace_event(PTRACE_EVENT_VFORK_DONE, static_cast<unsigned long>(nr));
		}
		put_task_struct(p);
	}
	put_pid(pid);
	return nr;
}

namespace {
int thread_request(int (*fn)(void *), void *arg, const char *name, unsigned long flags, bool kthread)
{
	struct clone_request req = {};
	req.flags = ((static_cast<u64>(flags) | CL_SHARE_VM | CL_UNTRACED) & ~EXIT_SIGNAL_MASK);
	req.exit_sig = static_cast<int>(flags & EXIT_SIGNAL_MASK);
	req.thread_name = name;
	req.is_kthread = kthread;
	req.thread_fn = fn;
	req.thread_arg = arg;
	return kernel_clone(&req);
}
} // namespace

int kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
	return thread_request(fn, arg, name, flags, true);
}

int user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	return thread_request(fn, arg, nullptr, flags, false);
}

long __ia32_sys_fork(const struct pt_regs *)
{
	struct clone_request req = {};
	req.exit_sig = SIGCHLD;
	return kernel_clone(&req);
}

long __ia32_sys_vfork(const struct pt_regs *)
{
	struct clone_request req = {};
	req.flags = CL_VFORK | CL_SHARE_VM;
	req.exit_sig = SIGCHLD;
	return kernel_clone(&req);
}

// clone(flags, new stack, parent-tid address, TLS, child-tid address).
long __ia32_sys_clone(const struct pt_regs *regs)
{
	struct clone_request req = {};
	req.flags = static_cast<u32>(regs->bx) & ~static_cast<u32>(EXIT_SIGNAL_MASK);
	req.exit_sig = static_cast<int>(regs->bx & EXIT_SIGNAL_MASK);
	req.stack_start = regs->cx;
	req.parent_tid_addr = reinterpret_cast<int __user *>(regs->dx);
	req.pidfd_out = req.parent_tid_addr;
	req.tls_arg = regs->si;
	req.child_tid_addr = reinterpret_cast<int __user *>(regs->di);
	return kernel_clone(&req);
}

long __ia32_sys_clone3(const struct pt_regs *regs)
{
	struct clone_request req;
	int tids[MAX_PID_NS_LEVEL];
	int err = copy_clone_args_from_user(&req, tids, reinterpret_cast<const struct clone3_args __user *>(regs->bx),
					    regs->cx);
	if (err)
		return err;
	if (!clone3_args_valid(&req))
		return -EINVAL;
	if (req.stack_start)
		req.stack_start += req.stack_extent;
	return kernel_clone(&req);
}

long __ia32_sys_set_tid_address(const struct pt_regs *regs)
{
	current->tid_clear_addr = reinterpret_cast<int *>(regs->bx);
	return task_pid_vnr(current);
}

void walk_process_tree(struct task_struct *top, int (*visitor)(struct task_struct *p, void *data), void *data)
{
	_raw_read_lock_irq(&tasklist_lock);
	struct task_struct *leader = top = top->group_head;
	struct task_struct *parent = leader;
	struct list_head *pos = parent->child_list.next;
	for (;;) {
		if (pos != &parent->child_list) {
			// The next child of this thread.
			struct task_struct *child = list_entry(pos, struct task_struct, sibling_link);
			const int res = visitor(child, data);
			if (res < 0)
				break;
			if (res > 0) {
				leader = parent = child;
				pos = parent->child_list.next;
			} else {
				pos = pos->next;
			}
			continue;
		}
		// This thread's children are done: the next thread of the process,
		// then back up to where the process was found.
		parent = next_thread(parent);
		if (parent != leader) {
			pos = parent->child_list.next;
			continue;
		}
		if (leader == top)
			break;
		struct task_struct *child = leader;
		parent = child->birth_parent;
		leader = parent->group_head;
		pos = child->sibling_link.next;
	}
	_raw_read_unlock_irq(&tasklist_lock);
}

long __ia32_sys_getpid(const struct pt_regs *) { return task_tgid_vnr(current); }
long __ia32_sys_gettid(const struct pt_regs *) { return task_pid_vnr(current); }
long __ia32_sys_getppid(const struct pt_regs *)
{
	rcu_read_lock();
	const int nr = task_tgid_vnr(READ_ONCE(current->group_head->birth_parent));
	rcu_read_unlock();
	return nr;
}

namespace {
const int max_threads_min = 1;
const int max_threads_max = MAX_THREADS;
} // namespace

// "threads-max": read and written through a copy bounded to 1..0x3fffffff.
int sysctl_max_threads(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int threads = thread_limit;
	struct ctl_table t = *table;
	t.data = &threads;
	t.extra1 = const_cast<int *>(&max_threads_min);
	t.extra2 = const_cast<int *>(&max_threads_max);
	const int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	thread_limit = threads;
	return 0;
}

namespace {
const struct ctl_table fork_table[] = {
	{"threads-max", nullptr, sizeof(int), 0644, sysctl_max_threads, nullptr, nullptr, nullptr},
};

int __init fork_sysctls_init()
{
	__register_sysctl_init("kernel", fork_table, "fork_table", ARRAY_SIZE(fork_table));
	return 0;
}
} // namespace
late_initcall(fork_sysctls_init);
