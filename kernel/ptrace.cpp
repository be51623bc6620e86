// Process tracing: the access check, attaching and detaching, trace stops
// and what a tracer may do to a stopped tracee (memory, signals, options,
// register sets); the architecture's own requests are in the x86 layer.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/entry-common.h>
#include <kavro/errno.h>
#include <kavro/mutex.h>
#include <kavro/pid.h>
#include <kavro/printk.h>
#include <kavro/ptrace.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <kavro/binfmts.h>
#include <kavro/wait_bit.h>
#include <x86/ptrace.h>

#include "signal_internal.h"

namespace {
constexpr long PTRACE_TRACEME = 0, PTRACE_PEEKTEXT = 1, PTRACE_PEEKDATA = 2, PTRACE_POKETEXT = 4,
	       PTRACE_POKEDATA = 5, PTRACE_CONT = 7, PTRACE_KILL = 8, PTRACE_SINGLESTEP = 9, PTRACE_ATTACH = 16,
	       PTRACE_DETACH = 17, PTRACE_OLDSETOPTIONS = 21, PTRACE_SYSCALL = 24, PTRACE_SYSEMU = 31,
	       PTRACE_SYSEMU_SINGLESTEP = 32, PTRACE_SINGLEBLOCK = 33, PTRACE_SETOPTIONS = 0x4200,
	       PTRACE_GETEVENTMSG = 0x4201, PTRACE_GETSIGINFO = 0x4202, PTRACE_SETSIGINFO = 0x4203,
	       PTRACE_GETREGSET = 0x4204, PTRACE_SETREGSET = 0x4205, PTRACE_SEIZE = 0x4206,
	       PTRACE_INTERRUPT = 0x4207, PTRACE_LISTEN = 0x4208, PTRACE_GETSIGMASK = 0x420a, PTRACE_SETSIGMASK = 0x420b,
	       PTRACE_SECCOMP_GET_FILTER = 0x420c, PTRACE_SECCOMP_GET_METADATA = 0x420d, PTRACE_PEEKSIGINFO = 0x4209,
	       PTRACE_GET_SYSCALL_INFO = 0x420e;
constexpr unsigned long OPTIONS_VALID = 0x1000ff;
constexpr unsigned long OPTION_SUSPEND_FILTERS = 0x200000;
constexpr unsigned long SEIZE_VALID = 0xff | 0x100000 | OPTION_SUSPEND_FILTERS;
constexpr unsigned int TASK_TRACED_STATE = TASK_WAKEKILL | __TASK_TRACED;

bool is_traced_by(struct task_struct *child, struct task_struct *tracer)
{
	return child->trace_flags && child->report_parent == tracer;
}

void set_state_locked(struct task_struct *t, unsigned int state)
{
	const unsigned long flags = _raw_spin_lock_irqsave(&t->pi_lock);
	WRITE_ONCE(t->__state, state);
	_raw_spin_unlock_irqrestore(&t->pi_lock, flags);
}

// The bit a tracer waits on while a tracee moves into a trap.
unsigned long *trapping_word(struct task_struct *t) { return reinterpret_cast<unsigned long *>(&t->job_control_bits); }
constexpr int JC_TRAPPING_BIT = 21;
static_assert(JC_TRAPPING == 1u << JC_TRAPPING_BIT && sizeof(unsigned long) == sizeof(unsigned int));

void clear_trapping(struct task_struct *t)
{
	if (t->job_control_bits & JC_TRAPPING) {
		t->job_control_bits &= ~JC_TRAPPING;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		wake_up_bit(trapping_word(t), JC_TRAPPING_BIT);
	}
}

// The trace stop: the current task sleeps until its tracer resumes it (or
// it is killed or detached) and returns what the tracer left in its
// exit_status (the signal to deliver). A job-control trap (why
// CLD_STOPPED) also takes the thread's part in a pending group stop. A
// task that does not stop (no longer traced, or dying) keeps a signal it
// stops for and has nothing to deliver after an event. Called and returns
// with the signal-table lock held, interrupts off.
int ptrace_stop(int exit_code, int why, unsigned long message, struct siginfo *info, bool for_signal)
{
	struct task_struct *t = current;
	if (!t->trace_flags || __fatal_signal_pending(t))
		return for_signal ? exit_code : 0;
	t->stop_siginfo = info;
	t->trace_message = message;
	t->exit_status = exit_code;
	set_state_locked(t, TASK_TRACED_STATE);
	t->job_control_bits |= JC_TRACED;
	bool gstop_done = false;
	if (why == CLD_STOPPED && (t->job_control_bits & JC_STOP_PENDING))
		gstop_done = task_participate_group_stop(t);
	t->job_control_bits &= ~JC_TRAP_STOP;
	if (info && (info->si_code >> 8) == PTRACE_EVENT_STOP)
		t->job_control_bits &= ~JC_TRAP_NOTIFY;
	// Seen as traced before a tracer waiting in attach goes on.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	clear_trapping(t);
	_raw_spin_unlock_irq(&t->handlers->lock);

	_raw_read_lock(&tasklist_lock);
	if (t->trace_flags)
		do_notify_parent_cldstop(t, true, why);
	// The real parent hears of a completed group stop unless it is the
	// tracer, which just did.
	if (gstop_done && (!t->trace_flags || t->report_parent->group != t->birth_parent->group))
		do_notify_parent_cldstop(t, false, CLD_STOPPED);
	_raw_read_unlock(&tasklist_lock);
	// A detach or a fatal signal meanwhile has cleared JC_TRACED and woken
	// the task: the sleep ends at once.
	schedule();

	_raw_spin_lock_irq(&t->handlers->lock);
	exit_code = t->exit_status;
	t->exit_status = 0;
	t->stop_siginfo = nullptr;
	t->trace_message = 0;
	t->job_control_bits &= ~(JC_TRACED | JC_LISTENING | JC_PTRACE_FROZEN);
	// Whatever woke it may have left signal work: look again.
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	return exit_code;
}

// A stop built from a record of the thread's own (events and traps).
int ptrace_do_notify(int signr, int exit_code, int why, unsigned long message)
{
	struct task_struct *t = current;
	struct siginfo info = {};
	info.si_signo = signr;
	info.si_code = exit_code;
	info.kill.pid = task_pid_vnr(t);
	info.kill.uid = current_cred()->uid.val;
	return ptrace_stop(exit_code, why, message, &info, false);
}

// A tracer's resumption of child with signal data.
void resume_tracee(struct task_struct *child, int data)
{
	const unsigned long flags = _raw_spin_lock_irqsave(&child->handlers->lock);
	child->exit_status = data;
	child->job_control_bits &= ~JC_TRACED;
	wake_up_state(child, __TASK_TRACED);
	_raw_spin_unlock_irqrestore(&child->handlers->lock, flags);
}

// Whether a stop's code came from an event or system-call stop (its
// record carries the code) rather than from a signal.
bool event_stop(struct task_struct *child)
{
	return child->stop_siginfo && child->stop_siginfo->si_code == child->exit_status;
}

// Freezes a traced child in its stop for a request: 0 or -ESRCH.
int ptrace_check_attach(struct task_struct *child, bool ignore_state)
{
	int ret = -ESRCH;
	_raw_read_lock(&tasklist_lock);
	if (is_traced_by(child, current) && child->handlers) {
		if (ignore_state) {
			ret = 0;
		} else {
			const unsigned long flags = _raw_spin_lock_irqsave(&child->handlers->lock);
			// After an exec from another thread the stop still names
			// the thread's old pid: not this tracee as addressed.
			const bool stale_pid =
				child->exit_status == (SIGTRAP | (PTRACE_EVENT_EXEC << 8)) &&
				child->trace_message !=
					static_cast<unsigned long>(__task_pid_nr_ns(child, PID_THREAD, task_active_pid_ns(current)));
			if ((child->job_control_bits & JC_TRACED) && !(child->job_control_bits & JC_LISTENING) &&
			    !__fatal_signal_pending(child) && !stale_pid) {
				child->job_control_bits |= JC_PTRACE_FROZEN;
				set_state_locked(child, __TASK_TRACED);
				ret = 0;
			}
			_raw_spin_unlock_irqrestore(&child->handlers->lock, flags);
		}
	}
	_raw_read_unlock(&tasklist_lock);
	if (!ret && !ignore_state && !wait_task_inactive(child, __TASK_TRACED)) {
		WARN_ON_ONCE(1);
		ret = -ESRCH;
	}
	return ret;
}

void ptrace_unfreeze_traced(struct task_struct *child)
{
	struct sighand_table *sighand = READ_ONCE(child->handlers);
	if (!sighand)
		return;
	const unsigned long flags = _raw_spin_lock_irqsave(&sighand->lock);
	if (child->job_control_bits & JC_PTRACE_FROZEN) {
		child->job_control_bits &= ~JC_PTRACE_FROZEN;
		if (__fatal_signal_pending(child)) {
			child->job_control_bits &= ~JC_TRACED;
			wake_up_state(child, __TASK_TRACED);
		} else if (child->job_control_bits & JC_TRACED) {
			set_state_locked(child, TASK_TRACED_STATE);
		}
	}
	_raw_spin_unlock_irqrestore(&sighand->lock, flags);
}

int ptrace_traceme()
{
	int ret = -EPERM;
	_raw_write_lock_irq(&tasklist_lock);
	struct task_struct *t = current;
	if (!t->trace_flags) {
		ret = 0;
		if (!(t->birth_parent->flags & PF_EXITING)) {
			t->trace_flags = TRACE_ATTACHED;
			__ptrace_link(t, t->birth_parent, current_cred());
		}
	}
	_raw_write_unlock_irq(&tasklist_lock);
	return ret;
}

int ptrace_attach(struct task_struct *task, long request, unsigned long addr, unsigned long flags)
{
	const bool seize = request == PTRACE_SEIZE;
	unsigned int trace_flags = TRACE_ATTACHED;
	if (seize) {
		if (addr || (flags & ~SEIZE_VALID))
			return -EIO;
		if (flags & OPTION_SUSPEND_FILTERS)
			return -EINVAL;
		trace_flags = TRACE_ATTACHED | TRACE_SEIZED | static_cast<unsigned int>(flags << TRACE_OPT_SHIFT);
	}
	if ((task->flags & PF_KTHREAD) || task->group == current->group)
		return -EPERM;
	struct thread_group_struct *group = task->group;
	if (mutex_lock_interruptible(&group->cred_guard_mutex))
		return -ERESTARTNOINTR;
	int ret = __ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS);
	if (!ret) {
		_raw_write_lock_irq(&tasklist_lock);
		if (task->exit_state || task->trace_flags || !task->handlers) {
			ret = -EPERM;
		} else {
			task->trace_flags = trace_flags;
			__ptrace_link(task, current, current_cred());
			_raw_spin_lock(&task->handlers->lock);
			if (!seize)
				send_signal_locked(SIGSTOP, SEND_PRIV, task, PID_THREAD);
			// A task in a group stop moves to a trace stop, which the
			// tracer then sees; attach returns once it is there.
			if ((task->job_control_bits & JC_STOPPED) &&
			    task_set_jobctl_pending(task, JC_TRAP_STOP | JC_TRAPPING)) {
				task->job_control_bits &= ~JC_STOPPED;
				signal_wake_up_state(task, __TASK_STOPPED);
			}
			_raw_spin_unlock(&task->handlers->lock);
		}
		_raw_write_unlock_irq(&tasklist_lock);
	}
	mutex_unlock(&group->cred_guard_mutex);
	if (!ret && (READ_ONCE(task->job_control_bits) & JC_TRAPPING))
		out_of_line_wait_on_bit(trapping_word(task), JC_TRAPPING_BIT, bit_wait, TASK_KILLABLE);
	return ret;
}

