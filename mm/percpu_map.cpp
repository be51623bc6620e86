// The per-CPU chunk maps: one allocation bit per 4 bytes, a boundary bit at
// the start of every area and after its end, and per-page hints (largest
// free area, free edges, first free bit, scan hint) that let a search skip
// whole pages. The chunk itself carries the same hints over all its pages;
// they may undercount an area that spans pages, never overcount one.
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/percpu_internal.h>

namespace pcpu {
struct list_head *chunk_slots;
int nr_slots;
int sidelined_slot;
int free_slot;
int to_depopulate_slot;
size_t unit_size;
struct pcpu_chunk *reserved_chunk;
int empty_populated_pages;
int populated_pages;
} // namespace pcpu

using namespace pcpu;

namespace {
constexpr int min_i(int a, int b) { return a < b ? a : b; }
constexpr int max_i(int a, int b) { return a > b ? a : b; }
constexpr int align_up(int v, int align) { return (v + align - 1) & ~(align - 1); }
constexpr int block_index(int bit) { return bit / PCPU_BITMAP_BLOCK_BITS; }
constexpr int block_off(int bit) { return bit & (PCPU_BITMAP_BLOCK_BITS - 1); }
constexpr int block_to_off(int index, int off) { return index * PCPU_BITMAP_BLOCK_BITS + off; }

bool region_overlap(int a, int b, int x, int y) { return a < y && x < b; }

int slot_of_size(int size) { return max_i(fls(static_cast<unsigned int>(size)) - PCPU_SLOT_BASE_SHIFT + 2, 1); }

// Whether bits fit at align in the hint's largest area.
bool check_block_hint(const struct pcpu_block_md *block, int bits, int align)
{
	const int skip = align_up(block->contig_hint_start, align) - block->contig_hint_start;
	return skip + bits <= block->contig_hint;
}

// Where a search for bits may start: after the scan hint when the scan
// hint is too small for the request.
int next_hint(const struct pcpu_block_md *block, int alloc_bits)
{
	if (block->scan_hint && block->contig_hint_start > block->scan_hint_start && alloc_bits > block->scan_hint)
		return block->scan_hint_start + block->scan_hint;
	return block->first_free;
}

// Calls fn(start, end) for the free areas of the chunk from bit from on, as
// the blocks' hints show them: each block's largest area unless it touches
// the block's right edge, and areas running over block edges whole.
template <typename F>
void for_each_md_free_region(struct pcpu_chunk *chunk, int from, F fn)
{
	int run_start = 0, run_len = 0;
	const int first = block_index(from);
	for (int i = first; i < chunk->nr_pages; i++) {
		const struct pcpu_block_md *b = &chunk->md_blocks[i];
		int boff = i == first ? block_off(from) : 0;
		if (run_len) {
			run_len += b->left_free;
			if (b->left_free == PCPU_BITMAP_BLOCK_BITS)
				continue;
			fn(run_start, run_start + run_len);
			run_len = 0;
			boff = max_i(boff, b->left_free);
		}
		if (b->contig_hint && b->contig_hint_start >= boff &&
		    b->contig_hint_start + b->contig_hint < PCPU_BITMAP_BLOCK_BITS)
			fn(block_to_off(i, b->contig_hint_start), block_to_off(i, b->contig_hint_start + b->contig_hint));
		if (b->right_free) {
			run_start = block_to_off(i + 1, -b->right_free);
			run_len = b->right_free;
		}
	}
	if (run_len)
		fn(run_start, run_start + run_len);
}

// The first aligned run of nr zero bits in [start, end), or end when there
// is none; *largest_off/*largest_bits get the largest free run passed over
// (on equal length the better aligned one).
int find_zero_area(const unsigned long *map, int end, int start, int nr, int align, int *largest_off,
		   int *largest_bits)
{
	*largest_bits = 0;
	*largest_off = 0;
	for (int index = start;;) {
		index = static_cast<int>(find_next_zero_bit(map, end, index));
		const int aligned = align_up(index, align);
		if (index >= end || aligned + nr > end)
			return end;
		const int busy = static_cast<int>(find_next_bit(map, aligned + nr, index));
		if (busy >= aligned + nr)
			return aligned;
		const int run = busy - index;
		if (run > *largest_bits ||
		    (run == *largest_bits && *largest_off && (!index || __ffs(index) > __ffs(*largest_off)))) {
			*largest_off = index;
			*largest_bits = run;
		}
		index = busy + 1;
	}
}

// A free run passed over by an allocation search, offered to its block as
// a scan hint when it lies in one block.
void block_update_scan(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	const int s_index = block_index(bit_off);
	const int e_index = block_index(bit_off + bits - 1);
	if (s_index != e_index)
		return;
	int s_off = block_off(bit_off);
	// The run may have begun before the search did.
	const int l_bit = static_cast<int>(find_last_bit(pcpu_index_alloc_map(chunk, s_index), s_off));
	s_off = l_bit == s_off ? 0 : l_bit + 1;
	pcpu_block_update(&chunk->md_blocks[s_index], s_off, block_off(bit_off) + bits);
}
} // namespace

