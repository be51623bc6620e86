// The boot-time memory block allocator: the memory and reserved lists,
// allocation by reservation, and the hand-over of free memory to the page
// allocator.
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/zone_movable.h>
#include <x86/page.h>

namespace {
struct memblock_entry memory_init_entries[INIT_MEMBLOCK_REGIONS];
struct memblock_entry reserved_init_entries[INIT_MEMBLOCK_REGIONS];
bool memblock_resize_allowed;
bool memory_list_in_slab, reserved_list_in_slab;
bool mirror_present;
bool managed_reset_done;
bool handed_over; // free memory belongs to the page allocator now
constexpr phys_addr_t PHYS_MAX = ~static_cast<phys_addr_t>(0);
// The list the run-time filter knows as the memory list; none once the
// lists are discarded.
struct memblock_list *filter_memory_list = &memblock.memory;
DEFINE_RATELIMIT_STATE(find_mirror_rs, 500, 10);
DEFINE_RATELIMIT_STATE(alloc_mirror_rs, 500, 10);

phys_addr_t cap_size(phys_addr_t base, phys_addr_t *size)
{
	return *size = *size < PHYS_MAX - base ? *size : PHYS_MAX - base;
}

phys_addr_t entry_end(const struct memblock_entry *e) { return e->base + e->size; }

void insert_entry(struct memblock_list *l, unsigned long idx, phys_addr_t base, phys_addr_t size, u32 flags)
{
	BUG_ON(l->count >= l->capacity);
	memmove(&l->entries[idx + 1], &l->entries[idx], (l->count - idx) * sizeof(l->entries[0]));
	l->entries[idx] = {base, size, flags};
	l->count++;
	l->total += size;
}

void remove_entry(struct memblock_list *l, unsigned long idx)
{
	l->total -= l->entries[idx].size;
	memmove(&l->entries[idx], &l->entries[idx + 1], (l->count - (idx + 1)) * sizeof(l->entries[0]));
	l->count--;
	if (l->count == 0) {
		WARN_ON(l->total != 0);
		l->entries[0] = {0, 0, 0};
	}
}

// Joins touching neighbours of equal flags in [first - 1, last).
void merge_entries(struct memblock_list *l, unsigned long first, unsigned long last)
{
	unsigned long i = first ? first - 1 : 0;
	if (last > l->count - 1)
		last = l->count - 1;
	while (i < last) {
		struct memblock_entry *this_e = &l->entries[i], *next = &l->entries[i + 1];
		if (entry_end(this_e) != next->base || this_e->flags != next->flags) {
			BUG_ON(entry_end(this_e) > next->base);
			i++;
			continue;
		}
		this_e->size += next->size;
		memmove(next, next + 1, (l->count - (i + 2)) * sizeof(*next));
		l->count--;
		last--;
	}
}

// Finds room for a larger array and moves the list there.
int double_array(struct memblock_list *l, phys_addr_t new_area_start, phys_addr_t new_area_size)
{
	if (!memblock_resize_allowed)
		panic("memblock: cannot resize %s array\n", l->name);
	const phys_addr_t old_size = l->capacity * sizeof(struct memblock_entry);
	const phys_addr_t new_size = old_size * 2;
	const phys_addr_t new_alloc_size = (new_size + 4095) & ~static_cast<phys_addr_t>(4095);
	bool *in_slab = l == &memblock.memory ? &memory_list_in_slab : &reserved_list_in_slab;
	const bool use_slab = slab_is_available();
	struct memblock_entry *new_array = nullptr;
	phys_addr_t addr = 0;

	if (use_slab) {
		new_array = static_cast<struct memblock_entry *>(kmalloc(new_size, GFP_KERNEL));
		addr = new_array ? __pa(new_array) : 0;
	} else {
		if (l != &memblock.reserved)
			new_area_start = new_area_size = 0;
		addr = memblock_find_in_range_node(new_alloc_size, 4096, new_area_start + new_area_size,
						   memblock.current_limit, -1, MEMBLOCK_NONE);
		if (!addr && new_area_size)
			addr = memblock_find_in_range_node(new_alloc_size, 4096, 0,
							   new_area_start < memblock.current_limit ?
								   new_area_start : memblock.current_limit,
							   -1, MEMBLOCK_NONE);
		if (addr)
			new_array = __va<struct memblock_entry>(static_cast<unsigned long>(addr));
	}
	if (!addr) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", l->name,
		       static_cast<long>(l->capacity), static_cast<long>(l->capacity * 2));
		return -1;
	}
	if (memblock_verbose) {
		phys_addr_t last = addr + new_size - 1;
		pr_info("memblock: %s is doubled to %ld at [%pa-%pa]", l->name, static_cast<long>(l->capacity * 2),
			&addr, &last);
	}
	struct memblock_entry *old_array = l->entries;
	memcpy(new_array, old_array, old_size);
	memset(new_array + l->capacity, 0, old_size);
	l->entries = new_array;
	l->capacity *= 2;
	if (*in_slab)
		kfree(old_array);
	else if (old_array != memory_init_entries && old_array != reserved_init_entries)
		memblock_free(old_array, (old_size + 4095) & ~static_cast<phys_addr_t>(4095));
	if (!use_slab)
		BUG_ON(memblock_reserve(addr, new_alloc_size));
	*in_slab = use_slab;
	return 0;
}

