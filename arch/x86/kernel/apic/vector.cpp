// Vector allocation: the root of the interrupt-domain hierarchy assigns
// (processor, vector) pairs to interrupts through the vector matrix, keeps
// each processor's vector table and moves interrupts between pairs without
// losing one.
#include <kavro/irqdesc.h>
#include <kavro/irqdomain.h>
#include <kavro/irqflags.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/timer.h>
#include <kavro/cpumask.h>
#include <kavro/list.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <x86/apic.h>
#include <x86/i8259.h>
#include <x86/irq.h>
#include <x86/irq_vectors.h>
#include <x86/traps.h>
#include <x86/vector.h>

namespace {

spinlock_word vector_lock;
struct list_head cleanup_list[NR_CPUS] = {
	LIST_HEAD_INIT(cleanup_list[0]), LIST_HEAD_INIT(cleanup_list[1]),
	LIST_HEAD_INIT(cleanup_list[2]), LIST_HEAD_INIT(cleanup_list[3]),
};
// Per processor: the timer that releases the old vectors queued there.
struct timer_list cleanup_timer[NR_CPUS];
bool warned_same_cpu, warned_pending;

void apic_update_irq_cfg(struct vector_record *r, unsigned int vector, unsigned int cpu)
{
	r->hw_cfg.vector = vector;
	r->hw_cfg.dest_apicid = apic->calc_dest_apicid(cpu);
	if (r->irqd) {
		struct cpumask *eff = irq_data_get_effective_affinity_mask(r->irqd);
		cpumask_clear(eff);
		cpumask_set_cpu(cpu, eff);
	}
}


void apic_update_vector(struct vector_record *r, unsigned int newvec, unsigned int newcpu)
{
	r->old_vector = 0;
	if (r->vector && r->vector != MANAGED_IRQ_SHUTDOWN_VECTOR) {
		if (cpu_online(r->cpu)) {
			r->moving = 1;
			r->old_vector = r->vector;
			r->old_cpu = r->cpu;
			if (r->old_cpu == newcpu && !warned_same_cpu) {
				warned_same_cpu = true;
				WARN_ON_ONCE(1);
			}
		} else {
			irq_matrix_free(vector_matrix, r->cpu, r->vector, r->managed);
		}
	}
	r->vector = newvec;
	r->cpu = newcpu;
	BUG_ON(vector_slot_is_desc(vector_irq[newcpu][newvec]));
	vector_irq[newcpu][newvec] = r->desc;
}

void free_moved_vector(struct vector_record *r)
{
	irq_matrix_free(vector_matrix, r->old_cpu, r->old_vector, r->managed);
	vector_irq[r->old_cpu][r->old_vector] = VECTOR_UNUSED;
	list_del_init(&r->cleanup_link);
	r->old_vector = 0;
	r->moving = 0;
}

// Releases the old vectors queued on this processor; with check_irr an
// old vector still pending keeps its record queued.
bool __vector_cleanup(unsigned int cpu, bool check_irr)
{
	bool rearm = false;
	struct vector_record *r, *tmp;
	list_for_each_entry_safe(r, tmp, &cleanup_list[cpu], cleanup_link) {
		const unsigned int v = r->old_vector;
		if (check_irr && (apic_read(APIC_IRR + (v / 32) * 0x10) & (1u << (v % 32)))) {
			if (!warned_pending) {
				warned_pending = true;
				pr_warn("Moved interrupt pending in old target APIC %u\n", r->irq);
			}
			rearm = true;
			continue;
		}
		free_moved_vector(r);
	}
	return rearm;
}

void __vector_schedule_cleanup(struct vector_record *r)
{
	const unsigned int cpu = r->old_cpu;
	const unsigned long flags = arch_local_irq_save();
	lock_vector_lock();
	r->moving = 0;
	if (cpu_online(cpu)) {
		list_add_tail(&r->cleanup_link, &cleanup_list[cpu]);
		// Re-armed only under the lock: the unlocked test is safe.
		if (!timer_pending(&cleanup_timer[cpu]))
			vector_cleanup_arm(cpu);
	} else {
		pr_warn("IRQ %u schedule cleanup for offline CPU %u\n", r->irq, cpu);
		free_moved_vector(r);
	}
	unlock_vector_lock();
	arch_local_irq_restore(flags);
}

void vector_cleanup_timer_fn(struct timer_list *t)
{
	vector_cleanup_callback(static_cast<unsigned int>(t - cleanup_timer));
}

struct vector_record *vector_record_of(struct irq_data *irqd)
{
	return irqd ? static_cast<struct vector_record *>(irqd->chip_data) : nullptr;
}

bool irqd_has(struct irq_data *irqd, unsigned int bits) { return irqd->shared->state & bits; }

// The line's configuration parks on the shut-down vector of the first
// online processor: nothing can be delivered to it.
void vector_assign_managed_shutdown(struct vector_record *r)
{
	apic_update_irq_cfg(r, MANAGED_IRQ_SHUTDOWN_VECTOR, cpumask_first(cpu_online_mask));
}

// Only a global reservation; a real vector comes with activation.
void reserve_irq_vector_locked(struct vector_record *r)
{
	irq_matrix_reserve(vector_matrix);
	r->reservable = 1;
	r->reserved = 1;
	r->irqd->shared->state |= IRQLS_CAN_RESERVE;
	vector_assign_managed_shutdown(r);
}

int reserve_managed_vector(struct vector_record *r)
{
	r->managed = 1;
	return irq_matrix_reserve_managed(vector_matrix, irq_data_get_affinity_mask(r->irqd));
}

int assign_managed_vector(struct vector_record *r, const struct cpumask *dest)
{
	struct cpumask mask;
	cpumask_and(&mask, dest, irq_data_get_affinity_mask(r->irqd));
	if (r->vector && cpumask_test_cpu(r->cpu, &mask))
		return 0;
	unsigned int cpu;
	const int vector = irq_matrix_alloc_managed(vector_matrix, &mask, &cpu);
	if (vector < 0)
		return vector;
	apic_update_vector(r, static_cast<unsigned>(vector), cpu);
	apic_update_irq_cfg(r, static_cast<unsigned>(vector), cpu);
	return 0;
}

int assign_irq_vector_policy(struct vector_record *r, const struct irq_alloc_info *info)
{
	if (irqd_has(r->irqd, IRQLS_MANAGED))
		return reserve_managed_vector(r);
	if (info->mask) {
		struct cpumask mask;
		cpumask_and(&mask, info->mask, cpu_online_mask);
		return assign_vector_locked(r, &mask);
	}
	reserve_irq_vector_locked(r);
	return 0;
}

// A legacy line keeps its fixed vector only while it is active; otherwise
// the vector is released and assigned afresh. True when it must be.
bool vector_configure_legacy(struct vector_record *r)
{
	r->vector = ISA_IRQ_VECTOR(r->irq);
	r->cpu = 0;
	bool realloc = false;
	if (irqd_has(r->irqd, IRQLS_ACTIVATED)) {
		apic_update_irq_cfg(r, r->vector, r->cpu);
	} else {
		r->reservable = 1;
		r->irqd->shared->state |= IRQLS_CAN_RESERVE;
		clear_irq_vector(r);
		realloc = true;
	}
	return realloc;
}

int activate_managed(struct vector_record *r)
{
	struct cpumask dest;
	cpumask_and(&dest, irq_data_get_affinity_mask(r->irqd), cpu_online_mask);
	if (cpumask_empty(&dest)) {
		WARN_ON_ONCE(1);
		pr_err("Managed startup for irq %u, but no CPU\n", r->irq);
		return -EINVAL;
	}
	const int ret = assign_managed_vector(r, &dest);
	if (ret < 0) {
		WARN_ON_ONCE(1);
		pr_err("Managed startup irq %u, no vector available\n", r->irq);
	}
	return ret;
}

int activate_reserved(struct vector_record *r)
{
	const int ret = assign_irq_vector_any_locked(r, irq_data_get_affinity_mask(r->irqd));
	if (!ret) {
		r->reserved = 0;
		// The core may have forbidden reservation mode meanwhile.
		if (!irqd_has(r->irqd, IRQLS_CAN_RESERVE))
			r->reservable = 0;
	}
	struct cpumask outside;
	cpumask_andnot(&outside, irq_data_get_effective_affinity_mask(r->irqd), irq_data_get_affinity_mask(r->irqd));
	if (!cpumask_empty(&outside))
		pr_warn("irq %u: Affinity broken due to vector space exhaustion.\n", r->irq);
	return ret;
}

int x86_vector_activate(struct irq_domain *, struct irq_data *irqd, bool reserve)
{
	struct vector_record *r = vector_record_of(irqd);
	int ret = 0;
	const unsigned long flags = arch_local_irq_save();
	lock_vector_lock();
	if (!r->reservable && !r->managed)
		assign_irq_vector_any_locked(r, irq_data_get_affinity_mask(irqd));
	else if (reserve || irqd_has(irqd, IRQLS_MANAGED_SHUTDOWN))
		vector_assign_managed_shutdown(r);
	else if (r->managed)
		ret = activate_managed(r);
	else if (r->reserved)
		ret = activate_reserved(r);
	unlock_vector_lock();
	arch_local_irq_restore(flags);
	return ret;
}

void x86_vector_deactivate(struct irq_domain *, struct irq_data *irqd)
{
	struct vector_record *r = vector_record_of(irqd);
	// A fixed line keeps its vector; a reservation is kept as it is.
	if (!r->managed && !r->reservable)
		return;
	if (!r->managed && r->reserved)
		return;
	const unsigned long flags = arch_local_irq_save();
	lock_vector_lock();
	clear_irq_vector(r);
	if (r->reservable)
		reserve_irq_vector_locked(r);
	else
		vector_assign_managed_shutdown(r);
	unlock_vector_lock();
	arch_local_irq_restore(flags);
}

void x86_vector_free_irqs(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irqd = irq_domain_get_irq_data(domain, virq + i);
		struct vector_record *r = vector_record_of(irqd);
		if (!r)
			continue;
		const unsigned long flags = arch_local_irq_save();
		lock_vector_lock();
		clear_irq_vector(r);
		if (r->reserved)
			irq_matrix_remove_reserved(vector_matrix);
		if (r->managed)
			irq_matrix_remove_managed(vector_matrix, irq_data_get_affinity_mask(irqd));
		irq_domain_reset_irq_data(irqd);
		unlock_vector_lock();
		arch_local_irq_restore(flags);
		kfree(r);
	}
}

