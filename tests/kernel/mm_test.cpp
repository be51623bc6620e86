// The memory allocators on the processor: pages of every order, slab
// size classes and merging, high-memory mappings, vmalloc and per-CPU
// allocations.
#include <kavro/debugfs.h>
#include <kavro/file.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/kobject.h>
#include <kavro/ktest.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/percpu.h>
#include <kavro/slab.h>
#include <kavro/slab_internal.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/sysfs.h>
#include <kavro/vmalloc.h>
#include <kavro/vmalloc_internal.h>
#include <kavro/workqueue.h>
#include <x86/pgtable.h>
#include <x86/tlbflush_ceiling.h>

#include "free_pages.h"
#include "proc_files.h"
#include "user_pages.h"
#include <kavro/maccess.h>
#include <kavro/large_hash.h>
#include <kavro/mm_util.h>

KTEST(mm, every_order_comes_back_to_the_free_count)
{
	drain_all_pages(nullptr);
	const unsigned long before = exact_free_pages();
	for (unsigned int order = 0; order <= MAX_PAGE_ORDER; order++) {
		struct page *page = alloc_pages(GFP_KERNEL, order);
		KEXPECT_TRUE(page != nullptr);
		if (!page)
			continue;
		KEXPECT_EQ(page_to_pfn(page) & ((1UL << order) - 1), 0UL);
		memset(page_address(page), 0x5a, PAGE_SIZE << order);
		__free_pages(page, order);
	}
	drain_all_pages(nullptr);
	KEXPECT_EQ(exact_free_pages(), before);
	// Beyond the highest order nothing is handed out.
	KEXPECT_TRUE(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_PAGE_ORDER + 1) == nullptr);
}

KTEST(mm, zeroed_pages_and_exact_sizes)
{
	unsigned long addr = get_zeroed_page(GFP_KERNEL);
	KEXPECT_NE(addr, 0UL);
	bool zero = true;
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		zero = zero && !reinterpret_cast<const char *>(addr)[i];
	KEXPECT_TRUE(zero);
	free_page(addr);

	drain_all_pages(nullptr);
	const unsigned long before = exact_free_pages();
	void *p = alloc_pages_exact(9000, GFP_KERNEL);
	KEXPECT_TRUE(p != nullptr);
	drain_all_pages(nullptr);
	KEXPECT_EQ(before - exact_free_pages(), 3UL); // order 2, the fourth page given back
	free_pages_exact(p, 9000);
	drain_all_pages(nullptr);
	KEXPECT_EQ(exact_free_pages(), before);
}

