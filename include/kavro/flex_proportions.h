// Flexible proportions: each source's share of recent events, with old
// events aged away by halving the counts once per period. The writeback code
// uses them to divide dirty-page limits among devices.
#pragma once

#include <kavro/gfp.h>
#include <kavro/percpu_counter.h>
#include <kavro/seqlock.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

// Shares are expressed in units of 1/FPROP_FRAC_BASE.
constexpr unsigned int FPROP_FRAC_SHIFT = 10;
constexpr int FPROP_FRAC_BASE = 1 << FPROP_FRAC_SHIFT;

struct fprop_global {
	struct percpu_counter events; // all events, started at 1
	unsigned int period;          // periods declared so far
	seqcount_t sequence;          // guards period changes
};

struct fprop_source {
	struct percpu_counter events; // this source's events
	unsigned int period;          // the global period this source was last aged to
	spinlock_word lock;
};

int fprop_global_init(struct fprop_global *p, gfp_t gfp);
void fprop_global_destroy(struct fprop_global *p);
// Ages all events by the given number of periods; false when there is nothing to age.
// Period changes must not run concurrently with each other.
bool fprop_new_period(struct fprop_global *p, int periods);

int fprop_local_init_percpu(struct fprop_source *pl, gfp_t gfp);
void fprop_local_destroy_percpu(struct fprop_source *pl);
// Records nr events for the source.
void __fprop_add_percpu(struct fprop_global *p, struct fprop_source *pl, long nr);
// The same, but never lets the source's share exceed max_frac / FPROP_FRAC_BASE.
void __fprop_add_percpu_max(struct fprop_global *p, struct fprop_source *pl, int max_frac, long nr);
// The source's share, numerator / denominator: at most 1, denominator never 0.
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_source *pl, unsigned long *numerator,
			   unsigned long *denominator);

// The batch of the per-source counters: 8 x (1 + log2 of the possible processor ids).
int fprop_source_batch(void);
