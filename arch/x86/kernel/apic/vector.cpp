// Vector allocation: the root interrupt domain that assigns (processor,
// vector) pairs to interrupts and keeps each processor's vector table.
#include <kavro/bug.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <x86/apic.h>
#include <x86/i8259.h>
#include <x86/irq.h>
#include <x86/irq_vectors.h>

namespace {
spinlock_word vector_lock;
} // namespace

void lock_vector_lock() { _raw_spin_lock(&vector_lock); }
void unlock_vector_lock() { _raw_spin_unlock(&vector_lock); }

// Legacy line irq now uses its fixed vector: the vector is a system vector
// on every processor.
void lapic_assign_legacy_vector(unsigned int irq, bool replace)
{
	irq_matrix_assign_system(ISA_IRQ_VECTOR(irq), replace);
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