KTEST(mm, kmalloc_size_classes)
{
	static const struct {
		size_t request, usable;
	} cases[] = {{1, 8}, {9, 16}, {65, 96}, {97, 128}, {193, 256}, {4097, 8192}};
	for (const auto &c : cases) {
		void *p = kmalloc(c.request, GFP_KERNEL);
		KEXPECT_TRUE(p != nullptr);
		KEXPECT_EQ(ksize(p), c.usable);
		memset(p, 0xab, c.usable);
		kfree(p);
	}
	KEXPECT_TRUE(kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
	kfree(ZERO_SIZE_PTR);
	kfree(nullptr);

	// Above 8 KiB whole pages, freed back to the page allocator.
	void *big = kmalloc(20000, GFP_KERNEL);
	KEXPECT_TRUE(big != nullptr);
	KEXPECT_EQ(ksize(big), 32768UL);
	kfree(big);
}

KTEST(mm, caches_merge_and_come_apart)
{
	struct kmem_cache *s = kmem_cache_create("mm_test_60", 60, 0, 0, nullptr);
	KEXPECT_TRUE(s == kmalloc_caches[KMALLOC_NORMAL][6]);
	kmem_cache_destroy(s);

	// A constructor keeps a cache on its own.
	struct kmem_cache *own = kmem_cache_create("mm_test_ctor", 60, 0, 0, [](void *p) { memset(p, 0x11, 60); });
	KEXPECT_TRUE(own != nullptr);
	KEXPECT_TRUE(own != kmalloc_caches[KMALLOC_NORMAL][6]);
	void *objs[40];
	for (auto &o : objs) {
		o = kmem_cache_alloc(own, GFP_KERNEL);
		KEXPECT_TRUE(o != nullptr);
		KEXPECT_EQ(*static_cast<unsigned char *>(o), 0x11);
	}
	for (unsigned i = 0; i < 40; i++)
		for (unsigned j = i + 1; j < 40; j++)
			KEXPECT_TRUE(objs[i] != objs[j]);
	for (auto &o : objs)
		kmem_cache_free(own, o);
	kmem_cache_destroy(own);
}

KTEST(mm, high_memory_pages_map_locally)
{
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_HIGHMEM, 0);
	KEXPECT_TRUE(page != nullptr);
	if (!page)
		return;
	if (max_pfn > max_low_pfn)
		KEXPECT_TRUE(PageHighMem(page));
	char *a = static_cast<char *>(kmap_local_page(page));
	char *b = static_cast<char *>(kmap_local_page(page));
	if (PageHighMem(page)) {
		KEXPECT_TRUE(page_address(page) == nullptr);
		KEXPECT_EQ(reinterpret_cast<unsigned long>(a) - reinterpret_cast<unsigned long>(b), PAGE_SIZE);
		KEXPECT_GE(reinterpret_cast<unsigned long>(b), fix_to_virt(FIX_KMAP_END));
	}
	strcpy(a, "high");
	KEXPECT_STREQ(b, "high");
	kunmap_local_page(b);
	kunmap_local_page(a);

	char *p = static_cast<char *>(kmap(page));
	KEXPECT_STREQ(p, "high");
	KEXPECT_TRUE(page_address(page) == p);
	kunmap(page);
	__free_pages(page, 0);
}

KTEST(mm, vmalloc_keeps_a_guard_page)
{
	char *p = static_cast<char *>(vmalloc(1));
	KEXPECT_TRUE(p != nullptr);
	if (!p)
		return;
	KEXPECT_TRUE(is_vmalloc_addr(p));
	struct vm_struct *vm = find_vm_area(p);
	KEXPECT_TRUE(vm != nullptr);
	if (vm) {
		KEXPECT_EQ(vm->size, 2 * PAGE_SIZE);
		KEXPECT_EQ(vm->nr_pages, 1U);
	}
	p[0] = 1;
	KEXPECT_TRUE(vmalloc_to_page(p) != nullptr);
	KEXPECT_TRUE(vmalloc_to_page(p + PAGE_SIZE) == nullptr);
	vfree(p);
	KEXPECT_TRUE(find_vm_area(p) == nullptr);

	// Large and zeroed, each page reachable.
	unsigned char *z = static_cast<unsigned char *>(vzalloc(5 * PAGE_SIZE + 3));
	KEXPECT_TRUE(z != nullptr);
	if (z) {
		bool zero = true;
		for (unsigned long i = 0; i < 5 * PAGE_SIZE + 3; i++)
			zero = zero && !z[i];
		KEXPECT_TRUE(zero);
		vfree(z);
	}
	void *k = kvmalloc(64 * 1024, GFP_KERNEL);
	KEXPECT_TRUE(k != nullptr);
	kvfree(k);
}

KTEST(mm, percpu_allocations_are_distinct_per_processor)
{
	int *v = alloc_percpu(int);
	KEXPECT_TRUE(v != nullptr);
	if (!v)
		return;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		KEXPECT_EQ(*per_cpu_ptr(v, cpu), 0);
		*per_cpu_ptr(v, cpu) = static_cast<int>(cpu) + 100;
	}
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		KEXPECT_EQ(*per_cpu_ptr(v, cpu), static_cast<int>(cpu) + 100);
		for (unsigned other = cpu + 1; other < NR_CPUS; other++)
			KEXPECT_TRUE(per_cpu_ptr(v, cpu) != per_cpu_ptr(v, other));
	}
	KEXPECT_EQ(per_cpu_ptr_to_phys(per_cpu_ptr(v, 1)), static_cast<phys_addr_t>(__pa(per_cpu_ptr(v, 1))));
	// Enough allocations to need a second chunk, in the vmalloc window.
	void *many[12];
	for (auto &m : many) {
		m = pcpu_alloc_noprof(4096, 8, false, GFP_KERNEL);
		KEXPECT_TRUE(m != nullptr);
	}
	KEXPECT_GT(pcpu_nr_pages(), 8UL * NR_CPUS);
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		int *last = static_cast<int *>(per_cpu_ptr(many[11], cpu));
		*last = 7;
		KEXPECT_EQ(per_cpu_ptr_to_phys(last) & ~PAGE_MASK, reinterpret_cast<unsigned long>(last) & ~PAGE_MASK);
	}
	for (auto &m : many)
		free_percpu(m);
	free_percpu(v);
}

