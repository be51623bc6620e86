// Per-processor areas, large allocations and page descriptors before the
// page allocator and the per-processor allocator exist.
#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/percpu.h>
#include <kavro/scatterlist.h>
#include <kavro/math.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>

namespace {
// Stand-in until the per-processor allocator is built: one fixed unit per processor, carved in 16-byte granules.
constexpr unsigned int PCPU_UNIT = 16 * 1024;
constexpr unsigned int PCPU_GRANULE = 16;
constexpr unsigned int PCPU_GRANULES = PCPU_UNIT / PCPU_GRANULE;
__aligned(64) unsigned char pcpu_pool[NR_CPUS][PCPU_UNIT];
DECLARE_BITMAP(pcpu_used, PCPU_GRANULES);
unsigned short pcpu_len[PCPU_GRANULES];
DEFINE_SPINLOCK(pcpu_lock);
} // namespace

unsigned long __per_cpu_offset[NR_CPUS] __weak = {0, PCPU_UNIT, 2 * PCPU_UNIT, 3 * PCPU_UNIT};

__weak void *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	unsigned long flags;

	if (!size || size > PCPU_UNIT)
		return nullptr;
	unsigned int n = DIV_ROUND_UP(size, PCPU_GRANULE);
	unsigned int step = align > PCPU_GRANULE ? align / PCPU_GRANULE : 1;

	spin_lock_irqsave(&pcpu_lock, flags);
	unsigned long start = bitmap_find_next_zero_area(pcpu_used, PCPU_GRANULES, 0, n, step - 1);
	if (start >= PCPU_GRANULES) {
		spin_unlock_irqrestore(&pcpu_lock, flags);
		return nullptr;
	}
	bitmap_set(pcpu_used, start, n);
	pcpu_len[start] = n;
	spin_unlock_irqrestore(&pcpu_lock, flags);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		memset(&pcpu_pool[cpu][start * PCPU_GRANULE], 0, n * PCPU_GRANULE);
	return &pcpu_pool[0][start * PCPU_GRANULE];
}

__weak void free_percpu(void *ptr)
{
	unsigned long flags;

	if (!ptr)
		return;
	unsigned long start = (static_cast<unsigned char *>(ptr) - &pcpu_pool[0][0]) / PCPU_GRANULE;

	BUG_ON(start >= PCPU_GRANULES || !pcpu_len[start]);
	spin_lock_irqsave(&pcpu_lock, flags);
	bitmap_clear(pcpu_used, start, pcpu_len[start]);
	pcpu_len[start] = 0;
	spin_unlock_irqrestore(&pcpu_lock, flags);
}

// Stand-in until virtually contiguous allocation exists: every request comes from kmalloc.
__weak void *__kvmalloc_node_noprof(size_t size, gfp_t gfp, int node)
{
	return kmalloc(size, gfp);
}

__weak void kvfree(const void *addr) { kfree(addr); }

// Stand-in until the page descriptor array exists: a page is named by its page-aligned linear address.
__weak struct page *virt_to_page(const void *addr)
{
	return reinterpret_cast<struct page *>(reinterpret_cast<unsigned long>(addr) & PAGE_MASK);
}