int pcpu_init_slots(size_t unit)
{
	unit_size = unit;
	sidelined_slot = slot_of_size(static_cast<int>(unit)) + 1;
	free_slot = sidelined_slot + 1;
	to_depopulate_slot = free_slot + 1;
	nr_slots = to_depopulate_slot + 1;
	return nr_slots;
}

int pcpu_size_to_slot(int size)
{
	if (static_cast<size_t>(size) == unit_size)
		return free_slot;
	return slot_of_size(size);
}

int pcpu_chunk_slot(const struct pcpu_chunk *chunk)
{
	if (chunk->free_bytes < static_cast<int>(PCPU_MIN_ALLOC_SIZE) || !chunk->chunk_hint.contig_hint)
		return 0;
	return pcpu_size_to_slot(chunk->chunk_hint.contig_hint * static_cast<int>(PCPU_MIN_ALLOC_SIZE));
}

void pcpu_init_md_block(struct pcpu_block_md *block, int nr_bits)
{
	block->scan_hint = 0;
	block->scan_hint_start = 0;
	block->contig_hint = nr_bits;
	block->contig_hint_start = 0;
	block->left_free = nr_bits;
	block->right_free = nr_bits;
	block->first_free = 0;
	block->nr_bits = nr_bits;
}

void pcpu_init_md_blocks(struct pcpu_chunk *chunk)
{
	pcpu_init_md_block(&chunk->chunk_hint, pcpu_chunk_map_bits(chunk));
	for (int i = 0; i < chunk->nr_pages; i++)
		pcpu_init_md_block(&chunk->md_blocks[i], PCPU_BITMAP_BLOCK_BITS);
	chunk->free_bytes = chunk->nr_pages * PCPU_BITMAP_BLOCK_SIZE;
}

void pcpu_block_update(struct pcpu_block_md *block, int start, int end)
{
	const int contig = end - start;
	block->first_free = min_i(block->first_free, start);
	if (start == 0)
		block->left_free = contig;
	if (end == block->nr_bits)
		block->right_free = contig;

	if (contig > block->contig_hint) {
		// The old largest area may become the scan hint.
		if (start > block->contig_hint_start) {
			if (block->contig_hint > block->scan_hint) {
				block->scan_hint_start = block->contig_hint_start;
				block->scan_hint = block->contig_hint;
			} else if (start <= block->scan_hint_start) {
				block->scan_hint = 0;
			}
		} else {
			block->scan_hint = 0;
		}
		block->contig_hint_start = start;
		block->contig_hint = contig;
	} else if (contig == block->contig_hint) {
		if (block->contig_hint_start &&
		    (!start || __ffs(static_cast<unsigned long>(start)) >
				       __ffs(static_cast<unsigned long>(block->contig_hint_start)))) {
			// Better aligned: prefer it. An equally large area left
			// before it is the scan hint from now on.
			if (start > block->contig_hint_start) {
				block->scan_hint_start = block->contig_hint_start;
				block->scan_hint = contig;
			} else if (start <= block->scan_hint_start) {
				block->scan_hint = 0;
			}
			block->contig_hint_start = start;
		} else if (start < block->contig_hint_start &&
			   (start > block->scan_hint_start || block->contig_hint > block->scan_hint)) {
			block->scan_hint_start = start;
			block->scan_hint = contig;
		}
	} else if (block->scan_hint && start < block->contig_hint_start &&
		   (contig > block->scan_hint || (contig == block->scan_hint && start > block->scan_hint_start))) {
		// Only a known scan hint may be replaced: with none, the areas
		// before this one are unknown and may be larger.
		block->scan_hint_start = start;
		block->scan_hint = contig;
	}
}

