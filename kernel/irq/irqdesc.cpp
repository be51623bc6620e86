// Interrupt descriptors: the table from interrupt number to descriptor,
// allocation and release of number ranges, the locking accessors, the
// per-CPU event counters and the settings word.
//
// The table is an array of descriptor pointers published for lockless
// readers; growing it publishes a larger copy and retires the old one after
// a grace period. Writers hold sparse_tree_mutex.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/irqdesc.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/string.h>

unsigned int nr_irqs = NR_IRQS;
struct cpumask irq_default_affinity;

namespace {
constexpr unsigned int IRQ_NUMBER_MAX = 0x7fffffffu;

struct desc_table {
	struct rcu_callback rcu;
	unsigned int size;
	struct irq_desc *slot[];
};

struct desc_table *desc_table_ptr;
DEFINE_MUTEX(sparse_tree_mutex);
// The system's per-CPU interrupt sum.
unsigned int kstat_irqs_sum[NR_CPUS];

// Makes room for numbers below end; sparse_tree_mutex held.
int table_reserve(unsigned long end)
{
	struct desc_table *old = desc_table_ptr;
	unsigned long size = old ? old->size : 0;

	if (end <= size)
		return 0;
	unsigned long want = size ? size : 64;
	while (want < end)
		want *= 2;
	if (want > static_cast<unsigned long>(IRQ_NUMBER_MAX) + 1)
		want = static_cast<unsigned long>(IRQ_NUMBER_MAX) + 1;
	if (want < end || want > (~0UL - sizeof(struct desc_table)) / sizeof(struct irq_desc *))
		return -ENOMEM;
	auto *t = static_cast<struct desc_table *>(
		kzalloc(sizeof(struct desc_table) + want * sizeof(struct irq_desc *), GFP_KERNEL));
	if (!t)
		return -ENOMEM;
	t->size = static_cast<unsigned int>(want);
	if (old)
		memcpy(t->slot, old->slot, old->size * sizeof(struct irq_desc *));
	smp_store_release(&desc_table_ptr, t);
	if (old)
		kvfree_call_rcu(&old->rcu, old);
	return 0;
}

bool slot_used(unsigned long irq)
{
	struct desc_table *t = desc_table_ptr;

	return t && irq < t->size && t->slot[irq];
}

// The lowest start >= from of cnt free numbers; -1 when none fits.
long find_free_range(unsigned long from, unsigned int cnt)
{
	unsigned long start = from;

	while (start + cnt - 1 <= IRQ_NUMBER_MAX) {
		unsigned int i = 0;
		for (; i < cnt; i++) {
			if (slot_used(start + i))
				break;
		}
		if (i == cnt)
			return static_cast<long>(start);
		start += i + 1;
		// Beyond the table everything is free.
		struct desc_table *t = desc_table_ptr;
		if (!t || start >= t->size)
			return start + cnt - 1 <= IRQ_NUMBER_MAX ? static_cast<long>(start) : -1;
	}
	return -1;
}

void desc_set_defaults(unsigned int irq, struct irq_desc *desc, struct module *owner)
{
	desc->common.handler_data = nullptr;
	desc->common.msi_entry = nullptr;
	desc->irq_data.shared = &desc->common;
	desc->irq_data.irq = irq;
	desc->irq_data.chip = &irq_chip_none;
	desc->irq_data.chip_data = nullptr;
	desc->settings &= ~IRQ_SETTINGS_MODIFIABLE;
	desc->common.state |= IRQLS_DISABLED | IRQLS_MASKED;
	desc->handle_irq = handle_bad_irq;
	desc->depth = 1;
	desc->window_count = 0;
	desc->unhandled_count = 0;
	desc->total_count = 0;
	desc->name = nullptr;
	desc->owner = owner;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		desc->counts_per_cpu[cpu] = 0;
}

struct irq_desc *alloc_desc(unsigned int irq, int node, unsigned int state_bits, const struct cpumask *affinity,
			    struct module *owner)
{
	auto *desc = static_cast<struct irq_desc *>(kzalloc(sizeof(struct irq_desc), GFP_KERNEL));
	if (!desc)
		return nullptr;
	desc->counts_per_cpu = static_cast<unsigned int *>(kzalloc(NR_CPUS * sizeof(unsigned int), GFP_KERNEL));
	if (!desc->counts_per_cpu) {
		kfree(desc);
		return nullptr;
	}
	spin_lock_init(&desc->lock);
	__mutex_init(&desc->request_mutex, "&desc->request_mutex", nullptr);
	__init_waitqueue_head(&desc->wait_for_threads, "&desc->wait_for_threads", nullptr);
	desc_set_defaults(irq, desc, owner);
	cpumask_copy(&desc->common.affinity, affinity ? affinity : &irq_default_affinity);
	cpumask_clear(&desc->pending_affinity);
	desc->common.state |= state_bits;
	INIT_LIST_HEAD(&desc->resend_link);
	return desc;
}

void free_desc_now(struct irq_desc *desc)
{
	kfree(desc->percpu_enabled_mask);
	kfree(desc->counts_per_cpu);
	kfree(desc);
}

void free_desc_rcu(struct rcu_callback *head)
{
	auto *desc = reinterpret_cast<struct irq_desc *>(reinterpret_cast<char *>(head) -
							 __builtin_offsetof(struct irq_desc, free_rcu));
	free_desc_now(desc);
}

void free_desc(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return;
	WRITE_ONCE(desc_table_ptr->slot[irq], nullptr);
	call_rcu(&desc->free_rcu, free_desc_rcu);
}
} // namespace

