// Entry and exit work: what runs on every crossing between user and kernel
// mode, context tracking for RCU, syscall user dispatch and user-return
// notifiers.
#include <kavro/bug.h>
#include <kavro/context_tracking.h>
#include <kavro/entry-common.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/irqflags.h>
#include <kavro/kthread.h>
#include <kavro/ptrace.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/signal.h>
#include <kavro/smp.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {
struct context_tracking ct_records[NR_CPUS] = {
	{CT_RCU_WATCHING, 1, CT_NESTING_IRQ_NONIDLE},
	{CT_RCU_WATCHING, 1, CT_NESTING_IRQ_NONIDLE},
	{CT_RCU_WATCHING, 1, CT_NESTING_IRQ_NONIDLE},
	{CT_RCU_WATCHING, 1, CT_NESTING_IRQ_NONIDLE},
};
static_assert(NR_CPUS == 4, "one record per CPU above");

struct list_head return_notifiers[NR_CPUS];
bool return_notifiers_ready[NR_CPUS];

constexpr unsigned int NMI_ENTRY_OFFSET = 0x110000u;
constexpr unsigned long TASK_SIZE_MAX_USER = 0xbfffffffUL;

struct list_head *notifier_list()
{
	const unsigned int cpu = smp_processor_id();
	if (!return_notifiers_ready[cpu]) {
		INIT_LIST_HEAD(&return_notifiers[cpu]);
		return_notifiers_ready[cpu] = true;
	}
	return &return_notifiers[cpu];
}

inline unsigned long *ti_flags() { return &current->thread_flags; }

void report_syscall(struct pt_regs *regs, int message)
{
	struct task_struct *task = get_current();
	const unsigned long ptrace = task_ptrace_flags(task);

	if (!(ptrace & TRACE_ATTACHED))
		return;
	int signr = ptrace_notify(SIGTRAP | ((ptrace & TRACE_OPT_SYSGOOD) ? 0x80 : 0), message);
	if (signr)
		send_sig(signr, task, 1);
}

bool syscall_user_dispatch(struct pt_regs *regs)
{
	struct syscall_dispatch_record *sd = &current->syscall_dispatch;

	if (static_cast<u32>(regs->ip - sd->allowed_start) < sd->allowed_length)
		return false;
	if (arch_syscall_is_vdso_sigreturn(regs))
		return false;
	if (sd->selector_address) {
		u8 state;
		if (__get_user_nocheck_byte(&state, sd->selector_address)) {
			force_exit_sig(SIGSEGV);
			return true;
		}
		if (state == 0)
			return false;
		if (state != 1) {
			force_exit_sig(SIGSYS);
			return true;
		}
	}
	sd->dispatch_pending = true;
	regs->ax = regs->orig_ax;
	force_sig_user_dispatch(regs->ip, static_cast<int>(regs->orig_ax));
	return true;
}

void syscall_exit_work(struct pt_regs *regs, unsigned long work)
{
	struct syscall_dispatch_record *sd = &current->syscall_dispatch;

	if ((work & SYSCALL_WORK_USER_DISPATCH) && sd->dispatch_pending) {
		sd->dispatch_pending = false;
		return;
	}
	if (!(work & SYSCALL_WORK_EMULATE) && (work & SYSCALL_WORK_EXIT_TRAP)) {
		user_single_step_report(regs);
		return;
	}
	if (work & SYSCALL_WORK_TRACE)
		report_syscall(regs, 2);
}

void arch_exit_to_user_mode_prepare(struct pt_regs *regs, unsigned long ti_work)
{
	if (ti_work & TIF_FLAG_USER_RETURN)
		fire_user_return_notifiers();
	if (ti_work & TIF_FLAG_IO_BITMAP)
		tss_update_io_bitmap();
	if (ti_work & TIF_FLAG_FPU_RELOAD)
		switch_fpu_return();
	arch_exit_to_user_mode_extra();
}

__attribute__((always_inline)) inline void exit_to_user_mode_prepare(struct pt_regs *regs)
{
	unsigned long ti_work = __atomic_load_n(ti_flags(), __ATOMIC_ACQUIRE);

	if (ti_work & EXIT_TO_USER_MODE_WORK)
		ti_work = exit_to_user_mode_loop(regs, ti_work);
	arch_exit_to_user_mode_prepare(regs, ti_work);
	if (!oops_in_progress_now() && task_kmap_local_index(get_current()))
		WARN_ONCE(1, "DEBUG_LOCKS_WARN_ON(%s)", "current->kmap_ctrl.idx");
}

