// The x86 vector domain with a device line of its own: reservation,
// activation, managed vectors, affinity changes, the selection of
// firmware specifiers, and the release of an old vector after a move.
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/irq_matrix.h>
#include <kavro/irqdesc.h>
#include <kavro/irqdomain.h>
#include <kavro/irqflags.h>
#include <kavro/ktest.h>
#include <x86/apic.h>
#include <x86/irq.h>
#include <x86/irq_vectors.h>
#include <x86/traps.h>
#include <x86/vector.h>

namespace {
struct cpumask only(unsigned int cpu)
{
	struct cpumask m = {};
	cpumask_set_cpu(cpu, &m);
	return m;
}

struct vector_record *record_of(unsigned int virq)
{
	return static_cast<struct vector_record *>(irq_get_irq_data(virq)->chip_data);
}

int alloc_line(const struct cpumask *mask, const struct irq_affinity_request *aff)
{
	struct irq_alloc_info info;
	init_irq_alloc_info(&info, mask);
	return __irq_domain_alloc_irqs(x86_vector_domain, -1, 1, -1, &info, false, aff);
}

bool irr_pending(unsigned int v) { return apic_read(APIC_IRR + (v / 32) * 0x10) & (1u << (v % 32)); }
} // namespace

KTEST(vecdomain, domain_is_the_default_root)
{
	KEXPECT_TRUE(x86_vector_domain != nullptr);
	KEXPECT_TRUE(irq_get_default_host() == x86_vector_domain);
	KEXPECT_STREQ(x86_vector_domain->name, "VECTOR");
	KEXPECT_TRUE(x86_vector_domain->parent == nullptr);
}

KTEST(vecdomain, reservation_until_activation)
{
	lock_vector_lock();
	const unsigned int allocated = irq_matrix_allocated(vector_matrix);
	const unsigned int reserved = irq_matrix_reserved(vector_matrix);
	unlock_vector_lock();

	const int virq = alloc_line(nullptr, nullptr);
	KEXPECT_GT(virq, 15);
	if (virq < 0)
		return;
	struct irq_data *irqd = irq_get_irq_data(static_cast<unsigned>(virq));
	struct vector_record *r = record_of(static_cast<unsigned>(virq));
	KEXPECT_TRUE(irqd->chip == &vector_chip);
	KEXPECT_EQ(irqd->hwirq, static_cast<unsigned long>(virq));
	KEXPECT_TRUE(irqd->shared->state & IRQLS_SINGLE_TARGET);
	KEXPECT_TRUE(irqd->shared->state & IRQLS_ENFORCE_IRQCTX);
	// Inactive: a global reservation only, no vector anywhere, the
	// configuration parked.
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated);
	KEXPECT_EQ(irq_matrix_reserved(vector_matrix), reserved + 1);
	KEXPECT_TRUE(r->reservable && r->reserved);
	KEXPECT_EQ(r->vector, 0U);
	KEXPECT_EQ(irqd_cfg(irqd)->vector, MANAGED_IRQ_SHUTDOWN_VECTOR);
	KEXPECT_TRUE(irq_cfg(static_cast<unsigned>(virq)) == &r->hw_cfg);

	// Activated in reservation mode it stays parked.
	KEXPECT_EQ(irq_domain_activate_irq(irqd, true), 0);
	KEXPECT_EQ(r->vector, 0U);
	KEXPECT_EQ(irq_matrix_reserved(vector_matrix), reserved + 1);
	irq_domain_deactivate_irq(irqd);

	// A real activation charges the reservation.
	KEXPECT_EQ(irq_domain_activate_irq(irqd, false), 0);
	const unsigned int v = r->vector;
	KEXPECT_GE(v, FIRST_EXTERNAL_VECTOR);
	KEXPECT_LT(v, FIRST_SYSTEM_VECTOR);
	KEXPECT_FALSE(idt_is_system_vector(v));
	KEXPECT_FALSE(r->reserved);
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated + 1);
	KEXPECT_EQ(irq_matrix_reserved(vector_matrix), reserved);
	KEXPECT_TRUE(vector_irq[0][v] == irq_to_desc(static_cast<unsigned>(virq)));
	KEXPECT_EQ(irqd_cfg(irqd)->vector, v);
	const struct cpumask cpu0_mask = only(0);
	KEXPECT_TRUE(cpumask_equal(irq_data_get_effective_affinity_mask(irqd), &cpu0_mask));
	struct msi_msg msg;
	irq_chip_compose_msi_msg(irqd, &msg);
	KEXPECT_EQ(msg.data, v);

	// Deactivation gives the vector back for a reservation again; a late
	// interrupt finds the shut-down marker.
	irq_domain_deactivate_irq(irqd);
	KEXPECT_EQ(r->vector, 0U);
	KEXPECT_TRUE(r->reserved);
	KEXPECT_TRUE(vector_irq[0][v] == VECTOR_SHUTDOWN);
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated);
	KEXPECT_EQ(irq_matrix_reserved(vector_matrix), reserved + 1);

	irq_domain_free_irqs(static_cast<unsigned>(virq), 1);
	KEXPECT_EQ(irq_matrix_reserved(vector_matrix), reserved);
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated);
	vector_irq[0][v] = VECTOR_UNUSED;
}

