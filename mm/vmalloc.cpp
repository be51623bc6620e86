// The vmalloc window: address ranges with lazy freeing behind one TLB
// flush, kernel page tables of the window, and virtually contiguous memory
// built from single pages.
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
DEFINE_SPINLOCK(free_lock);
DEFINE_SPINLOCK(busy_lock);
DEFINE_SPINLOCK(lazy_lock);
DEFINE_SPINLOCK(purge_lock);
DEFINE_SPINLOCK(pgtable_lock);
// Address-ordered lists: free ranges (neighbours always merged), areas in
// use, and areas freed but not yet flushed from the TLBs.
LIST_HEAD(free_list);
LIST_HEAD(busy_list);
LIST_HEAD(lazy_list);
atomic_t lazy_pages_count;
atomic_t nr_vmalloc_pages;
bool initialized;
struct kmem_cache *vmap_area_cachep;

unsigned long va_size(const struct vmap_area *va) { return va->va_end - va->va_start; }

struct vmap_area *new_va(gfp_t gfp)
{
	return static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, gfp & 0xbece0));
}

// Inserts [start, end) into the free list, merged with its neighbours.
void merge_free_range(struct vmap_area *va)
{
	struct list_head *pos = &free_list;
	struct vmap_area *next = nullptr;
	list_for_each_entry(next, &free_list, list) {
		if (next->va_start >= va->va_end)
			break;
		if (next->va_end > va->va_start) {
			pr_err("vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start, va->va_end,
			       next->va_start, next->va_end);
			kmem_cache_free(vmap_area_cachep, va);
			return;
		}
		pos = &next->list;
	}
	struct vmap_area *prev = pos != &free_list ? list_entry(pos, struct vmap_area, list) : nullptr;
	struct list_head *after = pos->next;
	struct vmap_area *succ = after != &free_list ? list_entry(after, struct vmap_area, list) : nullptr;
	if (succ && succ->va_start == va->va_end) {
		succ->va_start = va->va_start;
		kmem_cache_free(vmap_area_cachep, va);
		va = succ;
		if (prev && prev->va_end == va->va_start) {
			prev->va_end = va->va_end;
			list_del(&va->list);
			kmem_cache_free(vmap_area_cachep, va);
		}
		return;
	}
	if (prev && prev->va_end == va->va_start) {
		prev->va_end = va->va_end;
		kmem_cache_free(vmap_area_cachep, va);
		return;
	}
	list_add(&va->list, pos);
}

// The lowest fit of size bytes aligned to align in [vstart, vend), clipped
// out of the free list; 0 when there is none or no spare descriptor.
unsigned long take_lowest_fit(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
			      struct vmap_area **spare)
{
	struct vmap_area *va;
	list_for_each_entry(va, &free_list, list) {
		if (va->va_end <= vstart)
			continue;
		unsigned long start = va->va_start > vstart ? va->va_start : vstart;
		start = (start + align - 1) & ~(align - 1);
		if (start < va->va_start || start + size < start || start + size > va->va_end)
			continue;
		if (start + size > vend)
			return 0;
		if (start == va->va_start && start + size == va->va_end) {
			list_del(&va->list);
			kmem_cache_free(vmap_area_cachep, va);
		} else if (start == va->va_start) {
			va->va_start += size;
		} else if (start + size == va->va_end) {
			va->va_end = start;
		} else {
			if (!*spare)
				return 0;
			struct vmap_area *right = *spare;
			*spare = nullptr;
			right->va_start = start + size;
			right->va_end = va->va_end;
			va->va_end = start;
			list_add(&right->list, &va->list);
		}
		return start;
	}
	return 0;
}

void insert_sorted(struct vmap_area *va, struct list_head *head)
{
	struct list_head *pos = head;
	struct vmap_area *tmp;
	list_for_each_entry(tmp, head, list) {
		if (tmp->va_start > va->va_start)
			break;
		pos = &tmp->list;
	}
	list_add(&va->list, pos);
}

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

