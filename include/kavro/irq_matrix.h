// The vector matrix behind the x86 interrupt vector space, and the spreading
// of multi-vector devices' interrupts over the CPUs.
#pragma once

#include <kavro/cpumask.h>
#include <kavro/irq.h>
#include <kavro/types.h>

struct irq_matrix;

struct irq_matrix *irq_alloc_matrix(unsigned int matrix_bits, unsigned int alloc_start, unsigned int alloc_end);
void irq_matrix_online(struct irq_matrix *m);
void irq_matrix_offline(struct irq_matrix *m);
void irq_matrix_assign_system(struct irq_matrix *m, unsigned int bit, bool replace);
int irq_matrix_reserve_managed(struct irq_matrix *m, const struct cpumask *msk);
void irq_matrix_remove_managed(struct irq_matrix *m, const struct cpumask *msk);
int irq_matrix_alloc_managed(struct irq_matrix *m, const struct cpumask *msk, unsigned int *mapped_cpu);
void irq_matrix_assign(struct irq_matrix *m, unsigned int bit);
void irq_matrix_reserve(struct irq_matrix *m);
void irq_matrix_remove_reserved(struct irq_matrix *m);
int irq_matrix_alloc(struct irq_matrix *m, const struct cpumask *msk, bool reserved, unsigned int *mapped_cpu);
void irq_matrix_free(struct irq_matrix *m, unsigned int cpu, unsigned int bit, bool managed);
unsigned int irq_matrix_available(struct irq_matrix *m, bool cpudown);
unsigned int irq_matrix_reserved(struct irq_matrix *m);
unsigned int irq_matrix_allocated(struct irq_matrix *m);

// Affinity spreading.
constexpr unsigned int IRQ_AFFINITY_MAX_SETS = 4;
struct affinity_request {
	unsigned int leading_vectors;
	unsigned int trailing_vectors;
	unsigned int set_count;
	unsigned int set_sizes[IRQ_AFFINITY_MAX_SETS];
	void (*compute_sets)(struct affinity_request *req, unsigned int nvecs);
	void *callback_data;
};
using vector_affinity = struct irq_affinity_request;

struct irq_affinity_request *irq_create_affinity_masks(unsigned int nvecs, struct affinity_request *affd);
unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec, const struct affinity_request *affd);
