// Reading the vmalloc window through an iterator (holes, vmap blocks,
// areas that must not be read, short iterators), handing areas to user
// mappings, and the page allocation of large vmalloc requests.
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/ktest_capture.h>
#include <kavro/mm_types.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/string.h>
#include <kavro/uio.h>
#include <kavro/vmalloc.h>
#include <kavro/vmalloc_internal.h>
#include <x86/pgtable.h>

namespace {
constexpr unsigned char POISON = 0xee;

// Reads count bytes at addr into dst, which can take room bytes and is
// poisoned first so that delivered zeros show.
long read_window(char *dst, size_t room, const void *addr, size_t count)
{
	memset(dst, POISON, room);
	struct kvec kv = {dst, room};
	struct iov_iter it;
	iov_iter_kvec(&it, ITER_DEST, &kv, 1, room);
	return vread_iter(&it, static_cast<const char *>(addr), count);
}

bool all_bytes(const char *p, size_t n, unsigned char c)
{
	for (size_t i = 0; i < n; i++)
		if (static_cast<unsigned char>(p[i]) != c)
			return false;
	return true;
}

void fill(void *p, size_t n, unsigned int seed)
{
	auto *b = static_cast<unsigned char *>(p);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<unsigned char>(seed + i * 7 + i / PAGE_SIZE);
}

// A free stretch of the window of the given pages, to place areas in.
unsigned long free_stretch(unsigned long pages)
{
	struct vm_struct *probe = get_vm_area((pages - 1) * PAGE_SIZE, VM_MAP);
	if (!probe)
		return 0;
	const unsigned long s = reinterpret_cast<unsigned long>(probe->addr);
	free_vm_area(probe);
	purge_vmap_area_lazy();
	return s;
}

char *vmalloc_at(unsigned long start, unsigned long end)
{
	return static_cast<char *>(__vmalloc_node_range_noprof(PAGE_SIZE, 1, start, end, GFP_KERNEL, PAGE_KERNEL(), 0,
							      -1, nullptr));
}
} // namespace

KTEST(vmalloc_io, read_delivers_zeros_for_gaps_and_stops_when_the_iterator_is_full)
{
	const unsigned long s = free_stretch(9);
	KEXPECT_NE(s, 0UL);
	if (!s)
		return;
	// [s, s+P): area a, its guard, two free pages, [s+4P, s+5P): area c.
	char *a = vmalloc_at(s, s + 2 * PAGE_SIZE);
	char *c = vmalloc_at(s + 4 * PAGE_SIZE, s + 6 * PAGE_SIZE);
	char *dst = static_cast<char *>(vmalloc(8 * PAGE_SIZE));
	KEXPECT_TRUE(a == reinterpret_cast<char *>(s) && c == reinterpret_cast<char *>(s + 4 * PAGE_SIZE) && dst);
	if (a != reinterpret_cast<char *>(s) || c != reinterpret_cast<char *>(s + 4 * PAGE_SIZE) || !dst)
		return;
	fill(a, PAGE_SIZE, 3);
	fill(c, PAGE_SIZE, 101);

	// From inside a to past c: a's bytes, zeros for the guard and the
	// gap, c's bytes, zeros after the last area.
	KEXPECT_EQ(read_window(dst, 8 * PAGE_SIZE, a + 100, 7 * PAGE_SIZE), static_cast<long>(7 * PAGE_SIZE));
	KEXPECT_EQ(memcmp(dst, a + 100, PAGE_SIZE - 100), 0);
	KEXPECT_TRUE(all_bytes(dst + PAGE_SIZE - 100, 3 * PAGE_SIZE, 0));
	KEXPECT_EQ(memcmp(dst + 4 * PAGE_SIZE - 100, c, PAGE_SIZE), 0);
	KEXPECT_TRUE(all_bytes(dst + 5 * PAGE_SIZE - 100, 2 * PAGE_SIZE + 100, 0));
	KEXPECT_TRUE(all_bytes(dst + 7 * PAGE_SIZE, PAGE_SIZE, POISON));

	// An iterator that cannot take everything ends the read with what it
	// took: in a gap, and inside an area after a gap.
	KEXPECT_EQ(read_window(dst, 10, a + 2 * PAGE_SIZE, 100), 10L);
	KEXPECT_TRUE(all_bytes(dst, 10, 0));
	KEXPECT_EQ(read_window(dst, 100, c - 50, 200), 100L);
	KEXPECT_TRUE(all_bytes(dst, 50, 0));
	KEXPECT_EQ(memcmp(dst + 50, c, 50), 0);
	KEXPECT_EQ(read_window(dst, 100, c + PAGE_SIZE - 20, 200), 100L);
	KEXPECT_EQ(memcmp(dst, c + PAGE_SIZE - 20, 20), 0);
	KEXPECT_TRUE(all_bytes(dst + 20, 80, 0));

	// A freed area is a gap at once, though its range is not yet reused.
	vfree(a);
	KEXPECT_EQ(read_window(dst, PAGE_SIZE, a, PAGE_SIZE), static_cast<long>(PAGE_SIZE));
	KEXPECT_TRUE(all_bytes(dst, PAGE_SIZE, 0));

	// A read that would wrap around the address space ends at its top.
	KEXPECT_EQ(read_window(dst, 2 * PAGE_SIZE, reinterpret_cast<void *>(0UL - PAGE_SIZE), 2 * PAGE_SIZE),
		   static_cast<long>(PAGE_SIZE));
	KEXPECT_TRUE(all_bytes(dst + PAGE_SIZE, PAGE_SIZE, POISON));
	vfree(c);
	vfree(dst);
}

