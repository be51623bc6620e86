// Sequence counters: readers of data that a writer changes in place retry
// when a write overlapped their read. Writers are serialised by their caller.
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <x86/io.h>

struct seqcount {
	unsigned int sequence; // odd while a write is in progress
};
using seqcount_t = struct seqcount;

#define SEQCNT_ZERO(name) {0}

inline void seqcount_init(seqcount_t *s) { s->sequence = 0; }

// Waits for a write in progress to end and returns the count to check against.
inline unsigned int read_seqcount_begin(const seqcount_t *s)
{
	unsigned int seq;

	while ((seq = READ_ONCE(s->sequence)) & 1)
		cpu_relax();
	smp_rmb();
	return seq;
}

// True when a write began since read_seqcount_begin returned start.
inline bool read_seqcount_retry(const seqcount_t *s, unsigned int start)
{
	smp_rmb();
	return READ_ONCE(s->sequence) != start;
}

inline void write_seqcount_begin(seqcount_t *s)
{
	WRITE_ONCE(s->sequence, s->sequence + 1);
	smp_wmb();
}

inline void write_seqcount_end(seqcount_t *s)
{
	smp_wmb();
	WRITE_ONCE(s->sequence, s->sequence + 1);
}