bool vmap_initialized() { return initialized; }
unsigned long vmap_lazy_pages() { return static_cast<unsigned long>(atomic_read(&lazy_pages_count)); }
unsigned long lazy_max_pages()
{
	unsigned int cpus = num_online_cpus();
	unsigned int fls = 0;
	while (cpus) {
		fls++;
		cpus >>= 1;
	}
	return (fls ? fls : 1) * 8192UL;
}
unsigned long vmalloc_nr_pages() { return static_cast<unsigned long>(atomic_read(&nr_vmalloc_pages)); }

bool is_vmalloc_addr(const void *x)
{
	const unsigned long a = reinterpret_cast<unsigned long>(x);
	return vmalloc_start_known && a >= VMALLOC_START() && a < VMALLOC_END();
}

bool is_vmalloc_or_module_addr(const void *x) { return is_vmalloc_addr(x); }

bool purge_vmap_area_lazy()
{
	unsigned long flags;
	spin_lock_irqsave(&purge_lock, flags);
	LIST_HEAD(purge);
	spin_lock(&lazy_lock);
	if (!list_empty(&lazy_list)) {
		purge.next = lazy_list.next;
		purge.prev = lazy_list.prev;
		purge.next->prev = &purge;
		purge.prev->next = &purge;
		INIT_LIST_HEAD(&lazy_list);
	}
	spin_unlock(&lazy_lock);
	if (list_empty(&purge)) {
		spin_unlock_irqrestore(&purge_lock, flags);
		return false;
	}
	const unsigned long start = list_first_entry(&purge, struct vmap_area, list)->va_start;
	const unsigned long end = list_last_entry(&purge, struct vmap_area, list)->va_end;
	flush_tlb_kernel_range(start, end);
	spin_lock(&free_lock);
	while (!list_empty(&purge)) {
		struct vmap_area *va = list_first_entry(&purge, struct vmap_area, list);
		list_del(&va->list);
		atomic_sub(static_cast<int>(va_size(va) >> PAGE_SHIFT), &lazy_pages_count);
		merge_free_range(va);
	}
	spin_unlock(&free_lock);
	spin_unlock_irqrestore(&purge_lock, flags);
	return true;
}

struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
				  int node, gfp_t gfp, unsigned long va_flags, struct vm_struct *vm)
{
	if (!size || (size & ~PAGE_MASK) || !align || (align & (align - 1)))
		return ERR_PTR<struct vmap_area>(-EINVAL);
	if (!initialized)
		return ERR_PTR<struct vmap_area>(-EBUSY);
	struct vmap_area *va = new_va(gfp);
	if (!va)
		return ERR_PTR<struct vmap_area>(-ENOMEM);
	bool purged = false;
	unsigned long addr;
	for (;;) {
		struct vmap_area *spare = new_va(GFP_NOWAIT);
		unsigned long flags;
		spin_lock_irqsave(&free_lock, flags);
		addr = take_lowest_fit(size, align < PAGE_SIZE ? PAGE_SIZE : align, vstart, vend, &spare);
		spin_unlock_irqrestore(&free_lock, flags);
		if (spare)
			kmem_cache_free(vmap_area_cachep, spare);
		if (addr || purged)
			break;
		purge_vmap_area_lazy();
		purged = true;
	}
	if (!addr) {
		static DEFINE_RATELIMIT_STATE(rs, 500, 10);
		if (!(gfp & __GFP_NOWARN) && __ratelimit(&rs))
			pr_warn("vmalloc_node_range for size %lu failed: Address range restricted to %#lx - %#lx\n", size,
				vstart, vend);
		kmem_cache_free(vmap_area_cachep, va);
		return ERR_PTR<struct vmap_area>(-EBUSY);
	}
	va->va_start = addr;
	va->va_end = addr + size;
	va->vm = vm;
	va->flags = va_flags;
	if (vm) {
		vm->addr = reinterpret_cast<void *>(addr);
		vm->size = size;
	}
	unsigned long flags;
	spin_lock_irqsave(&busy_lock, flags);
	insert_sorted(va, &busy_list);
	spin_unlock_irqrestore(&busy_lock, flags);
	return va;
}

