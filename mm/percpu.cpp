// The per-CPU allocator: every allocation reserves the same offset in each
// processor's unit. The first chunk holds the kernel's static per-CPU data
// and the first dynamic space; further chunks reserve their units' address
// ranges in the vmalloc window at the first chunk's unit distances and are
// backed page by page as allocations need them. A background work item
// keeps a few empty backed pages ready for atomic callers, gives surplus
// pages back and destroys surplus empty chunks.
#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/list.h>
#include <kavro/memblock.h>
#include <kavro/mm_page.h>
#include <kavro/mutex.h>
#include <kavro/page_alloc.h>
#include <kavro/percpu.h>
#include <kavro/percpu_internal.h>
#include <kavro/percpu_layout.h>
#include <kavro/printk.h>
#include <kavro/sched_mm.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <kavro/vmalloc_internal.h>
#include <kavro/workqueue.h>
#include <x86/page.h>
#include <x86/pgtable.h>

extern "C" char __per_cpu_start[], __per_cpu_end[];

unsigned long pcpu_base_addr;      // unit 0 of the first chunk
unsigned long pcpu_unit_offsets[NR_CPUS];
pcpu_fc pcpu_chosen_fc = pcpu_fc::AUTO;

namespace pcpu {
struct pcpu_chunk *first_chunk;
bool atomic_alloc_failed;
bool async_enabled;
struct work_item balance_work = {WORK_DATA_INIT, {&balance_work.entry, &balance_work.entry}, pcpu_balance_workfn};
} // namespace pcpu

using namespace pcpu;

namespace {
constexpr unsigned int WARN_BUDGET = 10;
constexpr gfp_t BALANCE_GFP = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;
constexpr unsigned long page_align(unsigned long v) { return (v + PAGE_SIZE - 1) & PAGE_MASK; }

DEFINE_SPINLOCK(chunk_lock);
DEFINE_MUTEX(populate_mutex);

int unit_pages;
int nr_units;
int nr_groups;
unsigned long group_offsets[1];
size_t group_sizes[1];
size_t atom_size;
size_t chunk_record_size;
unsigned int low_unit, high_unit;     // units at the lowest and highest offset
unsigned int warn_budget = WARN_BUDGET;
bool first_chunk_paged;               // built page by page in the vmalloc window
struct page **pages_array;            // scratch for population, under populate_mutex
struct pcpu_alloc_info first_chunk_info;

// Per-CPU pointers are addresses in the static section's space.
unsigned long chunk_delta() { return pcpu_base_addr - reinterpret_cast<unsigned long>(__per_cpu_start); }
unsigned long ptr_to_addr(void *ptr) { return reinterpret_cast<unsigned long>(ptr) + chunk_delta(); }
void *addr_to_ptr(unsigned long addr) { return reinterpret_cast<void *>(addr - chunk_delta()); }

unsigned long chunk_addr(const struct pcpu_chunk *chunk, unsigned int unit, int page)
{
	return reinterpret_cast<unsigned long>(chunk->base_addr) + pcpu_unit_offsets[unit] +
	       static_cast<unsigned long>(page) * PAGE_SIZE;
}
int page_idx(unsigned int unit, int page) { return static_cast<int>(unit) * unit_pages + page; }

void schedule_balance_work()
{
	if (async_enabled)
		queue_work(system_percpu_wq, &balance_work);
}

// Chunk metadata: kmalloc up to a page, vmalloc above; zeroed.
void *mem_zalloc(size_t size, gfp_t gfp)
{
	if (WARN_ON_ONCE(!slab_is_available()))
		return nullptr;
	if (size <= PAGE_SIZE)
		return kzalloc(size, gfp);
	return __vmalloc_noprof(size, gfp | __GFP_ZERO);
}

void free_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	kvfree(chunk->md_blocks);
	kvfree(chunk->boundary_map);
	kvfree(chunk->alloc_map);
	kvfree(chunk);
}

struct pcpu_chunk *alloc_chunk(gfp_t gfp)
{
	auto *chunk = static_cast<struct pcpu_chunk *>(mem_zalloc(chunk_record_size, gfp));
	if (!chunk)
		return nullptr;
	INIT_LIST_HEAD(&chunk->list);
	chunk->nr_pages = unit_pages;
	const size_t bits = static_cast<size_t>(unit_pages) * PCPU_BITMAP_BLOCK_BITS;
	chunk->alloc_map = static_cast<unsigned long *>(mem_zalloc(BITS_TO_LONGS(bits) * sizeof(long), gfp));
	chunk->boundary_map = static_cast<unsigned long *>(mem_zalloc(BITS_TO_LONGS(bits + 1) * sizeof(long), gfp));
	chunk->md_blocks = static_cast<struct pcpu_block_md *>(
		mem_zalloc(static_cast<size_t>(unit_pages) * sizeof(struct pcpu_block_md), gfp));
	if (!chunk->alloc_map || !chunk->boundary_map || !chunk->md_blocks) {
		free_chunk(chunk);
		return nullptr;
	}
	pcpu_init_md_blocks(chunk);
	return chunk;
}

