// Entry and exit work on the processor: context tracking around interrupts
// in idle, the exit loop, user-return notifiers and the dispatch settings.
#include <kavro/context_tracking.h>
#include <kavro/entry-common.h>
#include <kavro/errno.h>
#include <kavro/irqflags.h>
#include <kavro/ktest.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <x86/io.h>
#include <x86/ptrace.h>

KTEST(entry_work, interrupt_in_idle_is_watched_for_its_duration)
{
	struct context_tracking *ct = this_cpu_context_tracking();
	unsigned long flags = irqflags::save();
	KEXPECT_TRUE(ct->state & CT_RCU_WATCHING);
	ct_idle_enter();
	KEXPECT_FALSE(ct->state & CT_RCU_WATCHING);
	KEXPECT_EQ(ct->irq_depth, 0);
	ct_irq_enter();
	KEXPECT_TRUE(ct->state & CT_RCU_WATCHING);
	KEXPECT_EQ(ct->irq_depth, 1);
	ct_nmi_enter();
	KEXPECT_EQ(ct->irq_depth, 3);
	ct_nmi_exit();
	KEXPECT_EQ(ct->irq_depth, 1);
	ct_irq_exit();
	KEXPECT_FALSE(ct->state & CT_RCU_WATCHING);
	KEXPECT_EQ(ct->irq_depth, 0);
	ct_idle_exit();
	KEXPECT_TRUE(ct->state & CT_RCU_WATCHING);
	KEXPECT_EQ(ct->state & 3, CT_STATE_KERNEL);
	KEXPECT_EQ(ct->process_depth, 1);
	KEXPECT_EQ(ct->irq_depth, CT_NESTING_IRQ_NONIDLE);
	irqflags::restore(flags);
}

namespace {
int fired;
struct user_return_notifier self_removing, plain;
void remove_self(struct user_return_notifier *urn)
{
	fired++;
	user_return_notifier_unregister(urn);
}
void count_only(struct user_return_notifier *) { fired++; }
} // namespace

KTEST(entry_work, notifier_removing_itself_does_not_stop_the_others)
{
	outb(0xff, 0x21);
	outb(0xff, 0xa1);
	fired = 0;
	self_removing.on_user_return = remove_self;
	plain.on_user_return = count_only;
	user_return_notifier_register(&plain);
	user_return_notifier_register(&self_removing); // head of the list
	unsigned long *ti = &current->thread_flags;
	KEXPECT_TRUE(*ti & TIF_FLAG_USER_RETURN);
	struct pt_regs regs = {};
	regs.cs = 0x73;
	const unsigned long flags = irqflags::save();
	irqentry_exit_to_user_mode(&regs);
	KEXPECT_EQ(fired, 2);
	irqentry_exit_to_user_mode(&regs);
	KEXPECT_EQ(fired, 3);
	user_return_notifier_unregister(&plain);
	KEXPECT_FALSE(*ti & TIF_FLAG_USER_RETURN);
	irqflags::restore(flags);
}

KTEST(entry_work, exit_loop_runs_pending_work_until_none_is_left)
{
	outb(0xff, 0x21);
	outb(0xff, 0xa1);
	unsigned long *ti = &current->thread_flags;
	__atomic_fetch_or(ti, TIF_FLAG_RESUME_WORK, __ATOMIC_SEQ_CST);
	struct pt_regs regs = {};
	const unsigned long flags = irqflags::save();
	unsigned long left = exit_to_user_mode_loop(&regs, *ti);
	KEXPECT_FALSE(left & EXIT_TO_USER_MODE_WORK);
	KEXPECT_FALSE(*ti & TIF_FLAG_RESUME_WORK);
	KEXPECT_TRUE(irqflags::disabled());
	irqflags::restore(flags);
}

KTEST(entry_work, dispatch_settings_are_checked)
{
	struct {
		unsigned long mode, offset, len, selector;
		int result;
	} const cases[] = {
		{0, 0, 0, 0, 0},	 {0, 1, 0, 0, -EINVAL},	 {0, 0, 0, 0x1000, -EINVAL}, {2, 0, 0, 0, -EINVAL},
		{1, 0x1000, 0, 0, -EINVAL}, {1, 0, 0, 0, 0},	 {1, 0x1000, 0x100, 0xc0000000, -EFAULT},
		{1, 0x1000, 0x100, 0x2000, 0}, {0, 0, 0, 0, 0},
	};
	for (const auto &c : cases) {
		KEXPECT_EQ(set_syscall_user_dispatch(c.mode, c.offset, c.len, reinterpret_cast<char *>(c.selector)),
			   c.result);
	}
	KEXPECT_FALSE(current->syscall_work & SYSCALL_WORK_USER_DISPATCH);
	// A call from inside the allowed range is never dispatched.
	set_syscall_user_dispatch(1, 0x1000, 0x100, nullptr);
	struct pt_regs regs = {};
	regs.ip = 0x1010;
	regs.orig_ax = 20;
	KEXPECT_EQ(syscall_trace_enter(&regs, 20, SYSCALL_WORK_USER_DISPATCH), 20);
	// From outside, with no selector, it is dispatched: the call is rolled back.
	regs.ip = 0x3000;
	KEXPECT_EQ(syscall_trace_enter(&regs, 20, SYSCALL_WORK_USER_DISPATCH), -1);
	KEXPECT_EQ(regs.ax, 20ul);
	KEXPECT_TRUE(current->syscall_dispatch.dispatch_pending);
	// The dispatched call is reported by a SIGSYS for this thread; the
	// test takes it back before anything delivers it.
	KEXPECT_TRUE(sigismember(&current->private_pending.signal, SIGSYS));
	flush_signals(current);
	set_syscall_user_dispatch(0, 0, 0, nullptr);
}
