// Interrupt affinity: steering a line to a set of CPUs, directly or deferred
// to the line's next interrupt, default placement at startup, hints and
// change notifiers.
#include <kavro/bug.h>
#include <kavro/bitmap.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irqdesc.h>
#include <kavro/irqdomain.h>
#include <kavro/kthread.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/workqueue.h>

namespace {
inline bool state_has(struct irq_desc *desc, unsigned int bits) { return desc->common.state & bits; }

struct cpumask scratch_mask[NR_CPUS];
struct cpumask setup_mask;
DEFINE_SPINLOCK(setup_lock);

bool __irq_can_set_affinity(struct irq_desc *desc)
{
	if (!desc || (desc->common.state & (IRQLS_PER_CPU | IRQLS_NO_BALANCING)) || !desc->irq_data.chip ||
	    !desc->irq_data.chip->irq_set_affinity)
		return false;
	return true;
}

void irq_affinity_notify_work(struct work_item *work)
{
	auto *notify = container_of(work, struct irq_affinity_notify, work);
	struct irq_desc *desc = irq_to_desc(notify->irq);
	struct cpumask cpumask;
	unsigned long flags;

	if (desc) {
		spin_lock_irqsave(&desc->lock, flags);
		if (state_has(desc, IRQLS_AFFINITY_PENDING))
			cpumask_copy(&cpumask, &desc->pending_affinity);
		else
			cpumask_copy(&cpumask, &desc->common.affinity);
		spin_unlock_irqrestore(&desc->lock, flags);
		notify->notify(notify, &cpumask);
	}
	kref_put(&notify->kref, notify->release);
}

void irq_set_affinity_pending(struct irq_desc *desc, const struct cpumask *mask)
{
	desc->common.state |= IRQLS_AFFINITY_PENDING;
	cpumask_copy(&desc->pending_affinity, mask);
}
} // namespace

bool irq_can_set_affinity(unsigned int irq) { return __irq_can_set_affinity(irq_to_desc(irq)); }

bool irq_can_set_affinity_usr(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	return __irq_can_set_affinity(desc) && !state_has(desc, IRQLS_MANAGED);
}

void irq_set_thread_affinity(struct irq_desc *desc)
{
	for (struct irq_handler_record *action = desc->action; action; action = action->next) {
		if (action->thread) {
			set_bit(IRQTF_AFFINITY, &action->thread_flags);
			wake_up_process(action->thread);
		}
		if (action->secondary && action->secondary->thread) {
			set_bit(IRQTF_AFFINITY, &action->secondary->thread_flags);
			wake_up_process(action->secondary->thread);
		}
	}
}

int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	struct irq_chip *chip = data->chip;
	int ret;

	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;
	struct cpumask *tmp = &scratch_mask[smp_processor_id()];
	cpumask_and(tmp, mask, cpu_online_mask);
	if (force) {
		ret = chip->irq_set_affinity(data, mask, true);
	} else {
		if (cpumask_empty(tmp))
			return -EINVAL;
		ret = chip->irq_set_affinity(data, tmp, false);
	}
	switch (ret) {
	case IRQ_SET_OK:
	case IRQ_SET_OK_DONE:
		cpumask_copy(&desc->common.affinity, mask);
		[[fallthrough]];
	case IRQ_SET_OK_NOCOPY:
		if (cpumask_empty(&desc->common.effective_affinity))
			pr_warn_once("genirq: irq_chip %s did not update eff. affinity mask of irq %u\n",
				     chip->name, data->irq);
		irq_set_thread_affinity(desc);
		ret = 0;
	}
	return ret;
}

int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_chip *chip = data->chip;
	struct irq_desc *desc = irq_data_to_desc(data);
	int ret = 0;

	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;
	if (!state_has(desc, IRQLS_ACTIVATED) && state_has(desc, IRQLS_AFFINITY_ON_ACTIVATE)) {
		cpumask_copy(&desc->common.affinity, mask);
		cpumask_copy(&desc->common.effective_affinity, mask);
		desc->common.state |= IRQLS_AFFINITY_SET;
		return 0;
	}
	if (state_has(desc, IRQLS_MOVE_IN_PROCESS) && !state_has(desc, IRQLS_AFFINITY_PENDING)) {
		ret = irq_do_set_affinity(data, mask, force);
		if (ret == -EBUSY && !force) {
			irq_set_affinity_pending(desc, mask);
			ret = 0;
		}
	} else {
		irq_set_affinity_pending(desc, mask);
	}
	if (desc->affinity_notifier) {
		kref_get(&desc->affinity_notifier->kref);
		if (!schedule_work(&desc->affinity_notifier->work))
			kref_put(&desc->affinity_notifier->kref, desc->affinity_notifier->release);
	}
	desc->common.state |= IRQLS_AFFINITY_SET;
	return ret;
}

namespace {
int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;

