// The host model of the text writers code patching uses: writes go straight
// to host memory and every call is recorded.
#pragma once

#include <kavro/types.h>

struct text_poke_loc;

namespace host {

// One __text_poke call: where, how many bytes, and whether it was a fill.
struct poke_chunk {
	unsigned long addr;
	size_t len;
	bool fill;
};
// One text_poke_bp_batch call: how many entries, and the first and last
// entries' sites.
struct poke_batch {
	unsigned int count;
	unsigned long first, last;
};

void patching_reset();
int poke_chunk_count();
const poke_chunk &poke_chunk_at(int i);
int poke_batch_count();
const poke_batch &poke_batch_at(int i);
// Number of text_poke_early calls.
int early_poke_count();
// Whether the idle loop was told to poll.
bool idle_poll_enabled();
// The 64-bit tick count the scheduler clock reads.
void set_jiffies_64(u64 value);

} // namespace host
