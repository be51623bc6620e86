// The signal system calls beyond sending and the real-time handler and
// mask calls: the old-style forms, the waits (pause, sigsuspend,
// sigtimedwait), the alternate stack and restart_syscall.
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/ktime.h>
#include <kavro/restart_block.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/sigframe.h>

#include "signal_internal.h"

namespace {
constexpr unsigned long USER_TOP = 0xc0000000UL;
// Sleeps are allowed this much slack.
constexpr u64 WAIT_SLACK_NS = 50000;

// The alternate-stack record: base, flags, size.
struct user_stack {
	u32 ss_sp;
	s32 ss_flags;
	u32 ss_size;
};

// The old action record: handler, mask word, flags, restorer.
struct old_sigaction {
	u32 handler;
	u32 mask;
	u32 flags;
	u32 restorer;
};

int sas_ss_flags(unsigned long sp)
{
	if (!current->altstack_size)
		return SS_DISABLE;
	return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

// Sleeps until a signal or notification is pending.
void sleep_until_signal(void)
{
	while (!signal_pending(current)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		if (signal_pending(current)) {
			__set_current_state(TASK_RUNNING);
			break;
		}
		schedule();
	}
}

long do_sigsuspend(u64 newset)
{
	struct task_struct *t = current;
	t->restore_mask = t->blocked_mask;
	set_current_blocked(newset & ~SIG_KERNEL_ONLY_MASK);
	sleep_until_signal();
	t->restore_mask_pending = true;
	return -ERESTARTNOHAND;
}

// Reads a time-out: 64-bit or 32-bit seconds, then nanoseconds. KTIME_MAX
// stands for no limit.
int read_timeout(const void __user *uts, bool old, ktime_t *out)
{
	s64 sec, nsec;
	if (old) {
		s32 ts[2];
		if (copy_from_user(ts, uts, sizeof(ts)))
			return -EFAULT;
		sec = ts[0], nsec = ts[1];
	} else {
		s64 ts[2];
		if (copy_from_user(ts, uts, sizeof(ts)))
			return -EFAULT;
		sec = ts[0], nsec = static_cast<s32>(ts[1]);
	}
	if (sec < 0 || nsec < 0 || nsec > 999999999)
		return -EINVAL;
	*out = sec >= 9223372036LL ? KTIME_MAX : sec * 1000000000LL + nsec;
	return 0;
}

int do_sigtimedwait(u64 which, struct siginfo *info, const ktime_t *timeout)
{
	struct task_struct *tsk = current;
	which &= ~SIG_KERNEL_ONLY_MASK;
	const u64 mask = ~which;
	enum pid_type type;

	_raw_spin_lock_irq(&tsk->handlers->lock);
	int sig = dequeue_signal(mask, info, &type);
	if (!sig && (!timeout || *timeout)) {
		// Unblock the wanted signals while waiting, so they wake us.
		tsk->saved_blocked_mask = tsk->blocked_mask;
		tsk->blocked_mask &= ~which;
		recalc_sigpending();
		_raw_spin_unlock_irq(&tsk->handlers->lock);

		int ret = 0;
		if (timeout && *timeout != KTIME_MAX) {
			ktime_t to = *timeout;
			__set_current_state(TASK_INTERRUPTIBLE);
			ret = schedule_hrtimeout_range(&to, WAIT_SLACK_NS, HRTIMER_MODE_REL);
		} else {
			__set_current_state(TASK_INTERRUPTIBLE);
			if (!signal_pending(tsk))
				schedule();
			__set_current_state(TASK_RUNNING);
			ret = -EINTR;
		}

		_raw_spin_lock_irq(&tsk->handlers->lock);
		tsk->blocked_mask = tsk->saved_blocked_mask;
		tsk->saved_blocked_mask = 0;
		recalc_sigpending();
		sig = dequeue_signal(mask, info, &type);
		_raw_spin_unlock_irq(&tsk->handlers->lock);
		if (sig)
			return sig;
		return ret ? -EINTR : -EAGAIN;
	}
	_raw_spin_unlock_irq(&tsk->handlers->lock);
	return sig ? sig : -EAGAIN;
}

long sigtimedwait_call(const struct pt_regs *regs, bool old)
{
	auto *uthese = reinterpret_cast<const u64 __user *>(regs->bx);
	auto *uinfo = reinterpret_cast<void __user *>(regs->cx);
	auto *uts = reinterpret_cast<const void __user *>(regs->dx);
	if (regs->si != 8)
		return -EINVAL;
	u64 these;
	if (copy_from_user(&these, uthese, sizeof(these)))
		return -EFAULT;
	ktime_t timeout = 0;
	if (uts) {
		const int err = read_timeout(uts, old, &timeout);
		if (err)
			return err;
	}
	struct siginfo info;
	const int ret = do_sigtimedwait(these, &info, uts ? &timeout : nullptr);
	if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info))
		return -EFAULT;
	return ret;
}
} // namespace