bool valid_signal_data(unsigned long data) { return data <= 64; }

int ptrace_resume(struct task_struct *child, long request, unsigned long data)
{
	if (!valid_signal_data(data))
		return -EIO;
	if (request == PTRACE_SYSCALL)
		__atomic_fetch_or(&child->syscall_work, SYSCALL_WORK_TRACE, __ATOMIC_SEQ_CST);
	else
		__atomic_fetch_and(&child->syscall_work, ~SYSCALL_WORK_TRACE, __ATOMIC_SEQ_CST);
	if (request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP)
		__atomic_fetch_or(&child->syscall_work, SYSCALL_WORK_EMULATE, __ATOMIC_SEQ_CST);
	else
		__atomic_fetch_and(&child->syscall_work, ~SYSCALL_WORK_EMULATE, __ATOMIC_SEQ_CST);
	if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP || request == PTRACE_SINGLEBLOCK)
		user_enable_single_step(child);
	else
		user_disable_single_step(child);
	// Stopped at a signal: the tracer's data replaces the signal; at an
	// event or system-call stop it is a signal to send.
	resume_tracee(child, static_cast<int>(data));
	return 0;
}

// Whether child must be released by the caller after detaching.
bool ptrace_detach_dead(struct task_struct *tracer, struct task_struct *p)
{
	__ptrace_unlink(p);
	if (p->exit_state != EXIT_ZOMBIE)
		return false;
	bool dead = !thread_group_leader(p);
	if (!dead && thread_group_empty(p)) {
		if (p->birth_parent->group != tracer->group) {
			dead = do_notify_parent(p, p->death_signal);
		} else {
			const struct k_sigaction &ka = tracer->handlers->actions[SIGCHLD - 1];
			if (ka.handler == SIG_IGN_HANDLER || (ka.flags & SA_NOCLDWAIT)) {
				__wake_up_parent(p, tracer);
				dead = true;
			}
		}
	}
	if (dead)
		p->exit_state = EXIT_DEAD;
	return dead;
}