void pcpu_block_refresh_hint(struct pcpu_chunk *chunk, int index)
{
	struct pcpu_block_md *block = &chunk->md_blocks[index];
	const unsigned long *map = pcpu_index_alloc_map(chunk, index);
	int start;
	if (block->scan_hint) {
		start = block->scan_hint_start + block->scan_hint;
		block->contig_hint_start = block->scan_hint_start;
		block->contig_hint = block->scan_hint;
		block->scan_hint = 0;
	} else {
		start = block->first_free;
		block->contig_hint = 0;
	}
	block->right_free = 0;
	while (start < PCPU_BITMAP_BLOCK_BITS) {
		const int rs = static_cast<int>(find_next_zero_bit(map, PCPU_BITMAP_BLOCK_BITS, start));
		if (rs >= PCPU_BITMAP_BLOCK_BITS)
			break;
		const int re = static_cast<int>(find_next_bit(map, PCPU_BITMAP_BLOCK_BITS, rs));
		pcpu_block_update(block, rs, re);
		start = re;
	}
}

void pcpu_chunk_refresh_hint(struct pcpu_chunk *chunk, bool full_scan)
{
	struct pcpu_block_md *md = &chunk->chunk_hint;
	int from;
	if (!full_scan && md->scan_hint) {
		from = md->scan_hint_start + md->scan_hint;
		md->contig_hint_start = md->scan_hint_start;
		md->contig_hint = md->scan_hint;
		md->scan_hint = 0;
	} else {
		// A full rescan learns every hint anew.
		from = md->first_free;
		md->contig_hint = 0;
		md->scan_hint = 0;
	}
	md->right_free = 0;
	if (from >= md->nr_bits)
		return;
	for_each_md_free_region(chunk, from, [md](int s, int e) { pcpu_block_update(md, s, e); });
}

void pcpu_block_update_hint_alloc(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	struct pcpu_block_md *md = &chunk->chunk_hint;
	int nr_empty_pages = 0;
	const int s_index = block_index(bit_off);
	const int e_index = block_index(bit_off + bits - 1);
	const int s_off = block_off(bit_off);
	const int e_off = block_off(bit_off + bits - 1) + 1;
	struct pcpu_block_md *s_block = &chunk->md_blocks[s_index];
	struct pcpu_block_md *e_block = &chunk->md_blocks[e_index];

	// The start block.
	if (s_block->contig_hint == PCPU_BITMAP_BLOCK_BITS)
		nr_empty_pages++;
	if (s_off == s_block->first_free)
		s_block->first_free = static_cast<int>(find_next_zero_bit(
			pcpu_index_alloc_map(chunk, s_index), PCPU_BITMAP_BLOCK_BITS,
			min_i(s_off + bits, PCPU_BITMAP_BLOCK_BITS)));
	if (s_block->scan_hint &&
	    region_overlap(s_block->scan_hint_start, s_block->scan_hint_start + s_block->scan_hint, s_off, s_off + bits))
		s_block->scan_hint = 0;
	if (region_overlap(s_block->contig_hint_start, s_block->contig_hint_start + s_block->contig_hint, s_off,
			   s_off + bits)) {
		if (!s_off)
			s_block->left_free = 0;
		pcpu_block_refresh_hint(chunk, s_index);
	} else {
		s_block->left_free = min_i(s_block->left_free, s_off);
		if (s_index == e_index)
			s_block->right_free = min_i(s_block->right_free, PCPU_BITMAP_BLOCK_BITS - e_off);
		else
			s_block->right_free = 0;
	}

	if (s_index != e_index) {
		// The area ends in the left part of the end block.
		if (e_block->contig_hint == PCPU_BITMAP_BLOCK_BITS)
			nr_empty_pages++;
		e_block->first_free = static_cast<int>(
			find_next_zero_bit(pcpu_index_alloc_map(chunk, e_index), PCPU_BITMAP_BLOCK_BITS, e_off));
		struct pcpu_block_md *full_end = e_block;
		if (e_off == PCPU_BITMAP_BLOCK_BITS) {
			full_end = e_block + 1; // covered whole, reset below
		} else {
			if (e_off > e_block->scan_hint_start)
				e_block->scan_hint = 0;
			e_block->left_free = 0;
			if (e_off > e_block->contig_hint_start)
				pcpu_block_refresh_hint(chunk, e_index);
			else
				e_block->right_free = min_i(e_block->right_free, PCPU_BITMAP_BLOCK_BITS - e_off);
		}
		// Blocks in between were entirely free and are now entirely used.
		nr_empty_pages += e_index - s_index - 1;
		for (struct pcpu_block_md *b = s_block + 1; b < full_end; b++) {
			b->scan_hint = 0;
			b->contig_hint = 0;
			b->left_free = 0;
			b->right_free = 0;
			b->first_free = PCPU_BITMAP_BLOCK_BITS;
		}
	}
	if (nr_empty_pages)
		pcpu_update_empty_pages(chunk, -nr_empty_pages);

	if (md->scan_hint && region_overlap(md->scan_hint_start, md->scan_hint_start + md->scan_hint, bit_off, bit_off + bits))
		md->scan_hint = 0;
	// Only an area that hit the largest free area needs a rescan.
	if (region_overlap(md->contig_hint_start, md->contig_hint_start + md->contig_hint, bit_off, bit_off + bits))
		pcpu_chunk_refresh_hint(chunk, false);
}

