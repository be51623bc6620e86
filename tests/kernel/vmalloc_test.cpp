// Kernel virtual areas on the processor: the address space a vmalloc
// reserves, lazy freeing and purging, vm_map_ram blocks, purge notifiers,
// per-CPU area placement, and long alloc/free runs that must leave the
// free space as it was.
#include <kavro/errno.h>
#include <kavro/execmem.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/mmzone.h>
#include <kavro/notifier.h>
#include <kavro/page_alloc.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <kavro/vmalloc_internal.h>
#include <kavro/workqueue.h>
#include <x86/pgtable.h>
#include <x86/traps.h>

namespace {
// Free bytes of the vmalloc window once every lazily freed range and
// every flushable vmap block went back.
unsigned long window_free(unsigned long *nr_ranges = nullptr)
{
	vm_unmap_aliases();
	purge_vmap_area_lazy();
	return vmap_free_space(VMALLOC_START(), VMALLOC_END(), nr_ranges);
}

bool captured(const char *text)
{
	return strstr(ktest_log::captured, text) != nullptr;
}
} // namespace

KTEST(vmalloc, one_byte_reserves_a_page_and_a_guard)
{
	// The free space started as everything from address 1 up; nothing
	// outside the window was ever handed out.
	unsigned long n;
	KEXPECT_EQ(vmap_free_space(0, VMALLOC_START(), &n), VMALLOC_START() - 1);
	KEXPECT_EQ(n, 1UL);
	KEXPECT_EQ(vmap_free_space(VMALLOC_END(), ~0UL, &n), ~0UL - VMALLOC_END());
	KEXPECT_EQ(n, 1UL);

	const unsigned long before = window_free();
	char *p = static_cast<char *>(vmalloc(1));
	KEXPECT_TRUE(p != nullptr);
	if (!p)
		return;
	KEXPECT_EQ(vmap_free_space(VMALLOC_START(), VMALLOC_END(), nullptr), before - 2 * PAGE_SIZE);
	struct vm_struct *vm = find_vm_area(p);
	KEXPECT_TRUE(vm != nullptr);
	if (vm)
		KEXPECT_EQ(vm->requested_size, 1UL);
	KEXPECT_TRUE(vmalloc_to_page(p) != nullptr);
	KEXPECT_TRUE(vmalloc_to_page(p + PAGE_SIZE) == nullptr);

	// Freed lazily: the range stays out of the free space until a purge.
	const unsigned long lazy = vmap_lazy_pages();
	vfree(p);
	KEXPECT_EQ(vmap_lazy_pages(), lazy + 2);
	KEXPECT_EQ(vmap_free_space(VMALLOC_START(), VMALLOC_END(), nullptr), before - 2 * PAGE_SIZE);
	KEXPECT_TRUE(purge_vmap_area_lazy());
	KEXPECT_EQ(vmap_free_space(VMALLOC_START(), VMALLOC_END(), nullptr), before);
	KEXPECT_FALSE(purge_vmap_area_lazy());
}

