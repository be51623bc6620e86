// Signal generation: permission checks, the decision to ignore, coalesce or
// queue, the pending-signal limit, the choice of the receiving thread and
// the immediate group exit of fatal signals; flushing and recalculation.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/entry-common.h>
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/fdtable.h>
#include <kavro/pid.h>
#include <kavro/pid_namespace.h>
#include <kavro/pidfs.h>
#include <kavro/rcupdate.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/user_namespace.h>
#include <x86/fault.h>
#include <x86/ptrace.h>
#include <kavro/ptrace.h>

#include "scheduler/sched.h"
#include "signal_internal.h"

namespace {
constexpr int CAP_KILL = 5;
struct kmem_cache *sigqueue_cachep;

bool is_si_special(const struct siginfo *info) { return info == SEND_NOINFO || info == SEND_PRIV; }
bool si_fromuser(const struct siginfo *info)
{
	return info == SEND_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

unsigned long sig_handler(struct task_struct *t, int sig) { return t->handlers->actions[sig - 1].handler; }
bool blocked(const struct task_struct *t, int sig) { return t->blocked_mask & sig_bit(sig); }

bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
	const unsigned long handler = sig_handler(t, sig);
	if (t->tgid == 1 && sig_kernel_only(sig))
		return true;
	if ((t->group->group_flags & GF_UNKILLABLE) && handler == SIG_DFL_HANDLER && !(force && sig_kernel_only(sig)))
		return true;
	if ((t->flags & PF_KTHREAD) && handler == SIG_KTHREAD_KERNEL && !force)
		return true;
	return handler == SIG_IGN_HANDLER || (handler == SIG_DFL_HANDLER && sig_kernel_ignore(sig));
}

// A blocked signal is never ignored: the handler may change before it is
// unblocked. Nor is one that a sigtimedwait is waiting for, nor one sent to
// a traced task, whose tracer sees every signal but SIGKILL.
bool sig_ignored(struct task_struct *t, int sig, bool force)
{
	if (blocked(t, sig) || (t->saved_blocked_mask & sig_bit(sig)))
		return false;
	if (t->trace_flags && sig != SIGKILL)
		return false;
	return sig_task_ignored(t, sig, force);
}

bool sig_fatal(struct task_struct *t, int sig)
{
	return !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) && sig_handler(t, sig) == SIG_DFL_HANDLER;
}

struct sigqueue *sigqueue_alloc_for(int sig, struct task_struct *t, gfp_t gfp, bool override_rlimit,
				    unsigned int sqflags)
{
	struct ucounts *ucounts = t->real_cred->ucounts;
	const long pending = inc_rlimit_get_ucounts(ucounts, UCOUNT_RLIMIT_SIGPENDING, override_rlimit);
	if (!pending)
		return nullptr;
	struct sigqueue *q = nullptr;
	if (override_rlimit || static_cast<unsigned long>(pending) <= task_rlimit(t, RLIMIT_SIGPENDING))
		q = static_cast<struct sigqueue *>(kmem_cache_alloc_noprof(sigqueue_cachep, gfp));
	if (!q) {
		dec_rlimit_put_ucounts(ucounts, UCOUNT_RLIMIT_SIGPENDING);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->link);
	q->flags = sqflags;
	q->ucounts = ucounts;
	return q;
}

} // namespace

void sigqueue_free(struct sigqueue *q)
{
	if (q->flags & SQ_PREALLOC)
		return;
	if (q->ucounts)
		dec_rlimit_put_ucounts(q->ucounts, UCOUNT_RLIMIT_SIGPENDING);
	kmem_cache_free(sigqueue_cachep, q);
}

// Removes the signals of mask from a pending set, freeing their entries.
void flush_sigqueue_mask(u64 mask, struct pending_signals *s)
{
	if (!(s->signal.sig & mask))
		return;
	sigdelsetmask(&s->signal, mask);
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &s->list, link) {
		if (sig_bit(q->info.si_signo) & mask) {
			list_del_init(&q->link);
			sigqueue_free(q);
		}
	}
}

void signal_wake_up(struct task_struct *t, bool fatal)
{
	// A tracee frozen for its tracer's request stays asleep; the tracer
	// lets it go to die when it unfreezes it.
	const unsigned int traced = (t->job_control_bits & JC_PTRACE_FROZEN) ? 0 : __TASK_TRACED;
	signal_wake_up_state(t, fatal ? TASK_WAKEKILL | traced | __TASK_STOPPED : 0);
}

