// vmap blocks: small short-lived mappings (vm_map_ram) bump-allocated from
// per-CPU 2 MiB blocks, so that they stay out of the global trees; freed
// pages stay dirty in their block until a flush covers them.
#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/page_alloc.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/vmalloc_internal.h>
#include <kavro/xarray.h>
#include <x86/pgtable.h>

namespace {
struct vmap_block_queue {
	spinlock_t lock;
	struct list_head free; // blocks with never-used pages, read under RCU
	struct xarray vmap_blocks;
};

struct vmap_block {
	spinlock_t lock;
	struct vmap_area *va;
	unsigned long free, dirty;
	unsigned long used_map[VMAP_BBMAP_BITS / BITS_PER_LONG];
	unsigned long dirty_min, dirty_max; // (VMAP_BBMAP_BITS, 0): nothing dirty
	struct list_head free_list;
	struct rcu_callback rcu_head;
	struct list_head purge;
	unsigned int cpu;
};

struct vmap_block_queue vmap_block_queues[NR_CPUS];

// The queue whose index holds the block at addr.
struct xarray *addr_to_vb_xa(unsigned long addr)
{
	unsigned int index = static_cast<unsigned int>((addr / VMAP_BLOCK_SIZE) % nr_cpu_ids);
	for (unsigned int i = 0; i < nr_cpu_ids && !cpu_possible(index); i++)
		index = (index + 1) % nr_cpu_ids;
	return &vmap_block_queues[index].vmap_blocks;
}

unsigned long addr_to_vb_idx(unsigned long addr)
{
	addr -= VMALLOC_START() & ~(VMAP_BLOCK_SIZE - 1);
	return addr / VMAP_BLOCK_SIZE;
}

void *vmap_block_vaddr(unsigned long va_start, unsigned long pages_off)
{
	return reinterpret_cast<void *>(va_start + (pages_off << PAGE_SHIFT));
}

void *new_vmap_block(unsigned int order, gfp_t gfp)
{
	auto *vb = static_cast<struct vmap_block *>(kmalloc(sizeof(struct vmap_block), gfp & GFP_RECLAIM_MASK));
	if (!vb)
		return ERR_PTR<void>(-ENOMEM);
	struct vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START(), VMALLOC_END(), -1,
					       gfp, VMAP_RAM | VMAP_BLOCK, nullptr);
	if (IS_ERR(va)) {
		kfree(vb);
		return va;
	}
	spin_lock_init(&vb->lock);
	vb->va = va;
	bitmap_zero(vb->used_map, VMAP_BBMAP_BITS);
	vb->free = VMAP_BBMAP_BITS - (1UL << order);
	vb->dirty = 0;
	vb->dirty_min = VMAP_BBMAP_BITS;
	vb->dirty_max = 0;
	bitmap_set(vb->used_map, 0, 1U << order);
	INIT_LIST_HEAD(&vb->free_list);
	INIT_LIST_HEAD(&vb->purge);
	vb->cpu = smp_processor_id();

	const int err = xa_insert(addr_to_vb_xa(va->va_start), addr_to_vb_idx(va->va_start), vb, gfp);
	if (err) {
		kfree(vb);
		free_vmap_area(va);
		return ERR_PTR<void>(err);
	}
	struct vmap_block_queue *vbq = &vmap_block_queues[vb->cpu];
	spin_lock(&vbq->lock);
	list_add_tail_rcu(&vb->free_list, &vbq->free);
	spin_unlock(&vbq->lock);
	return vmap_block_vaddr(va->va_start, 0);
}

void free_vmap_block_rcu(struct rcu_callback *head) { kfree(container_of(head, struct vmap_block, rcu_head)); }

void free_vmap_block(struct vmap_block *vb)
{
	void *tmp = xa_erase(addr_to_vb_xa(vb->va->va_start), addr_to_vb_idx(vb->va->va_start));
	BUG_ON(tmp != vb);
	// The range goes the way of every lazily freed range; its pages were
	// unmapped as they were freed.
	struct vmap_area *va = find_unlink_vmap_area(vb->va->va_start);
	BUG_ON(va != vb->va);
	free_vmap_area_noflush(vb->va);
	call_rcu(&vb->rcu_head, free_vmap_block_rcu);
}

