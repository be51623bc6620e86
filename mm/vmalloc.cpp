// The vmalloc window: kernel page tables of the window, virtually
// contiguous memory built from single pages, vmap and executable memory.
// The address ranges themselves come from mm/vmap_area.cpp.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/execmem.h>
#include <kavro/llist.h>
#include <kavro/mm_types.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <kavro/uio.h>
#include <kavro/ratelimit.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <kavro/vmalloc_internal.h>
#include <kavro/vmap_tree.h>
#include <kavro/workqueue.h>
#include <x86/fault.h>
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

namespace {
constexpr unsigned int VMALLOC_BULK_BATCH = 100;

// Fills pages[0, nr_pages) with single pages: in bulk batches, with a
// reschedule point after each, and page by page once a batch came back
// short. Returns how many it got; fewer when a page could not be had or,
// unless the request may not fail, the task was killed.
unsigned int vm_area_alloc_pages(gfp_t gfp, int nid, unsigned int nr_pages, struct page **pages)
{
	const bool nofail = gfp & __GFP_NOFAIL;
	unsigned int nr_allocated = 0;
	// The bulk step gives up where a page is short; the page-by-page step
	// below is where a request that may not fail waits for one.
	const gfp_t bulk_gfp = gfp & ~__GFP_NOFAIL;
	while (nr_allocated < nr_pages) {
		const unsigned int want =
			nr_pages - nr_allocated < VMALLOC_BULK_BATCH ? nr_pages - nr_allocated : VMALLOC_BULK_BATCH;
		const unsigned long got = alloc_pages_bulk_noprof(bulk_gfp, nid, nullptr, static_cast<int>(want),
								  nullptr, pages + nr_allocated);
		nr_allocated += static_cast<unsigned int>(got);
		cond_resched();
		if (got != want)
			break;
	}
	while (nr_allocated < nr_pages) {
		if (!nofail && __fatal_signal_pending(current))
			break;
		struct page *page = __alloc_pages_noprof(gfp, 0, nid, nullptr);
		if (!page)
			break;
		pages[nr_allocated++] = page;
		cond_resched();
	}
	return nr_allocated;
}

// The usable size of an area: without its guard page.
unsigned long get_vm_area_size(const struct vm_struct *vm)
{
	return (vm->flags & VM_NO_GUARD) ? vm->size : vm->size - PAGE_SIZE;
}

size_t min_size(size_t a, size_t b) { return a < b ? a : b; }
} // namespace