int set_user_sigmask(const u64 __user *umask, size_t sigsetsize)
{
	if (!umask)
		return 0;
	if (sigsetsize != sizeof(u64))
		return -EINVAL;
	u64 mask;
	if (copy_from_user(&mask, umask, sizeof(mask)))
		return -EFAULT;
	struct task_struct *t = current;
	t->restore_mask = t->blocked_mask;
	t->restore_mask_pending = true;
	set_current_blocked(mask & ~SIG_KERNEL_ONLY_MASK);
	return 0;
}

void restore_saved_sigmask_unless(bool interrupted)
{
	struct task_struct *t = current;
	// An interrupted call leaves the restore to signal delivery, which
	// first runs the handlers under the call's mask.
	if (interrupted || !t->restore_mask_pending)
		return;
	t->restore_mask_pending = false;
	set_current_blocked(t->restore_mask);
}

bool on_sig_stack(unsigned long sp)
{
	const struct task_struct *t = current;
	if (t->altstack_flags & SS_AUTODISARM)
		return false;
	return sp > t->altstack_sp && sp - t->altstack_sp <= t->altstack_size;
}

int do_sigaltstack(const void __user *uss, void __user *uoss, unsigned long sp, size_t min_ss_size)
{
	struct task_struct *t = current;
	struct user_stack old = {static_cast<u32>(t->altstack_sp), sas_ss_flags(sp) | static_cast<s32>(t->altstack_flags & SS_AUTODISARM),
				 static_cast<u32>(t->altstack_size)};
	if (uss) {
		struct user_stack ss;
		if (copy_from_user(&ss, uss, sizeof(ss)))
			return -EFAULT;
		if (on_sig_stack(sp))
			return -EPERM;
		const unsigned int flags = static_cast<unsigned int>(ss.ss_flags);
		const unsigned int mode = flags & ~SS_AUTODISARM;
		if (mode != 0 && mode != SS_ONSTACK && mode != SS_DISABLE)
			return -EINVAL;
		if (t->altstack_sp != ss.ss_sp || t->altstack_size != ss.ss_size || t->altstack_flags != flags) {
			unsigned long base = ss.ss_sp;
			size_t size = ss.ss_size;
			_raw_spin_lock_irq(&t->handlers->lock);
			if (mode == SS_DISABLE) {
				base = 0;
				size = 0;
			} else if (size < min_ss_size || !sigaltstack_size_valid(size)) {
				_raw_spin_unlock_irq(&t->handlers->lock);
				return -ENOMEM;
			}
			t->altstack_sp = base;
			t->altstack_size = size;
			t->altstack_flags = flags;
			_raw_spin_unlock_irq(&t->handlers->lock);
		}
	}
	if (uoss && copy_to_user(uoss, &old, sizeof(old)))
		return -EFAULT;
	return 0;
}

int restore_altstack(const void __user *uss)
{
	struct user_stack ss;
	if (copy_from_user(&ss, uss, sizeof(ss)))
		return -EFAULT;
	(void)do_sigaltstack(uss, nullptr, task_pt_regs(current)->sp, MINSIGSTKSZ);
	return 0;
}

int __save_altstack(void __user *uss, unsigned long sp)
{
	struct task_struct *t = current;
	const struct user_stack ss = {static_cast<u32>(t->altstack_sp),
				      sas_ss_flags(sp) | static_cast<s32>(t->altstack_flags & SS_AUTODISARM),
				      static_cast<u32>(t->altstack_size)};
	return copy_to_user(uss, &ss, sizeof(ss)) ? -EFAULT : 0;
}

// sigaltstack(new, old)
long __ia32_sys_sigaltstack(const struct pt_regs *regs)
{
	return do_sigaltstack(reinterpret_cast<const void __user *>(regs->bx), reinterpret_cast<void __user *>(regs->cx),
			      regs->sp, MINSIGSTKSZ);
}

long __ia32_sys_pause(const struct pt_regs *)
{
	sleep_until_signal();
	return -ERESTARTNOHAND;
}