int add_range(struct memblock_list *l, phys_addr_t base, phys_addr_t size, u32 flags)
{
	if (!cap_size(base, &size))
		return 0;
	if (l->entries[0].size == 0) {
		WARN_ON(l->count || l->total);
		l->entries[0] = {base, size, flags};
		l->total = size;
		l->count = 1;
		return 0;
	}
	const phys_addr_t end = base + size;
	bool insert = l->capacity >= 2 * l->count + 1;
	for (;;) {
		phys_addr_t cursor = base;
		unsigned long nr_new = 0, first = ~0UL, last = 0, idx = 0;
		for (; idx < l->count; idx++) {
			struct memblock_entry *e = &l->entries[idx];
			if (e->base >= end)
				break;
			if (entry_end(e) <= cursor)
				continue;
			if (e->base > cursor) {
				WARN_ON(flags != e->flags);
				nr_new++;
				if (insert) {
					if (first == ~0UL)
						first = idx;
					last = idx + 1;
					insert_entry(l, idx++, cursor, e->base - cursor, flags);
				}
			}
			cursor = entry_end(&l->entries[idx]) < end ? entry_end(&l->entries[idx]) : end;
		}
		if (cursor < end) {
			nr_new++;
			if (insert) {
				if (first == ~0UL)
					first = idx;
				last = idx + 1;
				insert_entry(l, idx, cursor, end - cursor, flags);
			}
		}
		if (!nr_new)
			return 0;
		if (insert) {
			merge_entries(l, first, last);
			return 0;
		}
		while (l->count + nr_new > l->capacity)
			if (double_array(l, base, size) < 0)
				return -ENOMEM;
		insert = true;
	}
}

// Splits entries so that [base, base + size) is covered by whole entries
// [*first, *end).
int isolate_range(struct memblock_list *l, phys_addr_t base, phys_addr_t size, unsigned long *first,
		  unsigned long *end_idx)
{
	*first = *end_idx = 0;
	if (!cap_size(base, &size))
		return 0;
	const phys_addr_t end = base + size;
	while (l->count + 2 > l->capacity)
		if (double_array(l, base, size) < 0)
			return -ENOMEM;
	for (unsigned long idx = 0; idx < l->count; idx++) {
		struct memblock_entry *e = &l->entries[idx];
		const phys_addr_t rbase = e->base, rend = entry_end(e);
		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		if (rbase < base) {
			// The part below base becomes an entry of its own.
			e->base = base;
			e->size -= base - rbase;
			l->total -= base - rbase;
			insert_entry(l, idx, rbase, base - rbase, e->flags);
		} else if (rend > end) {
			e->base = end;
			e->size -= end - rbase;
			l->total -= end - rbase;
			insert_entry(l, idx--, rbase, end - rbase, e->flags);
		} else {
			if (!*end_idx)
				*first = idx;
			*end_idx = idx + 1;
		}
	}
	return 0;
}