void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
				  gfp_t gfp, u64 prot, unsigned long vm_flags, int node, const void *caller)
{
	const unsigned long real_size = size;
	if (WARN_ON_ONCE(!size))
		return nullptr;
	size = (size + PAGE_SIZE - 1) & PAGE_MASK;
	// A size that wraps when rounded up is larger than any memory.
	if (!size || (size >> PAGE_SHIFT) > totalram_pages()) {
		warn_alloc(gfp, nullptr, "vmalloc error: size %lu, exceeds total pages", real_size);
		return nullptr;
	}
	struct vm_struct *area;
	for (;;) {
		area = __get_vm_area_node(real_size, align, PAGE_SHIFT, VM_ALLOC | VM_UNINITIALIZED | vm_flags, start,
					  end, node, gfp, caller);
		if (area)
			break;
		const bool nofail = gfp & __GFP_NOFAIL;
		warn_alloc(gfp, nullptr, "vmalloc error: size %lu, vm_struct allocation failed%s", real_size,
			   nofail ? ". Retrying." : "");
		if (!nofail)
			return nullptr;
		schedule_timeout_uninterruptible(1);
	}

	const unsigned int nr = static_cast<unsigned int>(size >> PAGE_SHIFT);
	const unsigned long array_size = static_cast<unsigned long>(nr) * sizeof(struct page *);
	const gfp_t nested_gfp = (gfp & GFP_RECLAIM_MASK) | __GFP_ZERO;
	// Large page arrays are themselves vmalloc'ed: one level deep, since
	// an array of pointers needs a thousandth of the space it describes.
	if (array_size > PAGE_SIZE)
		area->pages = static_cast<struct page **>(__vmalloc_node_noprof(array_size, 1, nested_gfp, node, caller));
	else
		area->pages = static_cast<struct page **>(kmalloc(array_size, nested_gfp));
	if (!area->pages) {
		warn_alloc(gfp, nullptr, "vmalloc error: size %lu, failed to allocated page array size %lu", real_size,
			   array_size);
		free_vm_area(area);
		return nullptr;
	}

	gfp_t page_gfp = gfp | __GFP_NOWARN;
	if (!(gfp & (__GFP_DMA | __GFP_DMA32)))
		page_gfp |= __GFP_HIGHMEM;
	page_gfp &= ~__GFP_COMP;
	const bool nofail = gfp & __GFP_NOFAIL;
	area->nr_pages = vm_area_alloc_pages(page_gfp, node, nr, area->pages);
	// Counted as they are held, so that the free below takes off exactly
	// what was added.
	atomic_add(static_cast<int>(area->nr_pages), &nr_vmalloc_pages);
	if (area->nr_pages != nr) {
		if (!__fatal_signal_pending(current))
			warn_alloc(gfp, nullptr, "vmalloc error: size %lu, failed to allocate pages",
				   static_cast<unsigned long>(area->nr_pages) * PAGE_SIZE);
		goto fail;
	}

	for (;;) {
		const unsigned long a = reinterpret_cast<unsigned long>(area->addr);
		if (!vmap_pages_range(a, a + size, prot, area->pages, PAGE_SHIFT))
			break;
		if (!nofail) {
			warn_alloc(gfp, nullptr, "vmalloc error: size %lu, failed to map pages", real_size);
			goto fail;
		}
		vunmap_range_noflush(a, a + size);
		schedule_timeout_uninterruptible(1);
	}
	// Readers of the window see the flag go only after the pages.
	smp_wmb();
	WRITE_ONCE(area->flags, area->flags & ~VM_UNINITIALIZED);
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

namespace {
// The direct-map aliases of an executable or read-only area's pages must
// not outlive it with stale rights in some TLB: they are made invalid, the
// lazily freed ranges and that span flushed at once, then put back.
void vm_reset_perms(struct vm_struct *vm)
{
	unsigned long start = ~0UL, end = 0;
	for (unsigned int i = 0; i < vm->nr_pages; i++) {
		struct page *pg = vm->pages[i];
		if (!pg || PageHighMem(pg))
			continue;
		const unsigned long a = reinterpret_cast<unsigned long>(page_address(pg));
		if (!a)
			continue;
		if (a < start)
			start = a;
		if (a + PAGE_SIZE > end)
			end = a + PAGE_SIZE;
		change_page_attr_set_clr(a, 1, 0, _PAGE_PRESENT, false);
	}
	_vm_unmap_aliases(start, end, 1);
	for (unsigned int i = 0; i < vm->nr_pages; i++) {
		struct page *pg = vm->pages[i];
		if (!pg || PageHighMem(pg) || !page_address(pg))
			continue;
		change_page_attr_set_clr(reinterpret_cast<unsigned long>(page_address(pg)), 1, _PAGE_PRESENT, 0, false);
	}
}
} // namespace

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
	if (vm->flags & VM_FLUSH_RESET_PERMS)
		vm_reset_perms(vm);
	for (unsigned int i = 0; i < vm->nr_pages; i++) {
		BUG_ON(!vm->pages[i]);
		__free_pages(vm->pages[i], 0);
		cond_resched();
	}
	if (!(vm->flags & VM_MAP_PUT_PAGES))
		atomic_sub(static_cast<int>(vm->nr_pages), &nr_vmalloc_pages);
	kvfree(vm->pages);
	kfree(vm);
}

