// Flow handlers and the common event path: how a line is acknowledged,
// masked and ended around its handlers, and how the handlers are run.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/errno.h>
#include <kavro/irqdesc.h>
#include <kavro/irqdomain.h>
#include <kavro/kthread.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/ratelimit.h>
#include <kavro/smp.h>
#include <kavro/irqflags.h>

namespace {
inline bool state_has(struct irq_desc *desc, unsigned int bits) { return desc->common.state & bits; }

// Counts an event on this CPU only (per-CPU and NMI lines).
inline void count_this_cpu(struct irq_desc *desc) { desc->counts_per_cpu[smp_processor_id()]++; }

bool irq_may_run(struct irq_desc *desc)
{
	if (!state_has(desc, IRQLS_IN_PROGRESS | IRQLS_WAKEUP_ARMED))
		return true;
	if (state_has(desc, IRQLS_WAKEUP_ARMED) && irq_pm_check_wakeup(desc))
		return false;
	// Only misrouted polling on another CPU is worth waiting for.
	if (!(desc->internal_state & IRQS_POLLING))
		return false;
	return irq_wait_for_poll(desc);
}

void cond_unmask_irq(struct irq_desc *desc)
{
	if (!state_has(desc, IRQLS_DISABLED) && state_has(desc, IRQLS_MASKED) && !desc->oneshot_mask)
		unmask_irq(desc);
}

void cond_unmask_eoi_irq(struct irq_desc *desc, struct irq_chip *chip)
{
	if (!(desc->internal_state & IRQS_ONESHOT_MODE)) {
		chip->irq_eoi(&desc->irq_data);
		return;
	}
	if (!state_has(desc, IRQLS_DISABLED) && state_has(desc, IRQLS_MASKED) && !desc->oneshot_mask) {
		chip->irq_eoi(&desc->irq_data);
		unmask_irq(desc);
	} else if (!(chip->flags & CHIP_EOI_THREADED)) {
		chip->irq_eoi(&desc->irq_data);
	}
}

bool ctx_allowed(struct irq_desc *desc)
{
	if (state_has(desc, IRQLS_ENFORCE_IRQCTX) && WARN_ON_ONCE(!in_hardirq()))
		return false;
	return true;
}
} // namespace

int no_action(int, void *) { return IRQ_RET_NONE; }

void print_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	static DEFINE_RATELIMIT_STATE(ratelimit, 500, 5);

	if (!___ratelimit(&ratelimit, "print_irq_desc"))
		return;
	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
	       desc->window_count, desc->unhandled_count);
	printk("->handle_irq():  %p, %pS\n", reinterpret_cast<void *>(desc->handle_irq),
	       reinterpret_cast<void *>(desc->handle_irq));
	printk("->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
	printk("->action(): %p\n", desc->action);
	if (desc->action)
		printk("->action->handler(): %p, %pS\n", reinterpret_cast<void *>(desc->action->handler),
		       reinterpret_cast<void *>(desc->action->handler));
	static const struct {
		unsigned int bit;
		bool internal;
		const char *name;
	} bits[] = {
		{IRQ_LEVEL, false, "IRQ_LEVEL"},	     {IRQ_PER_CPU, false, "IRQ_PER_CPU"},
		{IRQ_NOPROBE, false, "IRQ_NOPROBE"},	     {IRQ_NOREQUEST, false, "IRQ_NOREQUEST"},
		{IRQ_NOTHREAD, false, "IRQ_NOTHREAD"},	     {IRQ_NOAUTOEN, false, "IRQ_NOAUTOEN"},
		{IRQS_AUTODETECT, true, "IRQS_AUTODETECT"}, {IRQS_REPLAY, true, "IRQS_REPLAY"},
		{IRQS_WAITING, true, "IRQS_WAITING"},	     {IRQS_PENDING, true, "IRQS_PENDING"},
	};
	for (const auto &b : bits) {
		if ((b.internal ? desc->internal_state : desc->settings) & b.bit)
			printk("%14s set\n", b.name);
	}
}

void __irq_wake_thread(struct irq_desc *desc, struct irq_handler_record *action)
{
	if (action->thread && (task_flags(action->thread) & PF_EXITING))
		return;
	if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return;
	desc->oneshot_mask |= action->oneshot_bit;
	atomic_inc(&desc->active_threads);
	wake_up_process(action->thread);
}