KTEST(vmalloc_io, read_of_areas_that_hold_no_readable_memory_gives_zeros)
{
	struct page *pg = alloc_pages(GFP_KERNEL, 0);
	char *dst = static_cast<char *>(vmalloc(PAGE_SIZE));
	KEXPECT_TRUE(pg && dst);
	if (!pg || !dst)
		return;
	fill(page_address(pg), PAGE_SIZE, 55);
	const struct {
		unsigned long flags;
		bool readable;
	} cases[] = {
		{VM_MAP, true},
		{VM_IOREMAP, false},
		{VM_SPARSE, false},
		{VM_ALLOC | VM_UNINITIALIZED, false},
	};
	for (const auto &tc : cases) {
		struct vm_struct *vm = get_vm_area(PAGE_SIZE, tc.flags);
		KEXPECT_TRUE(vm != nullptr);
		if (!vm)
			continue;
		const unsigned long a = reinterpret_cast<unsigned long>(vm->addr);
		KEXPECT_EQ(vmap_pages_range(a, a + PAGE_SIZE, PAGE_KERNEL(), &pg, PAGE_SHIFT), 0);
		KEXPECT_EQ(read_window(dst, PAGE_SIZE, vm->addr, PAGE_SIZE), static_cast<long>(PAGE_SIZE));
		if (tc.readable)
			KEXPECT_EQ(memcmp(dst, page_address(pg), PAGE_SIZE), 0);
		else
			KEXPECT_TRUE(all_bytes(dst, PAGE_SIZE, 0));
		free_vm_area(vm);
	}
	vfree(dst);
	__free_pages(pg, 0);
}

KTEST(vmalloc_io, read_of_map_ram_areas_takes_the_pages_in_use)
{
	struct page *pages[33];
	struct page *own[5];
	for (unsigned int i = 0; i < 5; i++) {
		own[i] = alloc_pages(GFP_KERNEL, 0);
		KEXPECT_TRUE(own[i] != nullptr);
		if (!own[i])
			return;
		fill(page_address(own[i]), PAGE_SIZE, 10 * i + 1);
	}
	for (unsigned int i = 0; i < 33; i++)
		pages[i] = own[i % 5];
	char *dst = static_cast<char *>(vmalloc(6 * PAGE_SIZE));
	char *m = static_cast<char *>(vm_map_ram(own, 4, -1));
	char *x = static_cast<char *>(vm_map_ram(own + 4, 1, -1));
	KEXPECT_TRUE(dst && m && x == m + 4 * PAGE_SIZE);
	if (!dst || !m || x != m + 4 * PAGE_SIZE)
		return;
	auto page_bytes = [&](unsigned int i) { return static_cast<char *>(page_address(own[i])); };

	// A read that starts inside a run of used pages continues from there.
	KEXPECT_EQ(read_window(dst, PAGE_SIZE, m + 2 * PAGE_SIZE + 10, PAGE_SIZE), static_cast<long>(PAGE_SIZE));
	KEXPECT_EQ(memcmp(dst, page_bytes(2) + 10, PAGE_SIZE - 10), 0);
	KEXPECT_EQ(memcmp(dst + PAGE_SIZE - 10, page_bytes(3), 10), 0);

	// Pages given back read as zeros, the one still in use as itself,
	// the block's never-used pages as zeros.
	vm_unmap_ram(m, 4);
	KEXPECT_EQ(read_window(dst, 6 * PAGE_SIZE, m, 6 * PAGE_SIZE), static_cast<long>(6 * PAGE_SIZE));
	KEXPECT_TRUE(all_bytes(dst, 4 * PAGE_SIZE, 0));
	KEXPECT_EQ(memcmp(dst + 4 * PAGE_SIZE, page_bytes(4), PAGE_SIZE), 0);
	KEXPECT_TRUE(all_bytes(dst + 5 * PAGE_SIZE, PAGE_SIZE, 0));
	vm_unmap_ram(x, 1);

	// A mapping too large for a block is an area of its own, read whole.
	char *big = static_cast<char *>(vm_map_ram(pages, 33, -1));
	KEXPECT_TRUE(big != nullptr);
	if (big) {
		KEXPECT_EQ(read_window(dst, 2 * PAGE_SIZE, big + 31 * PAGE_SIZE + 5, 2 * PAGE_SIZE),
			   static_cast<long>(2 * PAGE_SIZE));
		KEXPECT_EQ(memcmp(dst, page_bytes(31 % 5) + 5, PAGE_SIZE - 5), 0);
		KEXPECT_EQ(memcmp(dst + PAGE_SIZE - 5, page_bytes(32 % 5), PAGE_SIZE), 0);
		KEXPECT_TRUE(all_bytes(dst + 2 * PAGE_SIZE - 5, 5, 0));
		vm_unmap_ram(big, 33);
	}
	vfree(dst);
	for (auto *pg : own)
		__free_pages(pg, 0);
}