int x86_vector_alloc_irqs(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	const struct irq_alloc_info *info = static_cast<const struct irq_alloc_info *>(arg);
	if (disable_apic)
		return -ENXIO;
	// The cascade line never interrupts.
	if ((info->flags & X86_IRQ_ALLOC_LEGACY) && virq == 2) {
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	unsigned int i;
	int err = 0;
	for (i = 0; i < nr_irqs; i++) {
		struct irq_data *irqd = irq_domain_get_irq_data(domain, virq + i);
		BUG_ON(!irqd);
		if (irqd->chip_data)
			WARN_ON_ONCE(1);
		auto *r = static_cast<struct vector_record *>(kzalloc(sizeof(struct vector_record), GFP_KERNEL));
		if (!r) {
			err = -ENOMEM;
			break;
		}
		vector_record_init(r, virq + i, irq_data_to_desc(irqd));
		r->irqd = irqd;
		irqd->chip = &vector_chip;
		irqd->chip_data = r;
		irqd->hwirq = virq + i;
		// One target at a time, handled only from a real interrupt (a
		// software replay would race the move state), affinity set when
		// the line is activated.
		irqd->shared->state |= IRQLS_SINGLE_TARGET | IRQLS_ENFORCE_IRQCTX | IRQLS_AFFINITY_ON_ACTIVATE;
		const unsigned long flags = arch_local_irq_save();
		lock_vector_lock();
		if ((info->flags & X86_IRQ_ALLOC_LEGACY) && !vector_configure_legacy(r)) {
			unlock_vector_lock();
			arch_local_irq_restore(flags);
			continue;
		}
		err = assign_irq_vector_policy(r, info);
		unlock_vector_lock();
		arch_local_irq_restore(flags);
		if (err) {
			irqd->chip_data = nullptr;
			kfree(r);
			break;
		}
	}
	if (err)
		x86_vector_free_irqs(domain, virq, i);
	return err;
}

// Only with firmware specifiers that name an IO-APIC or an HPET block
// whose number is the one parameter.
bool fwspec_names(const struct irq_fwspec *fwspec, const char *prefix)
{
	if (!fwspec->fwnode || fwspec->param_count != 1)
		return false;
	const char *name = irqchip_fwnode_get_name(fwspec->fwnode);
	const size_t len = strlen(prefix);
	if (!name || strncmp(name, prefix, len) != 0)
		return false;
	const char *p = name + len;
	if (*p < '0' || *p > '9')
		return false;
	u64 n = 0;
	for (; *p >= '0' && *p <= '9'; p++) {
		n = n * 10 + static_cast<unsigned>(*p - '0');
		if (n > 0xffffffffULL)
			return false;
	}
	return !*p && n == fwspec->param[0];
}

int x86_vector_select(struct irq_domain *, struct irq_fwspec *fwspec, int)
{
	// Beyond 32767 the ids need interrupt remapping.
	if (apic->max_apic_id > 32767)
		return 0;
	return x86_fwspec_is_ioapic(fwspec) || x86_fwspec_is_hpet(fwspec);
}

const struct domain_operations x86_vector_domain_ops = {
	.select = x86_vector_select,
	.alloc = x86_vector_alloc_irqs,
	.free = x86_vector_free_irqs,
	.activate = x86_vector_activate,
	.deactivate = x86_vector_deactivate,
};
} // namespace

