// Recovery of the interrupt core: spurious-interrupt detection, polling of
// misrouted interrupts, replay of lost edge events and autoprobing.
#include <kavro/async.h>
#include <kavro/bug.h>
#include <kavro/delay.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irqdesc.h>
#include <kavro/irqdomain.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/timer.h>
#include <x86/io.h>

bool noirqdebug;
int irqfixup;

namespace {
constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = HZ / 10;
constexpr unsigned int SPURIOUS_DEFERRED = 0x80000000u;

atomic_t irq_poll_active;
int irq_poll_cpu;
int bad_irq_budget = 100;
struct timer_list poll_spurious_irq_timer;
bool poll_timer_ready;

LIST_HEAD(irq_resend_list);
DEFINE_SPINLOCK(irq_resend_lock);
struct tasklet resend_tasklet;
bool resend_tasklet_ready;

DEFINE_MUTEX(probing_active);

inline bool state_has(struct irq_desc *desc, unsigned int bits) { return desc->common.state & bits; }

bool try_one_irq(struct irq_desc *desc, bool force)
{
	int ret = IRQ_RET_NONE;

	spin_lock(&desc->lock);
	if (desc->settings & (IRQ_PER_CPU | IRQ_NESTED | IRQ_POLLED))
		goto out;
	if (state_has(desc, IRQLS_DISABLED) && !force)
		goto out;
	{
		struct irq_handler_record *action = desc->action;
		if (!action || !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER_BIT))
			goto out;
	}
	if (state_has(desc, IRQLS_IN_PROGRESS)) {
		desc->internal_state |= IRQS_PENDING;
		goto out;
	}
	desc->internal_state |= IRQS_POLLING;
	do {
		if (handle_irq_event(desc) == IRQ_RET_HANDLED)
			ret = IRQ_RET_HANDLED;
	} while ((desc->internal_state & IRQS_PENDING) && desc->action);
	desc->internal_state &= ~IRQS_POLLING;
out:
	spin_unlock(&desc->lock);
	return ret == IRQ_RET_HANDLED;
}

int misrouted_irq(unsigned int irq)
{
	int ok = 0;

	if (atomic_inc_return(&irq_poll_active) != 1)
		goto out;
	irq_poll_cpu = smp_processor_id();
	for (unsigned int i = 1; i < nr_irqs; i++) {
		struct irq_desc *desc = irq_to_desc(i);
		if (!desc || i == irq)
			continue;
		if (try_one_irq(desc, false))
			ok = 1;
	}
out:
	atomic_dec(&irq_poll_active);
	return ok;
}