struct pcpu_chunk *create_chunk(gfp_t gfp)
{
	struct pcpu_chunk *chunk = alloc_chunk(gfp);
	if (!chunk)
		return nullptr;
	struct vm_struct **vms = pcpu_get_vm_areas(group_offsets, group_sizes, nr_groups, atom_size);
	if (!vms) {
		free_chunk(chunk);
		return nullptr;
	}
	chunk->data = vms;
	chunk->base_addr = static_cast<char *>(vms[0]->addr) - group_offsets[0];
	return chunk;
}

void destroy_chunk(struct pcpu_chunk *chunk)
{
	if (chunk->data)
		pcpu_free_vm_areas(static_cast<struct vm_struct **>(chunk->data), nr_groups);
	free_chunk(chunk);
}

// The scratch page array, made once; every entry is null between uses.
struct page **get_pages()
{
	if (!pages_array)
		pages_array = static_cast<struct page **>(
			mem_zalloc(static_cast<size_t>(nr_units) * unit_pages * sizeof(struct page *), GFP_KERNEL));
	return pages_array;
}

// Frees the pages collected in the scratch array; mappings of them must be
// gone from every TLB by now.
void free_collected_pages()
{
	for (int i = 0; i < nr_units * unit_pages; i++) {
		if (pages_array[i]) {
			pages_array[i]->index = 0;
			__free_pages(pages_array[i], 0);
			pages_array[i] = nullptr;
		}
	}
}

void post_unmap_tlb_flush(const struct pcpu_chunk *chunk, int page_start, int page_end)
{
	flush_tlb_kernel_range(chunk_addr(chunk, low_unit, page_start), chunk_addr(chunk, high_unit, page_end));
}

// Unmaps pages [rs, re) of every unit and collects their pages for
// free_collected_pages once the TLBs are flushed.
void depopulate_chunk(struct pcpu_chunk *chunk, int rs, int re)
{
	struct page **pages = pages_array;
	for (int u = 0; u < nr_units; u++) {
		const unsigned int unit = static_cast<unsigned int>(u);
		for (int i = rs; i < re; i++)
			pages[page_idx(unit, i)] =
				vmalloc_to_page(reinterpret_cast<const void *>(chunk_addr(chunk, unit, i)));
		vunmap_range_noflush(chunk_addr(chunk, unit, rs), chunk_addr(chunk, unit, re));
	}
}

// Backs pages [rs, re) of every unit: 0 or -ENOMEM, with nothing left
// behind on failure.
int populate_chunk(struct pcpu_chunk *chunk, int rs, int re, gfp_t gfp)
{
	struct page **pages = get_pages();
	if (!pages)
		return -ENOMEM;
	for (int u = 0; u < nr_units; u++) {
		for (int i = rs; i < re; i++) {
			struct page *p = alloc_pages(gfp | __GFP_HIGHMEM, 0);
			if (!p) {
				free_collected_pages();
				return -ENOMEM;
			}
			pages[page_idx(static_cast<unsigned int>(u), i)] = p;
		}
	}
	for (int u = 0; u < nr_units; u++) {
		const unsigned int unit = static_cast<unsigned int>(u);
		const int err = vmap_pages_range_noflush(chunk_addr(chunk, unit, rs), chunk_addr(chunk, unit, re),
							 PAGE_KERNEL(), &pages[page_idx(unit, rs)], PAGE_SHIFT);
		if (err) {
			for (int v = 0; v <= u; v++)
				vunmap_range_noflush(chunk_addr(chunk, static_cast<unsigned int>(v), rs),
						     chunk_addr(chunk, static_cast<unsigned int>(v), re));
			post_unmap_tlb_flush(chunk, rs, re);
			free_collected_pages();
			return err;
		}
	}
	// Each page names its chunk, so that a pointer finds its way back.
	for (int u = 0; u < nr_units; u++) {
		for (int i = rs; i < re; i++) {
			struct page *&p = pages[page_idx(static_cast<unsigned int>(u), i)];
			p->index = reinterpret_cast<unsigned long>(chunk);
			p = nullptr;
		}
	}
	return 0;
}

bool addr_in_first_chunk(unsigned long addr)
{
	const struct pcpu_chunk *c = first_chunk;
	const unsigned long base = reinterpret_cast<unsigned long>(c->base_addr);
	return addr >= base + static_cast<unsigned long>(c->start_offset) &&
	       addr < base + static_cast<unsigned long>(c->nr_pages) * PAGE_SIZE - static_cast<unsigned long>(c->end_offset);
}

