// Process exit: do_exit and its group form, re-parenting of children, the
// notification of the parent and the release of dead tasks.
#include <kavro/oom.h>
#include <kavro/bug.h>
#include <kavro/mm.h>
#include <kavro/completion.h>
#include <kavro/entry-common.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs_struct.h>
#include <kavro/futex.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/panic.h>
#include <kavro/preempt.h>
#include <kavro/sysctl.h>
#include <kavro/mm_types.h>
#include <kavro/nsproxy.h>
#include <kavro/pid.h>
#include <kavro/printk.h>
#include <kavro/sched_mm.h>
#include <kavro/posix_timers.h>
#include <kavro/sched_signal.h>
#include <kavro/task_struct.h>
#include <kavro/tty.h>
#include <kavro/uaccess.h>
#include <kavro/user_namespace.h>
#include <x86/ptrace.h>
#include <kavro/ptrace.h>
#include <kavro/coredump.h>
#include <kavro/binfmts.h>
#include <x86/thread.h>
#include <x86/traps.h>
#include <x86/syscall.h>

#include "scheduler/sched.h"

struct task_struct *find_alive_thread(struct task_struct *p)
{
	struct task_struct *t;
	list_for_each_entry(t, &p->group->thread_list, group_link)
		if (!(t->flags & PF_EXITING))
			return t;
	return nullptr;
}

void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
	__wake_up_sync_key(&parent->group->wait_chldexit, TASK_INTERRUPTIBLE, p);
}

bool do_notify_parent(struct task_struct *tsk, int sig)
{
	struct task_struct *parent = tsk->report_parent;
	struct sighand_table *psig = parent->handlers;
	bool autoreap = false;

	WARN_ON_ONCE(sig == -1);
	// The process is done: its pidfds read as ready from now on.
	if (thread_group_empty(tsk))
		wake_up_all(&task_pid(tsk)->wait_pidfd);
	struct siginfo info = {};
	info.si_signo = sig;
	info.chld.pid = __task_pid_nr_ns(tsk, PID_TGROUP, task_active_pid_ns(parent));
	info.chld.uid = tsk->real_cred->uid.val;
	const int status = tsk->exit_status;
	if (!(status & 0x7f)) {
		info.si_code = CLD_EXITED;
		info.chld.status = status >> 8;
	} else {
		info.si_code = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
		info.chld.status = status & 0x7f;
	}
	const unsigned long flags = _raw_spin_lock_irqsave(&psig->lock);
	const struct k_sigaction &ka = psig->actions[SIGCHLD - 1];
	if (sig == SIGCHLD && (ka.handler == SIG_IGN_HANDLER || (ka.flags & SA_NOCLDWAIT))) {
		// Nobody will wait for it: it reaps itself.
		autoreap = true;
		if (ka.handler == SIG_IGN_HANDLER)
			sig = 0;
	}
	if (sig > 0 && sig <= _NSIG)
		send_signal_locked(sig, &info, parent, PID_TGROUP);
	__wake_up_parent(tsk, parent);
	_raw_spin_unlock_irqrestore(&psig->lock, flags);
	return autoreap;
}

namespace {
bool same_thread_group(const struct task_struct *a, const struct task_struct *b) { return a->group == b->group; }

void release_dead(struct list_head *dead)
{
	while (!list_empty(dead)) {
		struct task_struct *p = list_first_entry(dead, struct task_struct, trace_link);
		list_del_init(&p->trace_link);
		release_task(p);
	}
}

// The reaper of the exiting task's pid namespace. When the task is that
// namespace's init and its last thread, every other member is killed and
// reaped first (with the task-list lock dropped meanwhile) and the task
// itself is returned.
struct task_struct *find_child_reaper(struct task_struct *father, struct list_head *dead)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(father);
	struct task_struct *reaper = pid_ns ? pid_ns->child_reaper : nullptr;
	if (!reaper)
		return init_pid_ns.child_reaper ? init_pid_ns.child_reaper : sched_boot_task();
	if (likely(reaper != father))
		return reaper;
	reaper = find_alive_thread(father);
	if (reaper) {
		pid_ns->child_reaper = reaper;
		return reaper;
	}
	if (pid_ns == &init_pid_ns)
		return father;
	_raw_write_unlock_irq(&tasklist_lock);
	release_dead(dead);
	zap_pid_ns_processes(pid_ns);
	_raw_write_lock_irq(&tasklist_lock);
	return father;
}

struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper)
{
	if (struct task_struct *thread = find_alive_thread(father))
		return thread;
	if (father->group->has_subreaper) {
		for (struct task_struct *reaper = father->birth_parent; reaper != sched_boot_task();
		     reaper = reaper->birth_parent) {
			if (reaper == child_reaper || reaper == init_pid_ns.child_reaper)
				break;
			if (!reaper->group->is_subreaper)
				continue;
			if (struct task_struct *thread = find_alive_thread(reaper))
				return thread;
		}
	}
	return child_reaper;
}

void reparent_leader(struct task_struct *p, struct list_head *dead)
{
	if (p->exit_state == EXIT_DEAD)
		return;
	p->death_signal = SIGCHLD;
	if (p->exit_state == EXIT_ZOMBIE && thread_group_empty(p) && do_notify_parent(p, p->death_signal)) {
		p->exit_state = EXIT_DEAD;
		list_add(&p->trace_link, dead);
	}
}

void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
	struct task_struct *reaper = find_child_reaper(father, dead);
	if (list_empty(&father->child_list))
		return;
	reaper = find_new_reaper(father, reaper);
	struct task_struct *p;
	list_for_each_entry(p, &father->child_list, sibling_link) {
		struct task_struct *t;
		list_for_each_entry(t, &p->group->thread_list, group_link) {
			t->birth_parent = reaper;
			t->report_parent = reaper;
			if (t->parent_death_signal)
				send_sig(t->parent_death_signal, t, 0);
		}
		if (!same_thread_group(reaper, father))
			reparent_leader(p, dead);
	}
	while (!list_empty(&father->child_list)) {
		struct list_head *n = father->child_list.next;
		list_del(n);
		list_add_tail(n, &reaper->child_list);
	}
}

void exit_notify(struct task_struct *tsk, bool group_dead)
{
	LIST_HEAD(dead);
	bool autoreap;

	_raw_write_lock_irq(&tasklist_lock);
	// Tracees go back to their own parents; an exiting tracee is reported
	// to its real parent.
	if (!list_empty(&tsk->traced_list))
		exit_ptrace(tsk, &dead);
	if (tsk->trace_flags)
		__ptrace_unlink(tsk);
	forget_original_parent(tsk, &dead);
	tsk->exit_state = EXIT_ZOMBIE;
	// An exec in another thread waits for the old leader to be a zombie.
	if (tsk->group->exec_notify_count < 0 && tsk->group->exec_waiter)
		wake_up_process(tsk->group->exec_waiter);
	if (thread_group_leader(tsk))
		autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->death_signal);
	else
		autoreap = true;
	if (autoreap) {
		tsk->exit_state = EXIT_DEAD;
		list_add(&tsk->trace_link, &dead);
	}
	_raw_write_unlock_irq(&tasklist_lock);

	release_dead(&dead);
	(void)group_dead;
}

// The address space goes: the child-tid word is cleared for the other
// users, a vfork parent is released, then the reference is dropped.
void exit_mm(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;
	// A core dump of the process reads this thread's state first.
	if (mm)
		coredump_task_exit(tsk);
	futex_exit_release(tsk);
	mm_release(tsk, mm);
	if (!mm)
		return;
	// The task runs on in the address space until its last switch, as
	// a borrower with a reference.
	mmgrab(mm);
	const unsigned long flags = _raw_spin_lock_irqsave(&tsk->attach_lock);
	tsk->exited_mm_user_dumpable = get_dumpable(mm) == DUMPABLE_USER;
	tsk->mm = nullptr;
	_raw_spin_unlock_irqrestore(&tsk->attach_lock, flags);
	mmput(mm);
	if (test_tsk_thread_flag(tsk, TIF_MEMDIE))
		exit_oom_victim();
}
} // namespace