void poll_spurious_irqs(struct timer_list *)
{
	if (atomic_inc_return(&irq_poll_active) != 1)
		goto out;
	irq_poll_cpu = smp_processor_id();
	for (unsigned int i = 1; i < nr_irqs; i++) {
		struct irq_desc *desc = irq_to_desc(i);
		if (!desc)
			continue;
		if (!(READ_ONCE(desc->internal_state) & IRQS_SPURIOUS_OFF))
			continue;
		unsigned long flags = irqflags::save();
		try_one_irq(desc, true);
		irqflags::restore(flags);
	}
out:
	atomic_dec(&irq_poll_active);
	mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

void start_poll_timer()
{
	if (!poll_timer_ready) {
		timer_setup(&poll_spurious_irq_timer, poll_spurious_irqs, 0);
		poll_timer_ready = true;
	}
	mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

void __report_bad_irq(struct irq_desc *desc, int action_ret)
{
	const unsigned int irq = desc->irq_data.irq;
	unsigned long flags;

	if (action_ret > 3)
		pr_err("irq event %d: bogus return value %x\n", irq, action_ret);
	else
		pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	pr_err("handlers:\n");
	spin_lock_irqsave(&desc->lock, flags);
	for (struct irq_handler_record *action = desc->action; action; action = action->next) {
		pr_err("[<%p>] %ps", reinterpret_cast<void *>(action->handler),
		       reinterpret_cast<void *>(action->handler));
		if (action->thread_fn)
			pr_cont(" threaded [<%p>] %ps", reinterpret_cast<void *>(action->thread_fn),
				reinterpret_cast<void *>(action->thread_fn));
		pr_cont("\n");
	}
	spin_unlock_irqrestore(&desc->lock, flags);
}

bool try_misrouted_irq(unsigned int irq, struct irq_desc *desc, int action_ret)
{
	if (!irqfixup)
		return false;
	if (action_ret == IRQ_RET_NONE)
		return true;
	if (irqfixup < 2)
		return false;
	if (!irq)
		return true;
	struct irq_handler_record *action = READ_ONCE(desc->action);
	return action && (action->flags & IRQ_REQ_IRQPOLL);
}

void resend_irqs(struct tasklet *)
{
	unsigned long flags;

	spin_lock_irqsave(&irq_resend_lock, flags);
	while (!list_empty(&irq_resend_list)) {
		struct irq_desc *desc = list_first_entry(&irq_resend_list, struct irq_desc, resend_link);
		list_del_init(&desc->resend_link);
		spin_unlock(&irq_resend_lock);
		desc->handle_irq(desc);
		spin_lock(&irq_resend_lock);
	}
	spin_unlock_irqrestore(&irq_resend_lock, flags);
}

int irq_sw_resend(struct irq_desc *desc)
{
	if (state_has(desc, IRQLS_ENFORCE_IRQCTX))
		return -EINVAL;
	if (desc->settings & IRQ_NESTED) {
		if (!desc->parent_irq)
			return -EINVAL;
		desc = irq_to_desc(desc->parent_irq);
		if (!desc)
			return -EINVAL;
	}
	unsigned long flags;
	spin_lock_irqsave(&irq_resend_lock, flags);
	if (list_empty(&desc->resend_link))
		list_add_tail(&desc->resend_link, &irq_resend_list);
	spin_unlock_irqrestore(&irq_resend_lock, flags);
	if (!resend_tasklet_ready) {
		tasklet_setup(&resend_tasklet, resend_irqs);
		resend_tasklet_ready = true;
	}
	tasklet_raise(&resend_tasklet);
	return 0;
}

int try_retrigger(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;

	if (d->chip->irq_retrigger)
		return d->chip->irq_retrigger(d);
	return irq_chip_retrigger_hierarchy(d);
}
} // namespace

void note_interrupt(struct irq_desc *desc, int action_ret)
{
	const unsigned int irq = desc->irq_data.irq;

	if ((desc->internal_state & IRQS_POLLING) || (desc->settings & IRQ_POLLED))
		return;
	if (action_ret > 3) {
		if (bad_irq_budget > 0) {
			bad_irq_budget--;
			__report_bad_irq(desc, action_ret);
		}
		return;
	}
	if (action_ret & IRQ_WAKE_THREAD) {
		if (action_ret == IRQ_WAKE_THREAD) {
			if (!(desc->threads_handled_seen & SPURIOUS_DEFERRED)) {
				desc->threads_handled_seen |= SPURIOUS_DEFERRED;
				return;
			}
			int handled = atomic_read(&desc->threads_handled_total) | SPURIOUS_DEFERRED;
			if (handled != desc->threads_handled_seen) {
				action_ret = IRQ_RET_HANDLED;
				desc->threads_handled_seen = handled;
			} else {
				action_ret = IRQ_RET_NONE;
			}
		} else {
			desc->threads_handled_seen &= ~SPURIOUS_DEFERRED;
		}
	}
	if (action_ret == IRQ_RET_NONE) {
		if (time_after(jiffies, desc->last_unhandled + HZ / 10))
			desc->unhandled_count = 1;
		else
			desc->unhandled_count++;
		desc->last_unhandled = jiffies;
	}
	if (try_misrouted_irq(irq, desc, action_ret)) {
		int ok = misrouted_irq(irq);
		if (action_ret == IRQ_RET_NONE)
			desc->unhandled_count -= ok;
	}
	if (!desc->unhandled_count)
		return;
	desc->window_count++;
	if (desc->window_count < 100000)
		return;
	desc->window_count = 0;
	if (desc->unhandled_count > 99900) {
		__report_bad_irq(desc, action_ret);
		pr_emerg("Disabling IRQ #%d\n", irq);
		desc->internal_state |= IRQS_SPURIOUS_OFF;
		desc->depth++;
		irq_disable(desc);
		start_poll_timer();
	}
	desc->unhandled_count = 0;
}

bool irq_wait_for_poll(struct irq_desc *desc)
{
	if (WARN_ONCE(irq_poll_cpu == static_cast<int>(smp_processor_id()),
		      "irq poll in progress on cpu %d for irq %d\n", smp_processor_id(), desc->irq_data.irq))
		return false;
	do {
		spin_unlock(&desc->lock);
		while (state_has(desc, IRQLS_IN_PROGRESS))
			cpu_relax();
		spin_lock(&desc->lock);
	} while (state_has(desc, IRQLS_IN_PROGRESS));
	return !state_has(desc, IRQLS_DISABLED) && desc->action;
}

int check_irq_resend(struct irq_desc *desc, bool inject)
{
	int err = 0;

	if (desc->settings & IRQ_LEVEL) {
		desc->internal_state &= ~IRQS_PENDING;
		return -EINVAL;
	}
	if (desc->internal_state & IRQS_REPLAY)
		return -EBUSY;
	if (!(desc->internal_state & IRQS_PENDING) && !inject)
		return 0;
	desc->internal_state &= ~IRQS_PENDING;
	if (!try_retrigger(desc))
		err = irq_sw_resend(desc);
	if (!err)
		desc->internal_state |= IRQS_REPLAY;
	return err;
}

void clear_irq_resend(struct irq_desc *desc)
{
	spin_lock(&irq_resend_lock);
	list_del_init(&desc->resend_link);
	spin_unlock(&irq_resend_lock);
}

void irq_resend_init(struct irq_desc *desc) { INIT_LIST_HEAD(&desc->resend_link); }

unsigned long probe_irq_on(void)
{
	unsigned long mask = 0;

	async_synchronize_full();
	mutex_lock(&probing_active);
	for (int i = static_cast<int>(nr_irqs) - 1; i >= 0; i--) {
		struct irq_desc *desc = irq_to_desc(i);
		if (!desc)
			continue;
		spin_lock_irq(&desc->lock);
		if (!desc->action && !(desc->settings & IRQ_NOPROBE)) {
			if (desc->irq_data.chip->irq_set_type)
				desc->irq_data.chip->irq_set_type(&desc->irq_data, IRQ_TRIGGER_PROBE);
			irq_activate_and_startup(desc, false);
		}
		spin_unlock_irq(&desc->lock);
	}
	msleep(20);
	for (int i = static_cast<int>(nr_irqs) - 1; i >= 0; i--) {
		struct irq_desc *desc = irq_to_desc(i);
		if (!desc)
			continue;
		spin_lock_irq(&desc->lock);
		if (!desc->action && !(desc->settings & IRQ_NOPROBE)) {
			desc->internal_state |= IRQS_AUTODETECT | IRQS_WAITING;
			if (irq_activate_and_startup(desc, false))
				desc->internal_state |= IRQS_PENDING;
		}
		spin_unlock_irq(&desc->lock);
	}
	msleep(100);
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_desc *desc = irq_to_desc(i);
		if (!desc)
			continue;
		spin_lock_irq(&desc->lock);
		if (desc->internal_state & IRQS_AUTODETECT) {
			if (!(desc->internal_state & IRQS_WAITING)) {
				desc->internal_state &= ~IRQS_AUTODETECT;
				irq_shutdown_and_deactivate(desc);
			} else if (i < 32) {
				mask |= 1UL << i;
			}
		}
		spin_unlock_irq(&desc->lock);
	}
	return mask;
}