int remove_range(struct memblock_list *l, phys_addr_t base, phys_addr_t size)
{
	unsigned long first, end;
	int ret = isolate_range(l, base, size, &first, &end);
	if (ret)
		return ret;
	for (unsigned long i = end; i > first; i--)
		remove_entry(l, i - 1);
	return 0;
}

int setclr_flag(struct memblock_list *l, phys_addr_t base, phys_addr_t size, bool set, u32 flag)
{
	unsigned long first, end;
	int ret = isolate_range(l, base, size, &first, &end);
	if (ret)
		return ret;
	for (unsigned long i = first; i < end; i++) {
		if (set)
			l->entries[i].flags |= flag;
		else
			l->entries[i].flags &= ~flag;
	}
	if (end > first)
		merge_entries(l, first, end);
	return 0;
}

// Whether an iteration skips memory entry e (only memory entries are filtered).
bool should_skip_region(struct memblock_list *type, const struct memblock_entry *e, u32 flags)
{
	if (type != filter_memory_list)
		return false;
	if ((flags & MEMBLOCK_MIRROR) && !(e->flags & MEMBLOCK_MIRROR))
		return true;
	if (!(flags & MEMBLOCK_NOMAP) && (e->flags & MEMBLOCK_NOMAP))
		return true;
	if (!(flags & MEMBLOCK_DRIVER_MANAGED) && (e->flags & MEMBLOCK_DRIVER_MANAGED))
		return true;
	return false;
}

long search(const struct memblock_list *l, phys_addr_t addr)
{
	unsigned long lo = 0, hi = l->count;
	while (lo < hi) {
		unsigned long mid = (lo + hi) / 2;
		if (addr < l->entries[mid].base)
			hi = mid;
		else if (addr >= entry_end(&l->entries[mid]))
			lo = mid + 1;
		else
			return static_cast<long>(mid);
	}
	return -1;
}

void *alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr, int nid,
		     bool exact)
{
	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;
	phys_addr_t alloc = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, exact);
	if (!alloc && min_addr)
		alloc = memblock_alloc_range_nid(size, align, 0, max_addr, nid, exact);
	return alloc ? __va<void>(static_cast<unsigned long>(alloc)) : nullptr;
}

void reserve_bootmem_region(phys_addr_t start, phys_addr_t end)
{
	unsigned long pfn = static_cast<unsigned long>(start >> PAGE_SHIFT);
	const unsigned long end_pfn = static_cast<unsigned long>((end + 4095) >> PAGE_SHIFT);
	for (; pfn < end_pfn && pfn < max_mapnr; pfn++)
		pfn_to_page(pfn)->flags |= 1UL << PG_reserved;
}
} // namespace

bool memblock_has_mirror() { return mirror_present; }

struct memblock_state memblock = {
	false,
	MEMBLOCK_ALLOC_ANYWHERE,
	{0, INIT_MEMBLOCK_REGIONS, 0, memory_init_entries, "memory"},
	{0, INIT_MEMBLOCK_REGIONS, 0, reserved_init_entries, "reserved"},
};
bool memblock_verbose;

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, u32 flags)
{
	if (memblock_verbose) {
		phys_addr_t end = base + size - 1;
		pr_info("%s: [%pa-%pa] nid=%d flags=%x %pS\n", __func__, &base, &end, nid, flags,
			__builtin_return_address(0));
	}
	return add_range(&memblock.memory, base, size, flags);
}

#define MEMBLOCK_TRACE(base, size)                                                              \
	do {                                                                                     \
		if (memblock_verbose) {                                                          \
			phys_addr_t __end = (base) + (size) - 1;                                 \
			pr_info("%s: [%pa-%pa] %pS\n", __func__, &(base), &__end,                \
				__builtin_return_address(0));                                    \
		}                                                                                \
	} while (0)

int memblock_add(phys_addr_t base, phys_addr_t size)
{
	MEMBLOCK_TRACE(base, size);
	return add_range(&memblock.memory, base, size, MEMBLOCK_NONE);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	MEMBLOCK_TRACE(base, size);
	return add_range(&memblock.reserved, base, size, MEMBLOCK_NONE);
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
	MEMBLOCK_TRACE(base, size);
	return remove_range(&memblock.memory, base, size);
}