KTEST(vecdomain, explicit_mask_assigns_at_once_and_free_releases)
{
	const unsigned int allocated = irq_matrix_allocated(vector_matrix);
	const struct cpumask cpu0 = only(0);
	const int virq = alloc_line(&cpu0, nullptr);
	KEXPECT_GT(virq, 0);
	if (virq < 0)
		return;
	struct vector_record *r = record_of(static_cast<unsigned>(virq));
	KEXPECT_NE(r->vector, 0U);
	KEXPECT_FALSE(r->reservable);
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated + 1);
	const unsigned int v = r->vector;
	// A fixed line keeps its vector through deactivation.
	struct irq_data *irqd = irq_get_irq_data(static_cast<unsigned>(virq));
	KEXPECT_EQ(irq_domain_activate_irq(irqd, false), 0);
	irq_domain_deactivate_irq(irqd);
	KEXPECT_EQ(r->vector, v);
	irq_domain_free_irqs(static_cast<unsigned>(virq), 1);
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated);
	KEXPECT_TRUE(vector_irq[0][v] == VECTOR_SHUTDOWN);
	vector_irq[0][v] = VECTOR_UNUSED;

	// The cascade line is never handed to the domain as a legacy line.
	struct irq_alloc_info info;
	init_irq_alloc_info(&info, nullptr);
	info.flags = X86_IRQ_ALLOC_LEGACY;
	KEXPECT_EQ(x86_vector_domain->ops->alloc(x86_vector_domain, 2, 1, &info), -EINVAL);
}

KTEST(vecdomain, managed_line_reserves_then_allocates)
{
	const unsigned int avail = irq_matrix_available(vector_matrix, false);
	const unsigned int allocated = irq_matrix_allocated(vector_matrix);
	struct irq_affinity_request aff = {};
	cpumask_set_cpu(0, &aff.mask);
	aff.is_managed = 1;
	const int virq = alloc_line(nullptr, &aff);
	KEXPECT_GT(virq, 0);
	if (virq < 0)
		return;
	struct irq_data *irqd = irq_get_irq_data(static_cast<unsigned>(virq));
	struct vector_record *r = record_of(static_cast<unsigned>(virq));
	KEXPECT_TRUE(r->managed);
	KEXPECT_FALSE(r->reservable);
	// The managed reservation is taken from what others may use.
	KEXPECT_EQ(irq_matrix_available(vector_matrix, false), avail - 1);

	// Still shut down: activation parks it.
	KEXPECT_TRUE(irqd->shared->state & IRQLS_MANAGED_SHUTDOWN);
	KEXPECT_EQ(irq_domain_activate_irq(irqd, false), 0);
	KEXPECT_EQ(r->vector, 0U);
	KEXPECT_EQ(irqd_cfg(irqd)->vector, MANAGED_IRQ_SHUTDOWN_VECTOR);
	irq_domain_deactivate_irq(irqd);

	// Started: a vector from the managed reserve.
	irqd->shared->state &= ~IRQLS_MANAGED_SHUTDOWN;
	KEXPECT_EQ(irq_domain_activate_irq(irqd, false), 0);
	const unsigned int v = r->vector;
	KEXPECT_GE(v, FIRST_EXTERNAL_VECTOR);
	KEXPECT_LT(v, FIRST_SYSTEM_VECTOR);
	KEXPECT_TRUE(vector_irq[0][v] == irq_to_desc(static_cast<unsigned>(virq)));
	// Managed vectors are not counted as movable ones.
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated);
	// An affinity change within the mask keeps the vector.
	const struct cpumask cpu0 = only(0);
	KEXPECT_EQ(apic_set_affinity(irqd, &cpu0, false), 0);
	KEXPECT_EQ(r->vector, v);

	// Deactivated it parks; its vector goes back to the managed reserve.
	irq_domain_deactivate_irq(irqd);
	KEXPECT_EQ(r->vector, 0U);
	KEXPECT_EQ(irqd_cfg(irqd)->vector, MANAGED_IRQ_SHUTDOWN_VECTOR);
	KEXPECT_TRUE(vector_irq[0][v] == VECTOR_SHUTDOWN);
	vector_irq[0][v] = VECTOR_UNUSED;

	// A managed line with no online processor in its mask cannot start.
	cpumask_clear(&irqd->shared->affinity);
	cpumask_set_cpu(3, &irqd->shared->affinity);
	KEXPECT_EQ(irq_domain_activate_irq(irqd, false), -EINVAL);
	cpumask_copy(&irqd->shared->affinity, &cpu0);

	irq_domain_free_irqs(static_cast<unsigned>(virq), 1);
	KEXPECT_EQ(irq_matrix_available(vector_matrix, false), avail);
}