namespace {
// The page mapped at uaddr of a scratch address space, or null.
struct page *page_at(struct mm_struct *mm, unsigned long uaddr)
{
	const u64 pte = read_user_pte(mm, uaddr);
	return (pte & _PAGE_PRESENT) ? pfn_to_page(pte_pfn(pte)) : nullptr;
}

// A scratch address space with one private mapping of three pages at u,
// and the mapping lock held for writing.
struct vm_area_struct *scratch_mapping(struct mm_struct *mm, unsigned long u)
{
	unsigned long populate;
	mmap_write_lock(mm);
	if (mm_do_mmap(mm, nullptr, u, 3 * PAGE_SIZE, 3, 0x32, 0, 0, &populate) != u)
		return nullptr;
	return vma_lookup(mm, u);
}
} // namespace

KTEST(vmalloc_io, remap_checks_the_area_and_inserts_every_page_in_order)
{
	char *p = static_cast<char *>(vmalloc_user(3 * PAGE_SIZE));
	char *plain = static_cast<char *>(vmalloc(PAGE_SIZE));
	char *low = static_cast<char *>(vmalloc_32_user(PAGE_SIZE));
	KEXPECT_TRUE(p && plain && low);
	if (!p || !plain || !low)
		return;
	// User-mappable areas come zeroed.
	KEXPECT_TRUE(all_bytes(p, 3 * PAGE_SIZE, 0) && all_bytes(low, PAGE_SIZE, 0));
	KEXPECT_TRUE(find_vm_area(low)->flags & VM_USERMAP);

	const unsigned long u = 0x10000000UL;
	struct mm_struct *mm = mm_alloc();
	struct vm_area_struct *vma = mm ? scratch_mapping(mm, u) : nullptr;
	KEXPECT_TRUE(vma != nullptr);
	if (!vma) {
		if (mm) {
			mmap_write_unlock(mm);
			mmput(mm);
		}
		vfree(p);
		vfree(plain);
		vfree(low);
		return;
	}
	const unsigned long flags = vma->vm_flags;

	const struct {
		unsigned long uaddr;
		void *kaddr;
		unsigned long pgoff, size;
	} refused[] = {
		{u, p + 8, 0, PAGE_SIZE},                           // kernel address not page-aligned
		{u + 8, p, 0, PAGE_SIZE},                           // user address not page-aligned
		{u, plain, 0, PAGE_SIZE},                           // not a user-mappable area
		{u, reinterpret_cast<void *>(0xC0000000UL), 0, 4096}, // the direct map, not an area
		{u, p, 1, ~0UL - 100},                              // the size wraps when rounded up
		{u, p, 0x80000, 0x80001000UL},                      // offset + size wraps
		{u, p, ~0UL >> 2, PAGE_SIZE},                       // page offset too large
		{u, p, 1, 3 * PAGE_SIZE},                           // beyond the area
		{u, p, 3, 1},                                       // the guard page
		{u, p + PAGE_SIZE, 0, 3 * PAGE_SIZE},               // from inside, beyond the area
	};
	for (const auto &tc : refused) {
		KEXPECT_EQ(remap_vmalloc_range_partial(vma, tc.uaddr, tc.kaddr, tc.pgoff, tc.size), -EINVAL);
		KEXPECT_TRUE(page_at(mm, u) == nullptr);
	}
	KEXPECT_EQ(vma->vm_flags, flags);

	// The whole mapping, page by page in order; the mapping now mixes
	// pages in.
	KEXPECT_EQ(remap_vmalloc_range(vma, p, 0), 0);
	for (unsigned int i = 0; i < 3; i++)
		KEXPECT_TRUE(page_at(mm, u + i * PAGE_SIZE) == vmalloc_to_page(p + i * PAGE_SIZE));
	KEXPECT_EQ(vma->vm_flags, flags | VM_MIXEDMAP | VM_DONTEXPAND | VM_DONTDUMP);
	KEXPECT_EQ(static_cast<long>(percpu_counter_sum(&mm->rss_stat[MM_FILEPAGES])), 3L);

	// An occupied slot ends the call with -EBUSY after the pages before it.
	zap_page_range_single(vma, u, PAGE_SIZE);
	KEXPECT_TRUE(page_at(mm, u) == nullptr);
	KEXPECT_EQ(remap_vmalloc_range_partial(vma, u, p, 1, 2 * PAGE_SIZE - 100), -EBUSY);
	KEXPECT_TRUE(page_at(mm, u) == vmalloc_to_page(p + PAGE_SIZE));

	// A part that starts inside the area counts from there.
	zap_page_range_single(vma, u, 3 * PAGE_SIZE);
	KEXPECT_EQ(remap_vmalloc_range_partial(vma, u, p + PAGE_SIZE, 1, PAGE_SIZE), 0);
	KEXPECT_TRUE(page_at(mm, u) == vmalloc_to_page(p + 2 * PAGE_SIZE));
	KEXPECT_TRUE(page_at(mm, u + PAGE_SIZE) == nullptr);

	// Anonymous pages are refused; outside the mapping is a fault.
	struct page *anon = alloc_page(GFP_KERNEL);
	if (anon) {
		anon->mapping = 1;
		KEXPECT_EQ(vm_insert_page(vma, u + PAGE_SIZE, anon), -EINVAL);
		anon->mapping = 0;
		__free_pages(anon, 0);
	}
	KEXPECT_EQ(vm_insert_page(vma, u + 3 * PAGE_SIZE, vmalloc_to_page(p)), -EFAULT);

	mmap_write_unlock(mm);
	mmput(mm);
	// The pages are the area's again alone.
	KEXPECT_EQ(atomic_read(&vmalloc_to_page(p)->_refcount), 1);
	vfree(p);
	vfree(plain);
	vfree(low);
}