int ptrace_detach(struct task_struct *child, unsigned long data)
{
	if (!valid_signal_data(data))
		return -EIO;
	ptrace_disable(child);
	_raw_write_lock_irq(&tasklist_lock);
	WARN_ON(!child->trace_flags || child->exit_state);
	child->exit_status = static_cast<int>(data);
	child->job_control_bits &= ~JC_PTRACE_FROZEN;
	__ptrace_unlink(child);
	_raw_write_unlock_irq(&tasklist_lock);
	return 0;
}

int ptrace_setoptions(struct task_struct *child, unsigned long data)
{
	if (data & ~OPTIONS_VALID)
		return -EINVAL;
	const unsigned int keep = child->trace_flags & ~TRACE_OPT_MASK;
	WRITE_ONCE(child->trace_flags, keep | static_cast<unsigned int>(data << TRACE_OPT_SHIFT));
	return 0;
}

// Copies the current stop's record out (get) or replaces it.
int ptrace_stop_record(struct task_struct *child, struct siginfo *info, bool get)
{
	unsigned long flags;
	if (!lock_task_sighand(child, &flags))
		return -ESRCH;
	int ret = -EINVAL;
	if (child->stop_siginfo) {
		if (get)
			*info = *child->stop_siginfo;
		else
			*child->stop_siginfo = *info;
		ret = 0;
	}
	_raw_spin_unlock_irqrestore(&child->handlers->lock, flags);
	return ret;
}