KTEST(mm, nofault_copies_report_instead_of_faulting)
{
	char buf[8] = {};
	KEXPECT_EQ(copy_from_kernel_nofault(buf, reinterpret_cast<const void *>(0x1000), 4), -34L);
	KEXPECT_EQ(copy_from_kernel_nofault(buf, high_memory, 4), -14L);
	KEXPECT_EQ(copy_to_kernel_nofault(high_memory, buf, 4), -14L);
	static const char text[] = "abcdefg";
	KEXPECT_EQ(strncpy_from_kernel_nofault(buf, text, 5), 5L);
	KEXPECT_STREQ(buf, "abcd");
	KEXPECT_EQ(strncpy_from_kernel_nofault(buf, text, 8), 8L);
	KEXPECT_STREQ(buf, "abcdefg");
	KEXPECT_EQ(copy_from_kernel_nofault(buf, text + 2, 3), 0L);
	KEXPECT_EQ(memcmp(buf, "cde", 3), 0);
}

KTEST(mm, early_remap_windows)
{
	// Eight windows: a ninth mapping finds none.
	void *maps[8];
	for (unsigned i = 0; i < 8; i++) {
		maps[i] = early_memremap(0x100000 + i * PAGE_SIZE, 16);
		KEXPECT_TRUE(maps[i] != nullptr);
	}
	KEXPECT_TRUE(early_memremap(0x200000, 16) == nullptr);
	for (unsigned i = 0; i < 8; i++)
		early_memunmap(maps[i], 16);
	KEXPECT_EQ(check_early_ioremap_leak(), 0);

	// Five bytes across a page boundary take two pages and keep the offset.
	char *p = static_cast<char *>(early_memremap(0x100ffe, 5));
	KEXPECT_TRUE(p != nullptr);
	KEXPECT_EQ(reinterpret_cast<unsigned long>(p) & ~PAGE_MASK, 0xffeUL);
	KEXPECT_EQ(memcmp(p, __va<char>(0x100ffe), 5), 0);
	early_memunmap(p, 4); // refused: the size does not match
	KEXPECT_EQ(check_early_ioremap_leak(), 1);
	early_memunmap(p, 5);
	KEXPECT_EQ(check_early_ioremap_leak(), 0);

	// 64 pages fit a window; one byte more across the boundary does not.
	void *big = early_memremap(0x100000, 0x40000);
	KEXPECT_TRUE(big != nullptr);
	early_memunmap(big, 0x40000);
	KEXPECT_TRUE(early_memremap(0x100001, 0x40000) == nullptr);

	char copy[64];
	copy_from_early_mem(copy, 0x100ff0, sizeof(copy));
	KEXPECT_EQ(memcmp(copy, __va<char>(0x100ff0), sizeof(copy)), 0);
}

KTEST(mm, new_directories_share_the_kernel_table)
{
	u64 *pgd = pgd_alloc(nullptr);
	KEXPECT_TRUE(pgd != nullptr);
	if (!pgd)
		return;
	KEXPECT_EQ(pgd[3], swapper_pg_dir[3]);
	for (unsigned i = 0; i < 3; i++) {
		KEXPECT_TRUE(pgd[i] & _PAGE_PRESENT);
		const u64 *pmd = entry_table(pgd[i]);
		bool empty = true;
		for (unsigned j = 0; j < PTRS_PER_PMD; j++)
			empty = empty && !pmd[j];
		KEXPECT_TRUE(empty);
	}
	pgd_free(nullptr, pgd);
}