void do_exit(long code)
{
	struct task_struct *tsk = current;

	WARN_ON(arch_irqs_disabled());
	struct thread_group_struct *sig = tsk->group;
	ptrace_event(PTRACE_EVENT_EXIT, static_cast<unsigned long>(code));
	exit_signals(tsk);
	{
		const unsigned long flags = _raw_spin_lock_irqsave(&tsk->handlers->lock);
		if (--sig->running_threads == 0 && !(sig->group_flags & GF_GROUP_EXIT)) {
			sig->group_flags = GF_GROUP_EXIT;
			sig->group_exit_status = static_cast<int>(code);
			sig->group_stop_count = 0;
		}
		tsk->flags |= PF_EXITING;
		_raw_spin_unlock_irqrestore(&tsk->handlers->lock, flags);
	}
	const bool group_dead = atomic_dec_and_test(&sig->live_threads);
	if (group_dead && tsk->tgid == 1)
		panic("Attempted to kill init! exitcode=0x%08x\n",
		      sig->group_exit_status ? sig->group_exit_status : static_cast<int>(code));
	posix_cpu_timers_exit(tsk);
	if (group_dead) {
		posix_cpu_timers_exit_group(tsk);
		hrtimer_cancel(&sig->real_timer);
		exit_itimers(tsk);
	}
	tsk->exit_status = static_cast<int>(code);
	exit_mm(tsk);
	exit_files(tsk);
	exit_fs(tsk);
	// A session leader's exit hangs up its controlling terminal.
	if (group_dead)
		disassociate_ctty(1);
	exit_task_namespaces(tsk);
	// The last work (final file releases among it); none is taken after.
	task_work_run();
	exit_thread(tsk);
	exit_notify(tsk, group_dead);
	do_task_dead();
}

void do_group_exit(int exit_code)
{
	struct thread_group_struct *sig = current->group;
	if (sig->group_flags & GF_GROUP_EXIT) {
		exit_code = sig->group_exit_status;
	} else if (READ_ONCE(sig->exec_waiter)) {
		// Another thread executes a program: only this one goes.
		exit_code = 0;
	} else if (!thread_group_empty(current)) {
		const unsigned long flags = _raw_spin_lock_irqsave(&current->handlers->lock);
		if (sig->group_flags & GF_GROUP_EXIT) {
			exit_code = sig->group_exit_status;
		} else if (sig->exec_waiter) {
			exit_code = 0;
		} else {
			sig->group_exit_status = exit_code;
			sig->group_flags = GF_GROUP_EXIT;
			zap_other_threads(current);
		}
		_raw_spin_unlock_irqrestore(&current->handlers->lock, flags);
	}
	do_exit(exit_code);
}

void release_task(struct task_struct *p)
{
	for (;;) {
		struct task_struct *leader;
		bool zap_leader = false;

		dec_rlimit_ucounts(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
		_raw_write_lock_irq(&tasklist_lock);
		struct sighand_table *sighand = p->handlers;
		struct thread_group_struct *sig = p->group;
		const bool group_dead = thread_group_leader(p);
		_raw_spin_lock(&sighand->lock);
		if (!group_dead && sig->signal_target == p)
			sig->signal_target = p->group_head;
		// An exec waiting for the other threads to go counts this one.
		if (!group_dead && sig->exec_notify_count > 0 && !--sig->exec_notify_count)
			wake_up_process(sig->exec_waiter);
		write_seqcount_begin(&sig->stats_lock);
		sig->dead_runtime += p->se.sum_exec_runtime;
		sig->dead_utime += p->utime;
		sig->dead_stime += p->stime;
		write_seqcount_end(&sig->stats_lock);
		sig->dead_voluntary_switches += p->nvcsw;
		sig->dead_involuntary_switches += p->nivcsw;
		sig->thread_count--;
		task_count--;
		detach_pid(p, PID_THREAD);
		if (group_dead) {
			detach_pid(p, PID_TGROUP);
			detach_pid(p, PID_PGROUP);
			detach_pid(p, PID_SESSION);
			list_del_rcu(&p->all_tasks_link);
			list_del_init(&p->sibling_link);
			process_count_dec();
		}
		list_del_rcu(&p->group_link);
		flush_sigqueue(&p->private_pending);
		if (group_dead)
			flush_sigqueue(&sig->group_pending);
		p->handlers = nullptr;
		_raw_spin_unlock(&sighand->lock);
		__cleanup_sighand(sighand);

		leader = p->group_head;
		if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
			zap_leader = do_notify_parent(leader, leader->death_signal);
			if (zap_leader)
				leader->exit_state = EXIT_DEAD;
		}
		_raw_write_unlock_irq(&tasklist_lock);
		release_thread(p);
		put_task_struct_rcu_user(p);
		if (!zap_leader)
			return;
		p = leader;
	}
}