struct irq_matrix *vector_matrix;

void lock_vector_lock() { _raw_spin_lock(&vector_lock); }
void unlock_vector_lock() { _raw_spin_unlock(&vector_lock); }

struct irq_domain *x86_vector_domain;

// The root domain and, right after it, the matrix: vectors 0x20 up to the
// first system vector are allocatable.
int arch_early_irq_init(void)
{
	struct fwnode_handle *fn = irq_domain_alloc_named_fwnode("VECTOR");
	BUG_ON(!fn);
	x86_vector_domain = irq_domain_create_hierarchy(nullptr, 0, 0, fn, &x86_vector_domain_ops, nullptr);
	BUG_ON(!x86_vector_domain);
	irq_set_default_host(x86_vector_domain);
	vector_matrix = irq_alloc_matrix(NR_VECTORS, FIRST_EXTERNAL_VECTOR, FIRST_SYSTEM_VECTOR);
	BUG_ON(!vector_matrix);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		timer_setup(&cleanup_timer[cpu], vector_cleanup_timer_fn, TIMER_PINNED);
	return 0;
}

// The system vectors of the table are reserved; the boot processor's part
// of the matrix goes on line, and the legacy lines keep their fixed
// vectors until an I/O-APIC routes them.
void x86_vector_matrix_init()
{
	for (unsigned int v = FIRST_EXTERNAL_VECTOR; v < FIRST_SYSTEM_VECTOR; v++)
		if (idt_is_system_vector(v))
			irq_matrix_assign_system(vector_matrix, v, false);
	// The cascade line never interrupts: its vector stays out of use.
	if (nr_legacy_irqs() > 1)
		irq_matrix_assign_system(vector_matrix, ISA_IRQ_VECTOR(2), false);
	irq_matrix_online(vector_matrix);
	for (unsigned int irq = 0; irq < static_cast<unsigned>(nr_legacy_irqs()); irq++)
		if (irq != 2)
			irq_matrix_assign(vector_matrix, ISA_IRQ_VECTOR(irq));
}