// The chunk of an address in unit 0's space, or null. Under chunk_lock.
struct pcpu_chunk *chunk_addr_search(unsigned long addr)
{
	if (!first_chunk)
		return nullptr;
	if (addr_in_first_chunk(addr))
		return first_chunk;
	// Dynamic chunks: the page behind this processor's copy names it.
	const unsigned long copy = addr + pcpu_unit_offsets[smp_processor_id()];
	if (!is_vmalloc_addr(reinterpret_cast<const void *>(copy)))
		return nullptr;
	struct page *page = vmalloc_to_page(reinterpret_cast<const void *>(copy));
	if (!page)
		return nullptr;
	auto *chunk = reinterpret_cast<struct pcpu_chunk *>(page->index);
	if (!chunk)
		return nullptr;
	const unsigned long base = reinterpret_cast<unsigned long>(chunk->base_addr);
	if (addr < base || addr >= base + static_cast<unsigned long>(chunk->nr_pages) * PAGE_SIZE)
		return nullptr;
	return chunk;
}

// Free chunks beyond the first one listed: depopulated and destroyed (with
// empty_only, only those with no backed page left). Called and returns
// with chunk_lock held.
void balance_free(bool empty_only)
{
	LIST_HEAD(to_free);
	struct list_head *free_head = &chunk_slots[free_slot];
	struct pcpu_chunk *chunk, *next;
	list_for_each_entry_safe(chunk, next, free_head, list) {
		WARN_ON(chunk->immutable);
		if (chunk == list_first_entry(free_head, struct pcpu_chunk, list))
			continue;
		if (!empty_only || !chunk->empty_pop_pages) {
			list_del_init(&chunk->list);
			list_add_tail(&chunk->list, &to_free);
		}
	}
	if (list_empty(&to_free))
		return;
	spin_unlock_irq(&chunk_lock);
	list_for_each_entry_safe(chunk, next, &to_free, list) {
		int first = chunk->nr_pages, last = 0;
		for (int rs = 0; rs < chunk->nr_pages;) {
			rs = static_cast<int>(find_next_bit(chunk->populated, chunk->nr_pages, rs));
			if (rs >= chunk->nr_pages)
				break;
			const int re = static_cast<int>(find_next_zero_bit(chunk->populated, chunk->nr_pages, rs));
			depopulate_chunk(chunk, rs, re);
			spin_lock_irq(&chunk_lock);
			pcpu_chunk_depopulated(chunk, rs, re);
			spin_unlock_irq(&chunk_lock);
			first = first < rs ? first : rs;
			last = re;
			rs = re;
		}
		if (first < last) {
			post_unmap_tlb_flush(chunk, first, last);
			free_collected_pages();
		}
		list_del_init(&chunk->list);
		destroy_chunk(chunk);
		cond_resched();
	}
	spin_lock_irq(&chunk_lock);
}

// Gives back the empty backed pages of isolated chunks, last pages first,
// while the pool of empty pages stays at its high mark.
void reclaim_populated()
{
	struct list_head *head = &chunk_slots[to_depopulate_slot];
	while (!list_empty(head)) {
		struct pcpu_chunk *chunk = list_first_entry(head, struct pcpu_chunk, list);
		WARN_ON(chunk->immutable);
		if (WARN_ON(!chunk->isolated)) {
			pcpu_chunk_move(chunk, pcpu_chunk_slot(chunk));
			continue;
		}
		int freed_start = chunk->nr_pages, freed_end = 0;
		bool reintegrate = false;
		for (int i = chunk->nr_pages - 1, end = -1; i >= 0; i--) {
			if (!chunk->empty_pop_pages)
				break;
			// Keep atomic allocations fed.
			if (empty_populated_pages < PCPU_EMPTY_POP_PAGES_HIGH) {
				reintegrate = true;
				break;
			}
			const struct pcpu_block_md *block = &chunk->md_blocks[i];
			if (block->contig_hint == PCPU_BITMAP_BLOCK_BITS && test_bit(i, chunk->populated)) {
				if (end == -1)
					end = i;
				if (i > 0)
					continue;
				i--;
			}
			if (end == -1)
				continue;
			spin_unlock_irq(&chunk_lock);
			depopulate_chunk(chunk, i + 1, end + 1);
			cond_resched();
			spin_lock_irq(&chunk_lock);
			pcpu_chunk_depopulated(chunk, i + 1, end + 1);
			freed_start = freed_start < i + 1 ? freed_start : i + 1;
			freed_end = freed_end > end + 1 ? freed_end : end + 1;
			end = -1;
		}
		if (freed_start < freed_end) {
			spin_unlock_irq(&chunk_lock);
			post_unmap_tlb_flush(chunk, freed_start, freed_end);
			free_collected_pages();
			cond_resched();
			spin_lock_irq(&chunk_lock);
		}
		if (reintegrate || static_cast<size_t>(chunk->free_bytes) == unit_size) {
			pcpu_reintegrate_chunk(chunk);
		} else {
			list_del_init(&chunk->list);
			list_add_tail(&chunk->list, &chunk_slots[sidelined_slot]);
		}
	}
}

