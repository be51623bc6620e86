// The per-CPU allocator: every allocation reserves the same offset in each
// processor's unit. The first chunk holds the kernel's static per-CPU data
// and the first dynamic space; further chunks come from the vmalloc window
// with the same unit stride, so one offset per processor serves them all.
#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/list.h>
#include <kavro/memblock.h>
#include <kavro/page_alloc.h>
#include <kavro/percpu.h>
#include <kavro/percpu_layout.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <x86/page.h>
#include <x86/pgtable.h>

extern "C" char __per_cpu_start[], __per_cpu_end[];

unsigned long pcpu_base_addr;      // unit 0 of the first chunk
unsigned long pcpu_unit_offsets[NR_CPUS];

namespace {
constexpr unsigned int WARN_BUDGET = 10;

struct pcpu_chunk {
	struct list_head list;
	unsigned long base_addr;       // unit 0 of this chunk
	unsigned long start_offset;    // first usable byte (the static data lies before it)
	int free_bytes;
	unsigned long *alloc_map;      // one bit per 4-byte granule
	unsigned long *bound_map;      // set at the start of each allocation and after its end
	unsigned int nr_bits;
};

DEFINE_SPINLOCK(pcpu_lock);
LIST_HEAD(pcpu_chunks);
unsigned long pcpu_unit_size;
struct pcpu_chunk first_chunk;
unsigned int warn_left = WARN_BUDGET;
struct pcpu_alloc_info first_chunk_info;

// Per-CPU pointers are addresses in the static section's space.
unsigned long chunk_delta() { return pcpu_base_addr - reinterpret_cast<unsigned long>(__per_cpu_start); }

long chunk_alloc_area(struct pcpu_chunk *c, unsigned int bits, unsigned int align_bits)
{
	const unsigned int first = static_cast<unsigned int>(c->start_offset / PCPU_MIN_ALLOC_SIZE);
	const unsigned long start = bitmap_find_next_zero_area(c->alloc_map, c->nr_bits, first, bits, align_bits - 1);
	if (start >= c->nr_bits)
		return -1;
	bitmap_set(c->alloc_map, start, bits);
	set_bit(start, c->bound_map);
	bitmap_clear(c->bound_map, start + 1, bits - 1);
	set_bit(start + bits, c->bound_map);
	c->free_bytes -= bits * PCPU_MIN_ALLOC_SIZE;
	return static_cast<long>(start * PCPU_MIN_ALLOC_SIZE);
}

void chunk_free_area(struct pcpu_chunk *c, unsigned long off)
{
	const unsigned long bit = off / PCPU_MIN_ALLOC_SIZE;
	BUG_ON(!test_bit(bit, c->bound_map) || !test_bit(bit, c->alloc_map));
	const unsigned long end = find_next_bit(c->bound_map, c->nr_bits + 1, bit + 1);
	bitmap_clear(c->alloc_map, bit, end - bit);
	c->free_bytes += static_cast<int>((end - bit) * PCPU_MIN_ALLOC_SIZE);
}

struct pcpu_chunk *create_chunk(gfp_t gfp)
{
	auto *c = static_cast<struct pcpu_chunk *>(kzalloc(sizeof(struct pcpu_chunk), gfp));
	if (!c)
		return nullptr;
	c->nr_bits = static_cast<unsigned int>(pcpu_unit_size / PCPU_MIN_ALLOC_SIZE);
	const size_t map_bytes = BITS_TO_LONGS(c->nr_bits + 1) * sizeof(unsigned long);
	c->alloc_map = static_cast<unsigned long *>(kzalloc(map_bytes, gfp));
	c->bound_map = static_cast<unsigned long *>(kzalloc(map_bytes, gfp));
	void *units = __vmalloc_node_noprof(pcpu_unit_size * NR_CPUS, PAGE_SIZE, gfp | __GFP_ZERO, -1,
					    __builtin_return_address(0));
	if (!c->alloc_map || !c->bound_map || !units) {
		kfree(c->alloc_map);
		kfree(c->bound_map);
		vfree(units);
		kfree(c);
		return nullptr;
	}
	c->base_addr = reinterpret_cast<unsigned long>(units);
	c->free_bytes = static_cast<int>(pcpu_unit_size);
	return c;
}

struct pcpu_chunk *chunk_of(unsigned long addr)
{
	struct pcpu_chunk *c;
	list_for_each_entry(c, &pcpu_chunks, list)
		if (addr >= c->base_addr && addr < c->base_addr + pcpu_unit_size)
			return c;
	return nullptr;
}
} // namespace

