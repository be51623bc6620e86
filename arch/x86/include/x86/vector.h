// Vector allocation: the per-interrupt record of the vector domain and the
// operations on it.
#pragma once

#include <kavro/cpumask.h>
#include <kavro/list.h>
#include <kavro/irq_matrix.h>
#include <kavro/types.h>
#include <x86/apic.h>

struct irq_desc;
struct irq_matrix;

struct vector_record {
	struct irq_cfg hw_cfg;
	unsigned int vector, old_vector, cpu, old_cpu;
	unsigned int irq;
	struct list_head cleanup_link;
	unsigned int moving : 1;
	unsigned int managed : 1;
	unsigned int reservable : 1;
	unsigned int reserved : 1;
	struct irq_desc *desc; // delivered on the vector
};

inline void vector_record_init(struct vector_record *r, unsigned int irq, struct irq_desc *desc)
{
	*r = {};
	r->irq = irq;
	r->desc = desc;
	INIT_LIST_HEAD(&r->cleanup_link);
}

extern struct irq_matrix *vector_matrix;
void x86_vector_matrix_init();
int assign_vector_locked(struct vector_record *r, const struct cpumask *dest);
int assign_irq_vector_any_locked(struct vector_record *r, const struct cpumask *affinity);
void clear_irq_vector(struct vector_record *r);
int apic_set_affinity(struct vector_record *r, const struct cpumask *dest, bool active);
int apic_retrigger_irq(struct vector_record *r);
void irq_complete_move(struct vector_record *r);
void vector_schedule_cleanup(struct vector_record *r);
void vector_cleanup_callback(unsigned int cpu);
void x86_vector_msi_compose_msg(struct vector_record *r, struct msi_msg *msg);
void lapic_online();
void lapic_offline();
int lapic_can_unplug_cpu();

// Services of the interrupt core and the I/O-APIC.
bool irq_is_ioapic_routed(unsigned int irq);
// Arms this processor's cleanup of moved vectors for the next tick.
void vector_cleanup_arm(unsigned int cpu);