// Backs empty pages until the pool holds its high mark (all of it after an
// atomic failure), making a chunk when none has room.
void balance_populated()
{
	int nr_to_pop;
	if (atomic_alloc_failed) {
		nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
		atomic_alloc_failed = false;
	} else {
		nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH - empty_populated_pages;
		nr_to_pop = nr_to_pop < 0 ? 0 : nr_to_pop > PCPU_EMPTY_POP_PAGES_HIGH ? PCPU_EMPTY_POP_PAGES_HIGH : nr_to_pop;
	}
retry_pop:
	for (int slot = pcpu_size_to_slot(PAGE_SIZE); slot <= free_slot && nr_to_pop; slot++) {
		struct pcpu_chunk *chunk = nullptr, *pos;
		list_for_each_entry(pos, &chunk_slots[slot], list) {
			if (pos->nr_pages - pos->nr_populated) {
				chunk = pos;
				break;
			}
		}
		if (!chunk)
			continue;
		// The chunk cannot go away: populate_mutex is held.
		for (int rs = 0; rs < chunk->nr_pages && nr_to_pop;) {
			rs = static_cast<int>(find_next_zero_bit(chunk->populated, chunk->nr_pages, rs));
			if (rs >= chunk->nr_pages)
				break;
			const int re = static_cast<int>(find_next_bit(chunk->populated, chunk->nr_pages, rs));
			const int nr = re - rs < nr_to_pop ? re - rs : nr_to_pop;
			spin_unlock_irq(&chunk_lock);
			const int ret = populate_chunk(chunk, rs, rs + nr, BALANCE_GFP);
			cond_resched();
			spin_lock_irq(&chunk_lock);
			if (ret) {
				nr_to_pop = 0;
				break;
			}
			nr_to_pop -= nr;
			pcpu_chunk_populated(chunk, rs, rs + nr);
			rs += nr;
		}
	}
	if (nr_to_pop) {
		spin_unlock_irq(&chunk_lock);
		struct pcpu_chunk *chunk = create_chunk(BALANCE_GFP);
		cond_resched();
		spin_lock_irq(&chunk_lock);
		if (chunk) {
			pcpu_chunk_relocate(chunk, -1);
			goto retry_pop;
		}
	}
}

int percpu_alloc_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "embed"))
		pcpu_chosen_fc = pcpu_fc::EMBED;
	else if (!strcmp(str, "page"))
		pcpu_chosen_fc = pcpu_fc::PAGE;
	else
		pr_warn("percpu: unknown allocator %s specified\n", str);
	return 0;
}

int percpu_enable_async()
{
	async_enabled = true;
	return 0;
}

unsigned int decimal_width(unsigned int v)
{
	unsigned int w = 1;
	while (v /= 10)
		w++;
	return w;
}

// Page tables of a vmalloc-window address before the page allocator runs.
void populate_pte_early(unsigned long addr)
{
	u64 *pmd = &entry_table(swapper_pg_dir[pgd_index(addr)])[pmd_index(addr)];
	if (*pmd & _PAGE_PRESENT)
		return;
	void *pt = memblock_alloc(PAGE_SIZE, PAGE_SIZE);
	if (!pt)
		panic("%s: Failed to allocate %lu bytes align=%lx\n", __func__, PAGE_SIZE, PAGE_SIZE);
	native_set_pmd(pmd, static_cast<u64>(__pa(pt)) | _KERNPG_TABLE);
}
} // namespace

early_param("percpu_alloc", percpu_alloc_setup);
subsys_initcall(percpu_enable_async);

const char *pcpu_fc_name(pcpu_fc fc)
{
	switch (fc) {
	case pcpu_fc::EMBED:
		return "embed";
	case pcpu_fc::PAGE:
		return "page";
	default:
		return "auto";
	}
}

void pcpu_balance_workfn(struct work_item *)
{
	mutex_lock(&populate_mutex);
	spin_lock_irq(&chunk_lock);
	balance_free(false);
	reclaim_populated();
	balance_populated();
	balance_free(true);
	spin_unlock_irq(&chunk_lock);
	mutex_unlock(&populate_mutex);
}

void pcpu_flush_balance_work() { flush_work(&balance_work); }

struct pcpu_chunk *pcpu_chunk_of(void *ptr)
{
	unsigned long flags;
	spin_lock_irqsave(&chunk_lock, flags);
	struct pcpu_chunk *chunk = chunk_addr_search(ptr_to_addr(ptr));
	spin_unlock_irqrestore(&chunk_lock, flags);
	return chunk;
}