namespace {
// The stop and continue side effects, then whether the signal is queued.
bool prepare_signal(int sig, struct task_struct *p, bool force)
{
	struct thread_group_struct *signal = p->group;
	if (signal->group_flags & GF_GROUP_EXIT)
		return false;
	struct task_struct *t;
	if (sig_kernel_stop(sig)) {
		flush_sigqueue_mask(sig_bit(SIGCONT), &signal->group_pending);
		list_for_each_entry(t, &signal->thread_list, group_link)
			flush_sigqueue_mask(sig_bit(SIGCONT), &t->private_pending);
	} else if (sig == SIGCONT) {
		flush_sigqueue_mask(SIG_KERNEL_STOP_MASK, &signal->group_pending);
		list_for_each_entry(t, &signal->thread_list, group_link) {
			flush_sigqueue_mask(SIG_KERNEL_STOP_MASK, &t->private_pending);
			task_clear_jobctl_pending(t, JC_STOP_PENDING);
			// A seized thread stays in its trap; its tracer hears of
			// the continue.
			if (t->trace_flags & TRACE_SEIZED) {
				ptrace_trap_notify(t);
			} else {
				t->job_control_bits &= ~JC_STOPPED;
				wake_up_state(t, __TASK_STOPPED);
			}
		}
		unsigned int why = 0;
		if (signal->group_flags & GF_STOP_STOPPED)
			why = GF_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why = GF_CLD_STOPPED;
		if (why) {
			signal->group_flags = (signal->group_flags & ~(GF_STOP_STOPPED | GF_STOP_CONTINUED | GF_CLD_MASK)) |
					      why | GF_STOP_CONTINUED;
			signal->group_stop_count = 0;
			signal->group_exit_status = 0;
		}
	}
	return !sig_ignored(p, sig, force);
}

bool wants_signal(int sig, struct task_struct *p)
{
	if (blocked(p, sig))
		return false;
	if (p->flags & PF_EXITING)
		return false;
	if (sig == SIGKILL)
		return true;
	if (READ_ONCE(p->__state) & (__TASK_STOPPED | __TASK_TRACED))
		return false;
	return task_curr(p) || !task_sigpending(p);
}

void complete_signal(int sig, struct task_struct *p, enum pid_type type)
{
	struct thread_group_struct *signal = p->group;
	struct task_struct *t;

	if (wants_signal(sig, p)) {
		t = p;
	} else if (type == PID_THREAD || thread_group_empty(p)) {
		return;
	} else {
		t = signal->signal_target;
		while (!wants_signal(sig, t)) {
			t = next_thread(t);
			if (t == signal->signal_target)
				return;
		}
		signal->signal_target = t;
	}

	// A tracer sees any signal but SIGKILL before it acts. A signal that a
	// sigtimedwait is waiting for is taken by the wait, not fatal; nor
	// does one the group cannot be killed by kill it.
	if (sig_fatal(p, sig) && !(signal->group_flags & (GF_GROUP_EXIT | GF_UNKILLABLE)) && !signal->exec_waiter &&
	    !(t->saved_blocked_mask & sig_bit(sig)) &&
	    !sig_kernel_coredump(sig) && (sig == SIGKILL || !p->trace_flags)) {
		// The whole group goes at once: every thread gets SIGKILL.
		signal->group_flags = GF_GROUP_EXIT;
		signal->group_exit_status = sig;
		signal->group_stop_count = 0;
		list_for_each_entry(t, &signal->thread_list, group_link) {
			sigaddset(&t->private_pending.signal, SIGKILL);
			signal_wake_up(t, true);
		}
		return;
	}
	signal_wake_up(t, sig == SIGKILL);
}

int __send_signal_locked(int sig, struct siginfo *info, struct task_struct *t, enum pid_type type, bool force)
{
	if (!prepare_signal(sig, t, force))
		return 0;
	struct pending_signals *pending = type != PID_THREAD ? &t->group->group_pending : &t->private_pending;
	// A classic signal already pending is coalesced.
	if (sig < SIGRTMIN && sigismember(&pending->signal, sig))
		return 0;
	if (sig != SIGKILL && !(t->flags & PF_KTHREAD)) {
		const bool override_rlimit = sig < SIGRTMIN ? (is_si_special(info) || info->si_code >= 0) : false;
		struct sigqueue *q = sigqueue_alloc_for(sig, t, GFP_ATOMIC, override_rlimit, 0);
		if (q) {
			list_add_tail(&q->link, &pending->list);
			if (info == SEND_NOINFO) {
				q->info = {};
				q->info.si_signo = sig;
				q->info.si_code = SI_USER;
				q->info.kill.pid = __task_pid_nr_ns(current, PID_TGROUP, task_active_pid_ns(t));
				q->info.kill.uid = current_cred()->uid.val;
			} else if (info == SEND_PRIV) {
				q->info = {};
				q->info.si_signo = sig;
				q->info.si_code = SI_FROM_KERNEL;
			} else {
				q->info = *info;
			}
		} else if (sig >= SIGRTMIN && !is_si_special(info) && info->si_code != SI_USER) {
			// A real-time signal with details cannot go without them.
			return -EAGAIN;
		}
	}
	if (waitqueue_active(&t->handlers->signalfd_wqh))
		wake_up(&t->handlers->signalfd_wqh);
	sigaddset(&pending->signal, sig);
	complete_signal(sig, t, type);
	return 0;
}

bool same_thread_group(const struct task_struct *a, const struct task_struct *b) { return a->group == b->group; }

int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t)
{
	if (!valid_signal(sig))
		return -EINVAL;
	if (!si_fromuser(info))
		return 0;
	if (same_thread_group(current, t))
		return 0;
	const struct cred *cred = current_cred();
	rcu_read_lock();
	const struct cred *tcred = READ_ONCE(t->real_cred);
	const bool same_owner = uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) ||
				uid_eq(cred->uid, tcred->suid) || uid_eq(cred->uid, tcred->uid);
	struct user_namespace *tns = tcred->user_ns;
	rcu_read_unlock();
	if (same_owner || ns_capable(tns, CAP_KILL))
		return 0;
	if (sig == SIGCONT) {
		struct pid *sid = task_pid_type(t, PID_SESSION);
		if (!sid || sid == task_pid_type(current, PID_SESSION))
			return 0;
	}
	return -EPERM;
}
} // namespace