// Queued signal records of the tracee (private queue, or the group's with
// flag 1), from position off on: the number copied to data.
long ptrace_peek_siginfo(struct task_struct *child, unsigned long addr, unsigned long data)
{
	struct {
		u64 off;
		u32 flags;
		s32 nr;
	} arg;
	static_assert(sizeof(arg) == 16);
	if (copy_from_user(&arg, reinterpret_cast<const void __user *>(addr), sizeof(arg)))
		return -EFAULT;
	if (arg.flags > 1 || arg.nr < 0)
		return -EINVAL;
	if (arg.off > 0x7fffffff)
		return 0;
	struct pending_signals *queue = arg.flags ? &child->group->group_pending : &child->private_pending;
	long i = 0;
	for (; i < arg.nr; i++) {
		struct siginfo info;
		bool found = false;
		u64 pos = arg.off + static_cast<u64>(i);
		const unsigned long flags = _raw_spin_lock_irqsave(&child->handlers->lock);
		struct sigqueue *q;
		list_for_each_entry(q, &queue->list, link) {
			if (!pos--) {
				info = q->info;
				found = true;
				break;
			}
		}
		_raw_spin_unlock_irqrestore(&child->handlers->lock, flags);
		if (!found)
			break;
		if (copy_siginfo_to_user(reinterpret_cast<char __user *>(data) + SI_USER_SIZE * i, &info))
			return i ? i : -EFAULT;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	return i;
}

// The system-call information record of a tracee in a system-call stop
// (entry or exit, as the stop's record and message say): the record's full
// size, of which at most size bytes are copied.
long ptrace_get_syscall_info(struct task_struct *child, unsigned long size, void __user *data)
{
	u8 info[84] = {};
	const struct pt_regs *regs = task_pt_regs(child);
	u8 op = 0;
	if (child->stop_siginfo && child->stop_siginfo->si_code == (SIGTRAP | 0x80))
		op = child->trace_message == 1 ? 1 : child->trace_message == 2 ? 2 : 0;
	auto put64 = [&info](unsigned int off, u64 v) { __builtin_memcpy(info + off, &v, 8); };
	const u32 arch = 0x40000003;
	info[0] = op;
	__builtin_memcpy(info + 4, &arch, 4);
	put64(8, regs->ip);
	put64(16, regs->sp);
	unsigned long len = 24;
	if (op == 1) {
		put64(24, regs->orig_ax);
		const unsigned long args[6] = {regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp};
		for (unsigned int i = 0; i < 6; i++)
			put64(32 + 8 * i, args[i]);
		len = 80;
	} else if (op == 2) {
		const s64 rval = static_cast<s32>(regs->ax);
		put64(24, static_cast<u64>(rval));
		info[32] = rval >= -4095 && rval < 0;
		len = 33;
	}
	if (copy_to_user(data, info, size < len ? size : len))
		return -EFAULT;
	return static_cast<long>(len);
}

struct iovec32 {
	u32 base;
	u32 len;
};

int ptrace_regset(struct task_struct *child, long request, unsigned int type, struct iovec32 *kiov)
{
	const struct register_set_view *view = task_user_regset_view(child);
	unsigned int idx = 0;
	for (; idx < view->set_count; idx++)
		if (view->sets[idx].note_type == type)
			break;
	if (idx == view->set_count)
		return -EINVAL;
	const struct register_set *set = &view->sets[idx];
	if (kiov->len % set->unit_size)
		return -EINVAL;
	const u32 full = set->unit_count * set->unit_size;
	if (kiov->len > full)
		kiov->len = full;
	void __user *base = reinterpret_cast<void __user *>(static_cast<unsigned long>(kiov->base));
	if (request == PTRACE_GETREGSET)
		return copy_regset_to_user(child, view, idx, kiov->len, base);
	if (!set->set_op)
		return -EOPNOTSUPP;
	if (!access_ok(base, kiov->len))
		return -EFAULT;
	return set->set_op(child, set, 0, kiov->len, nullptr, base);
}
} // namespace