int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom)
{
	const size_t static_size = reinterpret_cast<unsigned long>(__per_cpu_end) -
				   reinterpret_cast<unsigned long>(__per_cpu_start);
	struct pcpu_alloc_info *ai = &first_chunk_info;
	const int rc = pcpu_build_alloc_info(static_size, reserved_size, dyn_size, atom,
					     cpumask_bits(cpu_possible_mask)[0], nr_cpu_ids, ai);
	if (rc)
		return rc;
	const size_t units_bytes = ai->unit_size * ai->groups[0].nr_units;
	// Later chunks take the same span from the vmalloc window.
	if (high_memory) {
		const unsigned long vm_size = VMALLOC_END() - VMALLOC_START();
		if (units_bytes > vm_size / 4 * 3) {
			pr_warn("percpu: max_distance=0x%lx too large for vmalloc space 0x%lx\n",
				static_cast<unsigned long>(units_bytes), vm_size);
			return -EINVAL;
		}
	}
	char *base = static_cast<char *>(memblock_alloc(units_bytes, ai->atom_size));
	if (!base)
		return -ENOMEM;
	for (unsigned int u = 0; u < ai->groups[0].nr_units; u++)
		memcpy(base + u * ai->unit_size, __per_cpu_start, static_size);
	pr_info("percpu: Embedded %zu pages/cpu s%zu r%zu d%zu u%zu\n",
		(static_size + reserved_size + ai->dyn_size) >> PAGE_SHIFT, ai->static_size, ai->reserved_size,
		ai->dyn_size, ai->unit_size);
	first_chunk_paged = false;
	pcpu_setup_first_chunk(ai, base);
	return 0;
}

int pcpu_page_first_chunk(size_t reserved_size, size_t dyn_size)
{
	static const char psize_str[] = "4K";
	const size_t static_size = reinterpret_cast<unsigned long>(__per_cpu_end) -
				   reinterpret_cast<unsigned long>(__per_cpu_start);
	struct pcpu_alloc_info *ai = &first_chunk_info;
	int rc = pcpu_build_alloc_info(static_size, reserved_size, dyn_size, PAGE_SIZE,
				       cpumask_bits(cpu_possible_mask)[0], nr_cpu_ids, ai);
	if (rc)
		return rc;
	const struct pcpu_group_info *gi = &ai->groups[0];
	const int pages_per_unit = static_cast<int>(ai->unit_size >> PAGE_SHIFT);
	const int nr = static_cast<int>(gi->nr_units) * pages_per_unit;
	// The pages' addresses, then their descriptors.
	const size_t array_size = page_align(static_cast<size_t>(nr) * (sizeof(void *) + sizeof(struct page *)));
	auto **ptrs = static_cast<void **>(memblock_alloc(array_size, PAGE_SIZE));
	if (!ptrs)
		panic("%s: Failed to allocate %zu bytes\n", __func__, array_size);
	auto **pages = reinterpret_cast<struct page **>(ptrs + nr);
	int j = 0;
	for (unsigned int unit = 0; unit < gi->nr_units; unit++) {
		const unsigned int cpu = gi->cpu_map[unit] == PCPU_UNIT_NO_CPU ? unit : gi->cpu_map[unit];
		for (int i = 0; i < pages_per_unit; i++) {
			void *ptr = memblock_alloc(PAGE_SIZE, PAGE_SIZE);
			if (!ptr) {
				pr_warn("percpu: failed to allocate %s page for cpu%u\n", psize_str, cpu);
				while (--j >= 0)
					memblock_free(ptrs[j], PAGE_SIZE);
				memblock_free(ptrs, array_size);
				return -ENOMEM;
			}
			ptrs[j] = ptr;
			pages[j++] = virt_to_page(ptr);
		}
	}

	// The units' range in the vmalloc window, registered before vmalloc
	// starts so that it stays busy.
	auto *vm = static_cast<struct vm_struct *>(memblock_alloc(sizeof(struct vm_struct), alignof(struct vm_struct)));
	if (!vm)
		panic("%s: Failed to allocate %zu bytes\n", __func__, sizeof(struct vm_struct));
	vm->flags = VM_ALLOC;
	vm->size = gi->nr_units * ai->unit_size;
	vm->addr = reinterpret_cast<void *>(page_align(VMALLOC_START()));
	vm->caller = reinterpret_cast<const void *>(pcpu_page_first_chunk);
	vm_area_add_early(vm);
	for (unsigned int unit = 0; unit < gi->nr_units; unit++) {
		const unsigned long unit_addr = reinterpret_cast<unsigned long>(vm->addr) + unit * ai->unit_size;
		for (int i = 0; i < pages_per_unit; i++)
			populate_pte_early(unit_addr + static_cast<unsigned long>(i) * PAGE_SIZE);
		rc = vmap_pages_range_noflush(unit_addr, unit_addr + ai->unit_size, PAGE_KERNEL(),
					      &pages[unit * pages_per_unit], PAGE_SHIFT);
		if (rc < 0)
			panic("failed to map percpu area, err=%d\n", rc);
		memcpy(reinterpret_cast<void *>(unit_addr), __per_cpu_start, static_size);
	}
	pr_info("percpu: %d %s pages/cpu s%zu r%zu d%zu\n", pages_per_unit, psize_str, ai->static_size,
		ai->reserved_size, ai->dyn_size);
	first_chunk_paged = true;
	pcpu_setup_first_chunk(ai, vm->addr);
	memblock_free(ptrs, array_size);
	return 0;
}