KTEST(mm, large_hash_tables_are_powers_of_two)
{
	unsigned int shift = 0, mask = 0;
	// 100 entries asked for: 128, zeroed, from the page allocator.
	unsigned long *t = static_cast<unsigned long *>(
		alloc_large_system_hash("Test", sizeof(unsigned long), 100, 0, 2, &shift, &mask, 0, 0));
	KEXPECT_EQ(shift, 7U);
	KEXPECT_EQ(mask, 127U);
	bool zero = true;
	for (unsigned i = 0; i < 128; i++)
		zero = zero && !t[i];
	KEXPECT_TRUE(zero);
	free_pages_exact(t, 128 * sizeof(unsigned long));
	// The limits bound the count; a limit that is not a power of two rounds down.
	t = static_cast<unsigned long *>(alloc_large_system_hash("Test", 4, 100, 0, 0, &shift, nullptr, 0, 100));
	KEXPECT_EQ(shift, 6U);
	free_pages_exact(t, 4 << 6);
}

KTEST(mm, fragments_and_bulk_pages)
{
	drain_all_pages(nullptr);
	const unsigned long before = exact_free_pages();
	struct page_frag_cache nc = {};
	char *a = static_cast<char *>(page_frag_alloc(&nc, 100, GFP_KERNEL));
	char *b = static_cast<char *>(page_frag_alloc(&nc, 200, GFP_KERNEL));
	KEXPECT_TRUE(a && b);
	KEXPECT_EQ(a - b, 200L); // carved downwards from the end
	KEXPECT_EQ(nc.size, 32768U);
	page_frag_free(a);
	page_frag_free(b);
	page_frag_cache_drain(&nc);

	struct page *pages[6] = {};
	pages[2] = alloc_pages(GFP_KERNEL, 0);
	KEXPECT_EQ(alloc_pages_bulk_noprof(GFP_KERNEL, -1, nullptr, 6, nullptr, pages), 6UL);
	for (auto *p : pages) {
		KEXPECT_TRUE(p != nullptr);
		__free_pages(p, 0);
	}
	drain_all_pages(nullptr);
	KEXPECT_EQ(exact_free_pages(), before);
}

KTEST(mm, freed_vmalloc_ranges_wait_for_a_purge)
{
	purge_vmap_area_lazy();
	void *a = vmalloc(PAGE_SIZE);
	KEXPECT_TRUE(a != nullptr);
	vfree(a);
	KEXPECT_EQ(vmap_lazy_pages(), 2UL);
	// Until the TLBs are flushed the range is not handed out again.
	void *b = vmalloc(PAGE_SIZE);
	KEXPECT_TRUE(b != a);
	vfree(b);
	KEXPECT_TRUE(purge_vmap_area_lazy());
	KEXPECT_EQ(vmap_lazy_pages(), 0UL);
	void *c = vmalloc(PAGE_SIZE);
	KEXPECT_TRUE(c == a);
	vfree(c);
}

KTEST(mm, shared_blocks_keep_their_first_page)
{
	drain_all_pages(nullptr);
	const unsigned long before = exact_free_pages();
	struct page *page = alloc_pages(GFP_KERNEL, 2);
	KEXPECT_TRUE(page != nullptr);
	if (!page)
		return;
	get_page(page);
	__free_pages(page, 2); // the other holder keeps page 0
	drain_all_pages(nullptr);
	KEXPECT_EQ(before - exact_free_pages(), 1UL);
	__free_pages(page, 0);
	drain_all_pages(nullptr);
	KEXPECT_EQ(exact_free_pages(), before);
}

KTEST(mm, direct_map_addresses)
{
	const unsigned long end = reinterpret_cast<unsigned long>(high_memory);
	KEXPECT_TRUE(__virt_addr_valid(PAGE_OFFSET));
	KEXPECT_TRUE(__virt_addr_valid(end - 1));
	KEXPECT_FALSE(__virt_addr_valid(end));
	KEXPECT_FALSE(__virt_addr_valid(PAGE_OFFSET - 1));
	// The kmap windows lie above the direct mapping even when their frame
	// count would fit the page array.
	KEXPECT_FALSE(__virt_addr_valid(PKMAP_BASE()));
	KEXPECT_FALSE(__virt_addr_valid(fix_to_virt(FIX_KMAP_BEGIN)));
	void *v = vmalloc(8);
	KEXPECT_FALSE(__virt_addr_valid(reinterpret_cast<unsigned long>(v)));
	vfree(v);
}