void signals_init(void)
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), 0, SLAB_PANIC | SLAB_NO_MERGE, nullptr);
}

struct sighand_table *lock_task_sighand(struct task_struct *t, unsigned long *flags)
{
	rcu_read_lock();
	for (;;) {
		struct sighand_table *sighand = READ_ONCE(t->handlers);
		if (!sighand) {
			rcu_read_unlock();
			return nullptr;
		}
		*flags = _raw_spin_lock_irqsave(&sighand->lock);
		// The table may have gone to another task meanwhile.
		if (likely(sighand == READ_ONCE(t->handlers))) {
			rcu_read_unlock();
			return sighand;
		}
		_raw_spin_unlock_irqrestore(&sighand->lock, *flags);
	}
}

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
	// A stopped or traced thread woken for a fatal signal leaves its stop.
	if (state & __TASK_STOPPED)
		t->job_control_bits &= ~JC_STOPPED;
	if (state & __TASK_TRACED)
		t->job_control_bits &= ~JC_TRACED;
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	if (!wake_up_state(t, state | TASK_INTERRUPTIBLE) && task_curr(t) &&
	    task_cpu(t) != smp_processor_id())
		smp_send_reschedule(static_cast<int>(task_cpu(t)));
}

int send_signal_locked(int sig, struct siginfo *info, struct task_struct *t, enum pid_type type)
{
	bool force = false;
	struct siginfo copy;
	if (info == SEND_NOINFO) {
		// Sent from an ancestor name space (or by the kernel's own tasks).
		force = !__task_pid_nr_ns(current, PID_THREAD, task_active_pid_ns(t));
	} else if (info == SEND_PRIV) {
		force = true;
	} else {
		const enum siginfo_layout_kind layout = siginfo_layout(static_cast<unsigned int>(sig), info->si_code);
		if (layout == LAYOUT_KILL || layout == LAYOUT_CHLD || layout == LAYOUT_RT) {
			copy = *info;
			info = &copy;
			force = info->si_code == SI_FROM_KERNEL;
			if (!__task_pid_nr_ns(current, PID_THREAD, task_active_pid_ns(t))) {
				info->kill.pid = 0;
				force = true;
			}
		}
	}
	return __send_signal_locked(sig, info, t, type, force);
}

int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, enum pid_type type)
{
	unsigned long flags;
	struct sighand_table *sighand = lock_task_sighand(p, &flags);
	if (!sighand)
		return -ESRCH;
	const int ret = send_signal_locked(sig, info, p, type);
	_raw_spin_unlock_irqrestore(&sighand->lock, flags);
	return ret;
}