void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
	const unsigned int cpu_width = decimal_width(cpumask_weight(cpu_possible_mask));
	const unsigned int group_width = decimal_width(static_cast<unsigned int>(ai->nr_groups));
	const size_t upa = ai->alloc_size / ai->unit_size ? ai->alloc_size / ai->unit_size : 1;
	const unsigned int per_alloc = static_cast<unsigned int>(upa) * (cpu_width + 1) + group_width + 3;
	unsigned int apl = 60 / per_alloc ? 60 / per_alloc : 1;
	while (apl & (apl - 1))
		apl &= apl - 1;
	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_size,
	       ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);
	unsigned int alloc = 0;
	for (int g = 0; g < ai->nr_groups; g++) {
		const struct pcpu_group_info *gi = &ai->groups[g];
		for (unsigned int u = 0; u < gi->nr_units; alloc++) {
			if (!(alloc % apl)) {
				pr_cont("\n");
				printk("%spcpu-alloc: ", lvl);
			}
			pr_cont("[%0*d] ", static_cast<int>(group_width), g);
			for (const unsigned int end = u + static_cast<unsigned int>(upa); u < end && u < gi->nr_units; u++) {
				if (gi->cpu_map[u] == PCPU_UNIT_NO_CPU)
					pr_cont("%.*s ", static_cast<int>(cpu_width), "--------");
				else
					pr_cont("%0*u ", static_cast<int>(cpu_width), gi->cpu_map[u]);
			}
		}
	}
	pr_cont("\n");
}

void pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base)
{
	const char *bad = pcpu_check_alloc_info(ai, reinterpret_cast<unsigned long>(__per_cpu_start),
						cpumask_bits(cpu_possible_mask)[0], nr_cpu_ids);
	if (bad) {
		pr_emerg("percpu: failed to initialize, %s\n", bad);
		pr_emerg("percpu: cpu_possible_mask=%*pb\n", static_cast<int>(nr_cpu_ids),
			 cpumask_bits(cpu_possible_mask));
		pcpu_dump_alloc_info(KERN_EMERG, ai);
		BUG();
	}
	pcpu_dump_alloc_info(KERN_DEBUG, ai);

	const struct pcpu_group_info *gi = &ai->groups[0];
	nr_groups = ai->nr_groups;
	nr_units = static_cast<int>(gi->nr_units);
	low_unit = high_unit = 0;
	for (unsigned int u = 0; u < gi->nr_units; u++) {
		pcpu_unit_offsets[u] = gi->base_offset + u * ai->unit_size;
		if (pcpu_unit_offsets[u] < pcpu_unit_offsets[low_unit])
			low_unit = u;
		if (pcpu_unit_offsets[u] > pcpu_unit_offsets[high_unit])
			high_unit = u;
	}
	group_offsets[0] = gi->base_offset;
	group_sizes[0] = ai->unit_size * gi->nr_units;
	unit_pages = static_cast<int>(ai->unit_size >> PAGE_SHIFT);
	atom_size = ai->atom_size;
	chunk_record_size = sizeof(struct pcpu_chunk) + BITS_TO_LONGS(unit_pages) * sizeof(unsigned long);
	pcpu_base_addr = reinterpret_cast<unsigned long>(base);

	const int slots = pcpu_init_slots(ai->unit_size);
	const size_t slots_bytes = static_cast<size_t>(slots) * sizeof(struct list_head);
	chunk_slots = static_cast<struct list_head *>(memblock_alloc(slots_bytes, alignof(struct list_head)));
	if (!chunk_slots)
		panic("%s: Failed to allocate %zu bytes\n", __func__, slots_bytes);
	for (int i = 0; i < slots; i++)
		INIT_LIST_HEAD(&chunk_slots[i]);

	// The first chunk's maps cover its unit from the start; the static and
	// reserved bytes before the dynamic region and any tail after it are
	// marked taken.
	struct pcpu_first_chunk_geometry g;
	pcpu_first_chunk_geometry(ai, &g);
	const int pages = static_cast<int>(g.nr_pages);
	const size_t record = sizeof(struct pcpu_chunk) + BITS_TO_LONGS(pages) * sizeof(unsigned long);
	void *parts[4];
	const size_t sizes[4] = {record, g.alloc_map_bytes, g.bound_map_bytes,
				 static_cast<size_t>(pages) * sizeof(struct pcpu_block_md)};
	for (unsigned int i = 0; i < 4; i++) {
		parts[i] = memblock_alloc(sizes[i], sizeof(unsigned long));
		if (!parts[i])
			panic("%s: Failed to allocate %zu bytes\n", __func__, sizes[i]);
	}
	struct pcpu_chunk *chunk = static_cast<struct pcpu_chunk *>(parts[0]);
	INIT_LIST_HEAD(&chunk->list);
	chunk->alloc_map = static_cast<unsigned long *>(parts[1]);
	chunk->boundary_map = static_cast<unsigned long *>(parts[2]);
	chunk->md_blocks = static_cast<struct pcpu_block_md *>(parts[3]);
	chunk->base_addr = base;
	chunk->nr_pages = pages;
	chunk->start_offset = static_cast<int>(g.start_offset);
	chunk->end_offset = static_cast<int>(g.end_offset);
	chunk->immutable = !first_chunk_paged;
	pcpu_init_md_blocks(chunk);
	bitmap_fill(chunk->populated, static_cast<unsigned int>(pages));
	chunk->nr_populated = pages;
	chunk->empty_pop_pages = pages;
	empty_populated_pages = pages;
	populated_pages = pages;

	const int start_bit = static_cast<int>(g.start_offset / PCPU_MIN_ALLOC_SIZE);
	const int end_bits = static_cast<int>((g.end_offset + PCPU_MIN_ALLOC_SIZE - 1) / PCPU_MIN_ALLOC_SIZE);
	const int map_bits = pcpu_chunk_map_bits(chunk);
	if (start_bit) {
		bitmap_set(chunk->alloc_map, 0, start_bit);
		set_bit(0, chunk->boundary_map);
		set_bit(start_bit, chunk->boundary_map);
		chunk->chunk_hint.first_free = start_bit;
		pcpu_block_update_hint_alloc(chunk, 0, start_bit);
	}
	if (end_bits) {
		bitmap_set(chunk->alloc_map, map_bits - end_bits, end_bits);
		set_bit(map_bits - end_bits, chunk->boundary_map);
		set_bit(map_bits, chunk->boundary_map);
		pcpu_block_update_hint_alloc(chunk, map_bits - end_bits, end_bits);
	}
	chunk->free_bytes = (map_bits - end_bits - start_bit) * static_cast<int>(PCPU_MIN_ALLOC_SIZE);
	first_chunk = chunk;
	pcpu_chunk_relocate(chunk, -1);
}