KTEST(mm, reallocation_keeps_contents)
{
	char *v = static_cast<char *>(vmalloc(100));
	KEXPECT_TRUE(v != nullptr);
	strcpy(v, "kept");
	char *same = static_cast<char *>(vrealloc(v, 3000, GFP_KERNEL));
	KEXPECT_TRUE(same == v); // still within its one page
	char *grown = static_cast<char *>(vrealloc(same, 3 * PAGE_SIZE, GFP_KERNEL));
	KEXPECT_TRUE(grown != nullptr);
	KEXPECT_STREQ(grown, "kept");
	vfree(grown);

	char *k = static_cast<char *>(kvmalloc(40, GFP_KERNEL));
	strcpy(k, "small");
	char *big = static_cast<char *>(kvrealloc_noprof(k, 64 * 1024, GFP_KERNEL));
	KEXPECT_TRUE(big != nullptr);
	KEXPECT_STREQ(big, "small");
	kvfree(big);
}

// The slab fast path on the processor: a CPU slab serves without locks, a
// flush through the slab flush queue hands it back, and shrinking returns
// the pages.
KTEST(mm, slab_cpu_slab_flush_and_shrink_return_pages)
{
	struct kmem_cache *s = slab_create_cache("ktest_pcpu", 120, nullptr, KMC_NO_MERGE);
	KEXPECT_TRUE(s != nullptr);
	if (!s)
		return;
	const unsigned long before = exact_free_pages();
	void *objs[200];
	for (auto &o : objs) {
		o = kmem_cache_alloc(s, GFP_KERNEL);
		KEXPECT_TRUE(o != nullptr);
		memset(o, 0x3c, 120);
	}
	struct kmem_cache_percpu *c = this_cpu_ptr(s->cpu_slab);
	KEXPECT_TRUE(c->slab != nullptr);
	KEXPECT_EQ(slab_live_objects(s), 200L);
	const unsigned long tid = c->tid;
	kmem_cache_free(s, objs[199]);
	KEXPECT_EQ(c->tid, tid + 1);
	KEXPECT_EQ(c->freelist, objs[199]);
	kmem_cache_free_bulk(s, 199, objs);
	KEXPECT_EQ(slab_live_objects(s), 0L);
	KEXPECT_TRUE(slub_flushwq != nullptr);
	flush_all_cpu_slabs(s);
	KEXPECT_TRUE(c->slab == nullptr);
	KEXPECT_TRUE(c->partial == nullptr);
	slab_shrink(s);
	KEXPECT_EQ(s->node.partial_count, 0UL);
	KEXPECT_EQ(exact_free_pages(), before);
	kmem_cache_destroy(s);
}

namespace {
// The text of a /sys/kernel/slab file, or the error as a number.
const char *slab_file(const char *cache, const char *file)
{
	static char path[96], text[64];
	snprintf(path, sizeof(path), "/sys/kernel/slab/%s/%s", cache, file);
	const ssize_t n = sysfs_tree_read(path, text, sizeof(text));
	if (n < 0)
		snprintf(text, sizeof(text), "%d", static_cast<int>(n));
	return text;
}

ssize_t slab_write(const char *cache, const char *file, const char *text)
{
	char path[96];
	snprintf(path, sizeof(path), "/sys/kernel/slab/%s/%s", cache, file);
	return sysfs_tree_write(path, text, strlen(text));
}

// Where /sys/kernel/slab/NAME leads: the link's target name, or "dir" for
// a directory of its own, or the error.
const char *slab_entry(const char *name)
{
	static char path[96], target[32];
	snprintf(path, sizeof(path), "/sys/kernel/slab/%s", name);
	const int n = sysfs_tree_readlink(path, target, sizeof(target));
	if (n == -EINVAL)
		return "dir";
	if (n < 0)
		snprintf(target, sizeof(target), "%d", n);
	return target;
}

bool slab_dir_is(const char *name, struct kmem_cache *s)
{
	char path[96];
	snprintf(path, sizeof(path), "/sys/kernel/slab/%s", name);
	struct kobject *kobj = sysfs_tree_get(path);
	kobject_put(kobj);
	return kobj && kobj == &s->kobj;
}
} // namespace