KTEST(vmalloc, map_ram_round_trip_and_block_reuse)
{
	unsigned long nr_before;
	const unsigned long before = window_free(&nr_before);
	struct page *pages[40];
	for (auto &pg : pages) {
		pg = alloc_pages(GFP_KERNEL, 0);
		KEXPECT_TRUE(pg != nullptr);
		if (!pg)
			return;
	}
	for (unsigned int i = 0; i < 3; i++)
		memset(page_address(pages[i]), 'a' + static_cast<int>(i), PAGE_SIZE);

	char *m = static_cast<char *>(vm_map_ram(pages, 3, -1));
	KEXPECT_TRUE(m != nullptr);
	if (!m)
		return;
	KEXPECT_TRUE(is_vmalloc_addr(m));
	KEXPECT_EQ(reinterpret_cast<unsigned long>(m) & (VMAP_BLOCK_SIZE - 1), 0UL);
	KEXPECT_EQ(m[0], 'a');
	KEXPECT_EQ(m[PAGE_SIZE + 17], 'b');
	KEXPECT_EQ(m[3 * PAGE_SIZE - 1], 'c');
	m[2 * PAGE_SIZE] = 'z';
	KEXPECT_EQ(static_cast<char *>(page_address(pages[2]))[0], 'z');
	KEXPECT_TRUE(vmalloc_to_page(m + PAGE_SIZE) == pages[1]);
	// The block's range is one busy area without a descriptor.
	KEXPECT_TRUE(find_vm_area(m) == nullptr);
	KEXPECT_TRUE(find_vmap_area(reinterpret_cast<unsigned long>(m)) != nullptr);

	// Three pages took four of the block.
	char *one = static_cast<char *>(vm_map_ram(pages + 3, 1, -1));
	KEXPECT_TRUE(one == m + 4 * PAGE_SIZE);
	vm_unmap_ram(m, 3);
	KEXPECT_TRUE(vmalloc_to_page(m) == nullptr);
	vm_unmap_ram(one, 1);

	// A large mapping is a range of its own.
	char *big = static_cast<char *>(vm_map_ram(pages, 40, -1));
	KEXPECT_TRUE(big != nullptr);
	if (big) {
		KEXPECT_EQ(big[39 * PAGE_SIZE + 5], static_cast<char *>(page_address(pages[39]))[5]);
		// vfree does not know such a range: it warns and leaves it
		// mapped and busy for vm_unmap_ram.
		vfree(big);
		KEXPECT_TRUE(find_vmap_area(reinterpret_cast<unsigned long>(big)) != nullptr);
		KEXPECT_TRUE(vmalloc_to_page(big + PAGE_SIZE) == pages[1]);
		vm_unmap_ram(big, 40);
		KEXPECT_TRUE(find_vmap_area(reinterpret_cast<unsigned long>(big)) == nullptr);
	}

	// Using up the rest of the block and unmapping it all frees the block.
	unsigned long left = VMAP_BBMAP_BITS - 5;
	char *held[32];
	unsigned int counts[32], n = 0;
	while (left) {
		unsigned int chunk = 32;
		while (chunk > left)
			chunk /= 2;
		held[n] = static_cast<char *>(vm_map_ram(pages, chunk, -1));
		KEXPECT_TRUE(held[n] != nullptr);
		KEXPECT_TRUE(held[n] >= m && held[n] < m + VMAP_BLOCK_SIZE);
		counts[n++] = chunk;
		left -= chunk;
	}
	for (unsigned int i = 0; i < n; i++)
		vm_unmap_ram(held[i], counts[i]);
	KEXPECT_TRUE(find_vmap_area(reinterpret_cast<unsigned long>(m)) == nullptr);
	unsigned long nr_after;
	KEXPECT_EQ(window_free(&nr_after), before);
	KEXPECT_EQ(nr_after, nr_before);
	for (auto *pg : pages)
		__free_pages(pg, 0);
}

KTEST(vmalloc, many_cycles_leave_the_free_space_unchanged)
{
	unsigned long nr_before;
	const unsigned long before = window_free(&nr_before);
	struct page *pages[36];
	for (auto &pg : pages) {
		pg = alloc_pages(GFP_KERNEL, 0);
		KEXPECT_TRUE(pg != nullptr);
		if (!pg)
			return;
	}
	static const unsigned long sizes[] = {1, PAGE_SIZE, 3 * PAGE_SIZE + 1, 17 * PAGE_SIZE, 64 * 1024, 1 << 20};
	for (unsigned int round = 0; round < 300; round++) {
		void *v[3];
		for (unsigned int i = 0; i < 3; i++) {
			v[i] = vmalloc(sizes[(round + i) % 6]);
			KEXPECT_TRUE(v[i] != nullptr);
		}
		void *mapped = vmap(pages, 1 + round % 36, VM_MAP, PAGE_KERNEL());
		KEXPECT_TRUE(mapped != nullptr);
		void *ram = vm_map_ram(pages, 33 + round % 3, -1);
		KEXPECT_TRUE(ram != nullptr);
		struct vm_struct *io = get_vm_area(PAGE_SIZE << (round % 5), VM_IOREMAP);
		KEXPECT_TRUE(io != nullptr);
		// Freed in another order than taken.
		vfree(v[1]);
		vunmap(mapped);
		if (ram)
			vm_unmap_ram(ram, 33 + round % 3);
		vfree(v[0]);
		if (io)
			free_vm_area(io);
		vfree(v[2]);
		if (round % 50 == 0)
			purge_vmap_area_lazy();
	}
	unsigned long nr_after;
	KEXPECT_EQ(window_free(&nr_after), before);
	KEXPECT_EQ(nr_after, nr_before);
	for (auto *pg : pages)
		__free_pages(pg, 0);
}

