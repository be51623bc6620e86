// The per-CPU allocator's chunks: the allocation and boundary maps of a
// chunk, the per-page hints that keep most searches to one check, and the
// slot lists chunks are filed in by their largest free area. The map
// algorithms (mm/percpu_map.cpp) touch nothing but a chunk and the counters
// below, so they run on the host as well; mm/percpu.cpp adds the backing
// memory, the locks and the balance work.
#pragma once

#include <kavro/bitops.h>
#include <kavro/list.h>
#include <kavro/percpu_layout.h>
#include <kavro/types.h>

constexpr int PCPU_MIN_ALLOC_SHIFT = 2;              // one map bit per 4 bytes
constexpr int PCPU_BITMAP_BLOCK_SIZE = 4096;         // a block is one page
constexpr int PCPU_BITMAP_BLOCK_BITS = PCPU_BITMAP_BLOCK_SIZE >> PCPU_MIN_ALLOC_SHIFT;
constexpr int PCPU_SLOT_BASE_SHIFT = 5;
constexpr int PCPU_EMPTY_POP_PAGES_LOW = 2;
constexpr int PCPU_EMPTY_POP_PAGES_HIGH = 4;
constexpr int PCPU_SLOT_FAIL_THRESHOLD = 3;

// Free-space hints of one page of a chunk, or of a whole chunk; all in map
// bits. A non-zero scan hint is a free area before the contig hint that is
// at least as large as every free area before its own start, so searches
// for more than it may begin after it.
struct pcpu_block_md {
	int scan_hint;
	int scan_hint_start;
	int contig_hint;         // the largest free area
	int contig_hint_start;
	int left_free;           // free bits touching the left edge
	int right_free;          // free bits touching the right edge
	int first_free;
	int nr_bits;
};

struct pcpu_chunk {
	struct list_head list;            // in its slot's list
	int free_bytes;
	struct pcpu_block_md chunk_hint;
	unsigned long *boundary_map;      // start of each area and the bit after it
	void *base_addr;                  // the chunk in unit 0's space
	unsigned long *alloc_map;
	struct pcpu_block_md *md_blocks;  // one per page
	void *data;                       // the vmalloc areas behind a created chunk
	bool immutable;                   // populated state fixed (embedded first chunk)
	bool isolated;                    // out of the allocation slots for depopulation
	int start_offset;                 // unusable bytes before the usable region
	int end_offset;                   // and after it
	int nr_pages;
	int nr_populated;
	int empty_pop_pages;              // backed pages with nothing allocated in them
	unsigned long populated[];        // one bit per page, the same for every unit
};

namespace pcpu {
// The slot lists and where the special slots lie; set from the unit size
// with pcpu_init_slots.
extern struct list_head *chunk_slots;
extern int nr_slots;
extern int sidelined_slot;
extern int free_slot;
extern int to_depopulate_slot;
extern size_t unit_size;
// Never on a list; the system reserves no module space, so it stays null.
extern struct pcpu_chunk *reserved_chunk;
// Empty backed pages of the chunks that are not isolated, and backed pages
// of all chunks (per unit).
extern int empty_populated_pages;
extern int populated_pages;
} // namespace pcpu

// Slot arithmetic: sets the slot indices for a unit size and returns the
// number of slots.
int pcpu_init_slots(size_t unit_size);
int pcpu_size_to_slot(int size);
int pcpu_chunk_slot(const struct pcpu_chunk *chunk);

inline int pcpu_chunk_map_bits(const struct pcpu_chunk *chunk) { return chunk->nr_pages * PCPU_BITMAP_BLOCK_BITS; }
inline unsigned long *pcpu_index_alloc_map(struct pcpu_chunk *chunk, int index)
{
	return chunk->alloc_map + index * (PCPU_BITMAP_BLOCK_BITS / BITS_PER_LONG);
}

// A block (or chunk) hint covering nr_bits free bits.
void pcpu_init_md_block(struct pcpu_block_md *block, int nr_bits);
// Every block and the chunk hint all free; free_bytes the whole map.
void pcpu_init_md_blocks(struct pcpu_chunk *chunk);
void pcpu_block_update(struct pcpu_block_md *block, int start, int end);
void pcpu_block_refresh_hint(struct pcpu_chunk *chunk, int index);
void pcpu_chunk_refresh_hint(struct pcpu_chunk *chunk, bool full_scan);
void pcpu_block_update_hint_alloc(struct pcpu_chunk *chunk, int bit_off, int bits);
void pcpu_block_update_hint_free(struct pcpu_chunk *chunk, int bit_off, int bits);
// The first bit offset where bits fit at align (in bits), or -1;
// pop_only restricts the search to backed pages.
int pcpu_find_block_fit(struct pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only);
// Takes bits at the first aligned fit at or after start (within one block
// past it): the byte offset, or -1.
int pcpu_alloc_area(struct pcpu_chunk *chunk, int alloc_bits, size_t align, int start);
// Frees the area starting at byte offset off: the bytes freed, or 0 (with
// a warning) when no area starts there.
int pcpu_free_area(struct pcpu_chunk *chunk, int off);

void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot);
// Moves the chunk to the head of slot.
void pcpu_chunk_move(struct pcpu_chunk *chunk, int slot);
void pcpu_isolate_chunk(struct pcpu_chunk *chunk);
void pcpu_reintegrate_chunk(struct pcpu_chunk *chunk);
void pcpu_update_empty_pages(struct pcpu_chunk *chunk, int nr);
void pcpu_chunk_populated(struct pcpu_chunk *chunk, int page_start, int page_end);
void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int page_start, int page_end);
// True when [bit_off, bit_off + bits) lies in backed pages; else *next_off
// is the first bit of the next backed page after the gap.
bool pcpu_is_populated(struct pcpu_chunk *chunk, int bit_off, int bits, int *next_off);
// Whether a chunk should be isolated for depopulation after a free.
bool pcpu_should_reclaim_chunk(const struct pcpu_chunk *chunk, const struct pcpu_chunk *first);

#ifndef KAVRO_HOST_TEST
struct work_item;
namespace pcpu {
extern struct pcpu_chunk *first_chunk;
extern bool atomic_alloc_failed;
extern bool async_enabled;
extern struct work_item balance_work;
} // namespace pcpu
// Runs the balance work now (in the caller) and waits for a queued run.
void pcpu_balance_workfn(struct work_item *work);
void pcpu_flush_balance_work();
// The chunk holding a dynamic per-CPU pointer's area, or null.
struct pcpu_chunk *pcpu_chunk_of(void *ptr);
// Builds the first chunk page by page in the vmalloc window: 0 or a
// negative error.
int pcpu_page_first_chunk(size_t reserved_size, size_t dyn_size);
// The first-chunk builder chosen with "percpu_alloc=" (embed, page, auto).
enum class pcpu_fc { AUTO, EMBED, PAGE };
extern pcpu_fc pcpu_chosen_fc;
const char *pcpu_fc_name(pcpu_fc fc);
#endif
