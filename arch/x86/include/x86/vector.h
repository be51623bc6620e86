// Vector allocation: the per-interrupt record of the vector domain and the
// operations on it.
#pragma once

#include <kavro/cpumask.h>
#include <kavro/list.h>
#include <kavro/irq_matrix.h>
#include <kavro/types.h>
#include <x86/apic.h>

struct irq_chip;
struct irq_data;
struct irq_fwspec;
struct irq_desc;
struct irq_domain;
struct irq_matrix;
struct msi_desc;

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
	struct irq_data *irqd; // the line's level in the vector domain, if any
};

inline void vector_record_init(struct vector_record *r, unsigned int irq, struct irq_desc *desc)
{
	*r = {};
	r->irq = irq;
	r->desc = desc;
	INIT_LIST_HEAD(&r->cleanup_link);
}

// What a lower domain asks of the vector domain when it allocates lines.
enum class irq_alloc_type : u8 { none, ioapic, hpet, msi, msix, pci_msi, pci_msix, dmar, amd_iommu, uv };
constexpr u32 X86_IRQ_ALLOC_LEGACY = 0x1;		// an ISA line whose vector is fixed
constexpr u32 X86_IRQ_ALLOC_CONTIGUOUS_VECTORS = 0x2;
struct irq_alloc_info {
	enum irq_alloc_type type;
	u32 flags;
	const struct cpumask *mask; // affinity wanted now, or none
	u32 devid;
	unsigned long hwirq;
	struct msi_desc *desc;
	void *data;
	struct {
		int id, pin, trigger, polarity;
	} ioapic;
	struct {
		int id;
		unsigned int index;
	} hpet;
};
void init_irq_alloc_info(struct irq_alloc_info *info, const struct cpumask *mask);
void copy_irq_alloc_info(struct irq_alloc_info *dst, const struct irq_alloc_info *src);

extern struct irq_matrix *vector_matrix;
extern struct irq_domain *x86_vector_domain;
extern struct irq_chip vector_chip;
// The system vectors and the legacy lines' fixed vectors in the matrix;
// the boot processor's part of it goes on line.
void x86_vector_matrix_init();
// The configuration the lower domains program: that of the line's root
// record, or none.
struct irq_cfg *irqd_cfg(struct irq_data *irqd);
struct irq_cfg *irq_cfg(unsigned int irq);
bool x86_fwspec_is_ioapic(const struct irq_fwspec *fwspec);
bool x86_fwspec_is_hpet(const struct irq_fwspec *fwspec);
void apic_ack_edge(struct irq_data *irqd);
void apic_ack_irq(struct irq_data *irqd);
int apic_set_affinity(struct irq_data *irqd, const struct cpumask *dest, bool force);
int apic_retrigger_irq(struct irq_data *irqd);
void x86_vector_msi_compose_msg(struct irq_data *irqd, struct msi_msg *msg);
void irq_force_complete_move(struct irq_desc *desc);

int assign_vector_locked(struct vector_record *r, const struct cpumask *dest);
int assign_irq_vector_any_locked(struct vector_record *r, const struct cpumask *affinity);
void clear_irq_vector(struct vector_record *r);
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
// Arms the cleanup of moved vectors on cpu for the next tick.
void vector_cleanup_arm(unsigned int cpu);
bool vector_cleanup_pending(unsigned int cpu);