int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, enum pid_type type)
{
	rcu_read_lock();
	int ret = check_kill_permission(sig, info, p);
	rcu_read_unlock();
	if (!ret && sig)
		ret = do_send_sig_info(sig, info, p, type);
	return ret;
}

int send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	if (!valid_signal(sig))
		return -EINVAL;
	return do_send_sig_info(sig, info, p, PID_THREAD);
}

int send_sig(int sig, struct task_struct *p, int priv) { return send_sig_info(sig, priv ? SEND_PRIV : SEND_NOINFO, p); }

int kill_pid_info(int sig, struct siginfo *info, struct pid *pid)
{
	for (;;) {
		rcu_read_lock();
		struct task_struct *p = pid_task(pid, PID_TGROUP);
		if (!p) {
			rcu_read_unlock();
			return -ESRCH;
		}
		get_task_struct(p);
		rcu_read_unlock();
		const int error = group_send_sig_info(sig, info, p, PID_TGROUP);
		put_task_struct(p);
		if (error != -ESRCH)
			return error;
	}
}

int kill_pid(struct pid *pid, int sig, int priv) { return kill_pid_info(sig, priv ? SEND_PRIV : SEND_NOINFO, pid); }

int zap_other_threads(struct task_struct *p)
{
	int count = 0;
	p->group->group_stop_count = 0;
	struct task_struct *t;
	list_for_each_entry(t, &p->group->thread_list, group_link) {
		if (t == p)
			continue;
		count++;
		if (t->exit_state)
			continue;
		sigaddset(&t->private_pending.signal, SIGKILL);
		signal_wake_up(t, true);
	}
	return count;
}

void flush_sigqueue(struct pending_signals *queue)
{
	sigemptyset(&queue->signal);
	while (!list_empty(&queue->list)) {
		struct sigqueue *q = list_first_entry(&queue->list, struct sigqueue, link);
		list_del_init(&q->link);
		sigqueue_free(q);
	}
}

void flush_signals(struct task_struct *t)
{
	const unsigned long flags = _raw_spin_lock_irqsave(&t->handlers->lock);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	flush_sigqueue(&t->private_pending);
	flush_sigqueue(&t->group->group_pending);
	_raw_spin_unlock_irqrestore(&t->handlers->lock, flags);
}

void ignore_signals(struct task_struct *t)
{
	const unsigned long flags = _raw_spin_lock_irqsave(&t->handlers->lock);
	for (auto &ka : t->handlers->actions)
		ka.handler = SIG_IGN_HANDLER;
	_raw_spin_unlock_irqrestore(&t->handlers->lock, flags);
	flush_signals(t);
}

void retarget_shared_pending(struct task_struct *tsk, u64 which)
{
	u64 retarget = tsk->group->group_pending.signal.sig & which;
	struct task_struct *t;
	list_for_each_entry(t, &tsk->group->thread_list, group_link) {
		if (!retarget)
			break;
		if (t == tsk || (t->flags & PF_EXITING) || !(retarget & ~t->blocked_mask))
			continue;
		// t takes those it does not block.
		retarget &= t->blocked_mask;
		if (!task_sigpending(t))
			signal_wake_up(t, false);
	}
}

void recalc_sigpending(void)
{
	struct task_struct *t = current;
	const u64 pending = (t->private_pending.signal.sig | t->group->group_pending.signal.sig) & ~t->blocked_mask;
	// A pending stop or trap is signal work too.
	if (pending || (t->job_control_bits & (JC_PENDING_MASK | JC_TRAP_FREEZE)))
		set_tsk_thread_flag(t, TIF_SIGPENDING);
	else
		clear_tsk_thread_flag(t, TIF_SIGPENDING);
}

bool unhandled_signal(struct task_struct *tsk, int sig)
{
	const unsigned long handler = sig_handler(tsk, sig);
	if (tsk->tgid == 1)
		return true;
	if (handler != SIG_IGN_HANDLER && handler != SIG_DFL_HANDLER)
		return false;
	if (__fatal_signal_pending(tsk))
		return false;
	// A tracer sees the signal first.
	return !tsk->trace_flags;
}

bool task_sigkill_pending(struct task_struct *t) { return __fatal_signal_pending(t); }

// The signal system calls: kill and its thread forms, handlers, masks and
// the pending set.