int __handle_irq_event_percpu(struct irq_desc *desc)
{
	const unsigned int irq = desc->irq_data.irq;
	int retval = IRQ_RET_NONE;

	for (struct irq_handler_record *action = desc->action; action; action = action->next) {
		int res = action->handler(static_cast<int>(irq), action->dev_cookie);
		if (!irqflags::disabled()) {
			WARN_ONCE(1, "irq %u handler %pS enabled interrupts\n", irq,
				  reinterpret_cast<void *>(action->handler));
			irqflags::disable();
		}
		if (res == IRQ_WAKE_THREAD) {
			if (!action->thread_fn) {
				if (!test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
					pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
						irq, action->name);
			} else {
				__irq_wake_thread(desc, action);
			}
		}
		retval |= res;
	}
	return retval;
}

int handle_irq_event_percpu(struct irq_desc *desc)
{
	int retval = __handle_irq_event_percpu(desc);

	add_interrupt_randomness(desc->irq_data.irq);
	if (!(desc->settings & IRQ_NODEBUG))
		note_interrupt(desc, retval);
	return retval;
}

int handle_irq_event(struct irq_desc *desc)
{
	desc->internal_state &= ~IRQS_PENDING;
	desc->common.state |= IRQLS_IN_PROGRESS;
	spin_unlock(&desc->lock);
	int ret = handle_irq_event_percpu(desc);
	spin_lock(&desc->lock);
	desc->common.state &= ~IRQLS_IN_PROGRESS;
	return ret;
}

void handle_simple_irq(struct irq_desc *desc)
{
	spin_lock(&desc->lock);
	if (!irq_may_run(desc))
		goto out;
	desc->internal_state &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!desc->action || state_has(desc, IRQLS_DISABLED)) {
		desc->internal_state |= IRQS_PENDING;
		goto out;
	}
	kstat_incr_irqs_this_cpu(desc);
	handle_irq_event(desc);
out:
	spin_unlock(&desc->lock);
}

void handle_untracked_irq(struct irq_desc *desc)
{
	spin_lock(&desc->lock);
	if (!irq_may_run(desc))
		goto out;
	desc->internal_state &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!desc->action || state_has(desc, IRQLS_DISABLED)) {
		desc->internal_state |= IRQS_PENDING;
		goto out;
	}
	desc->internal_state &= ~IRQS_PENDING;
	desc->common.state |= IRQLS_IN_PROGRESS;
	spin_unlock(&desc->lock);
	__handle_irq_event_percpu(desc);
	spin_lock(&desc->lock);
	desc->common.state &= ~IRQLS_IN_PROGRESS;
out:
	spin_unlock(&desc->lock);
}

void handle_level_irq(struct irq_desc *desc)
{
	spin_lock(&desc->lock);
	mask_ack_irq(desc);
	if (!irq_may_run(desc))
		goto out;
	desc->internal_state &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!desc->action || state_has(desc, IRQLS_DISABLED)) {
		desc->internal_state |= IRQS_PENDING;
		goto out;
	}
	kstat_incr_irqs_this_cpu(desc);
	handle_irq_event(desc);
	cond_unmask_irq(desc);
out:
	spin_unlock(&desc->lock);
}

void handle_edge_irq(struct irq_desc *desc)
{
	spin_lock(&desc->lock);
	desc->internal_state &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_may_run(desc) || state_has(desc, IRQLS_DISABLED) || !desc->action) {
		desc->internal_state |= IRQS_PENDING;
		mask_ack_irq(desc);
		goto out;
	}
	kstat_incr_irqs_this_cpu(desc);
	desc->irq_data.chip->irq_ack(&desc->irq_data);
	do {
		if (!desc->action) {
			mask_irq(desc);
			goto out;
		}
		// A new edge came in while the handlers ran: the second event
		// masked the line, so open it again before replaying.
		if ((desc->internal_state & IRQS_PENDING) && !state_has(desc, IRQLS_DISABLED) &&
		    state_has(desc, IRQLS_MASKED))
			unmask_irq(desc);
		handle_irq_event(desc);
	} while ((desc->internal_state & IRQS_PENDING) && !state_has(desc, IRQLS_DISABLED));
out:
	spin_unlock(&desc->lock);
}