void pcpu_block_update_hint_free(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	int nr_empty_pages = 0;
	const int s_index = block_index(bit_off);
	const int e_index = block_index(bit_off + bits - 1);
	const int s_off = block_off(bit_off);
	int e_off = block_off(bit_off + bits - 1) + 1;
	struct pcpu_block_md *s_block = &chunk->md_blocks[s_index];
	struct pcpu_block_md *e_block = &chunk->md_blocks[e_index];

	// Widen the freed area to the free space around it; next to a block's
	// largest area that space is known without a scan.
	int start = s_off;
	if (s_off == s_block->contig_hint + s_block->contig_hint_start) {
		start = s_block->contig_hint_start;
	} else {
		const int l_bit = static_cast<int>(find_last_bit(pcpu_index_alloc_map(chunk, s_index), start));
		start = l_bit == start ? 0 : l_bit + 1;
	}
	int end = e_off;
	if (e_off == e_block->contig_hint_start)
		end = e_block->contig_hint_start + e_block->contig_hint;
	else
		end = static_cast<int>(
			find_next_bit(pcpu_index_alloc_map(chunk, e_index), PCPU_BITMAP_BLOCK_BITS, end));

	e_off = s_index == e_index ? end : PCPU_BITMAP_BLOCK_BITS;
	if (!start && e_off == PCPU_BITMAP_BLOCK_BITS)
		nr_empty_pages++;
	pcpu_block_update(s_block, start, e_off);

	if (s_index != e_index) {
		if (end == PCPU_BITMAP_BLOCK_BITS)
			nr_empty_pages++;
		pcpu_block_update(e_block, 0, end);
		nr_empty_pages += e_index - s_index - 1;
		for (struct pcpu_block_md *b = s_block + 1; b < e_block; b++)
			pcpu_init_md_block(b, PCPU_BITMAP_BLOCK_BITS);
	}
	if (nr_empty_pages)
		pcpu_update_empty_pages(chunk, nr_empty_pages);

	// For the chunk, the area also takes in the free edges of the blocks
	// on either side. One that reaches a block's size, or that spans
	// blocks, may have joined larger areas: rescan the chunk.
	int c_start = block_to_off(s_index, start);
	int c_end = block_to_off(e_index, end);
	if (!start && s_index > 0)
		c_start -= chunk->md_blocks[s_index - 1].right_free;
	if (end == PCPU_BITMAP_BLOCK_BITS && e_index + 1 < chunk->nr_pages)
		c_end += chunk->md_blocks[e_index + 1].left_free;
	if (c_end - c_start >= PCPU_BITMAP_BLOCK_BITS || s_index != e_index)
		pcpu_chunk_refresh_hint(chunk, true);
	else
		pcpu_block_update(&chunk->chunk_hint, c_start, c_end);
}