namespace {
struct vm_struct *victim;
int notifier_calls;

int free_victim(struct notifier_entry *, unsigned long, void *data)
{
	notifier_calls++;
	if (victim) {
		free_vm_area(victim);
		victim = nullptr;
		(*static_cast<unsigned long *>(data))++;
	}
	return NOTIFY_OK;
}
struct notifier_entry purge_notifier = {free_victim, nullptr, 0};
} // namespace

// In a window with room for one area the second one finds space only
// after the purge notifiers freed the first and a purge ran.
KTEST(vmalloc, full_window_asks_the_purge_notifiers)
{
	struct vm_struct *probe = get_vm_area(3 * PAGE_SIZE, VM_IOREMAP);
	KEXPECT_TRUE(probe != nullptr);
	if (!probe)
		return;
	const unsigned long s = reinterpret_cast<unsigned long>(probe->addr), e = s + 2 * PAGE_SIZE;
	free_vm_area(probe);
	purge_vmap_area_lazy();

	victim = __get_vm_area_caller(PAGE_SIZE, VM_MAP, s, e, nullptr);
	KEXPECT_TRUE(victim != nullptr);
	KEXPECT_EQ(reinterpret_cast<unsigned long>(victim->addr), s);
	KEXPECT_EQ(register_vmap_purge_notifier(&purge_notifier), 0);
	notifier_calls = 0;
	struct vm_struct *second = __get_vm_area_caller(PAGE_SIZE, VM_MAP, s, e, nullptr);
	KEXPECT_TRUE(second != nullptr);
	KEXPECT_EQ(notifier_calls, 1);
	KEXPECT_TRUE(victim == nullptr);
	if (second)
		KEXPECT_EQ(reinterpret_cast<unsigned long>(second->addr), s);

	// Nothing more to free: a warning and no area.
	ktest_log::capture_start();
	struct vm_struct *third = __get_vm_area_caller(PAGE_SIZE, VM_MAP, s, e, nullptr);
	ktest_log::capture_stop();
	KEXPECT_TRUE(third == nullptr);
	KEXPECT_EQ(notifier_calls, 2);
	KEXPECT_TRUE(captured("vmalloc_node_range for size 8192 failed: Address range restricted to"));
	KEXPECT_EQ(unregister_vmap_purge_notifier(&purge_notifier), 0);
	if (second)
		free_vm_area(second);
	if (third)
		free_vm_area(third);

	// Bad requests.
	KEXPECT_EQ(PTR_ERR(alloc_vmap_area(PAGE_SIZE, 3, VMALLOC_START(), VMALLOC_END(), -1, GFP_KERNEL, 0, nullptr)),
		   -EINVAL);
	KEXPECT_EQ(PTR_ERR(alloc_vmap_area(100, 1, VMALLOC_START(), VMALLOC_END(), -1, GFP_KERNEL, 0, nullptr)),
		   -EINVAL);
}

KTEST(vmalloc, aligned_requests_and_per_cpu_areas)
{
	struct vm_struct *a = __get_vm_area_node(PAGE_SIZE, 8 * PAGE_SIZE, PAGE_SHIFT, VM_MAP | VM_NO_GUARD,
						 VMALLOC_START(), VMALLOC_END(), -1, GFP_KERNEL, nullptr);
	KEXPECT_TRUE(a != nullptr);
	if (a) {
		KEXPECT_EQ(reinterpret_cast<unsigned long>(a->addr) & (8 * PAGE_SIZE - 1), 0UL);
		KEXPECT_EQ(a->size, PAGE_SIZE);
		free_vm_area(a);
	}
	// An ioremap area is aligned to its size rounded up to a power of two.
	struct vm_struct *io = get_vm_area(5 * PAGE_SIZE, VM_IOREMAP);
	KEXPECT_TRUE(io != nullptr);
	if (io) {
		KEXPECT_EQ(reinterpret_cast<unsigned long>(io->addr) & (8 * PAGE_SIZE - 1), 0UL);
		free_vm_area(io);
	}

	const unsigned long offsets[] = {0, 8 * PAGE_SIZE, 4 * PAGE_SIZE};
	const size_t sizes[] = {2 * PAGE_SIZE, PAGE_SIZE, 4 * PAGE_SIZE};
	struct vm_struct **vms = pcpu_get_vm_areas(offsets, sizes, 3, PAGE_SIZE);
	KEXPECT_TRUE(vms != nullptr);
	if (!vms)
		return;
	const unsigned long base = reinterpret_cast<unsigned long>(vms[0]->addr);
	for (unsigned int i = 0; i < 3; i++) {
		KEXPECT_EQ(reinterpret_cast<unsigned long>(vms[i]->addr), base + offsets[i]);
		KEXPECT_EQ(vms[i]->size, sizes[i]);
		KEXPECT_TRUE(find_vm_area(vms[i]->addr) == vms[i]);
	}
	// Placed at the top of the window.
	KEXPECT_TRUE(base + 9 * PAGE_SIZE <= VMALLOC_END());
	KEXPECT_TRUE(base + 9 * PAGE_SIZE > VMALLOC_END() - VMAP_BLOCK_SIZE);
	pcpu_free_vm_areas(vms, 3);

	// A report names the area's size, start and creator.
	char *p = static_cast<char *>(vmalloc(3 * PAGE_SIZE));
	KEXPECT_TRUE(p != nullptr);
	ktest_log::capture_start();
	KEXPECT_TRUE(vmalloc_dump_obj(p + PAGE_SIZE + 8));
	ktest_log::capture_stop();
	KEXPECT_TRUE(captured(" 3-page vmalloc region starting at 0x"));
	vfree(p);
	KEXPECT_FALSE(vmalloc_dump_obj(p));
}

