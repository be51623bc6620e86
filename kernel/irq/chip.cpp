// Interrupt chips: the built-in chips, the chip setters, the line-state
// operations that keep the state bits equal to the controller's state, the
// trigger setting, flow-handler installation and the parent delegation of
// hierarchical chips.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/irqdesc.h>
#include <kavro/irqdomain.h>
#include <kavro/kthread.h>
#include <kavro/printk.h>
#include <kavro/smp.h>

namespace {
unsigned int noop_ret(struct irq_data *) { return 0; }
void noop(struct irq_data *) {}

void ack_bad(struct irq_data *data)
{
	struct irq_desc *desc = irq_data_to_desc(data);

	print_irq_desc(data->irq, desc);
	ack_bad_irq(data->irq);
}

inline void state_set(struct irq_desc *desc, unsigned int bits) { desc->common.state |= bits; }
inline void state_clear(struct irq_desc *desc, unsigned int bits) { desc->common.state &= ~bits; }
inline bool state_has(struct irq_desc *desc, unsigned int bits) { return desc->common.state & bits; }

// The one shared record installed on chained lines.
int bad_chained_irq(int irq, void *)
{
	WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
	return IRQ_RET_NONE;
}
} // namespace

struct irq_chip irq_chip_none = {
	.name = "none",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = ack_bad,
	.flags = CHIP_SKIP_SET_WAKE,
};

struct irq_chip dummy_irq_chip = {
	.name = "dummy",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
	.irq_mask = noop,
	.irq_unmask = noop,
	.flags = CHIP_SKIP_SET_WAKE,
};

struct irq_handler_record chained_action = {
	.handler = bad_chained_irq,
};

int irq_set_chip(unsigned int irq, struct irq_chip *chip)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, 0);

	if (!desc)
		return -EINVAL;
	desc->irq_data.chip = chip ? chip : &irq_chip_none;
	__irq_put_desc_unlock(desc, flags, false);
	return 0;
}

int irq_set_handler_data(unsigned int irq, void *data)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, 0);

	if (!desc)
		return -EINVAL;
	desc->common.handler_data = data;
	__irq_put_desc_unlock(desc, flags, false);
	return 0;
}

int irq_set_chip_data(unsigned int irq, void *data)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, 0);

	if (!desc)
		return -EINVAL;
	desc->irq_data.chip_data = data;
	__irq_put_desc_unlock(desc, flags, false);
	return 0;
}

int irq_set_msi_desc_off(unsigned int irq_base, unsigned int offset, struct msi_desc *entry)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq_base + offset, &flags, false, IRQ_GET_DESC_CHECK_GLOBAL);

	if (!desc)
		return -EINVAL;
	desc->common.msi_entry = entry;
	__irq_put_desc_unlock(desc, flags, false);
	if (entry && !offset)
		msi_desc_set_first_irq(entry, irq_base);
	return 0;
}

int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry) { return irq_set_msi_desc_off(irq, 0, entry); }

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);

	if (!desc)
		return -EINVAL;
	int ret = __irq_set_trigger(desc, type);
	__irq_put_desc_unlock(desc, flags, true);
	return ret;
}

struct irq_chip *irq_get_chip(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);

	return d ? d->chip : nullptr;
}

void *irq_get_chip_data(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);

	return d ? d->chip_data : nullptr;
}

void *irq_get_handler_data(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	return desc ? desc->common.handler_data : nullptr;
}

// Masking; every operation keeps IRQLS_MASKED equal to the chip state.
void mask_irq(struct irq_desc *desc)
{
	if (state_has(desc, IRQLS_MASKED))
		return;
	if (desc->irq_data.chip->irq_mask) {
		desc->irq_data.chip->irq_mask(&desc->irq_data);
		state_set(desc, IRQLS_MASKED);
	}
}

void unmask_irq(struct irq_desc *desc)
{
	if (!state_has(desc, IRQLS_MASKED))
		return;
	if (desc->irq_data.chip->irq_unmask) {
		desc->irq_data.chip->irq_unmask(&desc->irq_data);
		state_clear(desc, IRQLS_MASKED);
	}
}