void init_irq_alloc_info(struct irq_alloc_info *info, const struct cpumask *mask)
{
	memset(info, 0, sizeof(*info));
	info->mask = mask;
}

void copy_irq_alloc_info(struct irq_alloc_info *dst, const struct irq_alloc_info *src)
{
	if (src)
		*dst = *src;
	else
		memset(dst, 0, sizeof(*dst));
}

struct irq_cfg *irqd_cfg(struct irq_data *irqd)
{
	if (!irqd)
		return nullptr;
	while (irqd->parent)
		irqd = irqd->parent;
	struct vector_record *r = irqd->domain == x86_vector_domain ? vector_record_of(irqd) : nullptr;
	return r ? &r->hw_cfg : nullptr;
}

struct irq_cfg *irq_cfg(unsigned int irq) { return irqd_cfg(irq_get_irq_data(irq)); }

bool x86_fwspec_is_ioapic(const struct irq_fwspec *fwspec) { return fwspec_names(fwspec, "IO-APIC-"); }
bool x86_fwspec_is_hpet(const struct irq_fwspec *fwspec) { return fwspec_names(fwspec, "HPET-MSI-"); }

int assign_vector_locked(struct vector_record *r, const struct cpumask *dest)
{
	if (r->vector && cpu_online(r->cpu) && cpumask_test_cpu(r->cpu, dest))
		return 0;
	// A move in progress or a queued cleanup: assigning now would leave a
	// stale vector behind.
	if (r->moving || !list_empty(&r->cleanup_link))
		return -EBUSY;
	unsigned int cpu;
	const int vector = irq_matrix_alloc(vector_matrix, dest, r->reserved, &cpu);
	if (vector < 0)
		return vector;
	apic_update_vector(r, static_cast<unsigned>(vector), cpu);
	apic_update_irq_cfg(r, static_cast<unsigned>(vector), cpu);
	return 0;
}