int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
	MEMBLOCK_TRACE(base, size);
	return remove_range(&memblock.reserved, base, size);
}

void memblock_free(void *ptr, size_t size)
{
	if (ptr)
		memblock_phys_free(__pa(ptr), size);
}

int memblock_mark_hotplug(phys_addr_t b, phys_addr_t s) { return setclr_flag(&memblock.memory, b, s, true, MEMBLOCK_HOTPLUG); }
int memblock_clear_hotplug(phys_addr_t b, phys_addr_t s) { return setclr_flag(&memblock.memory, b, s, false, MEMBLOCK_HOTPLUG); }
int memblock_mark_nomap(phys_addr_t b, phys_addr_t s) { return setclr_flag(&memblock.memory, b, s, true, MEMBLOCK_NOMAP); }
int memblock_clear_nomap(phys_addr_t b, phys_addr_t s) { return setclr_flag(&memblock.memory, b, s, false, MEMBLOCK_NOMAP); }
int memblock_reserved_mark_noinit(phys_addr_t b, phys_addr_t s)
{
	return setclr_flag(&memblock.reserved, b, s, true, MEMBLOCK_RSRV_NOINIT);
}
int memblock_set_node(phys_addr_t, phys_addr_t, struct memblock_list *, int) { return 0; }

// Marks mirrored memory only when the kernel was asked to live in it.
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
	if (!kernelcore_setting.mirror)
		return 0;
	mirror_present = true;
	return setclr_flag(&memblock.memory, base, size, true, MEMBLOCK_MIRROR);
}

bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2, phys_addr_t size2)
{
	return base1 < base2 + size2 && base2 < base1 + size1;
}

bool memblock_validate_numa_coverage(unsigned long threshold_bytes) { return true; }

// Keeps only [base, base + size) of the memory list (and entries the kernel
// does not map), and only reservations inside it.
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
	if (!size)
		return;
	if (!memblock.memory.total) {
		pr_warn("%s: No memory registered yet\n", __func__);
		return;
	}
	unsigned long start_rgn, end_rgn;
	if (isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn))
		return;
	struct memblock_list *l = &memblock.memory;
	for (unsigned long i = l->count; i > end_rgn; i--)
		if (!(l->entries[i - 1].flags & MEMBLOCK_NOMAP))
			remove_entry(l, i - 1);
	for (unsigned long i = start_rgn; i > 0; i--)
		if (!(l->entries[i - 1].flags & MEMBLOCK_NOMAP))
			remove_entry(l, i - 1);
	remove_range(&memblock.reserved, 0, base);
	remove_range(&memblock.reserved, base + size, PHYS_MAX);
}

namespace {
// The address at which the first limit bytes of memory end, or PHYS_MAX
// when there is no more memory than that.
phys_addr_t memory_limit_cut(phys_addr_t limit)
{
	for (unsigned long i = 0; i < memblock.memory.count; i++) {
		const struct memblock_entry *e = &memblock.memory.entries[i];
		if (limit <= e->size)
			return e->base + limit;
		limit -= e->size;
	}
	return PHYS_MAX;
}
} // namespace

void memblock_mem_limit_remove_map(phys_addr_t limit)
{
	if (!limit)
		return;
	const phys_addr_t max_addr = memory_limit_cut(limit);
	if (max_addr == PHYS_MAX)
		return;
	memblock_cap_memory_range(0, max_addr);
}

void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
phys_addr_t memblock_get_current_limit() { return memblock.current_limit; }
void memblock_allow_resize() { memblock_resize_allowed = true; }

void memblock_trim_memory(phys_addr_t align)
{
	struct memblock_list *l = &memblock.memory;
	for (unsigned long i = 0; i < l->count;) {
		struct memblock_entry *e = &l->entries[i];
		const phys_addr_t orig_start = e->base, orig_end = entry_end(e);
		const phys_addr_t start = (orig_start + align - 1) & ~(align - 1);
		const phys_addr_t end = orig_end & ~(align - 1);
		if (start == orig_start && end == orig_end) {
			i++;
		} else if (start < end) {
			e->base = start;
			e->size = end - start;
			l->total -= (orig_end - orig_start) - e->size;
			i++;
		} else {
			remove_entry(l, i);
		}
	}
}