void mask_ack_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	if (chip->irq_mask_ack) {
		chip->irq_mask_ack(&desc->irq_data);
		state_set(desc, IRQLS_MASKED);
	} else {
		mask_irq(desc);
		if (chip->irq_ack)
			chip->irq_ack(&desc->irq_data);
	}
}

void unmask_threaded_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	if (chip->flags & CHIP_EOI_THREADED)
		chip->irq_eoi(&desc->irq_data);
	unmask_irq(desc);
}

namespace {
void __irq_disable(struct irq_desc *desc, bool mask)
{
	if (state_has(desc, IRQLS_DISABLED)) {
		if (mask)
			mask_irq(desc);
		return;
	}
	state_set(desc, IRQLS_DISABLED);
	if (desc->irq_data.chip->irq_disable) {
		desc->irq_data.chip->irq_disable(&desc->irq_data);
		state_set(desc, IRQLS_MASKED);
	} else if (mask) {
		mask_irq(desc);
	}
}

int __irq_startup(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	int ret = 0;

	WARN_ON_ONCE(!state_has(desc, IRQLS_ACTIVATED));
	if (d->chip->irq_startup) {
		ret = static_cast<int>(d->chip->irq_startup(d));
		state_clear(desc, IRQLS_DISABLED | IRQLS_MASKED);
	} else {
		irq_enable(desc);
	}
	state_set(desc, IRQLS_STARTED);
	return ret;
}
} // namespace

void irq_disable(struct irq_desc *desc) { __irq_disable(desc, desc->settings & IRQ_DISABLE_EAGER); }

void irq_enable(struct irq_desc *desc)
{
	if (!state_has(desc, IRQLS_DISABLED)) {
		unmask_irq(desc);
		return;
	}
	state_clear(desc, IRQLS_DISABLED);
	if (desc->irq_data.chip->irq_enable) {
		desc->irq_data.chip->irq_enable(&desc->irq_data);
		state_clear(desc, IRQLS_MASKED);
	} else {
		unmask_irq(desc);
	}
}

int irq_activate(struct irq_desc *desc)
{
	if (state_has(desc, IRQLS_MANAGED))
		return 0;
	return irq_domain_activate_irq(&desc->irq_data, false);
}

int irq_startup(struct irq_desc *desc, bool resend, bool force)
{
	struct irq_data *d = &desc->irq_data;
	int ret = 0;

	desc->depth = 0;
	if (state_has(desc, IRQLS_STARTED)) {
		irq_enable(desc);
	} else if (state_has(desc, IRQLS_MANAGED)) {
		state_clear(desc, IRQLS_MANAGED_SHUTDOWN);
		if (!cpumask_intersects(&desc->common.affinity, cpu_online_mask)) {
			WARN_ON_ONCE(force);
			state_set(desc, IRQLS_MANAGED_SHUTDOWN);
			return 0;
		}
		if (WARN_ON(irq_domain_activate_irq(d, true))) {
			state_set(desc, IRQLS_MANAGED_SHUTDOWN);
			return 0;
		}
		irq_do_set_affinity(d, &desc->common.affinity, false);
		ret = __irq_startup(desc);
	} else {
		const bool pre = d->chip->flags & CHIP_AFFINITY_PRE_STARTUP;
		if (pre)
			irq_setup_affinity(desc);
		ret = __irq_startup(desc);
		if (!pre)
			irq_setup_affinity(desc);
	}
	if (resend)
		check_irq_resend(desc, false);
	return ret;
}

int irq_activate_and_startup(struct irq_desc *desc, bool resend)
{
	if (WARN_ON(irq_activate(desc)))
		return 0;
	return irq_startup(desc, resend, true);
}

void irq_shutdown(struct irq_desc *desc)
{
	if (!state_has(desc, IRQLS_STARTED))
		return;
	clear_irq_resend(desc);
	desc->depth = 1;
	if (desc->irq_data.chip->irq_shutdown) {
		desc->irq_data.chip->irq_shutdown(&desc->irq_data);
		state_set(desc, IRQLS_DISABLED | IRQLS_MASKED);
	} else {
		__irq_disable(desc, true);
	}
	state_clear(desc, IRQLS_STARTED);
}