bool pcpu_is_populated(struct pcpu_chunk *chunk, int bit_off, int bits, int *next_off)
{
	const int page_start = bit_off / PCPU_BITMAP_BLOCK_BITS;
	const int page_end = (bit_off + bits + PCPU_BITMAP_BLOCK_BITS - 1) / PCPU_BITMAP_BLOCK_BITS;
	const int rs = static_cast<int>(find_next_zero_bit(chunk->populated, page_end, page_start));
	if (rs >= page_end)
		return true;
	const int next = static_cast<int>(find_next_bit(chunk->populated, chunk->nr_pages, rs));
	*next_off = next * PCPU_BITMAP_BLOCK_BITS;
	return false;
}

namespace {
// The first aligned fit at or after from, found through the block hints:
// inside one block by a bitmap scan of that block, across block edges from
// a block's right_free into the following blocks' left_free. Returns the
// map size when there is none.
int next_fit_region(struct pcpu_chunk *chunk, int alloc_bits, int align, int from)
{
	const int map_bits = pcpu_chunk_map_bits(chunk);
	int run_start = -1;
	for (int i = block_index(from); i < chunk->nr_pages; i++) {
		const struct pcpu_block_md *b = &chunk->md_blocks[i];
		const int base = block_to_off(i, 0);
		if (run_start >= 0) {
			// A run from earlier blocks continues through this block's left edge.
			const int fit = align_up(run_start, align);
			if (fit + alloc_bits <= base + b->left_free)
				return fit;
			if (b->left_free == PCPU_BITMAP_BLOCK_BITS)
				continue;
			run_start = -1;
		}
		const int lo = max_i(from, base + b->first_free);
		if (check_block_hint(b, alloc_bits, align) && lo < base + PCPU_BITMAP_BLOCK_BITS) {
			int lo_off = 0, lo_bits = 0;
			const unsigned long *map = pcpu_index_alloc_map(chunk, i);
			const int fit = find_zero_area(map, PCPU_BITMAP_BLOCK_BITS, lo - base, alloc_bits, align, &lo_off,
						       &lo_bits);
			if (fit < PCPU_BITMAP_BLOCK_BITS)
				return base + fit;
		}
		if (b->right_free) {
			run_start = max_i(from, base + PCPU_BITMAP_BLOCK_BITS - b->right_free);
			if (run_start >= base + PCPU_BITMAP_BLOCK_BITS)
				run_start = -1;
		}
	}
	return map_bits;
}
} // namespace

int pcpu_find_block_fit(struct pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only)
{
	const struct pcpu_block_md *md = &chunk->chunk_hint;
	const int a = static_cast<int>(align);
	if (!check_block_hint(md, alloc_bits, a))
		return -1;
	const int map_bits = pcpu_chunk_map_bits(chunk);
	int bit_off = next_hint(md, alloc_bits);
	while (bit_off < map_bits) {
		bit_off = next_fit_region(chunk, alloc_bits, a, bit_off);
		if (bit_off >= map_bits)
			break;
		int next_off;
		if (!pop_only || pcpu_is_populated(chunk, bit_off, alloc_bits, &next_off))
			return bit_off;
		bit_off = next_off;
	}
	return -1;
}

int pcpu_alloc_area(struct pcpu_chunk *chunk, int alloc_bits, size_t align, int start)
{
	struct pcpu_block_md *md = &chunk->chunk_hint;
	const int oslot = pcpu_chunk_slot(chunk);
	const int end = min_i(start + alloc_bits + PCPU_BITMAP_BLOCK_BITS, pcpu_chunk_map_bits(chunk));
	int area_off, area_bits;
	const int bit_off =
		find_zero_area(chunk->alloc_map, end, start, alloc_bits, static_cast<int>(align), &area_off, &area_bits);
	if (bit_off >= end)
		return -1;
	if (area_bits)
		block_update_scan(chunk, area_off, area_bits);

	bitmap_set(chunk->alloc_map, bit_off, alloc_bits);
	set_bit(bit_off, chunk->boundary_map);
	if (alloc_bits > 1)
		bitmap_clear(chunk->boundary_map, bit_off + 1, alloc_bits - 1);
	set_bit(bit_off + alloc_bits, chunk->boundary_map);
	chunk->free_bytes -= alloc_bits * static_cast<int>(PCPU_MIN_ALLOC_SIZE);
	if (bit_off == md->first_free)
		md->first_free = static_cast<int>(
			find_next_zero_bit(chunk->alloc_map, pcpu_chunk_map_bits(chunk), bit_off + alloc_bits));
	pcpu_block_update_hint_alloc(chunk, bit_off, alloc_bits);
	pcpu_chunk_relocate(chunk, oslot);
	return bit_off * static_cast<int>(PCPU_MIN_ALLOC_SIZE);
}