KTEST(vmalloc_io, multi_batch_allocation_maps_distinct_pages_and_gives_them_back)
{
	// 256 pages: three bulk batches, the last one short of a full 100.
	const unsigned long counted = vmalloc_nr_pages();
	const unsigned int nr = 256;
	char *p = static_cast<char *>(vmalloc(nr * PAGE_SIZE));
	KEXPECT_TRUE(p != nullptr);
	if (!p)
		return;
	struct vm_struct *vm = find_vm_area(p);
	KEXPECT_TRUE(vm && vm->nr_pages == nr);
	KEXPECT_EQ(vmalloc_nr_pages(), counted + nr);
	for (unsigned int i = 0; i < nr; i++)
		*reinterpret_cast<unsigned int *>(p + i * PAGE_SIZE) = i * 2654435761U;
	bool distinct = true, in_order = true;
	for (unsigned int i = 0; i < nr; i++) {
		distinct &= *reinterpret_cast<unsigned int *>(p + i * PAGE_SIZE) == i * 2654435761U;
		in_order &= vm && vmalloc_to_page(p + i * PAGE_SIZE) == vm->pages[i];
	}
	KEXPECT_TRUE(distinct);
	KEXPECT_TRUE(in_order);
	vfree(p);
	KEXPECT_EQ(vmalloc_nr_pages(), counted);
}

// A request for nearly all memory that may not retry runs the bulk batches
// dry, finishes page by page, fails, reports what it got and gives every
// page back. Only where the window can hold such an area.
KTEST(vmalloc_io, request_beyond_free_memory_fails_and_leaks_nothing)
{
	const unsigned long total = totalram_pages();
	const unsigned long window = (VMALLOC_END() - VMALLOC_START()) >> PAGE_SHIFT;
	if (2 * total + 1024 > window)
		return;
	const unsigned long counted = vmalloc_nr_pages();
	purge_vmap_area_lazy();
	drain_all_pages(nullptr);
	const unsigned long free_before = nr_free_pages();

	ktest_log::capture_start();
	void *p = __vmalloc_noprof((total - 1) * PAGE_SIZE, GFP_KERNEL | __GFP_NORETRY);
	ktest_log::capture_stop();
	KEXPECT_TRUE(p == nullptr);
	KEXPECT_TRUE(strstr(ktest_log::captured, "vmalloc error: size ") != nullptr);
	KEXPECT_TRUE(strstr(ktest_log::captured, ", failed to allocate pages") != nullptr);
	KEXPECT_EQ(vmalloc_nr_pages(), counted);

	purge_vmap_area_lazy();
	drain_all_pages(nullptr);
	const unsigned long free_after = nr_free_pages();
	// Other work may hold a few pages meanwhile; a leak would be most of
	// memory.
	KEXPECT_TRUE(free_after + 256 >= free_before);
}