	if (!desc)
		return -EINVAL;
	spin_lock_irqsave(&desc->lock, flags);
	int ret = irq_set_affinity_locked(&desc->irq_data, mask, force);
	spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}
} // namespace

int irq_set_affinity(unsigned int irq, const struct cpumask *mask) { return __irq_set_affinity(irq, mask, false); }
int irq_force_affinity(unsigned int irq, const struct cpumask *mask) { return __irq_set_affinity(irq, mask, true); }

int __irq_apply_affinity_hint(unsigned int irq, const struct cpumask *m, bool setaffinity)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, IRQ_GET_DESC_CHECK_GLOBAL);

	if (!desc)
		return -EINVAL;
	desc->affinity_hint = m;
	__irq_put_desc_unlock(desc, flags, false);
	if (m && setaffinity)
		__irq_set_affinity(irq, m, false);
	return 0;
}

int irq_update_affinity_desc(unsigned int, void *) { return -EOPNOTSUPP; }

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;

	if (!desc || (desc->internal_state & IRQS_NMI_LINE))
		return -EINVAL;
	if (notify) {
		notify->irq = irq;
		kref_init(&notify->kref);
		INIT_WORK(&notify->work, irq_affinity_notify_work);
	}
	spin_lock_irqsave(&desc->lock, flags);
	struct irq_affinity_notify *old = desc->affinity_notifier;
	desc->affinity_notifier = notify;
	spin_unlock_irqrestore(&desc->lock, flags);
	if (old) {
		if (cancel_work_sync(&old->work))
			kref_put(&old->kref, old->release);
		kref_put(&old->kref, old->release);
	}
	return 0;
}

int irq_setup_affinity(struct irq_desc *desc)
{
	unsigned long flags;
	int ret;

	if (!__irq_can_set_affinity(desc))
		return 0;
	spin_lock_irqsave(&setup_lock, flags);
	struct cpumask set;
	cpumask_copy(&set, &irq_default_affinity);
	if (state_has(desc, IRQLS_MANAGED | IRQLS_AFFINITY_SET)) {
		if (cpumask_intersects(&desc->common.affinity, cpu_online_mask))
			cpumask_copy(&set, &desc->common.affinity);
		else
			desc->common.state &= ~IRQLS_AFFINITY_SET;
	}
	cpumask_and(&setup_mask, cpu_online_mask, &set);
	if (cpumask_empty(&setup_mask))
		cpumask_copy(&setup_mask, cpu_online_mask);
	ret = irq_do_set_affinity(&desc->irq_data, &setup_mask, false);
	spin_unlock_irqrestore(&setup_lock, flags);
	return ret;
}

void irq_move_masked_irq(struct irq_data *idata)
{
	struct irq_desc *desc = irq_data_to_desc(idata);
	struct irq_data *data = &desc->irq_data;

	if (!state_has(desc, IRQLS_AFFINITY_PENDING))
		return;
	desc->common.state &= ~IRQLS_AFFINITY_PENDING;
	if (WARN_ON(state_has(desc, IRQLS_PER_CPU)))
		return;
	if (cpumask_empty(&desc->pending_affinity) || !data->chip->irq_set_affinity)
		return;
	if (cpumask_intersects(&desc->pending_affinity, cpu_online_mask)) {
		int ret = irq_do_set_affinity(data, &desc->pending_affinity, false);
		if (ret == -EBUSY) {
			desc->common.state |= IRQLS_AFFINITY_PENDING;
			return;
		}
	}
	cpumask_clear(&desc->pending_affinity);
}

void __irq_move_irq(struct irq_data *idata)
{
	struct irq_desc *desc = irq_data_to_desc(idata);
	struct irq_data *data = &desc->irq_data;

	if (state_has(desc, IRQLS_DISABLED))
		return;
	if (!state_has(desc, IRQLS_MASKED)) {
		data->chip->irq_mask(data);
		irq_move_masked_irq(data);
		data->chip->irq_unmask(data);
	} else {
		irq_move_masked_irq(data);
	}
}

bool irq_fixup_move_pending(struct irq_desc *desc, bool force_clear)
{
	if (!state_has(desc, IRQLS_AFFINITY_PENDING))
		return false;
	if (!cpumask_intersects(&desc->pending_affinity, cpu_online_mask)) {
		desc->common.state &= ~IRQLS_AFFINITY_PENDING;
		return false;
	}
	if (force_clear)
		desc->common.state &= ~IRQLS_AFFINITY_PENDING;
	return true;
}

namespace {
// "irqaffinity=": the default affinity as a CPU list; the boot CPU is
// always part of it.
int irq_affinity_setup(char *str)
{
	struct cpumask mask;

	cpumask_clear(&mask);
	if (bitmap_parselist(str, cpumask_bits(&mask), NR_CPUS) == 0) {
		cpumask_copy(&irq_default_affinity, &mask);
		cpumask_set_cpu(smp_processor_id(), &irq_default_affinity);
	}
	return 1;
}
} // namespace
__setup("irqaffinity=", irq_affinity_setup);
