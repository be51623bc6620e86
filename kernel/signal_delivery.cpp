// Signal delivery: the next signal in its fixed order, default actions
// (ignore, group stop, exit), the hand-over of handlers to the frame code,
// the group-stop protocol with its parent notices, and forced signals.
#include <kavro/bug.h>
#include <kavro/coredump.h>
#include <kavro/cred.h>
#include <kavro/dump_stack.h>
#include <kavro/entry-common.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/pid.h>
#include <kavro/printk.h>
#include <kavro/restart_block.h>
#include <kavro/posix_timers.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <kavro/ptrace.h>
#include <x86/traps.h>

#include "signal_internal.h"

int print_fatal_signals;

namespace {

// The lowest signal not in mask, synchronous ones first, classic before
// real-time.
int next_signal(const struct pending_signals *pending, u64 mask)
{
	const u64 p = pending->signal.sig & ~mask;
	u32 x = static_cast<u32>(p);
	if (x) {
		if (x & SYNCHRONOUS_MASK)
			x &= static_cast<u32>(SYNCHRONOUS_MASK);
		return __builtin_ctz(x) + 1;
	}
	const u32 hi = static_cast<u32>(p >> 32);
	return hi ? __builtin_ctz(hi) + 33 : 0;
}

// Takes the oldest entry of sig; the signal stays pending while another
// entry for it remains. A signal without an entry gets a plain record.
void collect_signal(int sig, struct pending_signals *list, struct siginfo *info)
{
	struct sigqueue *q, *first = nullptr;
	bool more = false;
	list_for_each_entry(q, &list->list, link) {
		if (q->info.si_signo != sig)
			continue;
		if (first) {
			more = true;
			break;
		}
		first = q;
	}
	if (!more)
		sigdelset(&list->signal, sig);
	if (first) {
		list_del_init(&first->link);
		*info = first->info;
		sigqueue_free(first);
	} else {
		*info = {};
		info->si_signo = sig;
		info->si_code = SI_USER;
	}
}

int __dequeue_signal(struct pending_signals *pending, u64 mask, struct siginfo *info)
{
	const int sig = next_signal(pending, mask);
	if (sig)
		collect_signal(sig, pending, info);
	return sig;
}

// A fault's signal, raised by the kernel for this thread, goes before
// everything else; the same signal sent from user space does not.
int dequeue_synchronous_signal(struct siginfo *info)
{
	struct task_struct *tsk = current;
	struct pending_signals *pending = &tsk->private_pending;
	if (!(pending->signal.sig & ~tsk->blocked_mask & SYNCHRONOUS_MASK))
		return 0;
	struct sigqueue *q, *sync = nullptr;
	list_for_each_entry(q, &pending->list, link) {
		if (q->info.si_code > SI_USER && sig_in_class(q->info.si_signo, SYNCHRONOUS_MASK)) {
			sync = q;
			break;
		}
	}
	if (!sync)
		return 0;
	bool more = false;
	for (q = list_next_entry(sync, link); &q->link != &pending->list; q = list_next_entry(q, link)) {
		if (q->info.si_signo == sync->info.si_signo) {
			more = true;
			break;
		}
	}
	if (!more) {
		sigdelset(&pending->signal, sync->info.si_signo);
		recalc_sigpending();
	}
	list_del_init(&sync->link);
	*info = sync->info;
	sigqueue_free(sync);
	return info->si_signo;
}

void set_special_state(unsigned int state)
{
	struct task_struct *t = current;
	const unsigned long flags = _raw_spin_lock_irqsave(&t->pi_lock);
	WRITE_ONCE(t->__state, state);
	_raw_spin_unlock_irqrestore(&t->pi_lock, flags);
}

void notify_parent_cldstop(int why)
{
	_raw_read_lock(&tasklist_lock);
	do_notify_parent_cldstop(current, false, why);
	// A traced group leader's tracer outside the parent's group hears of
	// it too.
	struct task_struct *leader = current->group_head;
	if (leader->trace_flags && leader->report_parent->group != leader->birth_parent->group)
		do_notify_parent_cldstop(leader, true, why);
	_raw_read_unlock(&tasklist_lock);
}

// The group stop; called with the table lock held, which it releases
// when it returns true (it stopped and has been resumed).
bool do_signal_stop(int signr)
{
	struct task_struct *tsk = current;
	struct thread_group_struct *sig = tsk->group;
	if (!(tsk->job_control_bits & JC_STOP_PENDING)) {
		const unsigned int gstop = JC_STOP_PENDING | JC_STOP_CONSUME;
		if (!(tsk->job_control_bits & JC_STOP_DEQUEUED) || (sig->group_flags & GF_GROUP_EXIT))
			return false;
		if (!(sig->group_flags & GF_STOP_STOPPED))
			sig->group_exit_status = signr;
		sig->group_stop_count = 0;
		if (task_set_jobctl_pending(tsk, static_cast<unsigned int>(signr) | gstop))
			sig->group_stop_count++;
		struct task_struct *t;
		list_for_each_entry(t, &sig->thread_list, group_link) {
			if (t == tsk || (t->job_control_bits & JC_STOPPED))
				continue;
			if (task_set_jobctl_pending(t, static_cast<unsigned int>(signr) | gstop)) {
				sig->group_stop_count++;
				// A seized thread's tracer hears of the stop.
				if (t->trace_flags & TRACE_SEIZED)
					ptrace_trap_notify(t);
				else
					signal_wake_up(t, false);
			}
		}
	}
	// A traced thread reports the stop to its tracer in a trap instead.
	if (tsk->trace_flags) {
		tsk->job_control_bits |= JC_TRAP_STOP;
		return false;
	}
	const bool notify = task_participate_group_stop(tsk);
	tsk->job_control_bits |= JC_STOPPED;
	set_special_state(TASK_WAKEKILL | __TASK_STOPPED);
	_raw_spin_unlock_irq(&tsk->handlers->lock);
	if (notify)
		notify_parent_cldstop(CLD_STOPPED);
	schedule();
	return true;
}

void print_fatal_signal(int signr)
{
	struct pt_regs *regs = task_pt_regs(current);
	pr_info("%s: potentially unexpected fatal signal %d.\n", current->comm, signr);
	pr_info("code at %08lx: ", regs->ip);
	for (int i = 0; i < 16; i++) {
		unsigned char insn;
		if (copy_from_user(&insn, reinterpret_cast<const void __user *>(regs->ip + i), 1))
			break;
		pr_cont("%02x ", insn);
	}
	pr_cont("\n");
	show_regs(regs);
}

int __init print_fatal_signals_setup(char *str)
{
	int value;
	if (str && !kstrtoint(str, 0, &value))
		print_fatal_signals = value;
	return 1;
}

const struct ctl_table signal_table[] = {
	{"print-fatal-signals", &print_fatal_signals, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};

int __init signal_sysctls_init()
{
	__register_sysctl_init("kernel", signal_table, "signal_table", ARRAY_SIZE(signal_table));
	return 0;
}

// How a forced signal treats the handler in force.
enum class force_handler { as_set, sig_dfl, exit };

int force_sig_info_to_task(struct siginfo *info, struct task_struct *t, force_handler handler)
{
	const int sig = info->si_signo;
	unsigned long flags;
	struct sighand_table *sighand = lock_task_sighand(t, &flags);
	if (!sighand)
		return -ESRCH;
	struct k_sigaction *action = &sighand->actions[sig - 1];
	const bool ignored = action->handler == SIG_IGN_HANDLER;
	const bool is_blocked = t->blocked_mask & sig_bit(sig);
	if (is_blocked || ignored || handler != force_handler::as_set) {
		action->handler = SIG_DFL_HANDLER;
		if (handler == force_handler::exit)
			action->flags |= SA_LOCKED_DEFAULT;
		if (is_blocked) {
			t->blocked_mask &= ~sig_bit(sig);
			set_tsk_thread_flag(t, TIF_SIGPENDING);
		}
	}
	// A task that cannot ignore the signal is killable by it.
	if (action->handler == SIG_DFL_HANDLER)
		t->group->group_flags &= ~GF_UNKILLABLE;
	const int ret = send_signal_locked(sig, info, t, PID_THREAD);
	_raw_spin_unlock_irqrestore(&sighand->lock, flags);
	return ret;
}

void kernel_record(struct siginfo *info, int sig)
{
	*info = {};
	info->si_signo = sig;
	info->si_code = SI_FROM_KERNEL;
}
} // namespace

bool task_participate_group_stop(struct task_struct *task)
{
	struct thread_group_struct *sig = task->group;
	const bool consume = task->job_control_bits & JC_STOP_CONSUME;
	task_clear_jobctl_pending(task, JC_STOP_PENDING);
	if (!consume)
		return false;
	if (!WARN_ON_ONCE(sig->group_stop_count == 0))
		sig->group_stop_count--;
	if (!sig->group_stop_count && !(sig->group_flags & GF_STOP_STOPPED)) {
		sig->group_flags = (sig->group_flags & ~(GF_STOP_STOPPED | GF_STOP_CONTINUED | GF_CLD_MASK)) |
				   GF_STOP_STOPPED;
		return true;
	}
	return false;
}

void do_notify_parent_cldstop(struct task_struct *tsk, bool for_tracer, int why)
{
	struct task_struct *parent;
	if (for_tracer) {
		parent = tsk->report_parent;
	} else {
		tsk = tsk->group_head;
		parent = tsk->birth_parent;
	}
	if (!parent || !parent->handlers)
		return;
	struct siginfo info = {};
	info.si_signo = SIGCHLD;
	info.si_code = why;
	info.chld.pid = __task_pid_nr_ns(tsk, PID_THREAD, task_active_pid_ns(parent));
	info.chld.uid = tsk->real_cred->uid.val;
	switch (why) {
	case CLD_CONTINUED:
		info.chld.status = SIGCONT;
		break;
	case CLD_STOPPED:
		info.chld.status = tsk->group->group_exit_status & 0x7f;
		break;
	default:
		info.chld.status = tsk->exit_status & 0x7f;
		break;
	}
	struct sighand_table *sighand = parent->handlers;
	const unsigned long flags = _raw_spin_lock_irqsave(&sighand->lock);
	const struct k_sigaction &ka = sighand->actions[SIGCHLD - 1];
	if (ka.handler != SIG_IGN_HANDLER && !(ka.flags & SA_NOCLDSTOP))
		send_signal_locked(SIGCHLD, &info, parent, PID_TGROUP);
	__wake_up_parent(tsk, parent);
	_raw_spin_unlock_irqrestore(&sighand->lock, flags);
}

__setup("print-fatal-signals=", print_fatal_signals_setup);
late_initcall(signal_sysctls_init);

bool task_set_jobctl_pending(struct task_struct *t, unsigned int mask)
{
	if (t->flags & PF_EXITING)
		return false;
	if (mask & JC_STOP_SIGMASK)
		t->job_control_bits &= ~JC_STOP_SIGMASK;
	t->job_control_bits |= mask;
	return true;
}

void task_clear_jobctl_pending(struct task_struct *t, unsigned int mask)
{
	if (mask & JC_STOP_PENDING)
		mask |= JC_STOP_CONSUME | JC_STOP_DEQUEUED;
	t->job_control_bits &= ~mask;
}

int dequeue_signal(u64 mask, struct siginfo *info, enum pid_type *type)
{
	struct task_struct *tsk = current;
	*type = PID_THREAD;
	int signr = __dequeue_signal(&tsk->private_pending, mask, info);
	if (!signr) {
		*type = PID_TGROUP;
		signr = __dequeue_signal(&tsk->group->group_pending, mask, info);
	}
	recalc_sigpending();
	if (!signr)
		return 0;
	if (sig_kernel_stop(signr))
		tsk->job_control_bits |= JC_STOP_DEQUEUED;
	// A periodic real interval timer starts its next period.
	if (*type == PID_TGROUP && signr == SIGALRM)
		itimer_real_dequeued(tsk->group);
	// A periodic POSIX timer is re-armed as its signal is taken; the
	// timer's lock comes before the handler lock.
	if (info->si_code == SI_TIMER && info->timer.sys_private) {
		_raw_spin_unlock(&tsk->handlers->lock);
		posixtimer_rearm(info);
		_raw_spin_lock(&tsk->handlers->lock);
		info->timer.sys_private = 0;
	}
	return signr;
}

bool get_signal(struct signal_delivery *ksig)
{
	struct task_struct *tsk = current;
	struct sighand_table *sighand = tsk->handlers;
	struct thread_group_struct *signal = tsk->group;
	int signr;

	clear_tsk_thread_flag(tsk, TIF_NOTIFY_SIGNAL);
	task_work_run();
	if (!task_sigpending(tsk))
		return false;
relock:
	_raw_spin_lock_irq(&sighand->lock);
	if (signal->group_flags & GF_CLD_MASK) {
		const int why = (signal->group_flags & GF_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
		signal->group_flags &= ~GF_CLD_MASK;
		_raw_spin_unlock_irq(&sighand->lock);
		notify_parent_cldstop(why);
		goto relock;
	}
	for (;;) {
		if (signal->group_flags & GF_GROUP_EXIT) {
			signr = SIGKILL;
			sigdelset(&tsk->private_pending.signal, SIGKILL);
			recalc_sigpending();
			kernel_record(&ksig->info, SIGKILL);
			goto fatal;
		}
		if ((tsk->job_control_bits & JC_STOP_PENDING) && do_signal_stop(0))
			goto relock;
		if (tsk->job_control_bits & (JC_TRAP_STOP | JC_TRAP_NOTIFY)) {
			do_jobctl_trap();
			_raw_spin_unlock_irq(&sighand->lock);
			goto relock;
		}

		signr = dequeue_synchronous_signal(&ksig->info);
		if (!signr) {
			enum pid_type type;
			signr = dequeue_signal(tsk->blocked_mask, &ksig->info, &type);
		}
		if (!signr)
			break;
		// A traced task shows the signal to its tracer first, which may
		// cancel or change it.
		if (tsk->trace_flags && signr != SIGKILL) {
			signr = ptrace_signal(signr, &ksig->info);
			if (!signr)
				continue;
		}

		{
			struct k_sigaction *ka = &sighand->actions[signr - 1];
			if (ka->handler == SIG_IGN_HANDLER)
				continue;
			if (ka->handler != SIG_DFL_HANDLER) {
				ksig->action = *ka;
				if (ka->flags & SA_RESETHAND)
					ka->handler = SIG_DFL_HANDLER;
				break;
			}
		}
		if (sig_kernel_ignore(signr))
			continue;
		if ((signal->group_flags & GF_UNKILLABLE) && !sig_kernel_only(signr))
			continue;
		if (sig_kernel_stop(signr)) {
			// Job-control stops of an orphaned process group are dropped.
			if (signr != SIGSTOP) {
				_raw_spin_unlock_irq(&sighand->lock);
				if (is_current_pgrp_orphaned())
					goto relock;
				_raw_spin_lock_irq(&sighand->lock);
			}
			if (do_signal_stop(signr))
				goto relock;
			continue;
		}
fatal:
		_raw_spin_unlock_irq(&sighand->lock);
		tsk->flags |= PF_SIGNALED;
		if (sig_kernel_coredump(signr)) {
			if (print_fatal_signals)
				print_fatal_signal(signr);
			do_coredump(&ksig->info);
		}
		if (tsk->flags & PF_USER_WORKER)
			return true;
		do_group_exit(signr);
	}
	_raw_spin_unlock_irq(&sighand->lock);
	ksig->signo = signr;
	return signr > 0;
}

void signal_setup_done(int failed, struct signal_delivery *ksig, int stepping)
{
	struct task_struct *tsk = current;
	if (failed) {
		force_sigsegv(ksig->signo);
		return;
	}
	tsk->restore_mask_pending = false;
	u64 blocked = tsk->blocked_mask | ksig->action.mask.sig;
	if (!(ksig->action.flags & SA_NODEFER))
		blocked |= sig_bit(ksig->signo);
	set_current_blocked(blocked);
	if (tsk->altstack_flags & SS_AUTODISARM) {
		tsk->altstack_sp = 0;
		tsk->altstack_size = 0;
		tsk->altstack_flags = SS_DISABLE;
	}
	if (stepping)
		ptrace_notify(SIGTRAP, 0);
}

void exit_signals(struct task_struct *tsk)
{
	if (thread_group_empty(tsk) || (tsk->group->group_flags & GF_GROUP_EXIT)) {
		tsk->flags |= PF_EXITING;
		return;
	}
	_raw_spin_lock_irq(&tsk->handlers->lock);
	tsk->flags |= PF_EXITING;
	bool notify = false;
	// The group signals it does not block go to threads that take them.
	if (task_sigpending(tsk))
		retarget_shared_pending(tsk, ~tsk->blocked_mask);
	if (tsk->job_control_bits & JC_STOP_PENDING)
		notify = task_participate_group_stop(tsk);
	_raw_spin_unlock_irq(&tsk->handlers->lock);
	if (notify)
		notify_parent_cldstop(CLD_STOPPED);
}

void set_current_blocked(u64 newset) { __set_current_blocked(newset); }

int force_sig_info(struct siginfo *info) { return force_sig_info_to_task(info, current, force_handler::as_set); }

void force_sig(int sig)
{
	struct siginfo info;
	kernel_record(&info, sig);
	force_sig_info(&info);
}

int force_sig_fault(int sig, int code, void *addr)
{
	struct siginfo info = {};
	info.si_signo = sig;
	info.si_code = code;
	info.fault.addr = reinterpret_cast<unsigned long>(addr);
	return force_sig_info(&info);
}

void force_sigsegv(int sig)
{
	struct siginfo info;
	kernel_record(&info, SIGSEGV);
	// A fault while delivering SIGSEGV itself: its handler cannot help.
	force_sig_info_to_task(&info, current, sig == SIGSEGV ? force_handler::sig_dfl : force_handler::as_set);
}

void force_exit_sig(int sig)
{
	struct siginfo info;
	kernel_record(&info, sig);
	force_sig_info_to_task(&info, current, force_handler::exit);
}

// A fatal signal that no handler can catch: its default action runs (the
// process ends) whatever the handler in force.
void force_fatal_sig(int sig)
{
	struct siginfo info;
	kernel_record(&info, sig);
	force_sig_info_to_task(&info, current, force_handler::sig_dfl);
}

void force_sig_user_dispatch(unsigned long ip, int syscall_nr)
{
	constexpr int SYS_USER_DISPATCH = 2;
	struct siginfo info = {};
	info.si_signo = SIGSYS;
	info.si_code = SYS_USER_DISPATCH;
	info.words[0] = static_cast<u32>(ip);      // call address
	info.words[1] = static_cast<u32>(syscall_nr);
	info.words[2] = 0x40000003;               // the 32-bit x86 audit architecture
	force_sig_info(&info);
}

long do_no_restart_syscall(struct restart_block *) { return -EINTR; }

struct restart_block *current_restart_block(void) { return &current->restart; }