void handle_fasteoi_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	spin_lock(&desc->lock);
	if (!irq_may_run(desc)) {
		if (state_has(desc, IRQLS_RESEND_IN_PROGRESS))
			desc->internal_state |= IRQS_PENDING;
		goto out;
	}
	desc->internal_state &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!desc->action || state_has(desc, IRQLS_DISABLED)) {
		desc->internal_state |= IRQS_PENDING;
		mask_irq(desc);
		goto out;
	}
	kstat_incr_irqs_this_cpu(desc);
	if (desc->internal_state & IRQS_ONESHOT_MODE)
		mask_irq(desc);
	handle_irq_event(desc);
	cond_unmask_eoi_irq(desc, chip);
	if (desc->internal_state & IRQS_PENDING)
		check_irq_resend(desc, false);
	spin_unlock(&desc->lock);
	return;
out:
	if (!(chip->flags & CHIP_EOI_IF_HANDLED) && chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
	spin_unlock(&desc->lock);
}

void handle_fasteoi_nmi(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irq_handler_record *action = desc->action;

	count_this_cpu(desc);
	if (action)
		action->handler(static_cast<int>(desc->irq_data.irq), action->dev_cookie);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	count_this_cpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	handle_irq_event_percpu(desc);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

namespace {
void *percpu_cookie(struct irq_handler_record *action)
{
	// Each CPU gets its own instance of the cookie: the caller passes an
	// array of per-CPU instances laid out at the per-CPU stride.
	return action->percpu_cookie;
}
} // namespace

void handle_percpu_devid_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irq_handler_record *action = desc->action;
	const unsigned int irq = desc->irq_data.irq;
	const unsigned int cpu = smp_processor_id();

	count_this_cpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	if (action) {
		action->handler(static_cast<int>(irq), percpu_cookie(action));
	} else {
		const bool enabled = desc->percpu_enabled_mask && cpumask_test_cpu(cpu, desc->percpu_enabled_mask);
		if (enabled)
			irq_percpu_disable(desc, cpu);
		printk_once(KERN_ERR "Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, cpu);
	}
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irq_handler_record *action = desc->action;

	count_this_cpu(desc);
	if (action)
		action->handler(static_cast<int>(desc->irq_data.irq), percpu_cookie(action));
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_nested_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	int ret = IRQ_RET_NONE;

	if (!desc)
		return;
	spin_lock_irq(&desc->lock);
	desc->internal_state &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!desc->action || state_has(desc, IRQLS_DISABLED)) {
		desc->internal_state |= IRQS_PENDING;
		spin_unlock_irq(&desc->lock);
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	atomic_inc(&desc->active_threads);
	spin_unlock_irq(&desc->lock);
	for (struct irq_handler_record *action = desc->action; action; action = action->next)
		ret |= action->thread_fn(static_cast<int>(action->irq), action->dev_cookie);
	if (!(desc->settings & IRQ_NODEBUG))
		note_interrupt(desc, ret);
	if (atomic_dec_and_test(&desc->active_threads))
		wake_up_all(&desc->wait_for_threads);
}

void handle_bad_irq(struct irq_desc *desc)
{
	const unsigned int irq = desc->irq_data.irq;

	print_irq_desc(irq, desc);
	kstat_incr_irqs_this_cpu(desc);
	ack_bad_irq(irq);
}

void generic_handle_irq_desc(struct irq_desc *desc) { desc->handle_irq(desc); }

int handle_irq_desc(struct irq_desc *desc)
{
	if (!desc)
		return -EINVAL;
	if (!ctx_allowed(desc))
		return -EPERM;
	desc->handle_irq(desc);
	return 0;
}

int generic_handle_irq(unsigned int irq) { return handle_irq_desc(irq_to_desc(irq)); }

int generic_handle_irq_safe(unsigned int irq)
{
	unsigned long flags = arch_local_irq_save();
	int ret = handle_irq_desc(irq_to_desc(irq));
	arch_local_irq_restore(flags);
	return ret;
}

int generic_handle_domain_irq(struct irq_domain *domain, unsigned int hwirq)
{
	return handle_irq_desc(irq_resolve_mapping(domain, hwirq));
}

int generic_handle_domain_irq_safe(struct irq_domain *domain, unsigned int hwirq)
{
	unsigned long flags = arch_local_irq_save();
	int ret = handle_irq_desc(irq_resolve_mapping(domain, hwirq));
	arch_local_irq_restore(flags);
	return ret;
}

int generic_handle_domain_nmi(struct irq_domain *domain, unsigned int hwirq)
{
	WARN_ON_ONCE(!in_nmi());
	return handle_irq_desc(irq_resolve_mapping(domain, hwirq));
}