namespace {
// The record of kill-type calls.
struct siginfo kill_record(int sig, int code)
{
	struct siginfo info = {};
	info.si_signo = sig;
	info.si_code = code;
	info.kill.pid = task_tgid_vnr(current);
	info.kill.uid = current_cred()->uid.val;
	return info;
}

// Every member of a process group; called under the task-list read lock.
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp)
{
	if (!pgrp)
		return -ESRCH;
	bool success = false;
	int retval = -ESRCH;
	for (struct hlist_node *n = pgrp->task_lists[PID_PGROUP].first; n; n = n->next) {
		struct task_struct *p = container_of(n - PID_PGROUP, struct task_struct, pid_hooks[0]);
		const int err = group_send_sig_info(sig, info, p, PID_PGROUP);
		success |= !err;
		retval = err;
	}
	return success ? 0 : retval;
}

int kill_something_info(int sig, struct siginfo *info, int pid)
{
	if (pid > 0) {
		struct pid *p = find_get_pid(pid);
		const int ret = p ? kill_pid_info(sig, info, p) : -ESRCH;
		put_pid(p);
		return ret;
	}
	if (pid == INT_MIN)
		return -ESRCH;
	_raw_read_lock(&tasklist_lock);
	int ret;
	if (pid != -1) {
		ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pid_type(current, PID_PGROUP));
	} else {
		int count = 0;
		ret = 0;
		for (struct task_struct *p = next_task(init_task_ptr()); p != init_task_ptr(); p = next_task(p)) {
			if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
				const int err = group_send_sig_info(sig, info, p, PID_TYPES);
				++count;
				if (err != -EPERM)
					ret = err;
			}
		}
		ret = count ? ret : -ESRCH;
	}
	_raw_read_unlock(&tasklist_lock);
	return ret;
}

int do_send_specific(int tgid, int pid, int sig, struct siginfo *info)
{
	int error = -ESRCH;
	rcu_read_lock();
	struct task_struct *p = find_task_by_vpid(pid);
	if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
		error = check_kill_permission(sig, info, p);
		if (!error && sig) {
			error = do_send_sig_info(sig, info, p, PID_THREAD);
			// Released meanwhile: as if it had died after the signal.
			if (error == -ESRCH)
				error = 0;
		}
	}
	rcu_read_unlock();
	return error;
}

int do_tkill(int tgid, int pid, int sig)
{
	struct siginfo info = kill_record(sig, SI_THREAD_KILL);
	return do_send_specific(tgid, pid, sig, &info);
}

// A record from rt_sigqueueinfo and rt_tgsigqueueinfo: its number is
// replaced by sig, and a record that claims to come from the kernel or
// from kill may only be sent by a process to itself (self is the id it
// is sent to).
int queueinfo_record(struct siginfo *info, const void __user *uinfo, int sig, int self)
{
	if (copy_from_user(info, uinfo, sizeof(*info)))
		return -EFAULT;
	info->si_signo = sig;
	if (!known_siginfo_layout(static_cast<unsigned int>(sig), info->si_code)) {
		const int zero = check_zeroed_user(static_cast<const char __user *>(uinfo) + sizeof(*info),
						   SI_USER_SIZE - sizeof(*info));
		if (zero < 0)
			return -EFAULT;
		if (!zero)
			return -E2BIG;
	}
	if ((info->si_code >= 0 || info->si_code == SI_THREAD_KILL) && task_pid_vnr(current) != self)
		return -EPERM;
	return 0;
}

// The action record of rt_sigaction: handler, flags, restorer, mask.
struct user_sigaction {
	u32 handler;
	u32 flags;
	u32 restorer;
	u32 mask[2];
};
static_assert(sizeof(struct user_sigaction) == 20);
} // namespace

int do_sigaction(int sig, const struct k_sigaction *act, struct k_sigaction *oact)
{
	struct task_struct *p = current;
	if (!valid_signal(static_cast<unsigned long>(sig)) || sig < 1 || (act && sig_kernel_only(sig)))
		return -EINVAL;
	struct k_sigaction *k = &p->handlers->actions[sig - 1];
	_raw_spin_lock_irq(&p->handlers->lock);
	if (k->flags & SA_LOCKED_DEFAULT) {
		_raw_spin_unlock_irq(&p->handlers->lock);
		return -EINVAL;
	}
	if (oact) {
		*oact = *k;
		oact->flags = sigaction_flags(oact->flags);
	}
	if (act) {
		*k = *act;
		k->flags = sigaction_flags(k->flags);
		sigdelsetmask(&k->mask, SIG_KERNEL_ONLY_MASK);
		// A signal that is now ignored is discarded, blocked or not.
		if (k->handler == SIG_IGN_HANDLER || (k->handler == SIG_DFL_HANDLER && sig_kernel_ignore(sig))) {
			flush_sigqueue_mask(sig_bit(sig), &p->group->group_pending);
			struct task_struct *t;
			list_for_each_entry(t, &p->group->thread_list, group_link)
				flush_sigqueue_mask(sig_bit(sig), &t->private_pending);
		}
	}
	_raw_spin_unlock_irq(&p->handlers->lock);
	return 0;
}