// /sys/kernel/slab: a mergeable cache's directory has a unique name and
// links from every name merged into it, names merged at start-up included;
// a cache that is never merged has a directory of its own name. The files
// read and write the cache through the slab kobject type.
KTEST(mm, slab_caches_in_sys_kernel_slab)
{
	struct kmem_cache *k64 = kmalloc_caches[KMALLOC_NORMAL][6];
	KEXPECT_TRUE(slab_dir_is(":0000064", k64));
	KEXPECT_STREQ(slab_entry("kmalloc-64"), ":0000064");
	KEXPECT_STREQ(slab_entry("kmalloc-rcl-96"), ":a-0000096");
	KEXPECT_STREQ(slab_entry("dma-kmalloc-8"), ":d-0000008");
	KEXPECT_STREQ(slab_entry("kmem_cache"), "dir"); // the start-up cache is never merged
	// Merged before /sys/kernel/slab existed.
	KEXPECT_STREQ(slab_entry("pgd_cache"), ":0000032");
	KEXPECT_TRUE(slab_dir_is("pgd_cache", kmalloc_caches[KMALLOC_NORMAL][5]));

	const int aliases = k64->refcount - 1;
	struct kmem_cache *sixty = kmem_cache_create("ktest_sixty", 60, 0, 0, nullptr);
	KEXPECT_TRUE(sixty == k64);
	KEXPECT_STREQ(slab_entry("ktest_sixty"), ":0000064");
	KEXPECT_TRUE(slab_dir_is("ktest_sixty", k64));
	char expect[16];
	snprintf(expect, sizeof(expect), "%d\n", aliases + 1);
	KEXPECT_STREQ(slab_file("ktest_sixty", "aliases"), expect);
	KEXPECT_STREQ(slab_file("ktest_sixty", "object_size"), "64\n");

	struct kmem_cache *own = kmem_cache_create("ktest_own", 100, 0, KMC_NO_MERGE, nullptr);
	KEXPECT_TRUE(own != nullptr);
	if (own) {
		KEXPECT_STREQ(slab_entry("ktest_own"), "dir");
		KEXPECT_TRUE(slab_dir_is("ktest_own", own));
		char per_slab[16];
		snprintf(per_slab, sizeof(per_slab), "%u\n", own->geometry & 0xffff);
		static const struct {
			const char *file, *text;
		} reads[] = {{"object_size", "100\n"}, {"slab_size", "104\n"}, {"align", "8\n"},
			     {"aliases", "0\n"},      {"shrink", ""},          {"nosuch", "-2"}};
		for (const auto &r : reads)
			KEXPECT_STREQ(slab_file("ktest_own", r.file), r.text);
		KEXPECT_STREQ(slab_file("ktest_own", "objs_per_slab"), per_slab);

		static const struct {
			const char *file, *text;
			ssize_t ret;
		} writes[] = {
			{"min_partial", "7", 1}, {"min_partial", "x", -EINVAL}, {"slab_size", "1", -EIO},
			{"shrink", "0", -EINVAL}, {"shrink", "1", 1},
		};
		for (const auto &w : writes)
			KEXPECT_EQ(slab_write("ktest_own", w.file, w.text), w.ret);
		KEXPECT_STREQ(slab_file("ktest_own", "min_partial"), "7\n");
		KEXPECT_EQ(own->min_partial, 7UL);
	}

	// The directory goes with the cache; a merged name only drops a count.
	kmem_cache_destroy(own);
	KEXPECT_STREQ(slab_entry("ktest_own"), "-2");
	KEXPECT_TRUE(sysfs_tree_get("/sys/kernel/slab/ktest_own") == nullptr);
	kmem_cache_destroy(sixty);
	KEXPECT_EQ(k64->refcount - 1, aliases);
	KEXPECT_TRUE(slab_dir_is(":0000064", k64));
}