struct irq_desc *irq_to_desc(unsigned int irq)
{
	struct desc_table *t = smp_load_acquire(&desc_table_ptr);

	if (!t || irq >= t->size)
		return nullptr;
	return READ_ONCE(t->slot[irq]);
}

void irq_lock_sparse(void) { mutex_lock(&sparse_tree_mutex); }
void irq_unlock_sparse(void) { mutex_unlock(&sparse_tree_mutex); }

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_request *affinity)
{
	if (!cnt)
		return -EINVAL;
	if (irq >= 0) {
		if (from > static_cast<unsigned int>(irq))
			return -EINVAL;
		from = irq;
	} else {
		from = arch_dynirq_lower_bound(from);
	}
	if (affinity) {
		for (unsigned int i = 0; i < cnt; i++) {
			if (cpumask_empty(&affinity[i].mask))
				return -EINVAL;
		}
	}

	mutex_lock(&sparse_tree_mutex);
	int ret;
	long start = find_free_range(from, cnt);
	if (irq >= 0 && start != irq) {
		ret = -EEXIST;
		goto unlock;
	}
	if (start < 0) {
		ret = -ENOSPC;
		goto unlock;
	}
	ret = table_reserve(static_cast<unsigned long>(start) + cnt);
	if (ret)
		goto unlock;
	for (unsigned int i = 0; i < cnt; i++) {
		unsigned int bits = 0;
		const struct cpumask *mask = nullptr;
		if (affinity) {
			bits = IRQLS_AFFINITY_SET;
			if (affinity[i].is_managed)
				bits |= IRQLS_MANAGED | IRQLS_MANAGED_SHUTDOWN;
			mask = &affinity[i].mask;
		}
		struct irq_desc *desc = alloc_desc(start + i, node, bits, mask, owner);
		if (!desc) {
			while (i--) {
				struct irq_desc *d = desc_table_ptr->slot[start + i];
				WRITE_ONCE(desc_table_ptr->slot[start + i], nullptr);
				call_rcu(&d->free_rcu, free_desc_rcu);
			}
			ret = -ENOMEM;
			goto unlock;
		}
		smp_store_release(&desc_table_ptr->slot[start + i], desc);
	}
	if (static_cast<unsigned long>(start) + cnt > nr_irqs)
		nr_irqs = start + cnt;
	ret = static_cast<int>(start);
unlock:
	mutex_unlock(&sparse_tree_mutex);
	return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
	if (from >= nr_irqs || from + cnt > nr_irqs || from + cnt < from)
		return;
	mutex_lock(&sparse_tree_mutex);
	for (unsigned int i = 0; i < cnt; i++)
		free_desc(from + i);
	mutex_unlock(&sparse_tree_mutex);
}

unsigned int irq_get_next_irq(unsigned int offset)
{
	struct desc_table *t = smp_load_acquire(&desc_table_ptr);

	for (unsigned int i = offset; t && i < t->size && i < nr_irqs; i++) {
		if (READ_ONCE(t->slot[i]))
			return i;
	}
	return nr_irqs;
}