void free_vmap_area_noflush(struct vmap_area *va)
{
	atomic_add(static_cast<int>(va_size(va) >> PAGE_SHIFT), &lazy_pages_count);
	unsigned long flags;
	spin_lock_irqsave(&lazy_lock, flags);
	insert_sorted(va, &lazy_list);
	spin_unlock_irqrestore(&lazy_lock, flags);
	if (vmap_lazy_pages() > lazy_max_pages())
		purge_vmap_area_lazy();
}

namespace {
struct vmap_area *find_busy(unsigned long addr, bool unlink)
{
	struct vmap_area *va, *found = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&busy_lock, flags);
	list_for_each_entry(va, &busy_list, list) {
		if (addr >= va->va_start && addr < va->va_end) {
			found = va;
			break;
		}
	}
	if (found && unlink)
		list_del_init(&found->list);
	spin_unlock_irqrestore(&busy_lock, flags);
	return found;
}
} // namespace

struct vmap_area *find_vmap_area(unsigned long addr) { return find_busy(addr, false); }

struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift, unsigned long flags,
				     unsigned long start, unsigned long end, int node, gfp_t gfp, const void *caller)
{
	size = (size + (1UL << shift) - 1) & ~((1UL << shift) - 1);
	if (!size)
		return nullptr;
	if (flags & VM_IOREMAP) {
		unsigned int order = 12;
		while ((1UL << order) < size && order < 21)
			order++;
		align = 1UL << order;
	}
	auto *area = static_cast<struct vm_struct *>(kzalloc(sizeof(struct vm_struct), gfp & 0xbece0));
	if (!area)
		return nullptr;
	const unsigned long requested = size;
	if (!(flags & VM_NO_GUARD))
		size += PAGE_SIZE;
	area->flags = flags;
	area->caller = caller;
	area->requested_size = requested;
	struct vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp, 0, area);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	return area;
}

struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START(), VMALLOC_END(), -1, GFP_KERNEL, caller);
}

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return get_vm_area_caller(size, flags, __builtin_return_address(0));
}

struct vm_struct *find_vm_area(const void *addr)
{
	struct vmap_area *va = find_vmap_area(reinterpret_cast<unsigned long>(addr));
	return va ? va->vm : nullptr;
}

struct vm_struct *remove_vm_area(const void *addr)
{
	struct vmap_area *va = find_busy(reinterpret_cast<unsigned long>(addr), true);
	if (!va || !va->vm)
		return nullptr;
	struct vm_struct *vm = va->vm;
	va->vm = nullptr;
	vunmap_range_noflush(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
	return vm;
}

void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

void vm_unmap_aliases() { purge_vmap_area_lazy(); }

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
	for (; addr < end; addr += PAGE_SIZE, phys_addr += PAGE_SIZE) {
		u64 *pte = vmalloc_pte(addr, true);
		if (!pte)
			return -ENOMEM;
		native_set_pte(pte, make_entry(phys_addr, prot));
	}
	flush_tlb_kernel_range(addr, end);
	return 0;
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
		__get_vm_area_node(size, align, PAGE_SHIFT, VM_ALLOC | VM_UNINITIALIZED | vm_flags, start, end, node,
				   gfp, caller);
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

void vmalloc_init()
{
	vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(struct vmap_area), 4, SLAB_PANIC, nullptr);
	struct vmap_area *va = static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
	BUG_ON(!va);
	va->va_start = 1;
	va->va_end = 0xfffff000;
	list_add(&va->list, &free_list);
	for (auto &p : vfree_deferred_lists)
		INIT_WORK(&p.wq, delayed_vfree_work);
	initialized = true;
}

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

// Short-lived mappings of caller pages without a descriptor for the caller.
void *vm_map_ram(struct page **pages, unsigned int count, int node)
{
	return vmap(pages, count, VM_MAP, PAGE_KERNEL());
}

void vm_unmap_ram(const void *mem, unsigned int count) { vunmap(mem); }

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