// The last reference to a cache's directory frees the cache: a reader
// holding one keeps it allocated past its destruction. A name taken by a
// directory fails the creation and frees what it built; a stale link of a
// merged name gives way to a cache of that name.
KTEST(mm, slab_directories_own_their_caches)
{
	const long records = slab_live_objects(kmem_cache_cache);
	struct kmem_cache *s = kmem_cache_create("ktest_held", 200, 0, KMC_NO_MERGE, nullptr);
	KEXPECT_TRUE(s != nullptr);
	struct kobject *held = sysfs_tree_get("/sys/kernel/slab/ktest_held");
	KEXPECT_TRUE(held == &s->kobj);
	kmem_cache_destroy(s);
	KEXPECT_TRUE(sysfs_tree_get("/sys/kernel/slab/ktest_held") == nullptr);
	KEXPECT_EQ(slab_live_objects(kmem_cache_cache), records + 1);
	kobject_put(held);
	KEXPECT_EQ(slab_live_objects(kmem_cache_cache), records);

	s = kmem_cache_create("ktest_twice", 200, 0, KMC_NO_MERGE, nullptr);
	KEXPECT_TRUE(s != nullptr);
	KEXPECT_TRUE(kmem_cache_create("ktest_twice", 300, 0, KMC_NO_MERGE, nullptr) == nullptr);
	KEXPECT_EQ(slab_live_objects(kmem_cache_cache), records + 1);
	KEXPECT_TRUE(slab_dir_is("ktest_twice", s));
	kmem_cache_destroy(s);

	s = kmem_cache_create("ktest_renamed", 60, 0, 0, nullptr);
	KEXPECT_STREQ(slab_entry("ktest_renamed"), ":0000064");
	kmem_cache_destroy(s);
	KEXPECT_STREQ(slab_entry("ktest_renamed"), ":0000064"); // the link stays
	s = kmem_cache_create("ktest_renamed", 60, 0, KMC_NO_MERGE, nullptr);
	KEXPECT_TRUE(s != nullptr);
	KEXPECT_STREQ(slab_entry("ktest_renamed"), "dir");
	KEXPECT_TRUE(slab_dir_is("ktest_renamed", s));
	kmem_cache_destroy(s);
	KEXPECT_EQ(slab_live_objects(kmem_cache_cache), records);
}

// The range-flush ceiling file: any base, no negatives, and the flushes on
// either side of the ceiling leave the kernel's mappings usable.
KTEST(mm, tlb_flush_ceiling_file)
{
	const unsigned long saved = tlb_single_page_flush_ceiling;
	static const struct {
		const char *text;
		long ret;
		unsigned long ceiling;
	} cases[] = {
		{"0x40", 4, 64}, {"-1", -EINVAL, 64}, {"abc", -EINVAL, 64}, {"33\n", 3, 33}, {"010", 3, 8},
	};
	for (const auto &c : cases) {
		KEXPECT_EQ(tlbflush_ceiling_parse(c.text, strlen(c.text)), c.ret);
		KEXPECT_EQ(tlb_single_page_flush_ceiling, c.ceiling);
	}
	char buf[16];
	KEXPECT_EQ(tlbflush_ceiling_read(buf, sizeof(buf)), 2L);
	KEXPECT_STREQ(buf, "8\n");
	tlb_single_page_flush_ceiling = saved;
	void *area = vmalloc(40 * PAGE_SIZE);
	KEXPECT_TRUE(area != nullptr);
	if (!area)
		return;
	const unsigned long a = reinterpret_cast<unsigned long>(area);
	memset(area, 0x11, 40 * PAGE_SIZE);
	flush_tlb_kernel_range(a, a + 33 * PAGE_SIZE);
	flush_tlb_kernel_range(a, a + 34 * PAGE_SIZE);
	KEXPECT_EQ(static_cast<unsigned char *>(area)[39 * PAGE_SIZE], 0x11);
	vfree(area);
}