int dispatch_set(struct task_struct *task, unsigned long mode, unsigned long offset, unsigned long len,
		 unsigned long selector)
{
	struct syscall_dispatch_record *sd = &task->syscall_dispatch;

	switch (mode) {
	case 0:
		if (offset || len || selector)
			return -EINVAL;
		*sd = {};
		__atomic_fetch_and(&task->syscall_work, ~SYSCALL_WORK_USER_DISPATCH, __ATOMIC_SEQ_CST);
		return 0;
	case 1:
		if (offset && static_cast<u32>(offset + len) <= static_cast<u32>(offset))
			return -EINVAL;
		if (selector && selector > TASK_SIZE_MAX_USER)
			return -EFAULT;
		sd->selector_address = static_cast<u32>(selector);
		sd->allowed_start = static_cast<u32>(offset);
		sd->allowed_length = static_cast<u32>(len);
		sd->dispatch_pending = false;
		__atomic_fetch_or(&task->syscall_work, SYSCALL_WORK_USER_DISPATCH, __ATOMIC_SEQ_CST);
		return 0;
	default:
		return -EINVAL;
	}
}
} // namespace

struct context_tracking *this_cpu_context_tracking() { return &ct_records[smp_processor_id()]; }

int ct_kernel_enter_state(int offset)
{
	return __atomic_add_fetch(&this_cpu_context_tracking()->state, offset, __ATOMIC_SEQ_CST);
}

void ct_nmi_enter(void)
{
	struct context_tracking *ct = this_cpu_context_tracking();

	WARN_ON_ONCE(ct->irq_depth < 0);
	if (!(__atomic_load_n(&ct->state, __ATOMIC_RELAXED) & CT_RCU_WATCHING)) {
		ct_kernel_enter_state(CT_RCU_WATCHING);
		ct->irq_depth += 1;
	} else {
		ct->irq_depth += 2;
	}
}

void ct_nmi_exit(void)
{
	struct context_tracking *ct = this_cpu_context_tracking();

	WARN_ON_ONCE(ct->irq_depth <= 0);
	WARN_ON_ONCE(!(__atomic_load_n(&ct->state, __ATOMIC_RELAXED) & CT_RCU_WATCHING));
	if (ct->irq_depth != 1) {
		ct->irq_depth -= 2;
		return;
	}
	ct->irq_depth = 0;
	ct_kernel_exit_state(CT_RCU_WATCHING);
}

void ct_irq_enter(void) { ct_nmi_enter(); }
void ct_irq_exit(void) { ct_nmi_exit(); }

void ct_irq_enter_irqson(void)
{
	unsigned long flags = irqflags::save();
	ct_irq_enter();
	irqflags::restore(flags);
}

void ct_irq_exit_irqson(void)
{
	unsigned long flags = irqflags::save();
	ct_irq_exit();
	irqflags::restore(flags);
}

void ct_idle_exit(void)
{
	unsigned long flags = irqflags::save();
	struct context_tracking *ct = this_cpu_context_tracking();

	if (ct->process_depth) {
		ct->process_depth++;
	} else {
		ct_kernel_enter_state(CT_RCU_WATCHING - CT_STATE_IDLE);
		ct->process_depth = 1;
		WARN_ON_ONCE(ct->irq_depth);
		ct->irq_depth = CT_NESTING_IRQ_NONIDLE;
	}
	irqflags::restore(flags);
}

void ct_idle_enter(void)
{
	struct context_tracking *ct = this_cpu_context_tracking();

	WARN_ON_ONCE(ct->irq_depth != CT_NESTING_IRQ_NONIDLE);
	ct->irq_depth = 0;
	if (ct->process_depth != 1) {
		ct->process_depth--;
		return;
	}
	rcu_preempt_deferred_qs(get_current());
	ct->process_depth = 0;
	ct_kernel_exit_state(CT_RCU_WATCHING + CT_STATE_IDLE);
}

void syscall_enter_from_user_mode_prepare(struct pt_regs *) { irqflags::enable(); }

unsigned long current_syscall_work() { return __atomic_load_n(&current->syscall_work, __ATOMIC_ACQUIRE); }

long syscall_trace_enter(struct pt_regs *regs, long syscall, unsigned long work)
{
	if ((work & SYSCALL_WORK_USER_DISPATCH) && syscall_user_dispatch(regs))
		return -1;
	if (work & (SYSCALL_WORK_TRACE | SYSCALL_WORK_EMULATE)) {
		report_syscall(regs, 1);
		if ((__atomic_load_n(ti_flags(), __ATOMIC_ACQUIRE) & TIF_FLAG_SIGNAL_PENDING) &&
		    task_sigkill_pending(get_current()))
			return -1;
		if (work & SYSCALL_WORK_EMULATE)
			return -1;
	}
	return static_cast<long>(regs->orig_ax);
}

unsigned long exit_to_user_mode_loop(struct pt_regs *regs, unsigned long ti_work)
{
	while (ti_work & EXIT_TO_USER_MODE_WORK) {
		irqflags::enable();
		if (ti_work & TIF_FLAG_RESCHED)
			schedule();
		if (ti_work & (TIF_FLAG_SIGNAL_PENDING | TIF_FLAG_SIGNAL_NOTIFY))
			arch_do_signal_or_restart(regs);
		if (ti_work & TIF_FLAG_RESUME_WORK) {
			__atomic_fetch_and(ti_flags(), ~TIF_FLAG_RESUME_WORK, __ATOMIC_SEQ_CST);
			task_work_run();
		}
		irqflags::disable();
		ti_work = __atomic_load_n(ti_flags(), __ATOMIC_ACQUIRE);
	}
	return ti_work;
}

