// A small pseudo-random generator for statistical, non-cryptographic use:
// the four-component combined Tausworthe generator. Callers keep one state
// per processor and use it from one place at a time.
#pragma once

#include <kavro/types.h>

struct prandom_state {
	u32 s1, s2, s3, s4;
};

u32 prandom_u32_state(struct prandom_state *state);
void prandom_bytes_state(struct prandom_state *state, void *buf, size_t nbytes);
// Seeds the state of every possible processor (an array indexed by
// processor number) from the kernel's random generator.
void prandom_seed_full_state(struct prandom_state *pcpu_state);
