// The vmalloc window: kernel page tables of the window, virtually
// contiguous memory built from single pages, vmap and executable memory.
// The address ranges themselves come from mm/vmap_area.cpp.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/llist.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <kavro/vmalloc_internal.h>
#include <kavro/workqueue.h>
#include <x86/pgtable.h>

namespace {
DEFINE_SPINLOCK(pgtable_lock);
atomic_t nr_vmalloc_pages;

// Page tables of the window hang from the shared kernel page-middle
// table, so every address space sees them at once.
u64 *vmalloc_pte(unsigned long addr, bool create)
{
	u64 *pmd = &entry_table(swapper_pg_dir[pgd_index(addr)])[pmd_index(addr)];
	if (!(*pmd & _PAGE_PRESENT)) {
		if (!create)
			return nullptr;
		struct page *pt = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
		if (!pt)
			return nullptr;
		unsigned long flags;
		spin_lock_irqsave(&pgtable_lock, flags);
		if (!(*pmd & _PAGE_PRESENT)) {
			pt->page_type = PAGE_TABLE_MAPCOUNT_VALUE;
			mod_node_page_state(&contig_page_data, NR_PAGETABLE, 1);
			native_set_pmd(pmd, (static_cast<u64>(page_to_pfn(pt)) << PAGE_SHIFT) | _KERNPG_TABLE);
			pt = nullptr;
		}
		spin_unlock_irqrestore(&pgtable_lock, flags);
		if (pt)
			__free_pages(pt, 0);
	}
	if (*pmd & _PAGE_PSE)
		return nullptr;
	return &entry_table(*pmd)[pte_index(addr)];
}
} // namespace

unsigned long vmalloc_nr_pages() { return static_cast<unsigned long>(atomic_read(&nr_vmalloc_pages)); }

int vmap_pages_range_noflush(unsigned long start, unsigned long end, u64 prot, struct page **pages,
			     unsigned int page_shift)
{
	unsigned int i = 0;
	for (unsigned long a = start; a < end; a += PAGE_SIZE, i++) {
		u64 *pte = vmalloc_pte(a, true);
		if (!pte)
			return -ENOMEM;
		if (WARN_ON(*pte))
			return -EBUSY;
		if (WARN_ON(!pages[i]))
			return -EINVAL;
		native_set_pte(pte, make_entry(static_cast<u64>(page_to_pfn(pages[i])) << PAGE_SHIFT, prot));
	}
	return 0;
}

int vmap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot)
{
	const unsigned long start = addr;
	for (; addr < end; addr += PAGE_SIZE, phys_addr += PAGE_SIZE) {
		u64 *pte = vmalloc_pte(addr, true);
		if (!pte)
			return -ENOMEM;
		native_set_pte(pte, make_entry(phys_addr, prot));
	}
	flush_tlb_kernel_range(start, end);
	return 0;
}

int vmap_pages_range(unsigned long addr, unsigned long end, u64 prot, struct page **pages, unsigned int page_shift)
{
	return vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
}

void vunmap_range_noflush(unsigned long start, unsigned long end)
{
	for (unsigned long a = start; a < end; a += PAGE_SIZE) {
		u64 *pte = vmalloc_pte(a, false);
		if (pte && *pte)
			native_pte_clear(pte);
	}
}

void vunmap_range(unsigned long start, unsigned long end)
{
	vunmap_range_noflush(start, end);
	flush_tlb_kernel_range(start, end);
}

struct page *vmalloc_to_page(const void *vmalloc_addr)
{
	const unsigned long addr = reinterpret_cast<unsigned long>(vmalloc_addr);
	const u64 pgd = swapper_pg_dir[pgd_index(addr)];
	if (!(pgd & _PAGE_PRESENT))
		return nullptr;
	const u64 pmd = entry_table(pgd)[pmd_index(addr)];
	if (!(pmd & _PAGE_PRESENT))
		return nullptr;
	if (pmd & _PAGE_PSE)
		return pfn_to_page(static_cast<unsigned long>(((pmd & PTE_PFN_MASK) >> PAGE_SHIFT) + pte_index(addr)));
	const u64 pte = entry_table(pmd)[pte_index(addr)];
	if (!(pte & _PAGE_PRESENT))
		return nullptr;
	return pfn_to_page(static_cast<unsigned long>((pte & PTE_PFN_MASK) >> PAGE_SHIFT));
}