int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	const bool fs = mode & PTRACE_MODE_FS_CREDS;
	if (fs == !!(mode & PTRACE_MODE_REAL_CREDS)) {
		WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
		return -EPERM;
	}
	if (task->group == current->group)
		return 0;
	const struct cred *c = current_cred();
	const struct cred *t = get_task_cred(task);
	const kuid_t uid = fs ? c->fsuid : c->uid;
	const kgid_t gid = fs ? c->fsgid : c->gid;
	const bool same = uid_eq(uid, t->euid) && uid_eq(uid, t->suid) && uid_eq(uid, t->uid) &&
			  gid_eq(gid, t->egid) && gid_eq(gid, t->sgid) && gid_eq(gid, t->gid);
	put_cred(t);
	auto may_trace = [mode]() {
		return (mode & PTRACE_MODE_NO_AUDIT) ? ns_capable_noaudit(current_cred()->user_ns, CAP_SYS_PTRACE)
						      : capable(CAP_SYS_PTRACE);
	};
	if (!same && !may_trace())
		return -EPERM;
	// Credentials before dumpability, pairing with the credential commit.
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	struct mm_struct *mm = READ_ONCE(task->mm);
	const bool user_dumpable = mm ? get_dumpable(mm) == DUMPABLE_USER : READ_ONCE(task->exited_mm_user_dumpable);
	if (!user_dumpable && !may_trace())
		return -EPERM;
	return 0;
}

bool ptrace_may_access(struct task_struct *task, unsigned int mode) { return __ptrace_may_access(task, mode) == 0; }

void __ptrace_link(struct task_struct *child, struct task_struct *new_parent, const struct cred *)
{
	BUG_ON(!list_empty(&child->trace_link));
	list_add(&child->trace_link, &new_parent->traced_list);
	child->report_parent = new_parent;
}

void __ptrace_unlink(struct task_struct *child)
{
	BUG_ON(!child->trace_flags);
	__atomic_fetch_and(&child->syscall_work, ~(SYSCALL_WORK_TRACE | SYSCALL_WORK_EMULATE), __ATOMIC_SEQ_CST);
	child->report_parent = child->birth_parent;
	list_del_init(&child->trace_link);
	struct sighand_table *sighand = child->handlers;
	if (!sighand) {
		child->trace_flags = 0;
		return;
	}
	_raw_spin_lock(&sighand->lock);
	child->trace_flags = 0;
	child->job_control_bits &= ~(JC_TRAP_STOP | JC_TRAP_NOTIFY | JC_PTRACE_FROZEN | JC_LISTENING);
	clear_trapping(child);
	if (!(child->flags & PF_EXITING) &&
	    ((child->group->group_flags & GF_STOP_STOPPED) || child->group->group_stop_count))
		child->job_control_bits |= JC_STOP_PENDING;
	if ((child->job_control_bits & JC_STOP_PENDING) || (child->job_control_bits & JC_TRACED)) {
		child->job_control_bits &= ~JC_TRACED;
		signal_wake_up_state(child, __TASK_TRACED);
	}
	_raw_spin_unlock(&sighand->lock);
}