void memblock_enforce_memory_limit(phys_addr_t limit)
{
	if (!limit)
		return;
	const phys_addr_t max_addr = memory_limit_cut(limit);
	if (max_addr == PHYS_MAX)
		return;
	remove_range(&memblock.memory, max_addr, PHYS_MAX);
	remove_range(&memblock.reserved, max_addr, PHYS_MAX);
}

phys_addr_t memblock_phys_mem_size() { return memblock.memory.total; }
phys_addr_t memblock_reserved_size() { return memblock.reserved.total; }
phys_addr_t memblock_start_of_DRAM() { return memblock.memory.entries[0].base; }
phys_addr_t memblock_end_of_DRAM()
{
	const unsigned long n = memblock.memory.count;
	return n ? entry_end(&memblock.memory.entries[n - 1]) : 0;
}
unsigned long memblock_estimated_nr_free_pages()
{
	return static_cast<unsigned long>((memblock.memory.total - memblock.reserved.total) >> PAGE_SHIFT);
}
bool memblock_is_memory(phys_addr_t addr) { return search(&memblock.memory, addr) >= 0; }
bool memblock_is_reserved(phys_addr_t addr) { return search(&memblock.reserved, addr) >= 0; }
bool memblock_is_map_memory(phys_addr_t addr)
{
	long i = search(&memblock.memory, addr);
	return i >= 0 && !(memblock.memory.entries[i].flags & MEMBLOCK_NOMAP);
}
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	long i = search(&memblock.memory, base);
	if (i < 0)
		return false;
	cap_size(base, &size);
	return entry_end(&memblock.memory.entries[i]) >= base + size;
}
bool memblock_overlaps_region(struct memblock_list *l, phys_addr_t base, phys_addr_t size)
{
	cap_size(base, &size);
	for (unsigned long i = 0; i < l->count; i++)
		if (base < entry_end(&l->entries[i]) && l->entries[i].base < base + size)
			return true;
	return false;
}
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
	return memblock_overlaps_region(&memblock.reserved, base, size);
}
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
	long i = search(&memblock.memory, static_cast<phys_addr_t>(pfn) << PAGE_SHIFT);
	if (i < 0)
		return -1;
	*start_pfn = static_cast<unsigned long>(memblock.memory.entries[i].base >> PAGE_SHIFT);
	*end_pfn = static_cast<unsigned long>(entry_end(&memblock.memory.entries[i]) >> PAGE_SHIFT);
	return 0;
}

void __next_mem_range(u64 *idx, int nid, u32 flags, struct memblock_list *a, struct memblock_list *b,
		      phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	u32 ia = static_cast<u32>(*idx), ib = static_cast<u32>(*idx >> 32);
	if (*idx == ~0ULL)
		ia = ib = 0;
	for (; ia < a->count; ia++) {
		const struct memblock_entry *m = &a->entries[ia];
		if (should_skip_region(a, m, flags))
			continue;
		const phys_addr_t m_start = m->base, m_end = entry_end(m);
		if (!b) {
			*out_start = m_start;
			*out_end = m_end;
			if (out_nid)
				*out_nid = 0;
			ia++;
			*idx = ia | (static_cast<u64>(ib) << 32);
			return;
		}
		for (; ib < b->count + 1; ib++) {
			const phys_addr_t r_start = ib ? entry_end(&b->entries[ib - 1]) : 0;
			const phys_addr_t r_end = ib < b->count ? b->entries[ib].base : PHYS_MAX;
			if (r_start >= m_end)
				break;
			if (m_start < r_end) {
				*out_start = m_start > r_start ? m_start : r_start;
				*out_end = m_end < r_end ? m_end : r_end;
				if (out_nid)
					*out_nid = 0;
				if (m_end <= r_end)
					ia++;
				else
					ib++;
				*idx = ia | (static_cast<u64>(ib) << 32);
				return;
			}
		}
	}
	*idx = ~0ULL;
}

