// The host model of the text writers, the start of kernel text and the
// call targets of code patching.
#include <kavro/jiffies.h>
#include <kavro/string.h>
#include <x86/alternative.h>
#include <x86/idle.h>
#include "patching_services.h"

namespace {
constexpr int MAX_RECORDS = 64;
host::poke_chunk chunks[MAX_RECORDS];
int nr_chunks;
host::poke_batch batches[MAX_RECORDS];
int nr_batches;
int nr_early;
bool idle_polling;
} // namespace

void cpu_idle_poll_ctrl(bool enable) { idle_polling = enable; }

// Kernel text starts at address 0 on the host: entries hold plain addresses.
unsigned long text_poke_base() { return 0; }

void text_poke_early(void *addr, const void *opcode, size_t len)
{
	nr_early++;
	memcpy(addr, opcode, len);
}

void *__text_poke(text_poke_func func, void *addr, const void *src, size_t len)
{
	if (nr_chunks < MAX_RECORDS)
		chunks[nr_chunks++] = {reinterpret_cast<unsigned long>(addr), len, func == text_poke_memset};
	func(addr, src, len);
	return addr;
}

void text_poke_bp_batch(struct text_poke_loc *tp, unsigned int nr_entries)
{
	if (nr_batches < MAX_RECORDS)
		batches[nr_batches++] = {nr_entries, reinterpret_cast<unsigned long>(text_poke_addr(&tp[0])),
					 reinterpret_cast<unsigned long>(text_poke_addr(&tp[nr_entries - 1]))};
}


extern "C" void BUG_func() { __builtin_trap(); }
extern "C" void nop_func() {}
extern "C" void __static_call_return() {}

namespace host {

void patching_reset()
{
	nr_chunks = nr_batches = nr_early = 0;
	tp_queue.count = 0;
	idle_polling = false;
}
bool idle_poll_enabled() { return idle_polling; }
int poke_chunk_count() { return nr_chunks; }
const poke_chunk &poke_chunk_at(int i) { return chunks[i]; }
int poke_batch_count() { return nr_batches; }
const poke_batch &poke_batch_at(int i) { return batches[i]; }
int early_poke_count() { return nr_early; }
void set_jiffies_64(u64 value) { jiffies_64 = value; }

} // namespace host