// The ceiling as the administrator's file in the architecture's debugfs
// directory: written and read back through its file operations, with bad
// numbers, text longer than 31 characters and memory outside user space
// refused and the ceiling left as it was.
KTEST(mm, tlb_flush_ceiling_debugfs_file)
{
	constexpr unsigned long UBUF = ktest_user::USER_BASE + 0x200000;
	char *page = static_cast<char *>(ktest_user::map_user_page(UBUF));
	struct dentry *dir = debugfs_lookup("x86", nullptr);
	struct dentry *e = debugfs_lookup("tlb_single_page_flush_ceiling", arch_debugfs_dir);
	KEXPECT_TRUE(page != nullptr);
	KEXPECT_TRUE(dir != nullptr && dir == arch_debugfs_dir);
	KEXPECT_TRUE(e != nullptr);
	struct file *file = debugfs_test_open("x86/tlb_single_page_flush_ceiling", O_RDWR);
	KEXPECT_FALSE(IS_ERR(file));
	if (!page || !dir || !e || IS_ERR(file))
		return;
	KEXPECT_EQ(e->d_inode->i_mode, S_IFREG | 0600);
	KEXPECT_TRUE(e->d_parent == arch_debugfs_dir);
	dput(e);
	dput(dir);
	const struct file_operations *fops = file->f_op;
	char __user *ubuf = reinterpret_cast<char __user *>(UBUF);
	const unsigned long saved = tlb_single_page_flush_ceiling;
	static const struct {
		const char *text;
		long ret;
		const char *shown;
	} cases[] = {
		{"0x40\n", 5, "64\n"},
		{"-3", -EINVAL, "64\n"},
		{"12abc", -EINVAL, "64\n"},
		{"0000000000000000000000000000017", 31, "15\n"},  // 31 characters, octal
		{"00000000000000000000000000000017", -EINVAL, "15\n"}, // 32
		{"", -EINVAL, "15\n"},
	};
	for (const auto &c : cases) {
		const size_t len = strlen(c.text);
		memcpy(page, c.text, len);
		s64 pos = 0;
		KEXPECT_EQ(fops->write(file, ubuf, len, &pos), static_cast<ssize_t>(c.ret));
		memset(page + 512, 0, 64);
		pos = 0;
		const ssize_t n = fops->read(file, ubuf + 512, 64, &pos);
		KEXPECT_EQ(n, static_cast<ssize_t>(strlen(c.shown)));
		KEXPECT_EQ(pos, static_cast<s64>(n));
		KEXPECT_STREQ(page + 512, c.shown);
	}
	// Short reads continue at the position; past the text there is nothing.
	s64 pos = 1;
	KEXPECT_EQ(fops->read(file, ubuf + 512, 1, &pos), 1);
	KEXPECT_EQ(page[512], '5');
	KEXPECT_EQ(fops->read(file, ubuf + 512, 64, &pos), 1);
	KEXPECT_EQ(fops->read(file, ubuf + 512, 64, &pos), 0);
	char kbuf[8] = "99";
	pos = 0;
	KEXPECT_EQ(fops->write(file, reinterpret_cast<char __user *>(kbuf), 2, &pos), -EFAULT);
	KEXPECT_EQ(fops->read(file, reinterpret_cast<char __user *>(kbuf), sizeof(kbuf), &pos), -EFAULT);
	KEXPECT_EQ(pos, 0LL);
	KEXPECT_EQ(tlb_single_page_flush_ceiling, 15UL);
	tlb_single_page_flush_ceiling = saved;
	fput(file);
}

// A free that may not sleep waits for a work item; the area stays
// registered until it runs, and its pages come back after.
KTEST(mm, vfree_atomic_defers_to_a_work_item)
{
	flush_workqueue(system_unbound_wq);
	const unsigned long pages = vmalloc_nr_pages();
	void *a = vmalloc(3 * PAGE_SIZE);
	void *b = vmalloc(PAGE_SIZE);
	KEXPECT_TRUE(a != nullptr && b != nullptr);
	if (!a || !b)
		return;
	KEXPECT_EQ(vmalloc_nr_pages(), pages + 4);
	vfree_atomic(a);
	vfree_atomic(b);
	vfree_atomic(nullptr);
	KEXPECT_TRUE(find_vm_area(a) != nullptr);
	flush_workqueue(system_unbound_wq);
	KEXPECT_TRUE(find_vm_area(a) == nullptr);
	KEXPECT_TRUE(find_vm_area(b) == nullptr);
	KEXPECT_EQ(vmalloc_nr_pages(), pages);
}