void __set_current_blocked(u64 newset)
{
	struct task_struct *tsk = current;
	newset &= ~SIG_KERNEL_ONLY_MASK;
	if (tsk->blocked_mask == newset)
		return;
	_raw_spin_lock_irq(&tsk->handlers->lock);
	// Process-wide signals it now blocks go to threads that take them.
	if (task_sigpending(tsk) && !thread_group_empty(tsk))
		retarget_shared_pending(tsk, newset & ~tsk->blocked_mask);
	tsk->blocked_mask = newset;
	recalc_sigpending();
	_raw_spin_unlock_irq(&tsk->handlers->lock);
}

int sigprocmask(int how, u64 set, u64 *oldset)
{
	const u64 old = current->blocked_mask;
	if (oldset)
		*oldset = old;
	switch (how) {
	case 0:
		__set_current_blocked(old | set);
		return 0;
	case 1:
		__set_current_blocked(old & ~set);
		return 0;
	case 2:
		__set_current_blocked(set);
		return 0;
	}
	return -EINVAL;
}

long __ia32_sys_kill(const struct pt_regs *regs)
{
	const int sig = static_cast<int>(regs->cx);
	struct siginfo info = kill_record(sig, SI_USER);
	return kill_something_info(sig, &info, static_cast<int>(regs->bx));
}

long __ia32_sys_tkill(const struct pt_regs *regs)
{
	const int pid = static_cast<int>(regs->bx);
	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, static_cast<int>(regs->cx));
}

long __ia32_sys_tgkill(const struct pt_regs *regs)
{
	const int tgid = static_cast<int>(regs->bx), pid = static_cast<int>(regs->cx);
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, static_cast<int>(regs->dx));
}

// rt_sigqueueinfo(tgid, sig, info)
long __ia32_sys_rt_sigqueueinfo(const struct pt_regs *regs)
{
	const int tgid = static_cast<int>(regs->bx), sig = static_cast<int>(regs->cx);
	struct siginfo info;
	const int err = queueinfo_record(&info, reinterpret_cast<const void __user *>(regs->dx), sig, tgid);
	if (err)
		return err;
	struct pid *p = find_get_pid(tgid);
	const int ret = p ? kill_pid_info(sig, &info, p) : -ESRCH;
	put_pid(p);
	return ret;
}

// rt_tgsigqueueinfo(tgid, tid, sig, info)
long __ia32_sys_rt_tgsigqueueinfo(const struct pt_regs *regs)
{
	const int tgid = static_cast<int>(regs->bx), pid = static_cast<int>(regs->cx), sig = static_cast<int>(regs->dx);
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	struct siginfo info;
	const int err = queueinfo_record(&info, reinterpret_cast<const void __user *>(regs->si), sig, pid);
	if (err)
		return err;
	return do_send_specific(tgid, pid, sig, &info);
}

int kill_pgrp(struct pid *pid, int sig, int priv)
{
	_raw_read_lock(&tasklist_lock);
	const int ret = __kill_pgrp_info(sig, priv ? SEND_PRIV : SEND_NOINFO, pid);
	_raw_read_unlock(&tasklist_lock);
	return ret;
}

// rt_sigaction(sig, new, old, size)
long __ia32_sys_rt_sigaction(const struct pt_regs *regs)
{
	const int sig = static_cast<int>(regs->bx);
	auto *uact = reinterpret_cast<const struct user_sigaction __user *>(regs->cx);
	auto *uoact = reinterpret_cast<struct user_sigaction __user *>(regs->dx);
	if (regs->si != 8)
		return -EINVAL;
	struct k_sigaction act = {}, oact = {};
	if (uact) {
		struct user_sigaction u;
		if (copy_from_user(&u, uact, sizeof(u)))
			return -EFAULT;
		act.handler = u.handler;
		act.flags = u.flags;
		act.restorer = u.restorer;
		act.mask.sig = u.mask[0] | static_cast<u64>(u.mask[1]) << 32;
	}
	if (do_sigaction(sig, uact ? &act : nullptr, uoact ? &oact : nullptr))
		return -EINVAL;
	if (uoact) {
		const struct user_sigaction u = {static_cast<u32>(oact.handler), static_cast<u32>(oact.flags),
						 static_cast<u32>(oact.restorer),
						 {static_cast<u32>(oact.mask.sig), static_cast<u32>(oact.mask.sig >> 32)}};
		if (copy_to_user(uoact, &u, sizeof(u)))
			return -EFAULT;
	}
	return 0;
}