int pcpu_free_area(struct pcpu_chunk *chunk, int off)
{
	struct pcpu_block_md *md = &chunk->chunk_hint;
	const int map_bits = pcpu_chunk_map_bits(chunk);
	const int bit_off = off / static_cast<int>(PCPU_MIN_ALLOC_SIZE);
	// Only the start of a live area may be freed: anything else would
	// clear someone else's bits.
	if (WARN(off < 0 || off % static_cast<int>(PCPU_MIN_ALLOC_SIZE) || bit_off >= map_bits ||
			 !test_bit(bit_off, chunk->boundary_map) || !test_bit(bit_off, chunk->alloc_map),
		 "percpu: freeing %d, which is not the start of an area\n", off))
		return 0;
	const int oslot = pcpu_chunk_slot(chunk);
	const int end = static_cast<int>(find_next_bit(chunk->boundary_map, map_bits + 1, bit_off + 1));
	const int bits = end - bit_off;
	bitmap_clear(chunk->alloc_map, bit_off, bits);
	const int freed = bits * static_cast<int>(PCPU_MIN_ALLOC_SIZE);
	chunk->free_bytes += freed;
	md->first_free = min_i(md->first_free, bit_off);
	pcpu_block_update_hint_free(chunk, bit_off, bits);
	pcpu_chunk_relocate(chunk, oslot);
	return freed;
}

namespace {
// Chunk links are always initialised, so a chunk on no list moves too.
void chunk_move(struct pcpu_chunk *chunk, int slot, bool move_front)
{
	if (chunk == reserved_chunk)
		return;
	list_del_init(&chunk->list);
	if (move_front)
		list_add(&chunk->list, &chunk_slots[slot]);
	else
		list_add_tail(&chunk->list, &chunk_slots[slot]);
}
} // namespace

void pcpu_chunk_move(struct pcpu_chunk *chunk, int slot) { chunk_move(chunk, slot, true); }

void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot)
{
	const int nslot = pcpu_chunk_slot(chunk);
	if (chunk->isolated)
		return;
	if (oslot != nslot)
		chunk_move(chunk, nslot, oslot < nslot);
}

void pcpu_isolate_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk->isolated) {
		chunk->isolated = true;
		empty_populated_pages -= chunk->empty_pop_pages;
	}
	chunk_move(chunk, to_depopulate_slot, true);
}

void pcpu_reintegrate_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk->isolated)
		return;
	chunk->isolated = false;
	empty_populated_pages += chunk->empty_pop_pages;
	pcpu_chunk_relocate(chunk, -1);
}

void pcpu_update_empty_pages(struct pcpu_chunk *chunk, int nr)
{
	chunk->empty_pop_pages += nr;
	if (chunk != reserved_chunk && !chunk->isolated)
		empty_populated_pages += nr;
}

void pcpu_chunk_populated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	const int nr = page_end - page_start;
	bitmap_set(chunk->populated, page_start, nr);
	chunk->nr_populated += nr;
	populated_pages += nr;
	pcpu_update_empty_pages(chunk, nr);
}

void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	const int nr = page_end - page_start;
	bitmap_clear(chunk->populated, page_start, nr);
	chunk->nr_populated -= nr;
	populated_pages -= nr;
	pcpu_update_empty_pages(chunk, -nr);
}

bool pcpu_should_reclaim_chunk(const struct pcpu_chunk *chunk, const struct pcpu_chunk *first)
{
	if (chunk == first || chunk == reserved_chunk)
		return false;
	// An isolated chunk may sit sidelined; send it back for depopulation.
	return (chunk->isolated && chunk->empty_pop_pages) ||
	       (empty_populated_pages > PCPU_EMPTY_POP_PAGES_HIGH + chunk->empty_pop_pages &&
		chunk->empty_pop_pages >= chunk->nr_pages / 4);
}