void exit_ptrace(struct task_struct *tracer, struct list_head *dead)
{
	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, &tracer->traced_list, trace_link) {
		if (p->trace_flags & TRACE_OPT_EXITKILL)
			send_sig_info(SIGKILL, SEND_PRIV, p);
		// An event or system-call stop has no signal to deliver once
		// nobody reads it.
		if ((p->job_control_bits & JC_TRACED) && event_stop(p))
			p->exit_status = 0;
		if (ptrace_detach_dead(tracer, p))
			list_add(&p->trace_link, dead);
	}
}

void ptrace_init_task(struct task_struct *child, bool ptrace)
{
	child->trace_flags = 0;
	child->trace_message = 0;
	__atomic_fetch_and(&child->syscall_work, ~(SYSCALL_WORK_TRACE | SYSCALL_WORK_EMULATE), __ATOMIC_SEQ_CST);
	user_disable_single_step(child);
	if (!ptrace || !current->trace_flags)
		return;
	child->trace_flags = current->trace_flags;
	__ptrace_link(child, current->report_parent, current_cred());
	if (!(child->trace_flags & TRACE_SEIZED)) {
		sigaddset(&child->private_pending.signal, SIGSTOP);
		set_tsk_thread_flag(child, TIF_SIGPENDING);
	}
}

unsigned long task_ptrace_flags(struct task_struct *t) { return READ_ONCE(t->trace_flags); }

int ptrace_notify(int exit_code, unsigned long message)
{
	struct task_struct *t = current;
	if (!READ_ONCE(t->trace_flags))
		return 0;
	_raw_spin_lock_irq(&t->handlers->lock);
	int sig = ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED, message);
	_raw_spin_unlock_irq(&t->handlers->lock);
	if (__fatal_signal_pending(t) || !valid_signal_data(static_cast<unsigned long>(sig)))
		return 0;
	return sig;
}

void ptrace_event(int event, unsigned long message)
{
	const unsigned int flags = READ_ONCE(current->trace_flags);
	if (flags && ptrace_event_enabled(flags, event)) {
		ptrace_notify(SIGTRAP | (event << 8), message);
	} else if (event == PTRACE_EVENT_EXEC && (flags & (TRACE_ATTACHED | TRACE_SEIZED)) == TRACE_ATTACHED) {
		// Traced the classic way: an exec stops with a plain SIGTRAP.
		send_sig(SIGTRAP, current, 0);
	}
}

void do_jobctl_trap(void)
{
	struct task_struct *t = current;
	struct thread_group_struct *sig = t->group;
	int signr = static_cast<int>(t->job_control_bits & JC_STOP_SIGMASK);
	// Nobody to report to (detached meanwhile), or dying: no trap.
	if (!t->trace_flags || __fatal_signal_pending(t)) {
		t->job_control_bits &= ~(JC_TRAP_STOP | JC_TRAP_NOTIFY);
		clear_trapping(t);
		return;
	}
	if (t->trace_flags & TRACE_SEIZED) {
		// Outside a group stop the trap reports SIGTRAP.
		if (!sig->group_stop_count && !(sig->group_flags & GF_STOP_STOPPED))
			signr = SIGTRAP;
		WARN_ON_ONCE(!signr);
		ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED, 0);
	} else {
		WARN_ON_ONCE(!signr);
		ptrace_stop(signr, CLD_STOPPED, 0, nullptr, false);
	}
}

void ptrace_trap_notify(struct task_struct *t)
{
	WARN_ON_ONCE(!(t->trace_flags & TRACE_SEIZED));
	if (!(t->flags & PF_EXITING) && !__fatal_signal_pending(t))
		t->job_control_bits |= JC_TRAP_NOTIFY;
	signal_wake_up_state(t, (t->job_control_bits & JC_LISTENING) ? __TASK_TRACED : 0);
}