KTEST(vecdomain, affinity_changes_through_the_domain)
{
	const int virq = alloc_line(nullptr, nullptr);
	KEXPECT_GT(virq, 0);
	if (virq < 0)
		return;
	const unsigned int irq = static_cast<unsigned>(virq);
	struct irq_data *irqd = irq_get_irq_data(irq);
	struct vector_record *r = record_of(irq);
	const struct cpumask cpu0 = only(0), cpu1 = only(1);

	// Inactive: the chip refuses, the core only records the wish.
	KEXPECT_EQ(apic_set_affinity(irqd, &cpu0, false), -EIO);
	KEXPECT_EQ(irq_set_affinity(irq, &cpu0), 0);
	KEXPECT_TRUE(cpumask_equal(irq_data_get_affinity_mask(irqd), &cpu0));

	KEXPECT_EQ(irq_domain_activate_irq(irqd, false), 0);
	const unsigned int v = r->vector;
	KEXPECT_NE(v, 0U);
	irq_set_status_flags(irq, IRQ_MOVE_IN_PROCESS);
	// Already there: nothing moves.
	KEXPECT_EQ(irq_set_affinity(irq, &cpu0), 0);
	KEXPECT_EQ(r->vector, v);
	// No online processor in the mask.
	KEXPECT_EQ(irq_set_affinity(irq, &cpu1), -EINVAL);
	KEXPECT_EQ(apic_set_affinity(irqd, &cpu1, false), -EINVAL);
	// A move still in progress refuses and changes nothing.
	r->moving = 1;
	KEXPECT_EQ(apic_set_affinity(irqd, &cpu1, false), -EBUSY);
	r->moving = 0;
	KEXPECT_EQ(r->vector, v);
	KEXPECT_EQ(r->old_vector, 0U);

	irq_domain_free_irqs(irq, 1);
	vector_irq[0][v] = VECTOR_UNUSED;
}

KTEST(vecdomain, old_vector_released_once_not_pending)
{
	const struct cpumask cpu0 = only(0);
	const int virq = alloc_line(&cpu0, nullptr);
	KEXPECT_GT(virq, 0);
	if (virq < 0)
		return;
	const unsigned int irq = static_cast<unsigned>(virq);
	struct irq_data *irqd = irq_get_irq_data(irq);
	struct vector_record *r = record_of(irq);
	KEXPECT_EQ(irq_domain_activate_irq(irqd, false), 0);
	const unsigned long flags = arch_local_irq_save();

	// The state a move leaves behind: the new pair programmed, the old
	// one still owned.
	lock_vector_lock();
	const unsigned int allocated = irq_matrix_allocated(vector_matrix);
	const unsigned int old_v = r->vector;
	unsigned int cpu;
	const int new_v = irq_matrix_alloc(vector_matrix, &cpu0, false, &cpu);
	unlock_vector_lock();
	KEXPECT_GT(new_v, 0);
	r->old_vector = old_v;
	r->old_cpu = 0;
	r->vector = static_cast<unsigned>(new_v);
	r->moving = 1;
	vector_irq[0][new_v] = irq_to_desc(irq);

	// An interrupt is still pending on the old vector.
	apic->send_IPI_self(static_cast<int>(old_v));
	for (int i = 0; i < 100000 && !irr_pending(old_v); i++)
		asm volatile("pause" ::: "memory");
	KEXPECT_TRUE(irr_pending(old_v));

	// The first interrupt at the new place queues the cleanup on the old
	// processor and arms its timer.
	apic_ack_edge(irqd);
	KEXPECT_FALSE(r->moving);
	KEXPECT_TRUE(vector_cleanup_pending(0));
	KEXPECT_FALSE(list_empty(&r->cleanup_link));
	// A further affinity change must wait for it.
	const struct cpumask cpu1 = only(1);
	KEXPECT_EQ(apic_set_affinity(irqd, &cpu1, false), -EBUSY);

	// The cleanup sees the pending interrupt and keeps the old vector.
	vector_cleanup_callback(0);
	KEXPECT_EQ(r->old_vector, old_v);
	KEXPECT_TRUE(vector_cleanup_pending(0));

	// Let the late interrupt in (the slot is a shut-down marker by now
	// for the entry code); the timer then releases the old vector at a
	// following tick.
	vector_irq[0][old_v] = VECTOR_SHUTDOWN;
	asm volatile("sti" ::: "memory");
	for (int i = 0; i < 30 && r->old_vector; i++)
		pit_wait_one_tick();
	asm volatile("cli" ::: "memory");
	KEXPECT_FALSE(irr_pending(old_v));
	KEXPECT_FALSE(vector_cleanup_pending(0));
	KEXPECT_EQ(r->old_vector, 0U);
	KEXPECT_TRUE(list_empty(&r->cleanup_link));
	KEXPECT_TRUE(vector_irq[0][old_v] == VECTOR_UNUSED);
	lock_vector_lock();
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated);
	unlock_vector_lock();
	arch_local_irq_restore(flags);

	irq_domain_free_irqs(irq, 1);
	vector_irq[0][new_v] = VECTOR_UNUSED;
}