void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
				  gfp_t gfp, u64 prot, unsigned long vm_flags, int node, const void *caller)
{
	const unsigned long real_size = size;
	size = (size + PAGE_SIZE - 1) & PAGE_MASK;
	if (!size || (size >> PAGE_SHIFT) > totalram_pages()) {
		warn_alloc(gfp, nullptr, "vmalloc error: size %lu, exceeds total pages", real_size);
		return nullptr;
	}
	struct vm_struct *area =
		__get_vm_area_node(real_size, align, PAGE_SHIFT, VM_ALLOC | VM_UNINITIALIZED | vm_flags, start, end,
				   node, gfp, caller);
	if (!area) {
		warn_alloc(gfp, nullptr, "vmalloc error: size %lu, vm_struct allocation failed", real_size);
		return nullptr;
	}
	const unsigned int nr = static_cast<unsigned int>(size >> PAGE_SHIFT);
	area->pages = static_cast<struct page **>(kzalloc(nr * sizeof(struct page *), (gfp & 0xbece0) | __GFP_ZERO));
	if (!area->pages)
		goto fail;
	for (unsigned int i = 0; i < nr; i++) {
		area->pages[i] = alloc_pages((gfp & ~__GFP_COMP) | __GFP_HIGHMEM, 0);
		if (!area->pages[i]) {
			warn_alloc(gfp, nullptr, "vmalloc error: size %lu, failed to allocate pages", real_size);
			goto fail;
		}
		area->nr_pages = i + 1;
	}
	atomic_add(static_cast<int>(nr), &nr_vmalloc_pages);
	if (vmap_pages_range_noflush(reinterpret_cast<unsigned long>(area->addr),
				     reinterpret_cast<unsigned long>(area->addr) + size, prot, area->pages, PAGE_SHIFT))
		goto fail;
	area->flags &= ~VM_UNINITIALIZED;
	return area->addr;
fail:
	vfree(area->addr);
	return nullptr;
}

namespace {
// Frees asked for where sleeping is not allowed wait on a per-CPU list for
// a work item; the area's first word holds the list link meanwhile.
struct vfree_deferred {
	struct llist_head list;
	struct work_item wq;
};
struct vfree_deferred vfree_deferred_lists[NR_CPUS];

void delayed_vfree_work(struct work_item *w)
{
	auto *p = container_of(w, struct vfree_deferred, wq);
	struct llist_node *t = llist_del_all(&p->list);
	while (t) {
		struct llist_node *next = t->next;
		vfree(t);
		t = next;
	}
}
} // namespace

void vfree_deferred_init(unsigned int cpu)
{
	init_llist_head(&vfree_deferred_lists[cpu].list);
	INIT_WORK(&vfree_deferred_lists[cpu].wq, delayed_vfree_work);
}

void vfree_atomic(const void *addr)
{
	BUG_ON(in_nmi());
	if (!addr)
		return;
	struct vfree_deferred *p = &vfree_deferred_lists[smp_processor_id()];
	if (llist_add(static_cast<struct llist_node *>(const_cast<void *>(addr)), &p->list))
		queue_work(system_unbound_wq, &p->wq);
}

void vfree(const void *addr)
{
	if (in_interrupt()) {
		vfree_atomic(addr);
		return;
	}
	BUG_ON(in_nmi());
	if (!addr)
		return;
	struct vm_struct *vm = remove_vm_area(addr);
	if (!vm) {
		WARN(1, "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}
	for (unsigned int i = 0; i < vm->nr_pages; i++)
		__free_pages(vm->pages[i], 0);
	if (vm->flags & VM_ALLOC)
		atomic_sub(static_cast<int>(vm->nr_pages), &nr_vmalloc_pages);
	kfree(vm->pages);
	kfree(vm);
}

void *vmap(struct page **pages, unsigned int count, unsigned long flags, u64 prot)
{
	if (count > totalram_pages())
		return nullptr;
	const unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
	struct vm_struct *area = get_vm_area_caller(size, flags, __builtin_return_address(0));
	if (!area)
		return nullptr;
	const unsigned long a = reinterpret_cast<unsigned long>(area->addr);
	if (vmap_pages_range_noflush(a, a + size, prot | (_PAGE_NX & __supported_pte_mask), pages, PAGE_SHIFT)) {
		vunmap(area->addr);
		return nullptr;
	}
	return area->addr;
}

void vunmap(const void *addr)
{
	if (!addr)
		return;
	struct vm_struct *vm = remove_vm_area(addr);
	if (WARN(!vm, "Trying to vunmap() nonexistent vm area (%p)\n", addr))
		return;
	kfree(vm);
}

void *vmalloc_noprof(size_t size)
{
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START(), VMALLOC_END(), GFP_KERNEL, PAGE_KERNEL(), 0, -1,
					   __builtin_return_address(0));
}

void *vzalloc_noprof(size_t size)
{
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START(), VMALLOC_END(), GFP_KERNEL | __GFP_ZERO,
					   PAGE_KERNEL(), 0, -1, __builtin_return_address(0));
}