// Moves a block whose pages are all either never used or freed to
// purge_list, when forced or when few never-used pages remain. Called with
// the block's lock held.
bool purge_fragmented_block(struct vmap_block *vb, struct list_head *purge_list, bool force_purge)
{
	if (vb->free + vb->dirty != VMAP_BBMAP_BITS || vb->dirty == VMAP_BBMAP_BITS)
		return false;
	if (!(force_purge || vb->free < VMAP_PURGE_THRESHOLD))
		return false;
	WRITE_ONCE(vb->free, 0);
	WRITE_ONCE(vb->dirty, VMAP_BBMAP_BITS);
	vb->dirty_min = 0;
	vb->dirty_max = VMAP_BBMAP_BITS;
	struct vmap_block_queue *vbq = &vmap_block_queues[vb->cpu];
	spin_lock(&vbq->lock);
	list_del_rcu(&vb->free_list);
	spin_unlock(&vbq->lock);
	list_add_tail(&vb->purge, purge_list);
	return true;
}

void free_purged_blocks(struct list_head *purge_list)
{
	while (!list_empty(purge_list)) {
		struct vmap_block *vb = list_first_entry(purge_list, struct vmap_block, purge);
		list_del(&vb->purge);
		free_vmap_block(vb);
	}
}

void purge_fragmented_blocks(unsigned int cpu)
{
	LIST_HEAD(purge);
	struct vmap_block_queue *vbq = &vmap_block_queues[cpu];
	struct vmap_block *vb;
	rcu_read_lock();
	list_for_each_entry_rcu(vb, &vbq->free, free_list) {
		const unsigned long free = READ_ONCE(vb->free), dirty = READ_ONCE(vb->dirty);
		if (free + dirty != VMAP_BBMAP_BITS || dirty == VMAP_BBMAP_BITS)
			continue;
		spin_lock(&vb->lock);
		purge_fragmented_block(vb, &purge, false);
		spin_unlock(&vb->lock);
	}
	rcu_read_unlock();
	free_purged_blocks(&purge);
}

void *vb_alloc(unsigned long size, gfp_t gfp)
{
	BUG_ON(size & ~PAGE_MASK);
	BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
	if (WARN_ON(size == 0))
		return nullptr;
	const unsigned int order = get_order(size);
	void *vaddr = nullptr;
	struct vmap_block_queue *vbq = &vmap_block_queues[smp_processor_id()];
	struct vmap_block *vb;
	rcu_read_lock();
	list_for_each_entry_rcu(vb, &vbq->free, free_list) {
		spin_lock(&vb->lock);
		if (vb->free < (1UL << order)) {
			spin_unlock(&vb->lock);
			continue;
		}
		const unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
		vaddr = vmap_block_vaddr(vb->va->va_start, pages_off);
		WRITE_ONCE(vb->free, vb->free - (1UL << order));
		bitmap_set(vb->used_map, static_cast<unsigned int>(pages_off), 1U << order);
		if (vb->free == 0) {
			spin_lock(&vbq->lock);
			list_del_rcu(&vb->free_list);
			spin_unlock(&vbq->lock);
		}
		spin_unlock(&vb->lock);
		break;
	}
	rcu_read_unlock();
	if (!vaddr)
		vaddr = new_vmap_block(order, gfp);
	return vaddr;
}

void vb_free(unsigned long addr, unsigned long size)
{
	BUG_ON(size & ~PAGE_MASK);
	BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
	const unsigned int order = get_order(size);
	const unsigned long offset = (addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
	auto *vb = static_cast<struct vmap_block *>(xa_load(addr_to_vb_xa(addr), addr_to_vb_idx(addr)));
	BUG_ON(!vb);
	spin_lock(&vb->lock);
	BUG_ON(offset + (1UL << order) > VMAP_BBMAP_BITS - vb->free);
	bitmap_clear(vb->used_map, static_cast<unsigned int>(offset), 1U << order);
	spin_unlock(&vb->lock);

	vunmap_range_noflush(addr, addr + size);

	spin_lock(&vb->lock);
	if (offset < vb->dirty_min)
		vb->dirty_min = offset;
	if (offset + (1UL << order) > vb->dirty_max)
		vb->dirty_max = offset + (1UL << order);
	WRITE_ONCE(vb->dirty, vb->dirty + (1UL << order));
	if (vb->dirty == VMAP_BBMAP_BITS) {
		BUG_ON(vb->free);
		spin_unlock(&vb->lock);
		free_vmap_block(vb);
		return;
	}
	spin_unlock(&vb->lock);
}
} // namespace