namespace {
__attribute__((always_inline)) inline void syscall_exit_work_and_prepare(struct pt_regs *regs)
{
	const unsigned long work = __atomic_load_n(&current->syscall_work, __ATOMIC_ACQUIRE);

	if (work & SYSCALL_WORK_EXIT)
		syscall_exit_work(regs, work);
	irqflags::disable();
	exit_to_user_mode_prepare(regs);
}
} // namespace

void syscall_exit_to_user_mode_work(struct pt_regs *regs) { syscall_exit_work_and_prepare(regs); }

void syscall_exit_to_user_mode(struct pt_regs *regs)
{
	syscall_exit_work_and_prepare(regs);
	amd_clear_divider();
}

void irqentry_enter_from_user_mode(struct pt_regs *) {}

void irqentry_exit_to_user_mode(struct pt_regs *regs)
{
	exit_to_user_mode_prepare(regs);
	amd_clear_divider();
}

struct irq_entry_state irqentry_enter(struct pt_regs *regs)
{
	struct irq_entry_state ret = {false};

	if ((regs->cs & 3) == 3)
		return ret;
	if (task_flags(get_current()) & PF_IDLE) {
		ct_irq_enter();
		ret.rcu_exit = true;
	}
	return ret;
}

void irqentry_exit(struct pt_regs *regs, struct irq_entry_state state)
{
	if ((regs->cs & 3) == 3)
		irqentry_exit_to_user_mode(regs);
	else if (state.rcu_exit)
		ct_irq_exit();
}

struct irq_entry_state irqentry_nmi_enter(struct pt_regs *)
{
	BUG_ON((preempt_count() & NMI_MASK) == NMI_MASK);
	__preempt_count_add(NMI_ENTRY_OFFSET);
	ct_nmi_enter();
	return {false};
}

void irqentry_nmi_exit(struct pt_regs *, struct irq_entry_state)
{
	ct_nmi_exit();
	BUG_ON(!(preempt_count() & NMI_MASK));
	__preempt_count_sub(NMI_ENTRY_OFFSET);
}

void raw_irqentry_exit_cond_resched(void)
{
	if ((preempt_count() & 0x7fffffffu) == 0 && (__atomic_load_n(ti_flags(), __ATOMIC_ACQUIRE) & TIF_FLAG_RESCHED))
		preempt_schedule_irq();
}

int set_syscall_user_dispatch(unsigned long mode, unsigned long offset, unsigned long len, char *selector)
{
	return dispatch_set(get_current(), mode, offset, len, reinterpret_cast<unsigned long>(selector));
}

int syscall_user_dispatch_get_config(struct task_struct *task, unsigned long size, void *data)
{
	struct syscall_dispatch_record *sd = &task->syscall_dispatch;
	struct syscall_user_dispatch_config cfg;

	if (size != sizeof(cfg))
		return -EINVAL;
	cfg.mode = (READ_ONCE(task->syscall_work) & SYSCALL_WORK_USER_DISPATCH) ? 1 : 0;
	cfg.offset = sd->allowed_start;
	cfg.len = sd->allowed_length;
	cfg.selector = sd->selector_address;
	if (copy_to_user(static_cast<void __user *>(data), &cfg, sizeof(cfg)))
		return -EFAULT;
	return 0;
}

int syscall_user_dispatch_set_config(struct task_struct *task, unsigned long size, void *data)
{
	struct syscall_user_dispatch_config cfg;

	if (size != sizeof(cfg))
		return -EINVAL;
	if (copy_from_user(&cfg, static_cast<const void __user *>(data), sizeof(cfg)))
		return -EFAULT;
	return dispatch_set(task, static_cast<u32>(cfg.mode), static_cast<u32>(cfg.offset), static_cast<u32>(cfg.len),
			    static_cast<u32>(cfg.selector));
}

void user_return_notifier_register(struct user_return_notifier *urn)
{
	__atomic_fetch_or(ti_flags(), TIF_FLAG_USER_RETURN, __ATOMIC_SEQ_CST);
	list_add(&urn->link, notifier_list());
}

void user_return_notifier_unregister(struct user_return_notifier *urn)
{
	list_del_init(&urn->link);
	if (list_empty(notifier_list()))
		__atomic_fetch_and(ti_flags(), ~TIF_FLAG_USER_RETURN, __ATOMIC_SEQ_CST);
}

void fire_user_return_notifiers(void)
{
	struct user_return_notifier *urn, *tmp;

	list_for_each_entry_safe(urn, tmp, notifier_list(), link)
		urn->on_user_return(urn);
}