void *vmap(struct page **pages, unsigned int count, unsigned long flags, u64 prot)
{
	// Direct-map resets need the page array, which vmap does not own.
	if (WARN_ON_ONCE(flags & VM_FLUSH_RESET_PERMS))
		return nullptr;
	if (WARN_ON_ONCE(flags & VM_NO_GUARD))
		flags &= ~VM_NO_GUARD;
	if (count > totalram_pages())
		return nullptr;
	const unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
	struct vm_struct *area = get_vm_area_caller(size, flags, __builtin_return_address(0));
	if (!area)
		return nullptr;
	const unsigned long a = reinterpret_cast<unsigned long>(area->addr);
	if (vmap_pages_range(a, a + size, prot | (_PAGE_NX & __supported_pte_mask), pages, PAGE_SHIFT)) {
		vunmap(area->addr);
		return nullptr;
	}
	if (flags & VM_MAP_PUT_PAGES) {
		area->pages = pages;
		area->nr_pages = count;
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

namespace {
// Filled once at start-up; read-only afterwards.
struct execmem_info execmem_ranges;
bool execmem_ready;

bool execmem_range_valid(const struct execmem_range *r) { return r->start && r->end && r->pgprot; }

void *execmem_vmalloc(const struct execmem_range *r, size_t size)
{
	const gfp_t gfp = GFP_KERNEL | __GFP_NOWARN;
	void *p = __vmalloc_node_range_noprof(size, r->alignment, r->start, r->end, gfp, r->pgprot,
					      VM_FLUSH_RESET_PERMS, -1, __builtin_return_address(0));
	if (!p && r->fallback_start)
		p = __vmalloc_node_range_noprof(size, r->alignment, r->fallback_start, r->fallback_end, gfp,
						r->pgprot, VM_FLUSH_RESET_PERMS, -1, __builtin_return_address(0));
	if (!p) {
		static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
		if (__ratelimit(&rs))
			pr_warn("execmem: unable to allocate memory\n");
	}
	return p;
}
} // namespace

void execmem_init()
{
	const struct execmem_info *info = execmem_arch_setup();
	if (info) {
		execmem_ranges = *info;
	} else {
		struct execmem_range &d = execmem_ranges.ranges[EXECMEM_DEFAULT];
		d = {};
		d.start = VMALLOC_START();
		d.end = VMALLOC_END();
		d.pgprot = PAGE_KERNEL();
		d.alignment = 1;
	}
	const struct execmem_range *def = &execmem_ranges.ranges[EXECMEM_DEFAULT];
	if (!execmem_range_valid(def)) {
		pr_err("Invalid parameters for execmem allocator, module loading will fail");
		return;
	}
	for (int t = EXECMEM_DEFAULT + 1; t < EXECMEM_TYPE_MAX; t++) {
		struct execmem_range *r = &execmem_ranges.ranges[t];
		if (execmem_range_valid(r))
			continue;
		*r = *def;
		if (t == EXECMEM_MODULE_DATA)
			r->pgprot = PAGE_KERNEL();
	}
	execmem_ready = true;
}

const struct execmem_range *execmem_get_range(int type)
{
	if (!execmem_ready || type < 0 || type >= EXECMEM_TYPE_MAX)
		return nullptr;
	return &execmem_ranges.ranges[type];
}

void *execmem_alloc(int type, size_t size)
{
	const struct execmem_range *r = execmem_get_range(type);
	if (!r)
		return nullptr;
	return execmem_vmalloc(r, size);
}

void execmem_free(void *ptr)
{
	WARN_ON(in_interrupt());
	vfree(ptr);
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

void *vmalloc_32_user_noprof(size_t size)
{
	return __vmalloc_node_range_noprof(size, PAGE_SIZE, VMALLOC_START(), VMALLOC_END(),
					   GFP_KERNEL | __GFP_DMA32 | __GFP_ZERO, PAGE_KERNEL(), VM_USERMAP, -1,
					   __builtin_return_address(0));
}

void *vmalloc_huge_noprof(size_t size, gfp_t gfp)
{
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START(), VMALLOC_END(), gfp, PAGE_KERNEL(),
					   VM_ALLOW_HUGE_VMAP, -1, __builtin_return_address(0));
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

// Maps page frames that are not RAM (device memory) without taking page
// references; a RAM frame here would escape the page allocator's view.
void *vmap_pfn(unsigned long *pfns, unsigned int count, u64 prot)
{
	if (!count || count > (VMALLOC_END() - VMALLOC_START()) >> PAGE_SHIFT)
		return nullptr;
	const unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
	struct vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, __builtin_return_address(0));
	if (!area)
		return nullptr;
	const unsigned long a = reinterpret_cast<unsigned long>(area->addr);
	prot |= _PAGE_NX & __supported_pte_mask;
	for (unsigned int i = 0; i < count; i++) {
		u64 *pte = WARN_ON_ONCE(pfn_valid(pfns[i])) ? nullptr : vmalloc_pte(a + i * PAGE_SIZE, true);
		if (!pte) {
			free_vm_area(area);
			return nullptr;
		}
		native_set_pte(pte, make_entry(static_cast<u64>(pfns[i]) << PAGE_SHIFT, prot));
	}
	return area->addr;
}

size_t vread_zero_iter(struct iov_iter *iter, size_t count)
{
	struct page *zero = virt_to_page(empty_zero_page);
	size_t remains = count;
	while (remains) {
		const size_t n = min_size(remains, PAGE_SIZE);
		const size_t copied = copy_page_to_iter_nofault(zero, 0, n, iter);
		remains -= copied;
		if (copied != n)
			break;
	}
	return count - remains;
}

size_t aligned_vread_iter(struct iov_iter *iter, const char *addr, size_t count)
{
	size_t remains = count;
	while (remains) {
		const unsigned long offset = reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK;
		const size_t length = min_size(PAGE_SIZE - offset, remains);
		// The page is read through a mapping of its own, not through the
		// window, so an area torn down meanwhile cannot fault here.
		struct page *page = vmalloc_to_page(addr);
		const size_t copied = page ? copy_page_to_iter_nofault(page, static_cast<unsigned int>(offset), length, iter)
					   : vread_zero_iter(iter, length);
		addr += copied;
		remains -= copied;
		if (copied != length)
			break;
	}
	return count - remains;
}

long vread_iter(struct iov_iter *iter, const char *addr, size_t count)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	if (a + count < a)
		count = 0UL - a;
	size_t remains = count;
	struct vmap_area *va;
	spinlock_t *lock = find_vmap_area_exceed_addr_lock(a, &va);
	while (lock) {
		if (!remains || a + remains <= va->va_start)
			break;
		struct vm_struct *vm = va->vm;
		const unsigned long flags = va->flags & VMAP_FLAGS_MASK;
		// A block is always a vm_map_ram range; a descriptor that says
		// otherwise is not trusted.
		bool skip = WARN_ON(flags == VMAP_BLOCK) || (!vm && !flags) ||
			    (vm && (READ_ONCE(vm->flags) & VM_UNINITIALIZED));
		smp_rmb();
		const unsigned long start = va->va_start;
		const unsigned long end = start + (vm ? get_vm_area_size(vm) : va_size(va));
		if (!skip && a < end) {
			if (a < start) {
				const size_t to_zero = min_size(start - a, remains);
				const size_t zeroed = vread_zero_iter(iter, to_zero);
				a += zeroed;
				remains -= zeroed;
				if (zeroed != to_zero || !remains)
					goto stop;
			}
			const size_t n = min_size(end - a, remains);
			const char *p = reinterpret_cast<const char *>(a);
			size_t copied;
			if (flags & VMAP_BLOCK)
				copied = vmap_block_vread_iter(iter, p, n);
			else if (flags & VMAP_RAM)
				copied = aligned_vread_iter(iter, p, n);
			else if (vm->flags & (VM_IOREMAP | VM_SPARSE))
				copied = vread_zero_iter(iter, n); // device memory and holes: never read
			else
				copied = aligned_vread_iter(iter, p, n);
			a += copied;
			remains -= copied;
			if (copied != n)
				goto stop;
		}
		const unsigned long next = va->va_end;
		spin_unlock(lock);
		lock = find_vmap_area_exceed_addr_lock(next, &va);
	}
	if (lock)
		spin_unlock(lock);
	// Past the last area everything reads as zeros.
	return static_cast<long>(count - remains + vread_zero_iter(iter, remains));
stop:
	spin_unlock(lock);
	return static_cast<long>(count - remains);
}

int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long pgoff,
				unsigned long size)
{
	unsigned long off;
	if (__builtin_mul_overflow(pgoff, PAGE_SIZE, &off) || size > ~0UL - (PAGE_SIZE - 1))
		return -EINVAL;
	size = (size + PAGE_SIZE - 1) & PAGE_MASK;
	const unsigned long ka = reinterpret_cast<unsigned long>(kaddr);
	if ((uaddr | ka) & ~PAGE_MASK)
		return -EINVAL;
	struct vm_struct *area = find_vm_area(kaddr);
	if (!area || !(area->flags & (VM_USERMAP | VM_DMA_COHERENT)))
		return -EINVAL;
	// The range counts from the given address, which need not be the
	// area's start: all of it must stay inside the area's own pages.
	unsigned long end;
	if (__builtin_add_overflow(ka - reinterpret_cast<unsigned long>(area->addr), off, &end) ||
	    __builtin_add_overflow(end, size, &end) || end > get_vm_area_size(area))
		return -EINVAL;
	const char *k = static_cast<const char *>(kaddr) + off;
	for (; size; size -= PAGE_SIZE, uaddr += PAGE_SIZE, k += PAGE_SIZE) {
		const int ret = vm_insert_page(vma, uaddr, vmalloc_to_page(k));
		if (ret)
			return ret;
	}
	vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
	return 0;
}

int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff)
{
	return remap_vmalloc_range_partial(vma, vma->start_addr, addr, pgoff, vma->end_addr - vma->start_addr);
}