int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size)
{
	const size_t static_size = reinterpret_cast<unsigned long>(__per_cpu_end) -
				   reinterpret_cast<unsigned long>(__per_cpu_start);
	struct pcpu_alloc_info *ai = &first_chunk_info;
	const int rc = pcpu_build_alloc_info(static_size, reserved_size, dyn_size, atom_size,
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
	pcpu_setup_first_chunk(ai, base);
	return 0;
}

namespace {
unsigned int decimal_width(unsigned int v)
{
	unsigned int w = 1;
	while (v /= 10)
		w++;
	return w;
}
} // namespace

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
	for (unsigned int u = 0; u < gi->nr_units; u++)
		pcpu_unit_offsets[u] = gi->base_offset + u * ai->unit_size;
	pcpu_unit_size = ai->unit_size;
	pcpu_base_addr = reinterpret_cast<unsigned long>(base);

	struct pcpu_first_chunk_geometry g;
	pcpu_first_chunk_geometry(ai, &g);
	unsigned long *maps[2];
	const size_t sizes[2] = {g.alloc_map_bytes, g.bound_map_bytes};
	for (unsigned int i = 0; i < 2; i++) {
		maps[i] = static_cast<unsigned long *>(memblock_alloc(sizes[i], sizeof(unsigned long)));
		if (!maps[i])
			panic("%s: Failed to allocate %zu bytes\n", __func__, sizes[i]);
	}
	first_chunk.base_addr = pcpu_base_addr;
	first_chunk.start_offset = g.start_offset;
	first_chunk.nr_bits = g.nr_bits;
	first_chunk.alloc_map = maps[0];
	first_chunk.bound_map = maps[1];
	// The static and reserved bytes before the region and the tail of its
	// last page are never handed out.
	const unsigned int start_bit = static_cast<unsigned int>(g.start_offset / PCPU_MIN_ALLOC_SIZE);
	const unsigned int end_bit = g.nr_bits - static_cast<unsigned int>(g.end_offset / PCPU_MIN_ALLOC_SIZE);
	bitmap_set(first_chunk.alloc_map, 0, start_bit);
	set_bit(0, first_chunk.bound_map);
	set_bit(start_bit, first_chunk.bound_map);
	if (end_bit < g.nr_bits) {
		bitmap_set(first_chunk.alloc_map, end_bit, g.nr_bits - end_bit);
		set_bit(end_bit, first_chunk.bound_map);
		set_bit(g.nr_bits, first_chunk.bound_map);
	}
	first_chunk.free_bytes = static_cast<int>((end_bit - start_bit) * PCPU_MIN_ALLOC_SIZE);
	list_add(&first_chunk.list, &pcpu_chunks);
}

void *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	const char *err = nullptr;
	if (align < PCPU_MIN_ALLOC_SIZE)
		align = PCPU_MIN_ALLOC_SIZE;
	size = (size + PCPU_MIN_ALLOC_SIZE - 1) & ~(PCPU_MIN_ALLOC_SIZE - 1);
	if (!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE || (align & (align - 1))) {
		WARN(!(gfp & __GFP_NOWARN), "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}
	if (!pcpu_unit_size)
		return nullptr;
	const unsigned int bits = static_cast<unsigned int>(size / PCPU_MIN_ALLOC_SIZE);
	const unsigned int align_bits = static_cast<unsigned int>(align / PCPU_MIN_ALLOC_SIZE);
	const bool atomic = !(gfp & __GFP_DIRECT_RECLAIM);
	struct pcpu_chunk *c = nullptr;
	long off = -1;
	for (int attempt = 0; attempt < 2 && off < 0; attempt++) {
		unsigned long flags;
		spin_lock_irqsave(&pcpu_lock, flags);
		list_for_each_entry(c, &pcpu_chunks, list) {
			if (c->free_bytes < static_cast<int>(size))
				continue;
			off = chunk_alloc_area(c, bits, align_bits);
			if (off >= 0)
				break;
		}
		spin_unlock_irqrestore(&pcpu_lock, flags);
		if (off >= 0 || attempt)
			break;
		if (atomic) {
			err = "atomic alloc failed, no space left";
			break;
		}
		struct pcpu_chunk *fresh = create_chunk(gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN));
		if (!fresh) {
			err = "failed to allocate new chunk";
			break;
		}
		spin_lock_irqsave(&pcpu_lock, flags);
		list_add_tail(&fresh->list, &pcpu_chunks);
		spin_unlock_irqrestore(&pcpu_lock, flags);
	}
	if (off < 0) {
		if (!err)
			err = "failed to allocate new chunk";
		if (!(gfp & __GFP_NOWARN) && warn_left) {
			pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, atomic, err);
			if (!--warn_left)
				pr_info("percpu: limit reached, disable warning\n");
		}
		return nullptr;
	}
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		memset(reinterpret_cast<void *>(c->base_addr + pcpu_unit_offsets[cpu] + off), 0, size);
	return reinterpret_cast<void *>(c->base_addr + off - chunk_delta());
}

void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	const unsigned long addr = reinterpret_cast<unsigned long>(ptr) + chunk_delta();
	unsigned long flags;
	spin_lock_irqsave(&pcpu_lock, flags);
	struct pcpu_chunk *c = chunk_of(addr);
	BUG_ON(!c);
	chunk_free_area(c, addr - c->base_addr);
	spin_unlock_irqrestore(&pcpu_lock, flags);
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
	if (a >= pcpu_base_addr && a < pcpu_base_addr + pcpu_unit_size * NR_CPUS)
		return __pa(a);
	struct page *page = vmalloc_to_page(addr);
	return page ? (static_cast<phys_addr_t>(page_to_pfn(page)) << PAGE_SHIFT) + (a & ~PAGE_MASK) : 0;
}

unsigned long pcpu_nr_pages()
{
	unsigned long pages = 0;
	unsigned long flags;
	spin_lock_irqsave(&pcpu_lock, flags);
	struct pcpu_chunk *c;
	list_for_each_entry(c, &pcpu_chunks, list)
		pages += pcpu_unit_size >> PAGE_SHIFT;
	spin_unlock_irqrestore(&pcpu_lock, flags);
	return pages * NR_CPUS;
}