// Past the threshold the lazily freed ranges are purged by a work item.
KTEST(vmalloc, lazy_ranges_past_the_threshold_drain_in_the_background)
{
	const unsigned long before = window_free();
	struct vm_struct *small = get_vm_area(PAGE_SIZE, VM_MAP);
	struct vm_struct *big = get_vm_area((lazy_max_pages() - 1) << PAGE_SHIFT, VM_MAP);
	KEXPECT_TRUE(small != nullptr && big != nullptr);
	if (!small || !big)
		return;
	free_vm_area(big);
	// Exactly at the threshold (with the guard page): nothing happens.
	KEXPECT_EQ(vmap_lazy_pages(), lazy_max_pages());
	flush_workqueue(system_wq);
	KEXPECT_EQ(vmap_lazy_pages(), lazy_max_pages());
	free_vm_area(small);
	flush_workqueue(system_wq);
	KEXPECT_EQ(vmap_lazy_pages(), 0UL);
	KEXPECT_EQ(vmap_free_space(VMALLOC_START(), VMALLOC_END(), nullptr), before);
}

// Freeing a range that is still in a tree, or one whose pool node id is
// bad, is reported; the first is refused, the second still freed.
KTEST(vmalloc, bad_lazy_frees_are_reported)
{
	struct vmap_area *va = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, VMALLOC_START(), VMALLOC_END(), -1, GFP_KERNEL,
					       5UL << VMAP_NODE_ID_SHIFT, nullptr);
	KEXPECT_FALSE(IS_ERR(va));
	if (IS_ERR(va))
		return;
	const unsigned long lazy = vmap_lazy_pages();
	ktest_log::capture_start();
	free_vmap_area_noflush(va); // still busy
	ktest_log::capture_stop();
	KEXPECT_EQ(vmap_lazy_pages(), lazy);
	KEXPECT_TRUE(find_vmap_area(va->va_start) == va);

	KEXPECT_TRUE(find_unlink_vmap_area(va->va_start) == va);
	ktest_log::capture_start();
	free_vmap_area_noflush(va);
	ktest_log::capture_stop();
	KEXPECT_TRUE(captured("Decode wrong node id (4)"));
	KEXPECT_EQ(vmap_lazy_pages(), lazy + 1);
	purge_vmap_area_lazy();
	KEXPECT_EQ(vmap_lazy_pages(), 0UL);
}

KTEST(vmalloc, bad_sizes_are_refused)
{
	const unsigned long pages = vmalloc_nr_pages();
	ktest_log::capture_start();
	void *p = vmalloc(0);
	ktest_log::capture_stop();
	KEXPECT_TRUE(p == nullptr);
	KEXPECT_TRUE(captured("WARNING"));
	ktest_log::capture_start();
	p = vmalloc(0);
	ktest_log::capture_stop();
	KEXPECT_TRUE(p == nullptr);
	KEXPECT_FALSE(captured("WARNING")); // once only

	// More than all memory (the report is rate-limited: checked once),
	// and a size that wraps when rounded to pages.
	ktest_log::capture_start();
	p = __vmalloc_noprof((totalram_pages() + 1) * PAGE_SIZE, GFP_KERNEL);
	ktest_log::capture_stop();
	KEXPECT_TRUE(p == nullptr);
	KEXPECT_TRUE(captured("exceeds total pages"));
	KEXPECT_TRUE(__vmalloc_noprof(~0UL, GFP_KERNEL | __GFP_NOWARN) == nullptr);
	KEXPECT_EQ(vmalloc_nr_pages(), pages);
}

