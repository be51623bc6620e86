// The combined Tausworthe generator (four components, the taus113
// parameters): fast statistical randomness, not for secrets.
#include <kavro/cpumask.h>
#include <kavro/prandom.h>
#include <kavro/random.h>
#include <kavro/string.h>

namespace {
constexpr u32 tausworthe(u32 s, unsigned int a, unsigned int b, u32 c, unsigned int d)
{
	return ((s & c) << d) ^ (((s << a) ^ s) >> b);
}

// A component seeded below its minimum would degenerate; raise it.
constexpr u32 seed_minimum(u32 seed, u32 minimum) { return seed < minimum ? seed + minimum : seed; }

void prandom_warmup(struct prandom_state *state)
{
	for (int i = 0; i < 10; i++)
		prandom_u32_state(state);
}
} // namespace

u32 prandom_u32_state(struct prandom_state *state)
{
	state->s1 = tausworthe(state->s1, 6U, 13U, 0xfffffffeU, 18U);
	state->s2 = tausworthe(state->s2, 2U, 27U, 0xfffffff8U, 2U);
	state->s3 = tausworthe(state->s3, 13U, 21U, 0xfffffff0U, 7U);
	state->s4 = tausworthe(state->s4, 3U, 12U, 0xffffff80U, 13U);
	return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(struct prandom_state *state, void *buf, size_t bytes)
{
	u8 *ptr = static_cast<u8 *>(buf);

	while (bytes >= sizeof(u32)) {
		u32 v = prandom_u32_state(state);
		ptr[0] = v;
		ptr[1] = v >> 8;
		ptr[2] = v >> 16;
		ptr[3] = v >> 24;
		ptr += sizeof(u32);
		bytes -= sizeof(u32);
	}
	if (bytes > 0) {
		u32 rem = prandom_u32_state(state);
		do {
			*ptr++ = static_cast<u8>(rem);
			rem >>= 8;
		} while (--bytes > 0);
	}
}

void prandom_seed_full_state(struct prandom_state *pcpu_state)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct prandom_state *state = &pcpu_state[cpu];
		u32 seeds[4];

		get_random_bytes(seeds, sizeof(seeds));
		state->s1 = seed_minimum(seeds[0], 2U);
		state->s2 = seed_minimum(seeds[1], 8U);
		state->s3 = seed_minimum(seeds[2], 16U);
		state->s4 = seed_minimum(seeds[3], 128U);
		prandom_warmup(state);
	}
}