// rt_sigsuspend(set, size)
long __ia32_sys_rt_sigsuspend(const struct pt_regs *regs)
{
	if (regs->cx != 8)
		return -EINVAL;
	u64 set;
	if (copy_from_user(&set, reinterpret_cast<const void __user *>(regs->bx), sizeof(set)))
		return -EFAULT;
	return do_sigsuspend(set);
}

// sigsuspend(unused, unused, mask)
long __ia32_sys_sigsuspend(const struct pt_regs *regs) { return do_sigsuspend(static_cast<u32>(regs->dx)); }

long __ia32_sys_rt_sigtimedwait(const struct pt_regs *regs) { return sigtimedwait_call(regs, false); }
long __ia32_sys_rt_sigtimedwait_time32(const struct pt_regs *regs) { return sigtimedwait_call(regs, true); }

// signal(sig, handler): the previous handler.
long __ia32_sys_signal(const struct pt_regs *regs)
{
	struct k_sigaction act = {}, old = {};
	act.handler = regs->cx;
	act.flags = SA_RESETHAND | SA_NODEFER;
	const int ret = do_sigaction(static_cast<int>(regs->bx), &act, &old);
	return ret ? ret : static_cast<long>(old.handler);
}

// sigaction(sig, new, old) with the old 16-byte records.
long __ia32_sys_sigaction(const struct pt_regs *regs)
{
	auto *uact = reinterpret_cast<const struct old_sigaction __user *>(regs->cx);
	auto *uoact = reinterpret_cast<struct old_sigaction __user *>(regs->dx);
	auto outside = [](const void __user *p) {
		const unsigned long a = reinterpret_cast<unsigned long>(p);
		return a >= USER_TOP || USER_TOP - a < sizeof(struct old_sigaction);
	};
	struct k_sigaction act = {}, oact = {};
	if (uact) {
		struct old_sigaction o;
		if (outside(uact) || copy_from_user(&o, uact, sizeof(o)))
			return -EFAULT;
		act.handler = o.handler;
		act.flags = o.flags;
		act.restorer = o.restorer;
		act.mask.sig = o.mask;
	}
	if (uoact && outside(uoact))
		return -EFAULT;
	const int ret = do_sigaction(static_cast<int>(regs->bx), uact ? &act : nullptr, uoact ? &oact : nullptr);
	if (!uact && !uoact)
		return ret;
	if (ret)
		return -EINVAL;
	if (uoact) {
		const struct old_sigaction o = {static_cast<u32>(oact.handler), static_cast<u32>(oact.mask.sig),
						static_cast<u32>(oact.flags), static_cast<u32>(oact.restorer)};
		if (copy_to_user(uoact, &o, sizeof(o)))
			return -EFAULT;
	}
	return 0;
}

// sigprocmask(how, new, old) on the low 32 signals.
long __ia32_sys_sigprocmask(const struct pt_regs *regs)
{
	auto *nset = reinterpret_cast<const u32 __user *>(regs->cx);
	auto *oset = reinterpret_cast<u32 __user *>(regs->dx);
	const u64 old = current->blocked_mask;
	if (nset) {
		u32 set;
		if (copy_from_user(&set, nset, sizeof(set)))
			return -EFAULT;
		const u64 high = old & 0xffffffff00000000ULL;
		u64 now = old;
		switch (static_cast<int>(regs->bx)) {
		case 0:
			now = old | set;
			break;
		case 1:
			now = old & ~static_cast<u64>(set);
			break;
		case 2:
			now = high | set;
			break;
		default:
			return -EINVAL;
		}
		set_current_blocked(now);
	}
	const u32 old_low = static_cast<u32>(old);
	if (oset && copy_to_user(oset, &old_low, sizeof(old_low)))
		return -EFAULT;
	return 0;
}

// sigpending(set): the low word of the blocked pending signals.
long __ia32_sys_sigpending(const struct pt_regs *regs)
{
	_raw_spin_lock_irq(&current->handlers->lock);
	u64 pending = current->private_pending.signal.sig | current->group->group_pending.signal.sig;
	_raw_spin_unlock_irq(&current->handlers->lock);
	const u32 low = static_cast<u32>(pending & current->blocked_mask);
	return copy_to_user(reinterpret_cast<void __user *>(regs->bx), &low, sizeof(low)) ? -EFAULT : 0;
}

long __ia32_sys_restart_syscall(const struct pt_regs *)
{
	struct restart_block *restart = &current->restart;
	return restart->fn ? restart->fn(restart) : do_no_restart_syscall(restart);
}