int assign_irq_vector_any_locked(struct vector_record *r, const struct cpumask *affinity)
{
	struct cpumask mask = {};
	cpumask_bits(&mask)[0] = cpumask_bits(affinity)[0] & cpumask_bits(cpu_online_mask)[0];
	if (!assign_vector_locked(r, &mask))
		return 0;
	return assign_vector_locked(r, cpu_online_mask);
}

void clear_irq_vector(struct vector_record *r)
{
	if (!r->vector)
		return;
	vector_irq[r->cpu][r->vector] = VECTOR_SHUTDOWN;
	irq_matrix_free(vector_matrix, r->cpu, r->vector, r->managed);
	r->vector = 0;
	if (!r->old_vector)
		return;
	vector_irq[r->old_cpu][r->old_vector] = VECTOR_SHUTDOWN;
	irq_matrix_free(vector_matrix, r->old_cpu, r->old_vector, r->managed);
	r->old_vector = 0;
	r->moving = 0;
	list_del_init(&r->cleanup_link);
}

int apic_retrigger_irq(struct vector_record *r)
{
	const unsigned long flags = arch_local_irq_save();
	lock_vector_lock();
	apic->send_IPI(static_cast<int>(r->cpu), static_cast<int>(r->vector));
	unlock_vector_lock();
	arch_local_irq_restore(flags);
	return 1;
}

int apic_retrigger_irq(struct irq_data *irqd) { return apic_retrigger_irq(vector_record_of(irqd)); }

// An affinity change through the domain: the caller holds the line's lock
// with interrupts off.
int apic_set_affinity(struct irq_data *irqd, const struct cpumask *dest, bool)
{
	struct vector_record *r = vector_record_of(irqd);
	if (!irqd_has(irqd, IRQLS_ACTIVATED)) {
		WARN_ON_ONCE(1);
		return -EIO;
	}
	struct cpumask mask;
	cpumask_and(&mask, dest, cpu_online_mask);
	lock_vector_lock();
	const int err = r->managed ? assign_managed_vector(r, &mask) : assign_vector_locked(r, &mask);
	unlock_vector_lock();
	return err ? err : IRQ_SET_OK;
}

// The edge acknowledgement of the vector domain's own lines: a move ends
// with the first interrupt at the new place; a pending affinity change is
// carried out before the end of interrupt.
void apic_ack_edge(struct irq_data *irqd)
{
	struct vector_record *r = vector_record_of(irqd);
	if (r)
		irq_complete_move(r);
	apic_ack_irq(irqd);
}

void apic_ack_irq(struct irq_data *irqd)
{
	if (irqd_has(irqd, IRQLS_AFFINITY_PENDING))
		__irq_move_irq(irqd);
	apic_eoi();
}

void x86_vector_msi_compose_msg(struct irq_data *irqd, struct msi_msg *msg)
{
	__irq_msi_compose_msg(irqd_cfg(irqd), msg, false);
}

struct irq_chip vector_chip = {
	.name = "APIC",
	.irq_ack = apic_ack_edge,
	.irq_set_affinity = apic_set_affinity,
	.irq_retrigger = apic_retrigger_irq,
	.irq_compose_msi_msg = x86_vector_msi_compose_msg,
};