KTEST(vmalloc, large_page_array_is_counted_and_given_back)
{
	// 1280 pages need a page array of more than one page, which is
	// itself vmalloc'ed.
	const unsigned long pages = vmalloc_nr_pages();
	const unsigned long size = 1280 * PAGE_SIZE;
	char *p = static_cast<char *>(vmalloc(size));
	KEXPECT_TRUE(p != nullptr);
	if (!p)
		return;
	KEXPECT_EQ(vmalloc_nr_pages(), pages + 1280 + 2);
	struct vm_struct *vm = find_vm_area(p);
	KEXPECT_TRUE(vm && is_vmalloc_addr(vm->pages));
	for (unsigned long off = 0; off < size; off += PAGE_SIZE)
		p[off] = static_cast<char>(off >> PAGE_SHIFT);
	KEXPECT_EQ(p[size - PAGE_SIZE], static_cast<char>(1279));
	vfree(p);
	KEXPECT_EQ(vmalloc_nr_pages(), pages);
}

KTEST(vmalloc, flush_reset_perms_free_flushes_at_once)
{
	purge_vmap_area_lazy();
	char *p = static_cast<char *>(__vmalloc_node_range_noprof(3 * PAGE_SIZE, 1, VMALLOC_START(), VMALLOC_END(),
								  GFP_KERNEL, PAGE_KERNEL(), VM_FLUSH_RESET_PERMS,
								  -1, nullptr));
	KEXPECT_TRUE(p != nullptr);
	if (!p)
		return;
	struct page *pg[3];
	for (unsigned int i = 0; i < 3; i++) {
		pg[i] = vmalloc_to_page(p + i * PAGE_SIZE);
		memset(p + i * PAGE_SIZE, 0x5a, PAGE_SIZE);
	}
	vfree(p);
	// The range was flushed with the direct-map span, not left lazy ...
	KEXPECT_EQ(vmap_lazy_pages(), 0UL);
	// ... and the direct map of each page is usable again.
	for (struct page *page : pg) {
		if (PageHighMem(page))
			continue;
		char c = 0;
		KEXPECT_EQ(copy_from_kernel_nofault(&c, page_address(page), 1), 0L);
	}

	// A plain area is still freed lazily.
	p = static_cast<char *>(vmalloc(PAGE_SIZE));
	KEXPECT_TRUE(p != nullptr);
	vfree(p);
	KEXPECT_EQ(vmap_lazy_pages(), 2UL);
	purge_vmap_area_lazy();
}

KTEST(vmalloc, execmem_ranges_cover_every_type)
{
	const struct execmem_range *def = execmem_get_range(EXECMEM_DEFAULT);
	KEXPECT_TRUE(def != nullptr);
	if (!def)
		return;
	KEXPECT_TRUE(def->start && def->end > def->start && def->pgprot);
	for (int t = EXECMEM_DEFAULT; t < EXECMEM_TYPE_MAX; t++) {
		const struct execmem_range *r = execmem_get_range(t);
		KEXPECT_TRUE(r && r->start == def->start && r->end == def->end);
		if (r && t == EXECMEM_MODULE_DATA)
			KEXPECT_EQ(r->pgprot, PAGE_KERNEL());
	}
	KEXPECT_TRUE(execmem_get_range(EXECMEM_TYPE_MAX) == nullptr);
	KEXPECT_TRUE(execmem_get_range(-1) == nullptr);

	// Allocations come from the range and free at once with a flush.
	char *p = static_cast<char *>(execmem_alloc(EXECMEM_BPF, 5000));
	KEXPECT_TRUE(p != nullptr);
	if (!p)
		return;
	const unsigned long a = reinterpret_cast<unsigned long>(p);
	KEXPECT_TRUE(a >= def->start && a + 5000 <= def->end);
	struct vm_struct *vm = find_vm_area(p);
	KEXPECT_TRUE(vm && (vm->flags & VM_FLUSH_RESET_PERMS));
	memset(p, 0xc3, 5000);
	purge_vmap_area_lazy();
	execmem_free(p);
	KEXPECT_EQ(vmap_lazy_pages(), 0UL);
}