void *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	// The task's no-I/O and no-file-system scopes apply, and the backing
	// pages use only these of the caller's flags.
	gfp = current_gfp_context(gfp);
	const gfp_t pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	const bool is_atomic = !(gfp & __GFP_DIRECT_RECLAIM);
	const bool do_warn = !(gfp & __GFP_NOWARN);
	const char *err = nullptr;
	struct pcpu_chunk *chunk = nullptr, *next;
	unsigned long flags;
	int off = -1;

	if (align < PCPU_MIN_ALLOC_SIZE)
		align = PCPU_MIN_ALLOC_SIZE;
	size = (size + PCPU_MIN_ALLOC_SIZE - 1) & ~(PCPU_MIN_ALLOC_SIZE - 1);
	if (!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE || (align & (align - 1))) {
		WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}
	if (WARN_ON_ONCE(!first_chunk))
		return nullptr;
	const int bits = static_cast<int>(size / PCPU_MIN_ALLOC_SIZE);
	const size_t align_bits = align / PCPU_MIN_ALLOC_SIZE;

	if (!is_atomic) {
		if (gfp & __GFP_NOFAIL)
			mutex_lock(&populate_mutex);
		else if (mutex_lock_killable(&populate_mutex))
			return nullptr;
	}

	spin_lock_irqsave(&chunk_lock, flags);
	if (reserved && reserved_chunk) {
		chunk = reserved_chunk;
		off = pcpu_find_block_fit(chunk, bits, align_bits, is_atomic);
		if (off >= 0)
			off = pcpu_alloc_area(chunk, bits, align_bits, off);
		if (off < 0) {
			err = "alloc from reserved chunk failed";
			goto fail_unlock;
		}
		goto area_found;
	}
	for (;;) {
		for (int slot = pcpu_size_to_slot(static_cast<int>(size)); slot <= free_slot; slot++) {
			list_for_each_entry_safe(chunk, next, &chunk_slots[slot], list) {
				off = pcpu_find_block_fit(chunk, bits, align_bits, is_atomic);
				if (off < 0) {
					// Park chunks that keep failing small requests.
					if (slot < PCPU_SLOT_FAIL_THRESHOLD)
						pcpu_chunk_move(chunk, 0);
					continue;
				}
				off = pcpu_alloc_area(chunk, bits, align_bits, off);
				if (off >= 0) {
					pcpu_reintegrate_chunk(chunk);
					goto area_found;
				}
			}
		}
		spin_unlock_irqrestore(&chunk_lock, flags);
		if (is_atomic) {
			err = "atomic alloc failed, no space left";
			goto fail;
		}
		if (list_empty(&chunk_slots[free_slot])) {
			struct pcpu_chunk *fresh = create_chunk(pcpu_gfp);
			if (!fresh) {
				err = "failed to allocate new chunk";
				goto fail;
			}
			spin_lock_irqsave(&chunk_lock, flags);
			pcpu_chunk_relocate(fresh, -1);
		} else {
			spin_lock_irqsave(&chunk_lock, flags);
		}
	}