int ptrace_signal(int signr, struct siginfo *info)
{
	struct task_struct *t = current;
	t->job_control_bits |= JC_STOP_DEQUEUED;
	signr = ptrace_stop(signr, CLD_TRAPPED, 0, info, true);
	if (!signr || __fatal_signal_pending(t))
		return 0;
	// The tracer chose another signal: it comes from the tracer.
	if (signr != info->si_signo) {
		*info = {};
		info->si_signo = signr;
		info->si_code = SI_USER;
		struct task_struct *tracer = t->report_parent;
		info->kill.pid = __task_pid_nr_ns(tracer, PID_TGROUP, task_active_pid_ns(t));
		info->kill.uid = tracer->real_cred->uid.val;
	}
	// A blocked signal waits in the queue again.
	if (t->blocked_mask & sig_bit(signr)) {
		send_signal_locked(signr, info, t, PID_THREAD);
		return 0;
	}
	return signr;
}

int ptrace_access_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	struct mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	int ret = 0;
	if (is_traced_by(tsk, current) &&
	    (get_dumpable(mm) == DUMPABLE_USER || ns_capable(current_cred()->user_ns, CAP_SYS_PTRACE)))
		ret = access_remote_vm(mm, addr, buf, len, gup_flags | FOLL_FORCE);
	mmput(mm);
	return ret;
}

int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
	u32 word;
	if (ptrace_access_vm(tsk, addr, &word, sizeof(word), 0) != sizeof(word))
		return -EIO;
	return put_user(word, reinterpret_cast<u32 __user *>(data));
}

int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
	u32 word = static_cast<u32>(data);
	return ptrace_access_vm(tsk, addr, &word, sizeof(word), FOLL_WRITE) == sizeof(word) ? 0 : -EIO;
}

long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	void __user *udata = reinterpret_cast<void __user *>(data);
	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		return generic_ptrace_peekdata(child, addr, data);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return generic_ptrace_pokedata(child, addr, data);
	case PTRACE_OLDSETOPTIONS:
	case PTRACE_SETOPTIONS:
		return ptrace_setoptions(child, data);
	case PTRACE_GETEVENTMSG:
		return put_user(static_cast<u32>(child->trace_message), static_cast<u32 __user *>(udata));
	case PTRACE_GETSIGINFO: {
		struct siginfo info;
		int ret = ptrace_stop_record(child, &info, true);
		if (!ret)
			ret = copy_siginfo_to_user(udata, &info);
		return ret;
	}
	case PTRACE_SETSIGINFO: {
		struct siginfo info;
		int ret = copy_siginfo_from_user(&info, udata);
		if (!ret)
			ret = ptrace_stop_record(child, &info, false);
		return ret;
	}
	case PTRACE_GETSIGMASK:
	case PTRACE_SETSIGMASK: {
		if (addr != sizeof(u64))
			return -EINVAL;
		if (request == PTRACE_GETSIGMASK) {
			const u64 mask = child->restore_mask_pending ? child->restore_mask : child->blocked_mask;
			return copy_to_user(udata, &mask, sizeof(mask)) ? -EFAULT : 0;
		}
		u64 mask;
		if (copy_from_user(&mask, udata, sizeof(mask)))
			return -EFAULT;
		mask &= ~(sig_bit(SIGKILL) | sig_bit(SIGSTOP));
		const unsigned long flags = _raw_spin_lock_irqsave(&child->handlers->lock);
		child->blocked_mask = mask;
		child->restore_mask_pending = false;
		_raw_spin_unlock_irqrestore(&child->handlers->lock, flags);
		return 0;
	}
	case PTRACE_INTERRUPT: {
		// A seized tracee stops in a trap of its own (a listening one
		// leaves its stop to report it).
		if (!(child->trace_flags & TRACE_SEIZED))
			return -EIO;
		unsigned long flags;
		if (!lock_task_sighand(child, &flags))
			return -EIO;
		if (task_set_jobctl_pending(child, JC_TRAP_STOP))
			signal_wake_up_state(child, (child->job_control_bits & JC_LISTENING) ? __TASK_TRACED : 0);
		_raw_spin_unlock_irqrestore(&child->handlers->lock, flags);
		return 0;
	}
	case PTRACE_LISTEN: {
		// Left in its group stop, the tracee still reports notifications.
		if (!(child->trace_flags & TRACE_SEIZED))
			return -EIO;
		unsigned long flags;
		if (!lock_task_sighand(child, &flags))
			return -EIO;
		int ret = -EIO;
		if (child->stop_siginfo && (child->stop_siginfo->si_code >> 8) == PTRACE_EVENT_STOP) {
			child->job_control_bits |= JC_LISTENING;
			// A notification already waiting is reported at once.
			if (child->job_control_bits & JC_TRAP_NOTIFY)
				signal_wake_up_state(child, __TASK_TRACED);
			ret = 0;
		}
		_raw_spin_unlock_irqrestore(&child->handlers->lock, flags);
		return ret;
	}
	case PTRACE_DETACH:
		return ptrace_detach(child, data);
	case PTRACE_SINGLESTEP:
	case PTRACE_SINGLEBLOCK:
	case PTRACE_SYSEMU:
	case PTRACE_SYSEMU_SINGLESTEP:
	case PTRACE_SYSCALL:
	case PTRACE_CONT:
		return ptrace_resume(child, request, data);
	case PTRACE_KILL:
		send_sig_info(SIGKILL, SEND_NOINFO, child);
		return 0;
	case PTRACE_GETREGSET:
	case PTRACE_SETREGSET: {
		struct iovec32 kiov;
		if (copy_from_user(&kiov, udata, sizeof(kiov)))
			return -EFAULT;
		int ret = ptrace_regset(child, request, static_cast<unsigned int>(addr), &kiov);
		if (!ret && put_user(kiov.len, &static_cast<struct iovec32 __user *>(udata)->len))
			ret = -EFAULT;
		return ret;
	}
	case PTRACE_SECCOMP_GET_FILTER:
	case PTRACE_SECCOMP_GET_METADATA:
		return -EINVAL;
	case PTRACE_PEEKSIGINFO:
		return ptrace_peek_siginfo(child, addr, data);
	case PTRACE_GET_SYSCALL_INFO:
		return ptrace_get_syscall_info(child, addr, udata);
	default:
		return -EIO;
	}
}