KTEST(vecdomain, selects_ioapic_and_hpet_specifiers)
{
	static const struct {
		const char *name;
		int params;
		u32 param;
		bool selected;
	} cases[] = {
		{"IO-APIC-3", 1, 3, true},   {"IO-APIC-3", 1, 4, false}, {"IO-APIC-3", 2, 3, false},
		{"IO-APIC-3x", 1, 3, false}, {"IO-APIC-", 1, 0, false},  {"HPET-MSI-0", 1, 0, true},
		{"HPET-MSI-12", 1, 12, true}, {"PCI-MSI-1", 1, 1, false},
	};
	for (const auto &c : cases) {
		struct fwnode_handle *fn = irq_domain_alloc_named_fwnode(c.name);
		KEXPECT_TRUE(fn != nullptr);
		struct irq_fwspec fwspec = {};
		fwspec.fwnode = fn;
		fwspec.param_count = c.params;
		fwspec.param[0] = c.param;
		KEXPECT_EQ(x86_vector_domain->ops->select(x86_vector_domain, &fwspec, DOMAIN_BUS_ANY) != 0, c.selected);
		irq_domain_free_fwnode(fn);
	}
}

KTEST(vecdomain, outgoing_cpu_frees_the_previous_vector)
{
	const struct cpumask cpu0 = only(0);
	const int virq = alloc_line(&cpu0, nullptr);
	KEXPECT_GT(virq, 0);
	if (virq < 0)
		return;
	const unsigned int irq = static_cast<unsigned>(virq);
	struct vector_record *r = record_of(irq);
	const unsigned long flags = arch_local_irq_save();
	lock_vector_lock();
	const unsigned int allocated = irq_matrix_allocated(vector_matrix);
	unsigned int cpu;
	const int new_v = irq_matrix_alloc(vector_matrix, &cpu0, false, &cpu);
	unlock_vector_lock();
	KEXPECT_GT(new_v, 0);
	const unsigned int old_v = r->vector;
	r->old_vector = old_v;
	r->old_cpu = 0;
	r->vector = static_cast<unsigned>(new_v);
	r->moving = 1;
	vector_irq[0][new_v] = irq_to_desc(irq);

	// The move never completed: processor 0 going down releases the old
	// vector itself.
	irq_force_complete_move(irq_to_desc(irq));
	KEXPECT_EQ(r->old_vector, 0U);
	KEXPECT_FALSE(r->moving);
	KEXPECT_TRUE(vector_irq[0][old_v] == VECTOR_UNUSED);
	KEXPECT_EQ(r->vector, static_cast<unsigned>(new_v));
	lock_vector_lock();
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated);
	unlock_vector_lock();
	// Nothing more to do a second time.
	irq_force_complete_move(irq_to_desc(irq));
	KEXPECT_EQ(r->vector, static_cast<unsigned>(new_v));
	arch_local_irq_restore(flags);

	irq_domain_free_irqs(irq, 1);
	vector_irq[0][new_v] = VECTOR_UNUSED;
}
