// Inside the worker pools: what the in-kernel tests look at.
#pragma once

#include <kavro/types.h>

struct workqueue_struct;

struct wq_pool_counts {
	int worker_count;
	int idle_count;
	int running_count;
	bool ready;            // items wait on the pool's ready list
	bool idle_timer_armed; // the idle-worker check is pending
};

// The per-CPU pool of cpu (the high-priority one with highpri), or with a
// cpu outside 0..NR_CPUS-1 the unbound pool of that priority.
void wq_pool_counts_of(int cpu, bool highpri, struct wq_pool_counts *out);
// Makes every idle worker of the pool look ticks older and runs the pool's
// idle check at the next tick, as if that much time had passed.
void wq_pool_age_idle_workers(int cpu, bool highpri, unsigned long ticks);
// The run time in microseconds after which an item counts as CPU-intensive.
unsigned long wq_cpu_intensive_threshold_us(void);
// How often items of wq's pwq for cpu were marked CPU-intensive.
u64 wq_cpu_heavy_count(struct workqueue_struct *wq, int cpu);
struct cpumask;
// The first CPU after last in both masks, else the first in both, else
// nr_cpu_ids: the round-robin step of unbound CPU choice.
unsigned int wq_next_rr_cpu(int last, const struct cpumask *allowed, const struct cpumask *online);
// The CPU an unbound item queued on cpu goes to (the round-robin choice
// advances); wq_force_rr_cpu sets workqueue.debug_force_rr_cpu.
int wq_select_unbound_cpu(int cpu);
void wq_force_rr_cpu(bool on);