// ptrace(request, pid, addr, data).
long __ia32_sys_ptrace(const struct pt_regs *regs)
{
	const long request = static_cast<long>(regs->bx);
	const int pid = static_cast<int>(regs->cx);
	const unsigned long addr = regs->dx, data = regs->si;

	if (request == PTRACE_TRACEME)
		return ptrace_traceme();
	struct task_struct *child = find_get_task_by_vpid(pid);
	if (!child)
		return -ESRCH;
	long ret;
	if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
		ret = ptrace_attach(child, request, addr, data);
	} else {
		ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
		if (!ret) {
			ret = arch_ptrace(child, request, addr, data);
			if (request != PTRACE_KILL && request != PTRACE_INTERRUPT &&
			    (request != PTRACE_DETACH || ret))
				ptrace_unfreeze_traced(child);
		}
	}
	put_task_struct(child);
	return ret;
}

int regset_get_alloc(struct task_struct *target, const struct register_set *regset, unsigned int size, void **buf)
{
	*buf = nullptr;
	if (!regset->get_op)
		return -EOPNOTSUPP;
	const unsigned int full = regset->unit_count * regset->unit_size;
	if (size > full)
		size = full;
	void *p = kvzalloc(size ? size : 1, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	const int left = regset->get_op(target, regset, memory_buffer{p, size});
	if (left < 0) {
		kvfree(p);
		return left;
	}
	*buf = p;
	return static_cast<int>(size) - left;
}

int regset_get(struct task_struct *target, const struct register_set *regset, unsigned int size, void *buf)
{
	if (!regset->get_op)
		return -EOPNOTSUPP;
	const unsigned int full = regset->unit_count * regset->unit_size;
	if (size > full)
		size = full;
	const int left = regset->get_op(target, regset, memory_buffer{buf, size});
	return left < 0 ? left : static_cast<int>(size) - left;
}

int copy_regset_to_user(struct task_struct *target, const struct register_set_view *view, unsigned int setno,
			unsigned int size, void __user *data)
{
	void *buf;
	const int n = regset_get_alloc(target, &view->sets[setno], size, &buf);
	if (n < 0)
		return n;
	int ret = 0;
	if (n > 0 && copy_to_user(data, buf, static_cast<unsigned long>(n)))
		ret = -EFAULT;
	kvfree(buf);
	return ret;
}