// A processor going down: the previous vector of a line that was or is
// on it goes now, since its cleanup can no longer run there.
void irq_force_complete_move(struct irq_desc *desc)
{
	struct irq_data *irqd = irq_domain_get_irq_data(x86_vector_domain, desc->irq_data.irq);
	struct vector_record *r = vector_record_of(irqd);
	if (!r)
		return;
	const unsigned int cpu = smp_processor_id();
	lock_vector_lock();
	const unsigned int vector = r->old_vector;
	if (vector && (r->cpu == cpu || r->old_cpu == cpu)) {
		if (r->moving)
			pr_warn("IRQ fixup: irq %d move in progress, old vector %d\n", static_cast<int>(r->irq),
				static_cast<int>(vector));
		free_moved_vector(r);
	}
	unlock_vector_lock();
}

// The first interrupt on the new vector: the old one can go once no
// interrupt is pending on it.
void irq_complete_move(struct vector_record *r)
{
	if (r->moving && r->cpu == smp_processor_id())
		__vector_schedule_cleanup(r);
}

void vector_schedule_cleanup(struct vector_record *r)
{
	if (r->moving)
		__vector_schedule_cleanup(r);
}

// Runs on the processor whose old vectors are queued.
void vector_cleanup_callback(unsigned int cpu)
{
	const unsigned long flags = arch_local_irq_save();
	lock_vector_lock();
	if (__vector_cleanup(cpu, true))
		vector_cleanup_arm(cpu);
	unlock_vector_lock();
	arch_local_irq_restore(flags);
}

// Fires on cpu at the next tick; the vector lock is held.
void vector_cleanup_arm(unsigned int cpu)
{
	struct timer_list *t = &cleanup_timer[cpu];
	if (timer_pending(t))
		return;
	t->expires = jiffies + 1;
	add_timer_on(t, static_cast<int>(cpu));
}

bool vector_cleanup_pending(unsigned int cpu) { return timer_pending(&cleanup_timer[cpu]); }

void x86_vector_msi_compose_msg(struct vector_record *r, struct msi_msg *msg)
{
	__irq_msi_compose_msg(&r->hw_cfg, msg, false);
}

void lapic_online()
{
	const unsigned int cpu = smp_processor_id();
	irq_matrix_online(vector_matrix);
	for (unsigned int v = 0; v < NR_VECTORS; v++)
		vector_irq[cpu][v] = VECTOR_UNUSED;
	for (unsigned int irq = 0; irq < static_cast<unsigned>(nr_legacy_irqs()); irq++)
		if (!irq_is_ioapic_routed(irq))
			vector_irq[cpu][ISA_IRQ_VECTOR(irq)] = irq_to_desc(irq);
}

void lapic_offline()
{
	const unsigned int cpu = smp_processor_id();
	lock_vector_lock();
	__vector_cleanup(cpu, false);
	irq_matrix_offline(vector_matrix);
	if (try_to_del_timer_sync(&cleanup_timer[cpu]) < 0 || !list_empty(&cleanup_list[cpu]))
		WARN_ON_ONCE(1);
	unlock_vector_lock();
}

int lapic_can_unplug_cpu()
{
	int ret = 0;
	lock_vector_lock();
	const unsigned int tomove = irq_matrix_allocated(vector_matrix);
	const unsigned int avl = irq_matrix_available(vector_matrix, true);
	if (avl < tomove) {
		pr_warn("CPU %u has %u vectors, %u available. Cannot disable CPU\n", smp_processor_id(), tomove, avl);
		ret = -ENOSPC;
	} else {
		const unsigned int rsvd = irq_matrix_reserved(vector_matrix);
		if (avl < rsvd)
			pr_warn("Reserved vectors %u > available %u. IRQ request may fail\n", rsvd, avl);
	}
	unlock_vector_lock();
	return ret;
}

// Legacy line irq now uses its fixed vector: the vector is a system vector
// on every processor.
void lapic_assign_legacy_vector(unsigned int irq, bool replace)
{
	irq_matrix_assign_system(vector_matrix, ISA_IRQ_VECTOR(irq), replace);
}

// Without an I/O-APIC every legacy line but the cascade keeps its fixed
// vector.
void lapic_update_legacy_vectors()
{
	if (!ioapic_support_disabled())
		return;
	for (unsigned int irq = 0; irq < static_cast<unsigned>(nr_legacy_irqs()); irq++)
		if (irq != 2)
			lapic_assign_legacy_vector(irq, true);
}
