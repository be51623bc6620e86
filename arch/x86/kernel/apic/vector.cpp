// Vector allocation: the root of the interrupt-domain hierarchy assigns
// (processor, vector) pairs to interrupts through the vector matrix, keeps
// each processor's vector table and moves interrupts between pairs without
// losing one.
#include <kavro/irqdesc.h>
#include <kavro/bug.h>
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
constexpr int EBUSY = 16, ENOSPC = 28, EIO = 5;
spinlock_word vector_lock;
struct list_head cleanup_list[NR_CPUS] = {
	LIST_HEAD_INIT(cleanup_list[0]), LIST_HEAD_INIT(cleanup_list[1]),
	LIST_HEAD_INIT(cleanup_list[2]), LIST_HEAD_INIT(cleanup_list[3]),
};
bool warned_same_cpu, warned_pending, warned_timer;

void apic_update_irq_cfg(struct vector_record *r, unsigned int vector, unsigned int cpu)
{
	r->hw_cfg.vector = vector;
	r->hw_cfg.dest_apicid = apic->calc_dest_apicid(cpu);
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
	bool arm = false;
	lock_vector_lock();
	r->moving = 0;
	if (cpu_online(cpu)) {
		list_add_tail(&r->cleanup_link, &cleanup_list[cpu]);
		arm = true;
	} else {
		pr_warn("IRQ %u schedule cleanup for offline CPU %u\n", r->irq, cpu);
		free_moved_vector(r);
	}
	unlock_vector_lock();
	if (arm)
		vector_cleanup_arm(cpu);
}
} // namespace

struct irq_matrix *vector_matrix;

void lock_vector_lock() { _raw_spin_lock(&vector_lock); }
void unlock_vector_lock() { _raw_spin_unlock(&vector_lock); }

// The matrix, right after the domain: vectors 0x20 up to the first system
// vector are allocatable; the system vectors of the table are reserved.
void x86_vector_matrix_init()
{
	vector_matrix = irq_alloc_matrix(NR_VECTORS, FIRST_EXTERNAL_VECTOR, FIRST_SYSTEM_VECTOR);
	BUG_ON(!vector_matrix);
	for (unsigned int v = FIRST_EXTERNAL_VECTOR; v < FIRST_SYSTEM_VECTOR; v++)
		if (idt_is_system_vector(v))
			irq_matrix_assign_system(vector_matrix, v, false);
	// The cascade line never interrupts: its vector stays out of use.
	if (nr_legacy_irqs() > 1)
		irq_matrix_assign_system(vector_matrix, ISA_IRQ_VECTOR(2), false);
	// The system vectors are set aside: the boot processor's part of the
	// matrix goes on line, and the legacy lines keep their fixed vectors
	// until an I/O-APIC routes them.
	irq_matrix_online(vector_matrix);
	for (unsigned int irq = 0; irq < static_cast<unsigned>(nr_legacy_irqs()); irq++)
		if (irq != 2)
			irq_matrix_assign(vector_matrix, ISA_IRQ_VECTOR(irq));
}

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

int apic_set_affinity(struct vector_record *r, const struct cpumask *dest, bool active)
{
	if (!active) {
		WARN_ON_ONCE(1);
		return -EIO;
	}
	lock_vector_lock();
	struct cpumask mask = {};
	cpumask_bits(&mask)[0] = cpumask_bits(dest)[0] & cpumask_bits(cpu_online_mask)[0];
	const int err = assign_vector_locked(r, &mask);
	unlock_vector_lock();
	return err;
}

int apic_retrigger_irq(struct vector_record *r)
{
	lock_vector_lock();
	apic->send_IPI(static_cast<int>(r->cpu), static_cast<int>(r->vector));
	unlock_vector_lock();
	return 1;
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
	lock_vector_lock();
	const bool rearm = __vector_cleanup(cpu, true);
	unlock_vector_lock();
	if (rearm)
		vector_cleanup_arm(cpu);
}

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
	if (!list_empty(&cleanup_list[cpu]) && !warned_timer) {
		warned_timer = true;
		WARN_ON_ONCE(1);
	}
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