// rt_sigprocmask(how, new, old, size)
long __ia32_sys_rt_sigprocmask(const struct pt_regs *regs)
{
	auto *nset = reinterpret_cast<const u64 __user *>(regs->cx);
	auto *oset = reinterpret_cast<u64 __user *>(regs->dx);
	if (regs->si != 8)
		return -EINVAL;
	const u64 old = current->blocked_mask;
	if (nset) {
		u64 set;
		if (copy_from_user(&set, nset, sizeof(set)))
			return -EFAULT;
		const int err = sigprocmask(static_cast<int>(regs->bx), set & ~SIG_KERNEL_ONLY_MASK, nullptr);
		if (err)
			return err;
	}
	if (oset && copy_to_user(oset, &old, sizeof(old)))
		return -EFAULT;
	return 0;
}

// rt_sigpending(set, size)
long __ia32_sys_rt_sigpending(const struct pt_regs *regs)
{
	auto *uset = reinterpret_cast<void __user *>(regs->bx);
	const unsigned long size = regs->cx;
	if (size > 8)
		return -EINVAL;
	_raw_spin_lock_irq(&current->handlers->lock);
	u64 pending = current->private_pending.signal.sig | current->group->group_pending.signal.sig;
	_raw_spin_unlock_irq(&current->handlers->lock);
	pending &= current->blocked_mask;
	return copy_to_user(uset, &pending, size) ? -EFAULT : 0;
}

// What the fault handler asks of the current task's signals.
bool fatal_signal_pending_current() { return __fatal_signal_pending(current); }
bool signal_pending_current() { return signal_pending(current); }
bool unhandled_signal_current(int sig) { return unhandled_signal(current, sig); }

// pidfd_send_signal(pidfd, sig, info, flags): a signal to the process (or
// thread, or process group) a pidfd stands for.
namespace {
constexpr unsigned int PIDFD_SCOPE_THREAD = 1, PIDFD_SCOPE_PROCESS = 2, PIDFD_SCOPE_PROCESS_GROUP = 4;

// Whether the pid can be seen from the caller's pid namespace.
bool pid_visible(struct pid *pid)
{
	struct pid_namespace *active = task_active_pid_ns(current);
	for (struct pid_namespace *ns = pid->level_numbers[pid->level].ns; ns; ns = ns->parent)
		if (ns == active)
			return true;
	return false;
}

// A record given to pidfd_send_signal: it keeps its own number, which must
// be sig; one that claims to come from the kernel or from kill may only go
// to the caller's own thread or process.
int pidfd_record(struct siginfo *info, const void __user *uinfo, int sig, struct pid *pid, enum pid_type type)
{
	if (copy_from_user(info, uinfo, sizeof(*info)))
		return -EFAULT;
	if (!known_siginfo_layout(static_cast<unsigned int>(info->si_signo), info->si_code)) {
		const int zero = check_zeroed_user(static_cast<const char __user *>(uinfo) + sizeof(*info),
						   SI_USER_SIZE - sizeof(*info));
		if (zero < 0)
			return -EFAULT;
		if (!zero)
			return -E2BIG;
	}
	if (info->si_signo != sig)
		return -EINVAL;
	if ((task_pid(current) != pid || type > PID_TGROUP) && (info->si_code >= 0 || info->si_code == SI_THREAD_KILL))
		return -EPERM;
	return 0;
}

int kill_pid_thread(int sig, struct siginfo *info, struct pid *pid)
{
	rcu_read_lock();
	struct task_struct *p = pid_task(pid, PID_THREAD);
	int error = p ? check_kill_permission(sig, info, p) : -ESRCH;
	if (!error && sig)
		error = do_send_sig_info(sig, info, p, PID_THREAD);
	rcu_read_unlock();
	return error;
}
} // namespace