int early_irq_init(void)
{
	if (cpumask_empty(&irq_default_affinity)) {
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			cpumask_set_cpu(cpu, &irq_default_affinity);
	}
	int count = arch_probe_nr_irqs();
	pr_info("NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, count);
	if (count > static_cast<int>(nr_irqs))
		nr_irqs = count;
	mutex_lock(&sparse_tree_mutex);
	if (count > 0 && table_reserve(count)) {
		mutex_unlock(&sparse_tree_mutex);
		return -ENOMEM;
	}
	for (int i = 0; i < count; i++) {
		if (desc_table_ptr->slot[i])
			continue;
		struct irq_desc *desc = alloc_desc(i, 0, 0, nullptr, nullptr);
		if (!desc)
			break;
		smp_store_release(&desc_table_ptr->slot[i], desc);
	}
	mutex_unlock(&sparse_tree_mutex);
	return arch_early_irq_init();
}

struct irq_data *irq_get_irq_data(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	return desc ? &desc->irq_data : nullptr;
}

bool irq_has_action(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	return desc && READ_ONCE(desc->action);
}

bool irq_check_status_bit(unsigned int irq, unsigned int bitmask)
{
	struct irq_desc *desc = irq_to_desc(irq);

	return desc && (READ_ONCE(desc->settings) & bitmask);
}

struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return nullptr;
	if (check & IRQ_GET_DESC_CHECK_GLOBAL) {
		const bool devid = desc->settings & IRQ_PERCPU_DEVID;
		if (check == IRQ_GET_DESC_CHECK_PERCPU ? !devid : devid)
			return nullptr;
	}
	if (bus && desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
	spin_lock_irqsave(&desc->lock, *flags);
	return desc;
}

void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
{
	spin_unlock_irqrestore(&desc->lock, flags);
	if (bus && desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

void kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
	const unsigned int cpu = smp_processor_id();

	desc->counts_per_cpu[cpu]++;
	kstat_irqs_sum[cpu]++;
	desc->total_count++;
}

void kstat_incr_irq_this_cpu(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (desc)
		kstat_incr_irqs_this_cpu(desc);
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || !desc->counts_per_cpu || cpu < 0 || cpu >= NR_CPUS)
		return 0;
	return READ_ONCE(desc->counts_per_cpu[cpu]);
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || !desc->counts_per_cpu)
		return 0;
	if (!(desc->settings & (IRQ_PER_CPU | IRQ_PERCPU_DEVID)) && !(desc->internal_state & IRQS_NMI_LINE))
		return READ_ONCE(desc->total_count);
	unsigned int sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += READ_ONCE(desc->counts_per_cpu[cpu]);
	return sum;
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, 0);

	if (!desc)
		return;
	WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));
	desc->settings = (desc->settings & ~(clr & IRQ_SETTINGS_MODIFIABLE)) | (set & IRQ_SETTINGS_MODIFIABLE);

	const unsigned int trigger = desc->common.state & IRQLS_TRIGGER_MASK;
	unsigned int state = desc->common.state;
	state &= ~(IRQLS_NO_BALANCING | IRQLS_PER_CPU | IRQLS_TRIGGER_MASK | IRQLS_LEVEL | IRQLS_MOVE_IN_PROCESS);
	if (desc->settings & IRQ_NOBALANCE)
		state |= IRQLS_NO_BALANCING;
	if (desc->settings & IRQ_PER_CPU)
		state |= IRQLS_PER_CPU;
	if (desc->settings & IRQ_MOVE_IN_PROCESS)
		state |= IRQLS_MOVE_IN_PROCESS;
	if (desc->settings & IRQ_LEVEL)
		state |= IRQLS_LEVEL;
	const unsigned int settings_trigger = desc->settings & IRQ_TYPE_SENSE_MASK;
	state |= settings_trigger ? settings_trigger : trigger;
	desc->common.state = state;
	__irq_put_desc_unlock(desc, flags, false);
}

int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || desc->percpu_enabled_mask)
		return -EINVAL;
	desc->percpu_enabled_mask = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
	if (!desc->percpu_enabled_mask)
		return -ENOMEM;
	desc->percpu_partition = affinity ? affinity : cpu_possible_mask;
	irq_set_status_flags(irq, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PERCPU_DEVID);
	return 0;
}

int irq_set_percpu_devid(unsigned int irq) { return irq_set_percpu_devid_partition(irq, nullptr); }

int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || !desc->percpu_enabled_mask)
		return -EINVAL;
	if (affinity)
		cpumask_copy(affinity, desc->percpu_partition);
	return 0;
}