void *vzalloc_node_noprof(size_t size, int node)
{
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START(), VMALLOC_END(), GFP_KERNEL | __GFP_ZERO,
					   PAGE_KERNEL(), 0, node, __builtin_return_address(0));
}

void *__vmalloc_node_noprof(size_t size, unsigned long align, gfp_t gfp, int node, const void *caller)
{
	return __vmalloc_node_range_noprof(size, align, VMALLOC_START(), VMALLOC_END(), gfp, PAGE_KERNEL(), 0, node,
					   caller);
}

// Executable memory shares the vmalloc window.
void *execmem_alloc(int type, size_t size)
{
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START(), VMALLOC_END(), GFP_KERNEL, PAGE_KERNEL_EXEC(),
					   VM_FLUSH_RESET_PERMS, -1, __builtin_return_address(0));
}

void execmem_free(void *ptr) { vfree(ptr); }

void execmem_init() {}

void *vmalloc_node_noprof(size_t size, int node)
{
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START(), VMALLOC_END(), GFP_KERNEL, PAGE_KERNEL(), 0, node,
					   __builtin_return_address(0));
}

void *__vmalloc_noprof(size_t size, gfp_t gfp)
{
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START(), VMALLOC_END(), gfp, PAGE_KERNEL(), 0, -1,
					   __builtin_return_address(0));
}

void *vmalloc_user_noprof(size_t size)
{
	return __vmalloc_node_range_noprof(size, PAGE_SIZE, VMALLOC_START(), VMALLOC_END(), GFP_KERNEL | __GFP_ZERO,
					   PAGE_KERNEL(), VM_USERMAP, -1, __builtin_return_address(0));
}

void *vmalloc_32_noprof(size_t size)
{
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START(), VMALLOC_END(), GFP_KERNEL | __GFP_DMA32,
					   PAGE_KERNEL(), 0, -1, __builtin_return_address(0));
}

// Grows or shrinks a vmalloc block; the same address when it still fits.
void *vrealloc_noprof(const void *p, size_t size, gfp_t gfp)
{
	if (!size) {
		vfree(p);
		return nullptr;
	}
	size_t old_size = 0;
	if (p) {
		struct vm_struct *vm = find_vm_area(p);
		if (WARN(!vm, "Trying to vrealloc() nonexistent vm area (%p)\n", p))
			return nullptr;
		old_size = vm->requested_size;
		const size_t alloced = static_cast<size_t>(vm->nr_pages) << PAGE_SHIFT;
		if (size <= alloced) {
			// Fits: clear what the caller gives up, or what it newly gains.
			if (size < old_size)
				memset(static_cast<char *>(const_cast<void *>(p)) + size, 0, old_size - size);
			else if (gfp & __GFP_ZERO)
				memset(static_cast<char *>(const_cast<void *>(p)) + old_size, 0, size - old_size);
			vm->requested_size = size;
			return const_cast<void *>(p);
		}
	}
	void *n = __vmalloc_node_range_noprof(size, 1, VMALLOC_START(), VMALLOC_END(), gfp, PAGE_KERNEL(), 0, -1,
					      __builtin_return_address(0));
	if (!n)
		return nullptr;
	if (p) {
		memcpy(n, p, old_size);
		vfree(p);
	}
	return n;
}

void *vmap_pfn(unsigned long *pfns, unsigned int count, u64 prot)
{
	struct vm_struct *area = get_vm_area_caller(static_cast<unsigned long>(count) << PAGE_SHIFT, VM_IOREMAP,
						    __builtin_return_address(0));
	if (!area)
		return nullptr;
	const unsigned long a = reinterpret_cast<unsigned long>(area->addr);
	for (unsigned int i = 0; i < count; i++) {
		if (WARN_ON(pfn_valid(pfns[i])) || vmap_page_range(a + i * PAGE_SIZE, a + (i + 1) * PAGE_SIZE,
								     static_cast<phys_addr_t>(pfns[i]) << PAGE_SHIFT,
								     prot | (_PAGE_NX & __supported_pte_mask))) {
			free_vm_area(area);
			return nullptr;
		}
	}
	return area->addr;
}