void __next_mem_range_rev(u64 *idx, int nid, u32 flags, struct memblock_list *a, struct memblock_list *b,
			  phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	long ia = static_cast<s32>(static_cast<u32>(*idx)), ib = static_cast<s32>(static_cast<u32>(*idx >> 32));
	if (*idx == ~0ULL) {
		ia = static_cast<long>(a->count) - 1;
		ib = b ? static_cast<long>(b->count) : 0;
	}
	for (; ia >= 0; ia--) {
		const struct memblock_entry *m = &a->entries[ia];
		if (should_skip_region(a, m, flags))
			continue;
		const phys_addr_t m_start = m->base, m_end = entry_end(m);
		if (!b) {
			*out_start = m_start;
			*out_end = m_end;
			if (out_nid)
				*out_nid = 0;
			ia--;
			*idx = static_cast<u32>(ia) | (static_cast<u64>(static_cast<u32>(ib)) << 32);
			return;
		}
		for (; ib >= 0; ib--) {
			const phys_addr_t r_start = ib ? entry_end(&b->entries[ib - 1]) : 0;
			const phys_addr_t r_end = ib < static_cast<long>(b->count) ? b->entries[ib].base : PHYS_MAX;
			if (r_end <= m_start)
				break;
			if (m_end > r_start) {
				*out_start = m_start > r_start ? m_start : r_start;
				*out_end = m_end < r_end ? m_end : r_end;
				if (out_nid)
					*out_nid = 0;
				if (m_start >= r_start)
					ia--;
				else
					ib--;
				*idx = static_cast<u32>(ia) | (static_cast<u64>(static_cast<u32>(ib)) << 32);
				return;
			}
		}
	}
	*idx = ~0ULL;
}

void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
			  int *out_nid)
{
	const struct memblock_list *l = &memblock.memory;
	while (++*idx < static_cast<int>(l->count)) {
		const struct memblock_entry *e = &l->entries[*idx];
		const phys_addr_t start = (e->base + 4095) >> PAGE_SHIFT, end = entry_end(e) >> PAGE_SHIFT;
		if (start >= end)
			continue;
		if (out_start_pfn)
			*out_start_pfn = static_cast<unsigned long>(start);
		if (out_end_pfn)
			*out_end_pfn = static_cast<unsigned long>(end);
		if (out_nid)
			*out_nid = 0;
		return;
	}
	*idx = -1;
}

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
					int nid, u32 flags)
{
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == MEMBLOCK_ALLOC_NOLEAKTRACE)
		end = memblock.current_limit;
	if (start < 4096)
		start = 4096;
	if (end < start)
		end = start;
	u64 i;
	phys_addr_t this_start, this_end;
	if (memblock.bottom_up) {
		for (i = ~0ULL, __next_mem_range(&i, nid, flags, &memblock.memory, &memblock.reserved, &this_start,
						  &this_end, nullptr);
		     i != ~0ULL; __next_mem_range(&i, nid, flags, &memblock.memory, &memblock.reserved, &this_start,
						  &this_end, nullptr)) {
			this_start = this_start < start ? start : (this_start > end ? end : this_start);
			this_end = this_end < start ? start : (this_end > end ? end : this_end);
			phys_addr_t cand = (this_start + align - 1) & ~(align - 1);
			if (cand < this_end && this_end - cand >= size)
				return cand;
		}
		return 0;
	}
	for (i = ~0ULL, __next_mem_range_rev(&i, nid, flags, &memblock.memory, &memblock.reserved, &this_start,
					      &this_end, nullptr);
	     i != ~0ULL; __next_mem_range_rev(&i, nid, flags, &memblock.memory, &memblock.reserved, &this_start,
					      &this_end, nullptr)) {
		this_start = this_start < start ? start : (this_start > end ? end : this_start);
		this_end = this_end < start ? start : (this_end > end ? end : this_end);
		if (this_end < size)
			continue;
		phys_addr_t cand = (this_end - size) & ~(align - 1);
		if (cand >= this_start)
			return cand;
	}
	return 0;
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size)
{
	u32 flags = mirror_present ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
	for (;;) {
		const phys_addr_t found = memblock_find_in_range_node(size, PAGE_SIZE, start, end, -1, flags);
		if (found || !(flags & MEMBLOCK_MIRROR))
			return found;
		flags &= ~MEMBLOCK_MIRROR;
		if (__ratelimit(&find_mirror_rs))
			pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
	}
}

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
				     int nid, bool exact_nid)
{
	u32 flags = mirror_present ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
	if (WARN_ONCE(slab_is_available(), "memblock: allocation after the slab allocator is up\n")) {
		void *p = kmalloc(static_cast<size_t>(size), GFP_NOWAIT | __GFP_ZERO);
		return p ? __pa(p) : 0;
	}
	if (WARN_ONCE(handed_over, "memblock: allocation after the hand-over to the page allocator\n"))
		return 0;
	if (!align) {
		dump_stack();
		align = 128;
	}
	for (;;) {
		phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid, flags);
		if (found && !memblock_reserve(found, size))
			return found;
		if (nid == 0 && !exact_nid) {
			found = memblock_find_in_range_node(size, align, start, end, -1, flags);
			if (found && !memblock_reserve(found, size))
				return found;
		}
		if (!(flags & MEMBLOCK_MIRROR))
			return 0;
		flags &= ~MEMBLOCK_MIRROR;
		if (__ratelimit(&alloc_mirror_rs))
			pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
	}
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end)
{
	if (memblock_verbose)
		pr_info("%s: %llu bytes align=0x%llx from=%pa max_addr=%pa %pS\n", __func__, size, align, &start, &end,
			__builtin_return_address(0));
	return memblock_alloc_range_nid(size, align, start, end, -1, false);
}

phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
	return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, false);
}

void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
				 int nid)
{
	if (memblock_verbose)
		pr_info("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__, size, align, nid,
			&min_addr, &max_addr, __builtin_return_address(0));
	return alloc_internal(size, align, min_addr, max_addr, nid, false);
}

void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				   phys_addr_t max_addr, int nid)
{
	if (memblock_verbose)
		pr_info("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__, size, align, nid,
			&min_addr, &max_addr, __builtin_return_address(0));
	return alloc_internal(size, align, min_addr, max_addr, nid, true);
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
			     int nid)
{
	if (memblock_verbose)
		pr_info("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__, size, align, nid,
			&min_addr, &max_addr, __builtin_return_address(0));
	void *p = alloc_internal(size, align, min_addr, max_addr, nid, false);
	if (p)
		memset(p, 0, static_cast<size_t>(size));
	return p;
}

void memblock_dump_all()
{
	if (!memblock_verbose)
		return;
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total, &memblock.reserved.total);
	struct memblock_list *const lists[] = {&memblock.memory, &memblock.reserved};
	for (struct memblock_list *l : lists) {
		pr_info(" %s.cnt  = 0x%lx\n", l->name, l->count);
		for (unsigned long i = 0; i < l->count; i++) {
			const struct memblock_entry *e = &l->entries[i];
			phys_addr_t end = entry_end(e) - 1;
			pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", l->name, static_cast<unsigned>(i),
				&e->base, &end, &e->size, "", e->flags);
		}
	}
}

void reset_all_zones_managed_pages()
{
	if (managed_reset_done)
		return;
	for (struct zone &z : contig_page_data.node_zones)
		atomic_set(&z.managed_pages, 0);
	managed_reset_done = true;
}

unsigned long __free_memory_core_range(unsigned long start, unsigned long end)
{
	unsigned long count = 0;
	while (start < end) {
		unsigned int order = start ? __builtin_ctzl(start) : MAX_PAGE_ORDER;
		if (order > MAX_PAGE_ORDER)
			order = MAX_PAGE_ORDER;
		while (start + (1UL << order) > end)
			order--;
		memblock_free_pages(pfn_to_page(start), start, order);
		start += 1UL << order;
		count += 1UL << order;
	}
	return count;
}