namespace {
// Cleans up after probing; returns the fired lines below 32 as a mask, the
// first fired number and the count.
unsigned long probe_finish(int *first, int *count)
{
	unsigned long fired = 0;

	*first = 0;
	*count = 0;
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_desc *desc = irq_to_desc(i);
		if (!desc)
			continue;
		spin_lock_irq(&desc->lock);
		if (desc->internal_state & IRQS_AUTODETECT) {
			if (!(desc->internal_state & IRQS_WAITING)) {
				if (!*count)
					*first = static_cast<int>(i);
				(*count)++;
				if (i < 32)
					fired |= 1UL << i;
			}
			desc->internal_state &= ~IRQS_AUTODETECT;
			irq_shutdown_and_deactivate(desc);
		}
		spin_unlock_irq(&desc->lock);
	}
	mutex_unlock(&probing_active);
	return fired;
}
} // namespace

int probe_irq_off(unsigned long)
{
	int first, count;

	probe_finish(&first, &count);
	if (count > 1)
		first = -first;
	return count ? first : 0;
}

unsigned int probe_irq_mask(unsigned long val)
{
	int first, count;

	return static_cast<unsigned int>(probe_finish(&first, &count) & 0xffff & val);
}

namespace {
int noirqdebug_setup(char *)
{
	noirqdebug = true;
	pr_info("IRQ lockup detection disabled\n");
	return 1;
}

int irqfixup_setup(char *)
{
	irqfixup = 1;
	pr_warn("Misrouted IRQ fixup support enabled.\n");
	pr_warn("This may impact system performance.\n");
	return 1;
}

int irqpoll_setup(char *)
{
	irqfixup = 2;
	pr_warn("Misrouted IRQ fixup and polling support enabled\n");
	pr_warn("This may significantly impact system performance\n");
	return 1;
}

int threadirqs_setup(char *)
{
	force_irqthreads = true;
	return 0;
}
} // namespace
__setup("noirqdebug", noirqdebug_setup);
__setup("irqfixup", irqfixup_setup);
__setup("irqpoll", irqpoll_setup);
early_param("threadirqs", threadirqs_setup);