void irq_shutdown_and_deactivate(struct irq_desc *desc)
{
	irq_shutdown(desc);
	irq_domain_deactivate_irq(&desc->irq_data);
}

void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_chip *chip = desc->irq_data.chip;

	if (chip->irq_enable)
		chip->irq_enable(&desc->irq_data);
	else if (chip->irq_unmask)
		chip->irq_unmask(&desc->irq_data);
	if (desc->percpu_enabled_mask)
		cpumask_set_cpu(cpu, desc->percpu_enabled_mask);
}

void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_chip *chip = desc->irq_data.chip;

	if (chip->irq_disable)
		chip->irq_disable(&desc->irq_data);
	else if (chip->irq_mask)
		chip->irq_mask(&desc->irq_data);
	if (desc->percpu_enabled_mask)
		cpumask_clear_cpu(cpu, desc->percpu_enabled_mask);
}

int __irq_set_trigger(struct irq_desc *desc, unsigned long type)
{
	struct irq_chip *chip = desc->irq_data.chip;
	bool unmask = false;

	if (!chip || !chip->irq_set_type)
		return 0;
	if (chip->flags & CHIP_SET_TYPE_MASKED) {
		if (!state_has(desc, IRQLS_MASKED))
			mask_irq(desc);
		if (!state_has(desc, IRQLS_DISABLED))
			unmask = true;
	}
	type &= IRQ_TRIGGER_SENSE_MASK;
	int ret = chip->irq_set_type(&desc->irq_data, static_cast<unsigned int>(type));
	switch (ret) {
	case IRQ_SET_OK:
	case IRQ_SET_OK_DONE:
		desc->common.state = (desc->common.state & ~IRQLS_TRIGGER_MASK) | static_cast<unsigned int>(type);
		[[fallthrough]];
	case IRQ_SET_OK_NOCOPY: {
		const unsigned int t = desc->common.state & IRQLS_TRIGGER_MASK;
		desc->settings = (desc->settings & ~IRQ_TYPE_SENSE_MASK) | t;
		state_clear(desc, IRQLS_LEVEL);
		desc->settings &= ~IRQ_LEVEL;
		if (t & IRQ_TRIGGER_LEVEL_MASK) {
			state_set(desc, IRQLS_LEVEL);
			desc->settings |= IRQ_LEVEL;
		}
		ret = 0;
		break;
	}
	default:
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", type, desc->irq_data.irq,
		       reinterpret_cast<void *>(chip->irq_set_type));
	}
	if (unmask)
		unmask_irq(desc);
	return ret;
}

namespace {
void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name)
{
	if (!handle) {
		handle = handle_bad_irq;
	} else {
		struct irq_data *d = &desc->irq_data;
		while (d && d->chip == &irq_chip_none)
			d = d->parent;
		if (WARN_ON(!d) || WARN_ON(is_chained && desc->irq_data.chip == &irq_chip_none))
			return;
	}

	if (handle == handle_bad_irq) {
		if (desc->irq_data.chip != &irq_chip_none)
			mask_ack_irq(desc);
		state_set(desc, IRQLS_DISABLED);
		if (is_chained) {
			desc->action = nullptr;
			WARN_ON(irq_chip_pm_put(&desc->irq_data));
		}
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;

	if (handle != handle_bad_irq && is_chained) {
		const unsigned int type = desc->common.state & IRQLS_TRIGGER_MASK;
		if (type != IRQ_TRIGGER_NONE) {
			__irq_set_trigger(desc, type);
			desc->handle_irq = handle;
		}
		desc->settings |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
		desc->action = &chained_action;
		WARN_ON(irq_chip_pm_get(&desc->irq_data));
		irq_activate_and_startup(desc, true);
	}
}
} // namespace

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, true, 0);

	if (!desc)
		return;
	__irq_do_set_handler(desc, handle, is_chained, name);
	__irq_put_desc_unlock(desc, flags, true);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, true, 0);

	if (!desc)
		return;
	desc->common.handler_data = data;
	__irq_do_set_handler(desc, handle, 1, nullptr);
	__irq_put_desc_unlock(desc, flags, true);
}