area_found:
	spin_unlock_irqrestore(&chunk_lock, flags);
	if (!is_atomic) {
		const int page_start = off / static_cast<int>(PAGE_SIZE);
		const int page_end = static_cast<int>((static_cast<size_t>(off) + size + PAGE_SIZE - 1) / PAGE_SIZE);
		for (int rs = page_start; rs < page_end;) {
			rs = static_cast<int>(find_next_zero_bit(chunk->populated, page_end, rs));
			if (rs >= page_end)
				break;
			const int re = static_cast<int>(find_next_bit(chunk->populated, page_end, rs));
			WARN_ON(chunk->immutable);
			const int ret = populate_chunk(chunk, rs, re, pcpu_gfp);
			spin_lock_irqsave(&chunk_lock, flags);
			if (ret) {
				pcpu_free_area(chunk, off);
				err = "failed to populate";
				goto fail_unlock;
			}
			pcpu_chunk_populated(chunk, rs, re);
			spin_unlock_irqrestore(&chunk_lock, flags);
			rs = re;
		}
		mutex_unlock(&populate_mutex);
	}
	if (READ_ONCE(empty_populated_pages) < PCPU_EMPTY_POP_PAGES_LOW)
		schedule_balance_work();

	for (int unit = 0; unit < nr_units; unit++)
		memset(reinterpret_cast<void *>(chunk_addr(chunk, static_cast<unsigned int>(unit), 0) + off), 0, size);
	return addr_to_ptr(reinterpret_cast<unsigned long>(chunk->base_addr) + static_cast<unsigned long>(off));

fail_unlock:
	spin_unlock_irqrestore(&chunk_lock, flags);
fail:
	if (do_warn && warn_budget) {
		pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, is_atomic, err);
		if (!is_atomic)
			dump_stack();
		if (!--warn_budget)
			pr_info("percpu: limit reached, disable warning\n");
	}
	if (is_atomic) {
		atomic_alloc_failed = true;
		schedule_balance_work();
	} else {
		mutex_unlock(&populate_mutex);
	}
	return nullptr;
}

void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	const unsigned long addr = ptr_to_addr(ptr);
	bool need_balance = false;
	unsigned long flags;
	spin_lock_irqsave(&chunk_lock, flags);
	struct pcpu_chunk *chunk = chunk_addr_search(addr);
	if (WARN(!chunk, "percpu: freeing %p, which is no per-CPU area\n", ptr)) {
		spin_unlock_irqrestore(&chunk_lock, flags);
		return;
	}
	const int off = static_cast<int>(addr - reinterpret_cast<unsigned long>(chunk->base_addr));
	if (!pcpu_free_area(chunk, off)) {
		spin_unlock_irqrestore(&chunk_lock, flags);
		return;
	}
	if (!chunk->isolated && static_cast<size_t>(chunk->free_bytes) == unit_size) {
		// A second entirely free chunk is one too many.
		struct pcpu_chunk *pos;
		list_for_each_entry(pos, &chunk_slots[free_slot], list) {
			if (pos != chunk) {
				need_balance = true;
				break;
			}
		}
	} else if (pcpu_should_reclaim_chunk(chunk, first_chunk)) {
		pcpu_isolate_chunk(chunk);
		need_balance = true;
	}
	spin_unlock_irqrestore(&chunk_lock, flags);
	if (need_balance)
		schedule_balance_work();
}

bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr)
{
	const unsigned long static_size = reinterpret_cast<unsigned long>(__per_cpu_end) -
					  reinterpret_cast<unsigned long>(__per_cpu_start);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		const unsigned long start = reinterpret_cast<unsigned long>(__per_cpu_start) + __per_cpu_offset[cpu];
		if (addr >= start && addr < start + static_size) {
			if (can_addr)
				*can_addr = addr - __per_cpu_offset[cpu] + __per_cpu_offset[0];
			return true;
		}
	}
	return false;
}

bool is_kernel_percpu_address(unsigned long addr) { return __is_kernel_percpu_address(addr, nullptr); }

phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
	const unsigned long a = reinterpret_cast<unsigned long>(addr);
	// The embedded first chunk lies in the direct map; a first chunk built
	// page by page and every later chunk lie in the vmalloc window.
	if (a >= PAGE_OFFSET && a < reinterpret_cast<unsigned long>(high_memory))
		return __pa(a);
	struct page *page = vmalloc_to_page(addr);
	if (WARN_ON_ONCE(!page))
		return 0;
	return (static_cast<phys_addr_t>(page_to_pfn(page)) << PAGE_SHIFT) + (a & ~PAGE_MASK);
}

unsigned long pcpu_nr_pages()
{
	return static_cast<unsigned long>(READ_ONCE(populated_pages)) * static_cast<unsigned long>(nr_units);
}