void memblock_free_all()
{
	reset_all_zones_managed_pages();
	memblock_clear_hotplug(0, PHYS_MAX);
	for (unsigned long i = 0; i < memblock.memory.count; i++) {
		const struct memblock_entry *e = &memblock.memory.entries[i];
		if (e->flags & MEMBLOCK_NOMAP)
			reserve_bootmem_region(e->base, entry_end(e));
	}
	for (unsigned long i = 0; i < memblock.reserved.count; i++) {
		const struct memblock_entry *e = &memblock.reserved.entries[i];
		if (!(e->flags & MEMBLOCK_RSRV_NOINIT))
			reserve_bootmem_region(e->base, entry_end(e));
	}
	unsigned long count = 0;
	u64 i;
	phys_addr_t start, end;
	for_each_free_mem_range(i, -1, MEMBLOCK_NONE, &start, &end, nullptr) {
		unsigned long spfn = static_cast<unsigned long>((start + 4095) >> PAGE_SHIFT);
		unsigned long epfn = static_cast<unsigned long>(end >> PAGE_SHIFT);
		if (epfn > max_low_pfn)
			epfn = max_low_pfn;
		if (spfn < epfn)
			count += __free_memory_core_range(spfn, epfn);
	}
	totalram_pages_add(count);
	handed_over = true;
}

void memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	MEMBLOCK_TRACE(base, size);
	const unsigned long end = static_cast<unsigned long>((base + size) >> PAGE_SHIFT);
	for (unsigned long pfn = static_cast<unsigned long>((base + 4095) >> PAGE_SHIFT); pfn < end; pfn++) {
		memblock_free_pages(pfn_to_page(pfn), pfn, 0);
		totalram_pages_add(1);
	}
}

void memblock_discard()
{
	struct memblock_list *const lists[] = {&memblock.reserved, &memblock.memory};
	for (struct memblock_list *l : lists) {
		if (l->entries == memory_init_entries || l->entries == reserved_init_entries)
			continue;
		const bool in_slab = l == &memblock.memory ? memory_list_in_slab : reserved_list_in_slab;
		if (in_slab)
			kfree(l->entries);
		else
			memblock_free_late(__pa(l->entries),
					   (l->capacity * sizeof(struct memblock_entry) + 4095) & ~4095UL);
	}
	filter_memory_list = nullptr;
}

namespace {
int __init early_memblock(char *p)
{
	if (p && strstr(p, "debug"))
		memblock_verbose = true;
	return 0;
}
} // namespace
early_param("memblock", early_memblock);

// reserve_mem=size:align:name keeps a named block of memory across start-up
// for later users to find.
struct reserve_mem_entry reserve_mem_table[RESERVE_MEM_MAX_ENTRIES];
int reserve_mem_count;

int reserve_mem(char *p)
{
	if (!p)
		return -EINVAL;
	if (reserve_mem_count >= static_cast<int>(RESERVE_MEM_MAX_ENTRIES))
		return -EBUSY;
	char *oldp = p;
	const phys_addr_t size = memparse(p, &p);
	if (!size || p == oldp || *p != ':')
		return -EINVAL;
	oldp = ++p;
	phys_addr_t align = memparse(p, &p);
	if (p == oldp || *p != ':')
		return -EINVAL;
	// The allocator rounds with the alignment as a mask.
	if (align & (align - 1))
		return -EINVAL;
	if (align < 128)
		align = 128;
	const char *name = p + 1;
	const size_t len = strlen(name);
	if (!len || len >= sizeof(reserve_mem_table[0].name))
		return -EINVAL;
	bool blank = true;
	for (const char *c = name; *c; c++)
		blank = blank && (*c == ' ' || *c == '\t' || *c == '\n');
	if (blank)
		return -EINVAL;
	for (int i = 0; i < reserve_mem_count; i++)
		if (!strcmp(reserve_mem_table[i].name, name))
			return -EBUSY;
	const phys_addr_t start = memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
	if (!start)
		return -ENOMEM;
	struct reserve_mem_entry *e = &reserve_mem_table[reserve_mem_count++];
	memcpy(e->name, name, len + 1);
	e->start = start;
	e->size = size;
	return 1;
}
__setup("reserve_mem=", reserve_mem);

int reserve_mem_find_by_name(const char *name, phys_addr_t *start, phys_addr_t *size)
{
	for (int i = 0; i < reserve_mem_count; i++) {
		const struct reserve_mem_entry *e = &reserve_mem_table[i];
		if (!e->size || strncmp(name, e->name, sizeof(e->name)))
			continue;
		*start = e->start;
		*size = e->size;
		return 1;
	}
	return 0;
}