namespace {
// Calls of make_task_dead, bounded by oops_limit.
atomic_t task_oops_count;
unsigned int oops_limit = 10000;

const struct ctl_table oops_table[] = {
	{"oops_limit", &oops_limit, sizeof(unsigned int), 0644, proc_douintvec, nullptr, nullptr, nullptr},
};

int __init oops_sysctls_init()
{
	__register_sysctl_init("kernel", oops_table, "oops_table", ARRAY_SIZE(oops_table));
	return 0;
}

// Whether the process group would be orphaned without ignored_task: no
// member has a parent in another group of the same session. Called under
// the task-list lock.
bool will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
{
	if (!pgrp)
		return true;
	for (struct hlist_node *n = pgrp->task_lists[PID_PGROUP].first; n; n = n->next) {
		struct task_struct *p = container_of(n - PID_PGROUP, struct task_struct, pid_hooks[0]);
		struct task_struct *parent = p->birth_parent;
		if (p == ignored_task || (p->exit_state && thread_group_empty(p)) || !parent || parent->tgid == 1)
			continue;
		if (task_pid_type(parent, PID_PGROUP) != pgrp &&
		    task_pid_type(parent, PID_SESSION) == task_pid_type(p, PID_SESSION))
			return false;
	}
	return true;
}
} // namespace
late_initcall(oops_sysctls_init);

bool is_current_pgrp_orphaned(void)
{
	_raw_read_lock(&tasklist_lock);
	const bool retval = will_become_orphaned_pgrp(task_pid_type(current, PID_PGROUP), nullptr);
	_raw_read_unlock(&tasklist_lock);
	return retval;
}

void make_task_dead(int signr)
{
	struct task_struct *tsk = current;

	if (in_interrupt())
		panic("Aiee, killing interrupt handler!");
	if (tsk->pid == 0)
		panic("Attempted to kill the idle task!");
	if (irqflags::disabled()) {
		pr_info("note: %s[%d] exited with irqs disabled\n", tsk->comm, tsk->pid);
		irqflags::enable();
	}
	if (preempt_count()) {
		pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, preempt_count());
		preempt_count_set_word(preempt_count_word() & PREEMPT_NEED_RESCHED);
	}
	const unsigned int limit = READ_ONCE(oops_limit);
	if (static_cast<unsigned int>(atomic_inc_return(&task_oops_count)) >= limit && limit)
		panic("Oopsed too often (kernel.oops_limit is %d)", limit);
	if (tsk->flags & PF_EXITING) {
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		tsk->exit_state = EXIT_DEAD;
		atomic_inc(&tsk->rcu_refs);
		do_task_dead();
	}
	do_exit(signr);
}

long __ia32_sys_exit(const struct pt_regs *regs) { do_exit((regs->bx & 0xff) << 8); }
long __ia32_sys_exit_group(const struct pt_regs *regs) { do_group_exit(static_cast<int>((regs->bx & 0xff) << 8)); }

void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	if (tsk->tid_clear_addr) {
		// A thread joining this one sleeps on the child-tid word.
		if (mm && mm_users(mm) > 1 && !put_user(0, tsk->tid_clear_addr))
			do_futex(reinterpret_cast<u32 __user *>(tsk->tid_clear_addr), FUTEX_WAKE, 1, nullptr, nullptr, 0, 0);
		tsk->tid_clear_addr = nullptr;
	}
	if (READ_ONCE(tsk->vfork_waiter)) {
		const unsigned long flags = _raw_spin_lock_irqsave(&tsk->attach_lock);
		struct completion *vfork = tsk->vfork_waiter;
		tsk->vfork_waiter = nullptr;
		if (vfork)
			complete(vfork);
		_raw_spin_unlock_irqrestore(&tsk->attach_lock, flags);
	}
}