long __ia32_sys_pidfd_send_signal(const struct pt_regs *regs)
{
	const int sig = static_cast<int>(regs->cx);
	const void __user *uinfo = reinterpret_cast<const void __user *>(regs->dx);
	const unsigned int flags = static_cast<unsigned int>(regs->si);
	if (flags & ~(PIDFD_SCOPE_THREAD | PIDFD_SCOPE_PROCESS | PIDFD_SCOPE_PROCESS_GROUP))
		return -EINVAL;
	if (flags & (flags - 1))
		return -EINVAL;
	struct fd f = fdget(static_cast<unsigned int>(regs->bx));
	if (fd_empty(f))
		return -EBADF;
	long ret;
	struct pid *pid = pidfd_pid(fd_file(f));
	if (IS_ERR(pid)) {
		ret = PTR_ERR(pid);
	} else if (!pid_visible(pid)) {
		ret = -EINVAL;
	} else {
		enum pid_type type;
		if (flags == PIDFD_SCOPE_THREAD || (!flags && (fd_file(f)->f_flags & PIDFD_THREAD)))
			type = PID_THREAD;
		else if (flags == PIDFD_SCOPE_PROCESS_GROUP)
			type = PID_PGROUP;
		else
			type = PID_TGROUP;
		struct siginfo info;
		if (uinfo)
			ret = pidfd_record(&info, uinfo, sig, pid, type);
		else {
			info = kill_record(sig, type == PID_THREAD ? SI_THREAD_KILL : SI_USER);
			ret = 0;
		}
		if (!ret) {
			if (type == PID_PGROUP) {
				_raw_read_lock(&tasklist_lock);
				ret = __kill_pgrp_info(sig, &info, pid);
				_raw_read_unlock(&tasklist_lock);
			} else if (type == PID_THREAD) {
				ret = kill_pid_thread(sig, &info, pid);
			} else {
				ret = kill_pid_info(sig, &info, pid);
			}
		}
	}
	fdput(f);
	return ret;
}

struct sigqueue *sigqueue_alloc(void)
{
	return sigqueue_alloc_for(-1, current, GFP_KERNEL, false, SQ_PREALLOC);
}

void sigqueue_free_timer(struct sigqueue *q)
{
	if (!q)
		return;
	struct sighand_table *sighand = current->handlers;
	const unsigned long flags = _raw_spin_lock_irqsave(&sighand->lock);
	// A queued entry belongs to the pending list until it is dequeued;
	// then, no longer marked as allocated in advance, it is freed.
	q->flags &= ~SQ_PREALLOC;
	const bool queued = !list_empty(&q->link);
	_raw_spin_unlock_irqrestore(&sighand->lock, flags);
	if (!queued)
		sigqueue_free(q);
}

int send_sigqueue(struct sigqueue *q, struct pid *pid, enum pid_type type)
{
	const int sig = q->info.si_signo;
	int ret = -1;
	rcu_read_lock();
	struct task_struct *t = pid_task(pid, type);
	unsigned long flags;
	if (!t || !lock_task_sighand(t, &flags)) {
		rcu_read_unlock();
		return ret;
	}
	ret = 1;
	if (prepare_signal(sig, t, false)) {
		ret = 0;
		if (!list_empty(&q->link)) {
			// Still pending from an earlier expiry (the timer was set
			// again meanwhile): count an overrun.
			q->info.timer.overrun++;
		} else {
			q->info.timer.overrun = 0;
			struct pending_signals *pending = type != PID_THREAD ? &t->group->group_pending : &t->private_pending;
			list_add_tail(&q->link, &pending->list);
			sigaddset(&pending->signal, sig);
			if (waitqueue_active(&t->handlers->signalfd_wqh))
				wake_up(&t->handlers->signalfd_wqh);
			complete_signal(sig, t, type);
		}
	}
	_raw_spin_unlock_irqrestore(&t->handlers->lock, flags);
	rcu_read_unlock();
	return ret;
}

namespace {
void flush_itimer_signals_queue(struct pending_signals *pending)
{
	u64 signal = pending->signal.sig, retain = 0;
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &pending->list, link) {
		if (q->info.si_code == SI_TIMER) {
			signal &= ~sig_bit(q->info.si_signo);
			list_del_init(&q->link);
			sigqueue_free(q);
		} else {
			retain |= sig_bit(q->info.si_signo);
		}
	}
	// A signal stays pending while another entry of it remains.
	pending->signal.sig = signal | retain;
}
} // namespace

void flush_itimer_signals(void)
{
	struct task_struct *tsk = current;
	const unsigned long flags = _raw_spin_lock_irqsave(&tsk->handlers->lock);
	flush_itimer_signals_queue(&tsk->private_pending);
	flush_itimer_signals_queue(&tsk->group->group_pending);
	_raw_spin_unlock_irqrestore(&tsk->handlers->lock, flags);
}