void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
				   const char *name)
{
	irq_set_chip(irq, chip);
	__irq_set_handler(irq, handle, 0, name);
}

// Parent delegation.
void irq_chip_enable_parent(struct irq_data *data)
{
	data = data->parent;
	if (data->chip->irq_enable)
		data->chip->irq_enable(data);
	else
		data->chip->irq_unmask(data);
}

void irq_chip_disable_parent(struct irq_data *data)
{
	data = data->parent;
	if (data->chip->irq_disable)
		data->chip->irq_disable(data);
	else
		data->chip->irq_mask(data);
}

void irq_chip_ack_parent(struct irq_data *data) { data->parent->chip->irq_ack(data->parent); }
void irq_chip_mask_parent(struct irq_data *data) { data->parent->chip->irq_mask(data->parent); }
void irq_chip_mask_ack_parent(struct irq_data *data) { data->parent->chip->irq_mask_ack(data->parent); }
void irq_chip_unmask_parent(struct irq_data *data) { data->parent->chip->irq_unmask(data->parent); }
void irq_chip_eoi_parent(struct irq_data *data) { data->parent->chip->irq_eoi(data->parent); }

int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest, bool force)
{
	data = data->parent;
	if (data->chip->irq_set_affinity)
		return data->chip->irq_set_affinity(data, dest, force);
	return -ENOSYS;
}

int irq_chip_set_type_parent(struct irq_data *data, unsigned int type)
{
	data = data->parent;
	if (data->chip->irq_set_type)
		return data->chip->irq_set_type(data, type);
	return -ENOSYS;
}

int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *vcpu_info)
{
	data = data->parent;
	if (data->chip->irq_set_vcpu_affinity)
		return data->chip->irq_set_vcpu_affinity(data, vcpu_info);
	return -ENOSYS;
}

int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on)
{
	data = data->parent;
	if (data->chip->flags & CHIP_SKIP_SET_WAKE)
		return 0;
	if (data->chip->irq_set_wake)
		return data->chip->irq_set_wake(data, on);
	return -ENOSYS;
}

int irq_chip_retrigger_hierarchy(struct irq_data *data)
{
	for (data = data->parent; data; data = data->parent) {
		if (data->chip && data->chip->irq_retrigger)
			return data->chip->irq_retrigger(data);
	}
	return 0;
}

int irq_chip_set_parent_state(struct irq_data *data, int which, bool val)
{
	data = data->parent;
	if (!data || !data->chip->irq_set_irqchip_state)
		return 0;
	return data->chip->irq_set_irqchip_state(data, which, val);
}

int irq_chip_get_parent_state(struct irq_data *data, int which, bool *state)
{
	data = data->parent;
	if (!data || !data->chip->irq_get_irqchip_state)
		return 0;
	return data->chip->irq_get_irqchip_state(data, which, state);
}

int irq_chip_request_resources_parent(struct irq_data *data)
{
	data = data->parent;
	if (data->chip->irq_request_resources)
		return data->chip->irq_request_resources(data);
	return 0;
}

void irq_chip_release_resources_parent(struct irq_data *data)
{
	data = data->parent;
	if (data->chip->irq_release_resources)
		data->chip->irq_release_resources(data);
}

int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg)
{
	for (; data; data = data->parent) {
		if (data->chip && data->chip->irq_compose_msi_msg) {
			data->chip->irq_compose_msi_msg(data, msg);
			return 0;
		}
	}
	return -ENOSYS;
}

void machine_kexec_mask_interrupts(void)
{
	for (unsigned int irq = 0; irq < nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		struct irq_chip *chip = desc->irq_data.chip;
		if (!chip)
			continue;
		if (chip->irq_eoi && state_has(desc, IRQLS_IN_PROGRESS))
			chip->irq_eoi(&desc->irq_data);
		if (chip->irq_mask)
			chip->irq_mask(&desc->irq_data);
		if (chip->irq_disable && !state_has(desc, IRQLS_DISABLED))
			chip->irq_disable(&desc->irq_data);
	}
}