size_t vmap_block_vread_iter(struct iov_iter *iter, const char *addr, size_t count)
{
	unsigned long cur = reinterpret_cast<unsigned long>(addr);
	size_t remains = count;
	// The caller holds the busy lock of the block's range, which the
	// block's freeing needs before its record can go.
	auto *vb = static_cast<struct vmap_block *>(xa_load(addr_to_vb_xa(cur), addr_to_vb_idx(cur)));
	if (!vb)
		return vread_zero_iter(iter, count);
	spin_lock(&vb->lock);
	// Each run [rs, re) of pages in use is read from wherever the read
	// has got to; what lies between runs reads as zeros.
	for (unsigned long rs = 0; remains;) {
		rs = find_next_bit(vb->used_map, VMAP_BBMAP_BITS, rs);
		if (rs >= VMAP_BBMAP_BITS)
			break;
		const unsigned long re = find_next_zero_bit(vb->used_map, VMAP_BBMAP_BITS, rs);
		const unsigned long start = vb->va->va_start + (rs << PAGE_SHIFT);
		const unsigned long end = vb->va->va_start + (re << PAGE_SHIFT);
		rs = re;
		if (end <= cur)
			continue;
		if (cur < start) {
			const size_t to_zero = start - cur < remains ? start - cur : remains;
			const size_t zeroed = vread_zero_iter(iter, to_zero);
			cur += zeroed;
			remains -= zeroed;
			if (zeroed != to_zero)
				goto short_read;
			if (!remains)
				break;
		}
		const size_t n = end - cur < remains ? end - cur : remains;
		const size_t copied = aligned_vread_iter(iter, reinterpret_cast<const char *>(cur), n);
		cur += copied;
		remains -= copied;
		if (copied != n)
			goto short_read;
	}
	spin_unlock(&vb->lock);
	return count - remains + vread_zero_iter(iter, remains);
short_read:
	spin_unlock(&vb->lock);
	return count - remains;
}

void vmap_block_queue_init(unsigned int cpu)
{
	struct vmap_block_queue *vbq = &vmap_block_queues[cpu];
	spin_lock_init(&vbq->lock);
	INIT_LIST_HEAD(&vbq->free);
	xa_init(&vbq->vmap_blocks);
}

void purge_fragmented_blocks_allcpus()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		purge_fragmented_blocks(cpu);
}

void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush)
{
	vmap_purge_lock();
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct vmap_block_queue *vbq = &vmap_block_queues[cpu];
		LIST_HEAD(purge_list);
		void *entry;
		unsigned long idx;
		rcu_read_lock();
		xa_for_each(&vbq->vmap_blocks, idx, entry) {
			auto *vb = static_cast<struct vmap_block *>(entry);
			spin_lock(&vb->lock);
			// A fragmented block goes whole; otherwise its dirty
			// pages join the flush and are forgotten.
			if (!purge_fragmented_block(vb, &purge_list, false) && vb->dirty_max &&
			    vb->dirty != VMAP_BBMAP_BITS) {
				const unsigned long s = vb->va->va_start + (vb->dirty_min << PAGE_SHIFT);
				const unsigned long e = vb->va->va_start + (vb->dirty_max << PAGE_SHIFT);
				if (s < start)
					start = s;
				if (e > end)
					end = e;
				vb->dirty_min = VMAP_BBMAP_BITS;
				vb->dirty_max = 0;
				flush = 1;
			}
			spin_unlock(&vb->lock);
		}
		rcu_read_unlock();
		free_purged_blocks(&purge_list);
	}
	if (!__purge_vmap_area_lazy(start, end, false) && flush)
		flush_tlb_kernel_range(start, end);
	vmap_purge_unlock();
}

void vm_unmap_aliases() { _vm_unmap_aliases(~0UL, 0, 0); }

void *vm_map_ram(struct page **pages, unsigned int count, int node)
{
	const unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
	unsigned long addr;
	if (count <= VMAP_MAX_ALLOC) {
		void *mem = vb_alloc(size, GFP_KERNEL);
		if (IS_ERR_OR_NULL(mem))
			return nullptr;
		addr = reinterpret_cast<unsigned long>(mem);
	} else {
		struct vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START(), VMALLOC_END(), node,
						       GFP_KERNEL, VMAP_RAM, nullptr);
		if (IS_ERR(va))
			return nullptr;
		addr = va->va_start;
	}
	void *mem = reinterpret_cast<void *>(addr);
	if (vmap_pages_range(addr, addr + size, PAGE_KERNEL(), pages, PAGE_SHIFT) < 0) {
		vm_unmap_ram(mem, count);
		return nullptr;
	}
	return mem;
}

void vm_unmap_ram(const void *mem, unsigned int count)
{
	const unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
	const unsigned long addr = reinterpret_cast<unsigned long>(mem);
	BUG_ON(!addr);
	BUG_ON(addr < VMALLOC_START());
	BUG_ON(addr > VMALLOC_END());
	BUG_ON(addr & ~PAGE_MASK);
	if (count <= VMAP_MAX_ALLOC) {
		vb_free(addr, size);
		return;
	}
	struct vmap_area *va = find_unlink_vmap_area(addr);
	if (WARN_ON_ONCE(!va))
		return;
	free_unmap_vmap_area(va);
}
