// Address spaces on the processor: faults on a scratch address space (zero
// page, anonymous page, copy-on-write after duplication), teardown back to
// the baseline, the mapping calls and their argument checks, munmap, brk
// and mprotect, and the copy that cannot read its source.
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/maccess.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/mmzone.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/swap.h>
#include <kavro/task_struct.h>
#include <kavro/vmstat.h>
#include <kavro/workqueue.h>
#include <x86/pgtable.h>
#include <x86/ptrace.h>
#include <x86/tlbflush.h>
#include <x86/syscall.h>
#include "free_pages.h"
#include "scratch_mm.h"
#include "unprivileged.h"

namespace {
using ktest_mm::fault;
using ktest_mm::mapped_page;
using ktest_mm::scratch_mm;
constexpr unsigned long PROT_READ = 1, PROT_WRITE = 2;
constexpr unsigned long MAP_SHARED = 0x1, MAP_PRIVATE = 0x2, MAP_FIXED = 0x10, MAP_ANON = 0x20,
			MAP_FIXED_NOREPLACE = 0x100000;

unsigned long map(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long prot,
		  unsigned long flags)
{
	unsigned long populate;
	mmap_write_lock(mm);
	const unsigned long ret = mm_do_mmap(mm, nullptr, addr, len, prot, flags, 0, 0, &populate);
	mmap_write_unlock(mm);
	return ret;
}

int unmap(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	mmap_write_lock(mm);
	const int ret = do_munmap(mm, addr, len, nullptr);
	mmap_write_unlock(mm);
	return ret;
}

u32 peek(struct mm_struct *mm, unsigned long addr)
{
	struct page *page = mapped_page(mm, addr);
	if (!page)
		return 0xdeadbeef;
	auto *p = static_cast<u32 *>(kmap_local_page(page));
	const u32 v = p[(addr & ~PAGE_MASK) / 4];
	kunmap_local_page(p);
	return v;
}

void poke(struct mm_struct *mm, unsigned long addr, u32 value)
{
	struct page *page = mapped_page(mm, addr);
	if (!page)
		return;
	auto *p = static_cast<u32 *>(kmap_local_page(page));
	p[(addr & ~PAGE_MASK) / 4] = value;
	kunmap_local_page(p);
}

long anon_pages(struct mm_struct *mm) { return static_cast<long>(percpu_counter_sum(&mm->rss_stat[MM_ANONPAGES])); }

int vma_count(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	int n = 0;
	mmap_read_lock(mm);
	for (struct vm_area_struct *v = find_vma(mm, start); v && v->start_addr < end; v = find_vma(mm, v->end_addr))
		n++;
	mmap_read_unlock(mm);
	return n;
}

// What the whole fault scenario checks; run twice, the first time only to
// warm the caches it allocates from.
struct scenario_result {
	bool zero_page_read, anon_write, shared_after_dup, each_keeps_own, reused_after_copy;
	long parent_anon, child_anon;
};

struct scenario_result run_scenario()
{
	struct scenario_result r = {};
	struct mm_struct *mm = scratch_mm();
	if (!mm)
		return r;
	const unsigned long addr = map(mm, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON);

	// A read faults in the zero page, read-only.
	const vm_fault_t read_fault = fault(mm, addr, 0);
	const u64 zero_pte = read_user_pte(mm, addr);
	r.zero_page_read = read_fault == 0 && (zero_pte & _PAGE_PRESENT) && pte_pfn(zero_pte) == zero_pfn &&
			   !(zero_pte & _PAGE_RW) && anon_pages(mm) == 0 && peek(mm, addr) == 0;

	// A write makes one anonymous page, writable, copied from zeros.
	const vm_fault_t write_fault = fault(mm, addr, FAULT_FLAG_WRITE);
	const u64 anon_pte = read_user_pte(mm, addr);
	r.anon_write = write_fault == 0 && (anon_pte & _PAGE_RW) && pte_pfn(anon_pte) != zero_pfn &&
		       anon_pages(mm) == 1 && peek(mm, addr) == 0;
	poke(mm, addr, 0x1234);

	// Duplication shares the page read-only on both sides.
	struct mm_struct *child = dup_mm(nullptr, mm);
	if (!child) {
		mmput(mm);
		return r;
	}
	const u64 p_pte = read_user_pte(mm, addr), c_pte = read_user_pte(child, addr);
	r.shared_after_dup = pte_pfn(p_pte) == pte_pfn(c_pte) && !(p_pte & _PAGE_RW) && !(c_pte & _PAGE_RW) &&
			     !(c_pte & _PAGE_ACCESSED) && anon_pages(child) == 1;

	// The child's write copies; the parent's then reuses its page.
	fault(child, addr, FAULT_FLAG_WRITE);
	const bool copied = peek(child, addr) == 0x1234;
	poke(child, addr, 0x5678);
	fault(mm, addr, FAULT_FLAG_WRITE);
	r.reused_after_copy = pte_pfn(read_user_pte(mm, addr)) == pte_pfn(p_pte) &&
			      pte_pfn(read_user_pte(child, addr)) != pte_pfn(p_pte) &&
			      (read_user_pte(mm, addr) & _PAGE_RW) && (read_user_pte(child, addr) & _PAGE_RW);
	r.each_keeps_own = copied && peek(mm, addr) == 0x1234 && peek(child, addr) == 0x5678;
	r.parent_anon = anon_pages(mm);
	r.child_anon = anon_pages(child);
	mmput(child);
	mmput(mm);
	return r;
}
// Ends the log capture of a release and checks it reported nothing and
// gave back every page and page table counted before.
void expect_clean_release(struct ktest *__kt, unsigned long free_before, unsigned long tables_before)
{
	ktest_log::capture_stop();
	ktest_log::captured[ktest_log::captured_len < sizeof(ktest_log::captured) ? ktest_log::captured_len
										     : sizeof(ktest_log::captured) - 1] = '\0';
	KEXPECT_TRUE(strstr(ktest_log::captured, "BUG: Bad rss-counter state") == nullptr);
	KEXPECT_TRUE(strstr(ktest_log::captured, "BUG: non-zero pgtables_bytes") == nullptr);
	KEXPECT_TRUE(strstr(ktest_log::captured, "Bad page") == nullptr);
	rcu_barrier();
	KEXPECT_EQ(global_node_page_state(NR_PAGETABLE), tables_before);
	KEXPECT_EQ(exact_free_pages(), free_before);
}
} // namespace

// A read faults in the zero page, a write makes one anonymous page, after
// duplication each side keeps its own value, and releasing both address
// spaces gives back every page and page table without a counter report.
KTEST(vm, fault_duplicate_and_release)
{
	run_scenario();
	rcu_barrier();
	const unsigned long free_before = exact_free_pages();
	const unsigned long tables_before = global_node_page_state(NR_PAGETABLE);

	ktest_log::capture_start();
	const struct scenario_result r = run_scenario();
	expect_clean_release(__kt, free_before, tables_before);
	KEXPECT_TRUE(r.zero_page_read);
	KEXPECT_TRUE(r.anon_write);
	KEXPECT_TRUE(r.shared_after_dup);
	KEXPECT_TRUE(r.reused_after_copy);
	KEXPECT_TRUE(r.each_keeps_own);
	KEXPECT_EQ(r.parent_anon, 1L);
	KEXPECT_EQ(r.child_anon, 1L);
}

// The mapping call's argument checks: a zero length, a length whose
// rounding wraps, and fixed-no-replace over a mapping, which stays.
KTEST(vm, mmap_argument_checks)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long rw = PROT_READ | PROT_WRITE, priv = MAP_PRIVATE | MAP_ANON;
	KEXPECT_EQ(static_cast<long>(map(mm, 0, 0, rw, priv)), -EINVAL);
	KEXPECT_EQ(static_cast<long>(map(mm, 0, 0xFFFFF001, rw, priv)), -ENOMEM);
	const unsigned long a = map(mm, 0x50000000, 4 * PAGE_SIZE, rw, priv | MAP_FIXED);
	KEXPECT_EQ(a, 0x50000000UL);
	fault(mm, a + PAGE_SIZE, FAULT_FLAG_WRITE);
	poke(mm, a + PAGE_SIZE, 77);
	KEXPECT_EQ(static_cast<long>(map(mm, a + PAGE_SIZE, PAGE_SIZE, PROT_READ, priv | MAP_FIXED_NOREPLACE)), -EEXIST);
	KEXPECT_EQ(peek(mm, a + PAGE_SIZE), 77U);
	KEXPECT_EQ(vma_count(mm, 0, TASK_SIZE), 1);
	KEXPECT_EQ(mm->total_pages, 4UL);
	// Plain fixed replaces it: the page is gone, the middle has its own flags.
	KEXPECT_EQ(map(mm, a + PAGE_SIZE, PAGE_SIZE, PROT_READ, priv | MAP_FIXED), a + PAGE_SIZE);
	KEXPECT_EQ(read_user_pte(mm, a + PAGE_SIZE), 0ULL);
	KEXPECT_EQ(anon_pages(mm), 0L);
	KEXPECT_EQ(vma_count(mm, 0, TASK_SIZE), 3);
	KEXPECT_EQ(mm->total_pages, 4UL);
	// Shared anonymous memory, other types and a hint below the floor.
	KEXPECT_EQ(static_cast<long>(map(mm, 0, PAGE_SIZE, rw, MAP_ANON | 0x3)), -EINVAL);
	KEXPECT_EQ(static_cast<long>(map(mm, 0, PAGE_SIZE, rw, MAP_ANON | 0x8)), -EOPNOTSUPP);
	KEXPECT_EQ(static_cast<long>(map(mm, 0, PAGE_SIZE, rw, MAP_ANON | MAP_SHARED | 0x100)), -EINVAL);
	const unsigned long low = map(mm, 0x800, PAGE_SIZE, rw, priv);
	KEXPECT_TRUE(low >= mmap_min_addr && !(low & ~PAGE_MASK));
	mmput(mm);
}

// The free-range search in both directions keeps the guard gap below a
// stack mapping but packs against any other mapping.
KTEST(vm, unmapped_area_search)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long rw = PROT_READ | PROT_WRITE, priv = MAP_PRIVATE | MAP_ANON;
	// Bottom-up from the base.
	const unsigned long a = map(mm, 0, PAGE_SIZE, rw, priv);
	const unsigned long b = map(mm, 0, PAGE_SIZE, rw, priv);
	KEXPECT_EQ(a, TASK_UNMAPPED_BASE);
	KEXPECT_EQ(b, TASK_UNMAPPED_BASE + PAGE_SIZE);
	// A stack below the top: nothing within the gap beneath it.
	const unsigned long stack = 0xB0000000;
	KEXPECT_EQ(map(mm, stack, 16 * PAGE_SIZE, rw, priv | MAP_FIXED | 0x100), stack);

	set_bit(MMF_TOPDOWN, &mm->mm_flags);
	mm->search_base = stack + 16 * PAGE_SIZE;
	const unsigned long t = map(mm, 0, PAGE_SIZE, rw, priv);
	KEXPECT_EQ(t, stack - stack_guard_gap - PAGE_SIZE);
	// Right below an ordinary mapping, with no gap.
	const unsigned long u = map(mm, 0, PAGE_SIZE, rw, priv);
	KEXPECT_EQ(u, t - PAGE_SIZE);
	// A full area below the base falls back to the upper area bottom-up.
	mm->search_base = 2 * PAGE_SIZE;
	const unsigned long v = map(mm, 0, 2 * PAGE_SIZE, rw, priv);
	KEXPECT_EQ(v, b + PAGE_SIZE);
	mmput(mm);
}

// munmap: a range without mappings, the middle of one mapping (three
// pieces become two plus a hole), and the map-count limit that refuses to
// split one mapping in two.
KTEST(vm, munmap_split_and_merge)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long rw = PROT_READ | PROT_WRITE, priv = MAP_PRIVATE | MAP_ANON;
	const unsigned long a = map(mm, 0x50000000, 8 * PAGE_SIZE, rw, priv | MAP_FIXED);
	for (unsigned long i = 0; i < 8; i++)
		fault(mm, a + i * PAGE_SIZE, FAULT_FLAG_WRITE);
	KEXPECT_EQ(anon_pages(mm), 8L);
	KEXPECT_EQ(unmap(mm, 0x60000000, PAGE_SIZE), 0);
	KEXPECT_EQ(unmap(mm, a + 1, PAGE_SIZE), -EINVAL);
	KEXPECT_EQ(unmap(mm, a, 0), -EINVAL);

	// At the limit the middle cannot be cut out, a whole mapping can go.
	const int saved = sysctl_max_map_count;
	sysctl_max_map_count = mm->mapping_count;
	KEXPECT_EQ(unmap(mm, a + 2 * PAGE_SIZE, 2 * PAGE_SIZE), -ENOMEM);
	KEXPECT_EQ(vma_count(mm, 0, TASK_SIZE), 1);
	sysctl_max_map_count = saved;

	KEXPECT_EQ(unmap(mm, a + 2 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
	KEXPECT_EQ(vma_count(mm, 0, TASK_SIZE), 2);
	KEXPECT_EQ(anon_pages(mm), 6L);
	KEXPECT_EQ(mm->total_pages, 6UL);
	KEXPECT_EQ(read_user_pte(mm, a + 2 * PAGE_SIZE), 0ULL);
	KEXPECT_TRUE(read_user_pte(mm, a + 4 * PAGE_SIZE) & _PAGE_PRESENT);

	// Filling the hole with the same flags joins all three into one.
	// The neighbours' chains hold one link each: the new range, without
	// anonymous pages of its own, joins them.
	KEXPECT_EQ(map(mm, a + 2 * PAGE_SIZE, 2 * PAGE_SIZE, rw, priv | MAP_FIXED), a + 2 * PAGE_SIZE);
	KEXPECT_EQ(vma_count(mm, 0, TASK_SIZE), 1);
	KEXPECT_EQ(mm->mapping_count, 1);
	KEXPECT_EQ(anon_pages(mm), 6L);
	struct mm_struct *fresh = scratch_mm();
	if (fresh) {
		// Two untouched neighbours and the range between merge into one.
		map(fresh, 0x50000000, PAGE_SIZE, rw, priv | MAP_FIXED);
		map(fresh, 0x50002000, PAGE_SIZE, rw, priv | MAP_FIXED);
		KEXPECT_EQ(vma_count(fresh, 0, TASK_SIZE), 2);
		map(fresh, 0x50001000, PAGE_SIZE, rw, priv | MAP_FIXED);
		KEXPECT_EQ(vma_count(fresh, 0, TASK_SIZE), 1);
		KEXPECT_EQ(fresh->mapping_count, 1);
		mmput(fresh);
	}
	mmput(mm);
}

// Unmapping the head or the tail of a mapping keeps the page table the
// rest still uses; unmapping the rest frees it.
KTEST(vm, partial_unmaps_keep_shared_tables)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long a = 0x50000000;
	KEXPECT_EQ(map(mm, a, 8 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON | MAP_FIXED), a);
	for (unsigned long i = 0; i < 8; i++) {
		fault(mm, a + i * PAGE_SIZE, FAULT_FLAG_WRITE);
		poke(mm, a + i * PAGE_SIZE, 100 + static_cast<u32>(i));
	}
	// The tail: nothing after it, the head before it in the same table.
	KEXPECT_EQ(unmap(mm, a + 6 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
	// The head: nothing before it, the middle after it.
	KEXPECT_EQ(unmap(mm, a, 2 * PAGE_SIZE), 0);
	KEXPECT_EQ(atomic_long_read(&mm->page_table_bytes), static_cast<long>(PAGE_SIZE));
	for (unsigned long i = 2; i < 6; i++)
		KEXPECT_EQ(peek(mm, a + i * PAGE_SIZE), 100 + static_cast<u32>(i));
	KEXPECT_EQ(anon_pages(mm), 4L);
	KEXPECT_EQ(unmap(mm, a + 2 * PAGE_SIZE, 4 * PAGE_SIZE), 0);
	KEXPECT_EQ(atomic_long_read(&mm->page_table_bytes), 0L);
	// A table two megabytes away from the one left in use is freed.
	KEXPECT_EQ(map(mm, a, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON | MAP_FIXED), a);
	KEXPECT_EQ(map(mm, a + 2 * PMD_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON | MAP_FIXED),
		   a + 2 * PMD_SIZE);
	fault(mm, a, FAULT_FLAG_WRITE);
	fault(mm, a + 2 * PMD_SIZE, FAULT_FLAG_WRITE);
	KEXPECT_EQ(unmap(mm, a + 2 * PMD_SIZE, PAGE_SIZE), 0);
	KEXPECT_EQ(atomic_long_read(&mm->page_table_bytes), static_cast<long>(PAGE_SIZE));
	KEXPECT_TRUE(read_user_pte(mm, a) & _PAGE_PRESENT);
	mmput(mm);
}

// brk: below its start the old break stands; growing maps, the same page
// only moves the break, shrinking unmaps.
KTEST(vm, brk_moves_the_break)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	mm->brk_start = mm->brk_end = 0x08100000;
	KEXPECT_EQ(mm_brk(mm, 0x08000000), 0x08100000UL);
	KEXPECT_EQ(mm_brk(mm, 0x08103000), 0x08103000UL);
	KEXPECT_EQ(vma_count(mm, 0, TASK_SIZE), 1);
	KEXPECT_EQ(mm->data_pages, 3UL);
	KEXPECT_EQ(mm_brk(mm, 0x08102800), 0x08102800UL);
	KEXPECT_EQ(mm->brk_end, 0x08102800UL);
	KEXPECT_EQ(mm->total_pages, 3UL);
	KEXPECT_EQ(fault(mm, 0x08102000, FAULT_FLAG_WRITE), 0U);
	KEXPECT_EQ(mm_brk(mm, 0x08101000), 0x08101000UL);
	KEXPECT_EQ(mm->total_pages, 1UL);
	KEXPECT_EQ(read_user_pte(mm, 0x08102000), 0ULL);
	KEXPECT_EQ(anon_pages(mm), 0L);
	// Growing again extends the same mapping.
	KEXPECT_EQ(mm_brk(mm, 0x08104000), 0x08104000UL);
	KEXPECT_EQ(vma_count(mm, 0, TASK_SIZE), 1);
	// A mapping in the way stops it.
	map(mm, 0x08106000, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANON | MAP_FIXED);
	KEXPECT_EQ(mm_brk(mm, 0x08107000), 0x08104000UL);
	mmput(mm);
}

// mprotect of the middle of a mapping makes three, the entries of the
// middle lose write, and restoring the protection merges them back.
KTEST(vm, mprotect_splits_and_merges)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long rw = PROT_READ | PROT_WRITE, priv = MAP_PRIVATE | MAP_ANON;
	const unsigned long a = map(mm, 0x50000000, 4 * PAGE_SIZE, rw, priv | MAP_FIXED);
	for (unsigned long i = 0; i < 4; i++)
		fault(mm, a + i * PAGE_SIZE, FAULT_FLAG_WRITE);
	KEXPECT_EQ(mm_mprotect(mm, a, 0, PROT_READ), 0);
	KEXPECT_EQ(mm_mprotect(mm, a, PAGE_SIZE, 0x10), -EINVAL);
	KEXPECT_EQ(mm_mprotect(mm, a + 1, PAGE_SIZE, PROT_READ), -EINVAL);
	KEXPECT_EQ(mm_mprotect(mm, a + PAGE_SIZE, 2 * PAGE_SIZE, PROT_READ), 0);
	KEXPECT_EQ(vma_count(mm, 0, TASK_SIZE), 3);
	KEXPECT_FALSE(read_user_pte(mm, a + PAGE_SIZE) & _PAGE_RW);
	KEXPECT_TRUE(read_user_pte(mm, a) & _PAGE_RW);
	// A write to the read-only middle is refused by the fault path's caller;
	// a read still works.
	KEXPECT_EQ(fault(mm, a + PAGE_SIZE, 0), 0U);
	// Back to read-write: one mapping, the exclusive pages writable again.
	KEXPECT_EQ(mm_mprotect(mm, a + PAGE_SIZE, 2 * PAGE_SIZE, rw), 0);
	KEXPECT_EQ(vma_count(mm, 0, TASK_SIZE), 1);
	KEXPECT_TRUE(read_user_pte(mm, a + PAGE_SIZE) & _PAGE_RW);
	// A hole after the first mapping: the part before it changed, -ENOMEM.
	map(mm, a + 5 * PAGE_SIZE, PAGE_SIZE, rw, priv | MAP_FIXED);
	KEXPECT_EQ(mm_mprotect(mm, a, 6 * PAGE_SIZE, PROT_READ), -ENOMEM);
	KEXPECT_FALSE(read_user_pte(mm, a) & _PAGE_RW);
	mmput(mm);
}

// A copy-on-write fault whose source frame cannot be read fails with a bus
// error instead of mapping a page of zeros, and leaves the entry alone.
KTEST(vm, cow_copy_failure_is_a_bus_error)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	// An address this task's own page tables do not map.
	const unsigned long a = 0xA0000000;
	u32 probe;
	KEXPECT_TRUE(copy_from_user_nofault(&probe, reinterpret_cast<const void __user *>(a), 4) != 0);
	KEXPECT_EQ(map(mm, a, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON | MAP_FIXED), a);
	// The second page gives the mapping its anonymous record up front.
	KEXPECT_EQ(fault(mm, a + PAGE_SIZE, FAULT_FLAG_WRITE), 0U);
	KEXPECT_EQ(fault(mm, a, 0), 0U);
	// Turn the zero-page entry into a raw frame without a page descriptor.
	struct page *frame = alloc_page(GFP_KERNEL);
	KEXPECT_TRUE(frame != nullptr);
	if (frame) {
		u64 *pmd = pmd_of(mm, a);
		u64 *pte = pte_offset_map(*pmd, a);
		const u64 raw = (static_cast<u64>(page_to_pfn(frame)) << PAGE_SHIFT) | _PAGE_PRESENT | _PAGE_USER | PTE_SPECIAL;
		*pte = raw;
		pte_unmap(pte);
		const unsigned long free_before = exact_free_pages();
		KEXPECT_EQ(fault(mm, a, FAULT_FLAG_WRITE), static_cast<vm_fault_t>(VM_FAULT_SIGBUS));
		KEXPECT_EQ(read_user_pte(mm, a), raw);
		KEXPECT_EQ(anon_pages(mm), 1L);
		KEXPECT_EQ(exact_free_pages(), free_before);
		__free_pages(frame, 0);
	}
	mmput(mm);
}

namespace {
// Pages behind entries that lost every access right still belong to the
// mapping and go back with it.
void protnone_round()
{
	struct mm_struct *mm = scratch_mm();
	if (!mm)
		return;
	const unsigned long a = map(mm, 0x50000000, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON | MAP_FIXED);
	fault(mm, a, FAULT_FLAG_WRITE);
	fault(mm, a + PAGE_SIZE, FAULT_FLAG_WRITE);
	mm_mprotect(mm, a, 2 * PAGE_SIZE, 0);
	mmput(mm);
}
} // namespace

KTEST(vm, pages_without_access_rights_are_released)
{
	protnone_round();
	rcu_barrier();
	const unsigned long free_before = exact_free_pages();
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long a = map(mm, 0x50000000, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON | MAP_FIXED);
	fault(mm, a, FAULT_FLAG_WRITE);
	fault(mm, a + PAGE_SIZE, FAULT_FLAG_WRITE);
	KEXPECT_EQ(mm_mprotect(mm, a, 2 * PAGE_SIZE, 0), 0);
	const u64 pte = read_user_pte(mm, a);
	KEXPECT_FALSE(pte & _PAGE_PRESENT);
	KEXPECT_TRUE(pte_pfn(pte) != 0);
	KEXPECT_EQ(anon_pages(mm), 2L);
	mmput(mm);
	rcu_barrier();
	KEXPECT_EQ(exact_free_pages(), free_before);
}

// A raw frame that can be read through the faulting address space is
// copied into the new page.
KTEST(vm, cow_copy_of_a_raw_frame)
{
	struct mm_struct *mm = scratch_mm();
	struct page *frame = alloc_page(GFP_KERNEL);
	KEXPECT_TRUE(mm != nullptr && frame != nullptr);
	if (!mm || !frame) {
		if (mm)
			mmput(mm);
		if (frame)
			__free_pages(frame, 0);
		return;
	}
	const unsigned long a = 0xA0000000;
	KEXPECT_EQ(map(mm, a, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON | MAP_FIXED), a);
	KEXPECT_EQ(fault(mm, a, 0), 0U);
	for (unsigned int i = 0; i < PAGE_SIZE / 4; i++)
		static_cast<u32 *>(page_address(frame))[i] = 0xC0FFEE00 + i;
	u64 *pte = pte_offset_map(*pmd_of(mm, a), a);
	// Accessed already: reading through it must not look like a change.
	*pte = (static_cast<u64>(page_to_pfn(frame)) << PAGE_SHIFT) | _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | PTE_SPECIAL;
	pte_unmap(pte);
	// Faulting as the address space's own task, with its tables loaded.
	struct task_struct *me = get_current();
	struct mm_struct *saved = me->mm;
	me->mm = mm;
	switch_mm(nullptr, mm, nullptr);
	const vm_fault_t ret = fault(mm, a, FAULT_FLAG_WRITE);
	switch_mm(mm, &init_mm, nullptr);
	me->mm = saved;
	KEXPECT_EQ(ret, 0U);
	KEXPECT_TRUE(read_user_pte(mm, a) & _PAGE_RW);
	KEXPECT_TRUE(mapped_page(mm, a) != frame);
	KEXPECT_EQ(peek(mm, a), 0xC0FFEE00U);
	KEXPECT_EQ(peek(mm, a + 4092), 0xC0FFEE00U + 1023);
	KEXPECT_EQ(anon_pages(mm), 1L);
	mmput(mm);
	__free_pages(frame, 0);
}

namespace {
// Maps and fills 768 pages across two page tables, then unmaps them.
long big_unmap_round(struct mm_struct *mm)
{
	const unsigned long a = 0x501FF000, len = 768 * PAGE_SIZE;
	if (map(mm, a, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON | MAP_FIXED) != a)
		return -1;
	for (unsigned long off = 0; off < len; off += PAGE_SIZE)
		fault(mm, a + off, FAULT_FLAG_WRITE);
	const long tables = atomic_long_read(&mm->page_table_bytes) / static_cast<long>(PAGE_SIZE);
	unmap(mm, a, len);
	return tables;
}
} // namespace

// Unmapping many pages at once fills several gather batches; every page
// and every emptied table goes back.
KTEST(vm, large_unmap_returns_pages_and_tables)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	big_unmap_round(mm);
	rcu_barrier();
	const unsigned long free_before = exact_free_pages();
	const unsigned long tables_before = global_node_page_state(NR_PAGETABLE);
	KEXPECT_EQ(big_unmap_round(mm), 3L);
	KEXPECT_EQ(anon_pages(mm), 0L);
	KEXPECT_EQ(atomic_long_read(&mm->page_table_bytes), 0L);
	KEXPECT_EQ(mm->mapping_count, 0);
	rcu_barrier();
	KEXPECT_EQ(global_node_page_state(NR_PAGETABLE), tables_before);
	KEXPECT_EQ(exact_free_pages(), free_before);
	mmput(mm);
}

// The asynchronous drop tears the address space down on a worker.
KTEST(vm, asynchronous_release)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long a = map(mm, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON);
	for (unsigned long i = 0; i < 4; i++)
		fault(mm, a + i * PAGE_SIZE, FAULT_FLAG_WRITE);
	mmgrab(mm);
	mmput_async(mm);
	flush_work(&mm->release_work);
	// The record stays for its holder; its mappings and pages are gone.
	KEXPECT_EQ(atomic_read(&mm->user_count), 0);
	KEXPECT_TRUE(mtree_empty(&mm->vma_tree));
	KEXPECT_EQ(anon_pages(mm), 0L);
	KEXPECT_EQ(atomic_long_read(&mm->page_table_bytes), 0L);
	mmdrop(mm);
}

// A fault below a stack mapping grows it through the fault path's lookup;
// one inside the guard gap of a lower mapping, or below an ordinary
// mapping, finds nothing and leaves the lock free.
KTEST(vm, fault_lookup_grows_stacks)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long rw = PROT_READ | PROT_WRITE, priv = MAP_PRIVATE | MAP_ANON | MAP_FIXED;
	const unsigned long lower = 0x60000000, stack = lower + PAGE_SIZE + stack_guard_gap + 8 * PAGE_SIZE;
	KEXPECT_EQ(map(mm, lower, PAGE_SIZE, rw, priv), lower);
	KEXPECT_EQ(map(mm, stack, 4 * PAGE_SIZE, rw, priv | 0x100), stack);
	struct vm_area_struct *vma = lock_mm_and_find_vma(mm, stack - 3 * PAGE_SIZE + 12, nullptr);
	KEXPECT_TRUE(vma != nullptr && vma->start_addr == stack - 3 * PAGE_SIZE);
	if (vma) {
		KEXPECT_TRUE(rwsem_is_locked(&mm->mmap_lock) && !mmap_lock_is_written(mm));
		KEXPECT_EQ(handle_mm_fault(vma, stack - 3 * PAGE_SIZE, FAULT_FLAG_WRITE, nullptr), 0U);
		mmap_read_unlock(mm);
	}
	KEXPECT_EQ(mm->stack_pages, 7UL);
	// Into the gap above the lower mapping: refused.
	KEXPECT_TRUE(lock_mm_and_find_vma(mm, lower + stack_guard_gap, nullptr) == nullptr);
	KEXPECT_FALSE(rwsem_is_locked(&mm->mmap_lock));
	// Below an ordinary mapping, or above everything: nothing.
	KEXPECT_TRUE(lock_mm_and_find_vma(mm, lower - PAGE_SIZE, nullptr) == nullptr);
	KEXPECT_TRUE(lock_mm_and_find_vma(mm, 0xB0000000, nullptr) == nullptr);
	KEXPECT_FALSE(rwsem_is_locked(&mm->mmap_lock));
	// The edge of the gap itself is still allowed.
	mmap_read_lock(mm);
	vma = expand_stack(mm, lower + PAGE_SIZE + stack_guard_gap);
	KEXPECT_TRUE(vma != nullptr && vma->start_addr == lower + PAGE_SIZE + stack_guard_gap);
	if (vma)
		mmap_read_unlock(mm);
	KEXPECT_FALSE(rwsem_is_locked(&mm->mmap_lock));
	mmput(mm);
}

// Kernel-side break mappings: exact address, only the exec flag allowed.
KTEST(vm, brk_mappings_from_kernel_code)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	struct task_struct *me = get_current();
	struct mm_struct *saved = me->mm;
	me->mm = mm;
	KEXPECT_EQ(vm_brk_flags(0x08048000, 0, 0), 0);
	KEXPECT_EQ(vm_brk_flags(0x08048000, PAGE_SIZE, VM_WRITE), -EINVAL);
	KEXPECT_EQ(vm_brk_flags(0x08048000, 0xFFFFFFFF, 0), -ENOMEM);
	KEXPECT_EQ(vm_brk_flags(0x08048000, PAGE_SIZE + 1, VM_EXEC), 0);
	mmap_read_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, 0x08048000);
	KEXPECT_TRUE(vma && vma->start_addr == 0x08048000 && vma->end_addr == 0x0804A000);
	KEXPECT_TRUE(vma && (vma->vm_flags & (VM_EXEC | VM_WRITE)) == (VM_EXEC | VM_WRITE));
	mmap_read_unlock(mm);
	// Over an existing mapping it replaces what lies there.
	KEXPECT_EQ(vm_brk_flags(0x08049000, 2 * PAGE_SIZE, 0), 0);
	KEXPECT_EQ(vma_count(mm, 0, TASK_SIZE), 2);
	KEXPECT_EQ(mm->total_pages, 3UL);
	me->mm = saved;
	mmput(mm);
}

// The system calls on the caller's address space, and on a task without
// one, which can map nothing.
KTEST_MANUAL(vm, system_calls)
{
	struct task_struct *me = get_current();
	struct mm_struct *saved = me->mm;
	struct pt_regs regs = {};
	me->mm = nullptr;
	regs.bx = 0;
	regs.cx = PAGE_SIZE;
	regs.dx = PROT_READ;
	regs.si = MAP_PRIVATE | MAP_ANON;
	KEXPECT_EQ(__ia32_sys_mmap_pgoff(&regs), -ENOMEM);
	KEXPECT_EQ(__ia32_sys_munmap(&regs), -EINVAL);
	KEXPECT_EQ(__ia32_sys_brk(&regs), 0L);
	KEXPECT_EQ(__ia32_sys_mprotect(&regs), -ENOMEM);
	KEXPECT_EQ(__ia32_sys_mincore(&regs), -ENOMEM);
	KEXPECT_EQ(__ia32_sys_madvise(&regs), -ENOMEM);
	KEXPECT_EQ(__ia32_sys_mremap(&regs), -EFAULT);

	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm) {
		me->mm = saved;
		return;
	}
	me->mm = mm;
	regs.bx = 0;
	regs.cx = 2 * PAGE_SIZE;
	regs.dx = PROT_READ | PROT_WRITE;
	regs.si = MAP_PRIVATE | MAP_ANON;
	regs.di = ~0UL;
	const long a = __ia32_sys_mmap_pgoff(&regs);
	KEXPECT_EQ(a, static_cast<long>(TASK_UNMAPPED_BASE));
	regs.si = MAP_PRIVATE; // a file mapping without open files
	KEXPECT_EQ(__ia32_sys_mmap_pgoff(&regs), -EBADF);
	regs.si = MAP_PRIVATE | MAP_ANON | 0x40000; // huge pages
	KEXPECT_EQ(__ia32_sys_mmap_pgoff(&regs), -EINVAL);
	// The old form reads its arguments from user memory: a kernel address is refused.
	regs.bx = reinterpret_cast<unsigned long>(&regs);
	KEXPECT_EQ(__ia32_sys_old_mmap(&regs), -EFAULT);
	regs.bx = static_cast<unsigned long>(a);
	regs.cx = PAGE_SIZE;
	regs.dx = PROT_READ;
	KEXPECT_EQ(__ia32_sys_mprotect(&regs), 0L);
	KEXPECT_EQ(vma_count(mm, 0, TASK_SIZE), 2);
	KEXPECT_EQ(__ia32_sys_munmap(&regs), 0L);
	KEXPECT_EQ(vma_count(mm, 0, TASK_SIZE), 1);
	mm->brk_start = mm->brk_end = 0x08100000;
	regs.bx = 0x08102000;
	KEXPECT_EQ(__ia32_sys_brk(&regs), 0x08102000L);
	regs.bx = 0x08000000;
	KEXPECT_EQ(__ia32_sys_brk(&regs), 0x08102000L);

	// The range calls reach the caller's address space; a result vector
	// in kernel memory is refused.
	regs.bx = static_cast<unsigned long>(a) + PAGE_SIZE;
	regs.cx = PAGE_SIZE;
	regs.dx = reinterpret_cast<unsigned long>(&regs);
	KEXPECT_EQ(__ia32_sys_mincore(&regs), -EFAULT);
	regs.dx = 4; // sync
	KEXPECT_EQ(__ia32_sys_msync(&regs), 0L);
	regs.dx = 2; // lock-on-fault is 1: anything more is refused
	KEXPECT_EQ(__ia32_sys_mlock2(&regs), -EINVAL);
	KEXPECT_EQ(__ia32_sys_mlock(&regs), 0L);
	KEXPECT_EQ(mm->locked_pages, 1UL);
	KEXPECT_EQ(__ia32_sys_munlock(&regs), 0L);
	regs.bx = 2; // future
	KEXPECT_EQ(__ia32_sys_mlockall(&regs), 0L);
	KEXPECT_EQ(__ia32_sys_munlockall(&regs), 0L);
	KEXPECT_EQ(mm->default_vm_flags & VM_LOCKED, 0UL);
	regs.bx = static_cast<unsigned long>(a) + PAGE_SIZE;
	regs.dx = 4; // dont-need
	KEXPECT_EQ(__ia32_sys_madvise(&regs), 0L);
	regs.dx = 2 * PAGE_SIZE;
	regs.si = 0;
	KEXPECT_EQ(__ia32_sys_mremap(&regs), static_cast<long>(a) + static_cast<long>(PAGE_SIZE));
	me->mm = saved;
	mmput(mm);
}

// mincore: argument checks, untouched, zero-page and written pages, the
// chunk boundary of the bounce buffer, and a range that runs into a hole.
KTEST(vm, mincore_reports_resident_pages)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	constexpr unsigned long n = 4098; // more than one pass of result bytes
	auto *vec = static_cast<unsigned char *>(kmalloc(n, GFP_KERNEL));
	KEXPECT_TRUE(vec != nullptr);
	const unsigned long a = map(mm, 0, n * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON);
	struct {
		unsigned long start, len;
		long expected;
	} const checks[] = {
		{a + 1, PAGE_SIZE, -EINVAL},
		{TASK_SIZE + PAGE_SIZE, PAGE_SIZE, -ENOMEM},
		{a, TASK_SIZE - a + 1, -ENOMEM},
		{0, PAGE_SIZE, -ENOMEM}, // nothing mapped at 0
	};
	for (const auto &c : checks)
		KEXPECT_EQ(mm_mincore(mm, c.start, c.len, vec, false), c.expected);
	memset(vec, 0x55, n);
	KEXPECT_EQ(mm_mincore(mm, a, 0, vec, false), 0L);
	KEXPECT_EQ(vec[0], 0x55);

	KEXPECT_EQ(fault(mm, a + PAGE_SIZE, FAULT_FLAG_WRITE), 0u);
	KEXPECT_EQ(fault(mm, a + 2 * PAGE_SIZE, 0), 0u); // the zero page
	KEXPECT_EQ(fault(mm, a + (n - 1) * PAGE_SIZE, FAULT_FLAG_WRITE), 0u);
	// A partial last page counts as a whole one.
	KEXPECT_EQ(mm_mincore(mm, a, (n - 1) * PAGE_SIZE + 1, vec, false), 0L);
	unsigned long resident = 0;
	for (unsigned long i = 0; i < n; i++)
		resident += vec[i];
	KEXPECT_EQ(resident, 3UL);
	KEXPECT_EQ(vec[0], 0);
	KEXPECT_EQ(vec[1], 1);
	KEXPECT_EQ(vec[2], 1);
	KEXPECT_EQ(vec[n - 1], 1);

	// The mapped part is filled, then the hole ends the call.
	KEXPECT_EQ(unmap(mm, a + 3 * PAGE_SIZE, PAGE_SIZE), 0);
	memset(vec, 0x55, n);
	KEXPECT_EQ(mm_mincore(mm, a, 5 * PAGE_SIZE, vec, false), -ENOMEM);
	KEXPECT_EQ(vec[1], 1);
	KEXPECT_EQ(vec[2], 1);
	KEXPECT_EQ(vec[3], 0x55);
	kfree(vec);
	mmput(mm);
}

// msync: argument checks and holes; a range of anonymous mappings has
// nothing to write.
KTEST(vm, msync_checks_flags_and_holes)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	constexpr int MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;
	const unsigned long a = map(mm, 0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON);
	KEXPECT_EQ(unmap(mm, a + PAGE_SIZE, PAGE_SIZE), 0);
	struct {
		unsigned long start, len;
		int flags, expected;
	} const cases[] = {
		{a, PAGE_SIZE, 8, -EINVAL},
		{a + 1, PAGE_SIZE, MS_SYNC, -EINVAL},
		{a, PAGE_SIZE, MS_ASYNC | MS_SYNC, -EINVAL},
		{a, 0UL - a, MS_SYNC, -ENOMEM}, // wraps
		{a, 0, MS_SYNC, 0},
		{a, PAGE_SIZE, MS_SYNC | MS_INVALIDATE, 0},
		{a + PAGE_SIZE, PAGE_SIZE, MS_SYNC, -ENOMEM}, // only the hole
		{a, 3 * PAGE_SIZE, MS_ASYNC, -ENOMEM},
		{a, 3 * PAGE_SIZE, MS_SYNC, -ENOMEM},
		{a, 3 * PAGE_SIZE, 0, -ENOMEM},
		{a + 2 * PAGE_SIZE, PAGE_SIZE - 1, MS_ASYNC, 0},
		{a + 3 * PAGE_SIZE, PAGE_SIZE, MS_ASYNC, -ENOMEM}, // beyond every mapping
	};
	for (const auto &c : cases)
		KEXPECT_EQ(mm_msync(mm, c.start, c.len, c.flags), c.expected);
	// Invalidating a locked mapping is refused; only a plain async
	// request stops at the hole before it, and a range ending in the
	// hole never reaches it.
	KEXPECT_EQ(mm_mlock(mm, a + 2 * PAGE_SIZE, PAGE_SIZE, VM_LOCKED), 0);
	KEXPECT_EQ(mm_msync(mm, a, 3 * PAGE_SIZE, MS_ASYNC | MS_INVALIDATE), -EBUSY);
	KEXPECT_EQ(mm_msync(mm, a, 3 * PAGE_SIZE, MS_ASYNC), -ENOMEM);
	KEXPECT_EQ(mm_msync(mm, a + PAGE_SIZE, PAGE_SIZE, MS_INVALIDATE), -ENOMEM);
	KEXPECT_EQ(mm_msync(mm, a, PAGE_SIZE, MS_INVALIDATE), 0);
	mmput(mm);
}

namespace {
unsigned long flags_at(struct mm_struct *mm, unsigned long addr)
{
	mmap_read_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	const unsigned long flags = vma ? vma->vm_flags : ~0UL;
	mmap_read_unlock(mm);
	return flags;
}

// Sets the caller's RLIMIT_MEMLOCK for a scope.
struct memlock_limit_scope {
	unsigned long saved;
	explicit memlock_limit_scope(unsigned long bytes)
	{
		saved = get_current()->group->rlimits[RLIMIT_MEMLOCK].rlim_cur;
		get_current()->group->rlimits[RLIMIT_MEMLOCK].rlim_cur = bytes;
	}
	~memlock_limit_scope() { get_current()->group->rlimits[RLIMIT_MEMLOCK].rlim_cur = saved; }
};
} // namespace

// mlock and munlock: the limit for a caller without CAP_IPC_LOCK, ranges
// locked already counted once, holes, lock-on-fault and the cut mappings
// joining again when unlocked.
KTEST(vm, mlock_limits_ranges_and_holes)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long a = map(mm, 0, 6 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON);
	KEXPECT_EQ(unmap(mm, a + 3 * PAGE_SIZE, PAGE_SIZE), 0); // [a, a+3) hole [a+4, a+6)
	{
		unprivileged_scope unprivileged;
		KEXPECT_TRUE(unprivileged.ok());
		{
			memlock_limit_scope none(0);
			KEXPECT_EQ(mm_mlock(mm, a, PAGE_SIZE, VM_LOCKED), -EPERM);
			KEXPECT_EQ(mm_mlockall(mm, 1), -EPERM);
		}
		static const unsigned long bad_mlockall[] = {0, 4, 8, 0x11};
		for (const unsigned long flags : bad_mlockall)
			KEXPECT_EQ(mm_mlockall(mm, flags), -EINVAL);

		memlock_limit_scope two(2 * PAGE_SIZE);
		KEXPECT_EQ(mm_mlock(mm, a, 3 * PAGE_SIZE, VM_LOCKED), -ENOMEM);
		KEXPECT_EQ(mm->locked_pages, 0UL);
		// An offset into the first page stretches the range to a second one.
		KEXPECT_EQ(mm_mlock(mm, a + 1, PAGE_SIZE, VM_LOCKED), 0);
		KEXPECT_EQ(mm->locked_pages, 2UL);
		KEXPECT_EQ(anon_pages(mm), 2L);
		KEXPECT_TRUE(flags_at(mm, a + PAGE_SIZE) & VM_LOCKED);
		KEXPECT_FALSE(flags_at(mm, a + 2 * PAGE_SIZE) & VM_LOCKED);
		KEXPECT_EQ(vma_count(mm, a, a + 3 * PAGE_SIZE), 2);
		// Locking it again is not counted twice.
		KEXPECT_EQ(mm_mlock(mm, a, 2 * PAGE_SIZE, VM_LOCKED), 0);
		KEXPECT_EQ(mm->locked_pages, 2UL);
		KEXPECT_EQ(mm_mlockall(mm, 1), -ENOMEM); // five pages mapped
		// Invalidating a locked range is refused.
		KEXPECT_EQ(mm_msync(mm, a, PAGE_SIZE, 2), -EBUSY);
	}
	// With CAP_IPC_LOCK the limit does not apply; a hole ends the call
	// after the part before it was locked.
	{
		memlock_limit_scope two(2 * PAGE_SIZE);
		KEXPECT_EQ(mm_mlock(mm, a, 6 * PAGE_SIZE, VM_LOCKED), -ENOMEM);
		KEXPECT_EQ(mm->locked_pages, 3UL);
		KEXPECT_EQ(anon_pages(mm), 2L); // nothing populated after the failure
		KEXPECT_FALSE(flags_at(mm, a + 4 * PAGE_SIZE) & VM_LOCKED);
		// Locked on fault: counted, but nothing is faulted in.
		KEXPECT_EQ(mm_mlock(mm, a + 4 * PAGE_SIZE, 2 * PAGE_SIZE, VM_LOCKED | VM_LOCKONFAULT), 0);
		KEXPECT_EQ(mm->locked_pages, 5UL);
		KEXPECT_EQ(anon_pages(mm), 2L);
		KEXPECT_EQ(flags_at(mm, a + 5 * PAGE_SIZE) & VM_LOCKED_MASK, static_cast<unsigned long>(VM_LOCKED_MASK));
	}
	KEXPECT_EQ(mm_munlock(mm, a, 6 * PAGE_SIZE), -ENOMEM); // the hole
	KEXPECT_EQ(mm->locked_pages, 2UL);
	KEXPECT_EQ(vma_count(mm, a, a + 3 * PAGE_SIZE), 1);
	KEXPECT_EQ(mm_munlock(mm, a + 4 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
	KEXPECT_EQ(mm->locked_pages, 0UL);
	KEXPECT_EQ(mm_munlock(mm, a, 0), 0);
	// Locking a range next to a locked one joins them.
	KEXPECT_EQ(mm_mlock(mm, a, PAGE_SIZE, VM_LOCKED), 0);
	KEXPECT_EQ(mm_mlock(mm, a + PAGE_SIZE, PAGE_SIZE, VM_LOCKED), 0);
	KEXPECT_EQ(vma_count(mm, a, a + 3 * PAGE_SIZE), 2);
	KEXPECT_EQ(mm->locked_pages, 2UL);
	mmput(mm);
}

// mlockall: the future flag locks later mappings only, the current one all
// mappings; munlockall clears both.
KTEST(vm, mlockall_current_and_future)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long a = map(mm, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON);
	KEXPECT_EQ(mm_mlockall(mm, 2), 0);
	KEXPECT_FALSE(flags_at(mm, a) & VM_LOCKED);
	const unsigned long b = map(mm, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON);
	KEXPECT_TRUE(flags_at(mm, b) & VM_LOCKED);
	KEXPECT_EQ(mm->locked_pages, 1UL);
	KEXPECT_EQ(mm_munlockall(mm), 0);
	KEXPECT_EQ(mm->default_vm_flags & VM_LOCKED_MASK, 0UL);
	KEXPECT_EQ(mm->locked_pages, 0UL);
	KEXPECT_EQ(mm_mlockall(mm, 1 | 4), 0); // current, on fault
	KEXPECT_EQ(flags_at(mm, a) & VM_LOCKED_MASK, static_cast<unsigned long>(VM_LOCKED_MASK));
	KEXPECT_EQ(mm->default_vm_flags & VM_LOCKED_MASK, 0UL);
	KEXPECT_EQ(anon_pages(mm), 0L);
	KEXPECT_EQ(mm_mlockall(mm, 1), 0); // current: every page faulted in
	KEXPECT_EQ(mm->locked_pages, 3UL);
	KEXPECT_EQ(anon_pages(mm), 3L);
	KEXPECT_EQ(mm_munlockall(mm), 0);
	KEXPECT_EQ(mm->locked_pages, 0UL);
	KEXPECT_FALSE(flags_at(mm, b) & VM_LOCKED);
	mmput(mm);
}

namespace {
constexpr unsigned long MREMAP_MAYMOVE = 1, MREMAP_FIXED = 2, MREMAP_DONTUNMAP = 4;

long remap(struct mm_struct *mm, unsigned long addr, unsigned long old_len, unsigned long new_len,
	   unsigned long flags, unsigned long new_addr = 0)
{
	return static_cast<long>(mm_mremap(mm, addr, old_len, new_len, flags, new_addr));
}

// Writes a distinct value into each of pages pages at addr.
void fill_pages(struct mm_struct *mm, unsigned long addr, unsigned long pages)
{
	for (unsigned long i = 0; i < pages; i++) {
		fault(mm, addr + i * PAGE_SIZE, FAULT_FLAG_WRITE);
		poke(mm, addr + i * PAGE_SIZE + 8, 0xa000 + static_cast<u32>(i));
	}
}

bool pages_hold_fill(struct mm_struct *mm, unsigned long addr, unsigned long pages)
{
	for (unsigned long i = 0; i < pages; i++)
		if (peek(mm, addr + i * PAGE_SIZE + 8) != 0xa000 + i)
			return false;
	return true;
}
} // namespace

// mremap's argument checks, each leaving the mapping as it was.
KTEST(vm, mremap_argument_checks)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long a = map(mm, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON);
	const unsigned long p = PAGE_SIZE;
	struct {
		unsigned long addr, old_len, new_len, flags, new_addr;
		long expected;
	} const cases[] = {
		{a, p, p, 8, 0, -EINVAL},
		{a, p, 2 * p, MREMAP_FIXED, a + 8 * p, -EINVAL},            // fixed without may-move
		{a, p, p, MREMAP_DONTUNMAP, 0, -EINVAL},                    // dont-unmap without may-move
		{a, p, 2 * p, MREMAP_MAYMOVE | MREMAP_DONTUNMAP, 0, -EINVAL}, // and lengths differ
		{a + 1, p, p, 0, 0, -EINVAL},
		{a, p, 0, 0, 0, -EINVAL},
		{a - 16 * p, p, 2 * p, 0, 0, -EFAULT},                      // nothing mapped
		{a, 3 * p, 4 * p, 0, 0, -EFAULT},                           // beyond the mapping
		{a, 0, p, MREMAP_MAYMOVE, 0, -EINVAL},                      // duplicating a private mapping
		{a, 2 * p, 4 * p, MREMAP_MAYMOVE | MREMAP_FIXED, a + p, -EINVAL}, // overlapping ranges
		{a, 2 * p, 2 * p, MREMAP_MAYMOVE | MREMAP_FIXED, a + 1, -EINVAL},
		{a, 2 * p, 2 * p, MREMAP_MAYMOVE | MREMAP_FIXED, TASK_SIZE - p, -EINVAL},
		{a, 2 * p - 5, 2 * p, 0, 0, static_cast<long>(a)},          // the same size: unchanged
	};
	for (const auto &c : cases) {
		KEXPECT_EQ(remap(mm, c.addr, c.old_len, c.new_len, c.flags, c.new_addr), c.expected);
		KEXPECT_EQ(vma_count(mm, 0, TASK_SIZE), 1);
		KEXPECT_EQ(flags_at(mm, a + p) & VM_ACCESS_FLAGS, static_cast<unsigned long>(VM_READ | VM_WRITE));
	}
	mmput(mm);
}

// Growing in place, moving when the neighbour is in the way (the same
// pages, now at the new address), shrinking, a fixed destination, keeping
// the old range with dont-unmap, and every page and table given back.
namespace {
void mremap_scenario(struct ktest *__kt)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long p = PAGE_SIZE, rw = PROT_READ | PROT_WRITE, priv = MAP_PRIVATE | MAP_ANON;
	const unsigned long a = map(mm, 0, 2 * p, rw, priv);
	fill_pages(mm, a, 2);
	KEXPECT_EQ(remap(mm, a, 2 * p, 4 * p, 0), static_cast<long>(a));
	KEXPECT_EQ(vma_count(mm, 0, TASK_SIZE), 1);
	KEXPECT_EQ(mm->total_pages, 4UL);
	KEXPECT_TRUE(pages_hold_fill(mm, a, 2));
	KEXPECT_EQ(fault(mm, a + 3 * p, FAULT_FLAG_WRITE), 0u);
	KEXPECT_EQ(peek(mm, a + 3 * p + 8), 0u);
	fill_pages(mm, a, 4);

	// A neighbour right behind: no room in place.
	KEXPECT_EQ(static_cast<long>(map(mm, a + 4 * p, p, PROT_READ, priv | MAP_FIXED)), static_cast<long>(a + 4 * p));
	KEXPECT_EQ(remap(mm, a, 4 * p, 6 * p, 0), -ENOMEM);
	const unsigned long pfn0 = pte_pfn(read_user_pte(mm, a));
	const long anon_before = anon_pages(mm);
	const long b = remap(mm, a, 4 * p, 6 * p, MREMAP_MAYMOVE);
	KEXPECT_TRUE(b > 0 && static_cast<unsigned long>(b) != a);
	const unsigned long nb = static_cast<unsigned long>(b);
	KEXPECT_TRUE(pages_hold_fill(mm, nb, 4));
	KEXPECT_EQ(pte_pfn(read_user_pte(mm, nb)), pfn0); // moved, not copied
	KEXPECT_EQ(anon_pages(mm), anon_before);
	KEXPECT_EQ(read_user_pte(mm, a), 0ULL);
	KEXPECT_EQ(vma_count(mm, a, a + 4 * p), 0);
	KEXPECT_EQ(mm->total_pages, 7UL);
	KEXPECT_EQ(fault(mm, nb + 5 * p, 0), 0u); // the grown part reads zero
	KEXPECT_EQ(peek(mm, nb + 5 * p), 0u);

	// Shrinking unmaps the tail.
	KEXPECT_EQ(remap(mm, nb, 6 * p, 3 * p, 0), b);
	KEXPECT_EQ(anon_pages(mm), 3L);
	KEXPECT_EQ(mm->total_pages, 4UL);
	KEXPECT_TRUE(pages_hold_fill(mm, nb, 3));

	// A fixed destination replaces what is mapped there.
	const unsigned long dest = a + 16 * p;
	KEXPECT_EQ(static_cast<long>(map(mm, dest, 8 * p, PROT_READ, priv | MAP_FIXED)), static_cast<long>(dest));
	KEXPECT_EQ(remap(mm, nb, 3 * p, 3 * p, MREMAP_MAYMOVE | MREMAP_FIXED, dest), static_cast<long>(dest));
	KEXPECT_TRUE(pages_hold_fill(mm, dest, 3));
	KEXPECT_EQ(flags_at(mm, dest) & VM_WRITE, static_cast<unsigned long>(VM_WRITE));
	KEXPECT_EQ(vma_count(mm, dest, dest + 8 * p), 2);
	KEXPECT_EQ(vma_count(mm, nb, nb + 3 * p), 0);

	// Dont-unmap keeps the old range, now empty: it reads zero again.
	const long c = remap(mm, dest, 3 * p, 3 * p, MREMAP_MAYMOVE | MREMAP_DONTUNMAP);
	KEXPECT_TRUE(c > 0 && static_cast<unsigned long>(c) != dest);
	KEXPECT_TRUE(pages_hold_fill(mm, static_cast<unsigned long>(c), 3));
	KEXPECT_EQ(read_user_pte(mm, dest), 0ULL);
	KEXPECT_EQ(fault(mm, dest, 0), 0u);
	KEXPECT_EQ(peek(mm, dest + 8), 0u);
	KEXPECT_EQ(anon_pages(mm), 3L);
	mmput(mm);
}
} // namespace

KTEST(vm, mremap_grows_moves_and_shrinks)
{
	mremap_scenario(__kt); // warms the caches it allocates from
	rcu_barrier();
	const unsigned long free_before = exact_free_pages();
	const unsigned long tables_before = global_node_page_state(NR_PAGETABLE);
	ktest_log::capture_start();
	mremap_scenario(__kt);
	expect_clean_release(__kt, free_before, tables_before);
}

// A locked mapping grows only within RLIMIT_MEMLOCK, and its grown part
// is faulted in and counted.
KTEST(vm, mremap_of_a_locked_mapping)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long p = PAGE_SIZE;
	const unsigned long a = map(mm, 0, 2 * p, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON);
	KEXPECT_EQ(mm_mlock(mm, a, 2 * p, VM_LOCKED), 0);
	{
		unprivileged_scope unprivileged;
		memlock_limit_scope three(3 * p);
		KEXPECT_EQ(remap(mm, a, 2 * p, 4 * p, 0), -EAGAIN);
		KEXPECT_EQ(remap(mm, a, 2 * p, 3 * p, 0), static_cast<long>(a));
	}
	KEXPECT_EQ(mm->locked_pages, 3UL);
	KEXPECT_EQ(anon_pages(mm), 3L);
	const long b = remap(mm, a, 3 * p, 5 * p, MREMAP_MAYMOVE, 0);
	KEXPECT_TRUE(b > 0);
	KEXPECT_EQ(mm->locked_pages, 5UL);
	KEXPECT_EQ(anon_pages(mm), 5L);
	mmput(mm);
}

namespace {
enum : int {
	ADV_NORMAL = 0, ADV_RANDOM = 1, ADV_SEQUENTIAL = 2, ADV_WILLNEED = 3, ADV_DONTNEED = 4, ADV_LAZYFREE = 8,
	ADV_DONTCOPY = 10, ADV_COPY = 11, ADV_DONTDUMP = 16, ADV_DUMP = 17, ADV_WIPEONFORK = 18, ADV_NOWIPE = 19,
	ADV_COLD = 20, ADV_PAGEOUT = 21, ADV_POPULATE_READ = 22, ADV_POPULATE_WRITE = 23, ADV_DONTNEED_LOCKED = 24,
};
} // namespace

// madvise's argument checks, and the advice that only changes mapping
// flags: the piece is cut out and joins its neighbours again when the
// flags return; a hole is reported after both sides were advised.
KTEST(vm, madvise_flags_and_checks)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long p = PAGE_SIZE, rw = PROT_READ | PROT_WRITE, priv = MAP_PRIVATE | MAP_ANON;
	const unsigned long a = map(mm, 0, 3 * p, rw, priv);
	struct {
		unsigned long start, len;
		int advice, expected;
	} const checks[] = {
		{a, p, 5, -EINVAL},  {a, p, 12, -EINVAL},  {a, p, 25, -EINVAL},
		{a, p, -1, -EINVAL}, {a + 1, p, ADV_DONTNEED, -EINVAL},
		{a, 0, ADV_DONTNEED, 0},
		{a, ~0UL, ADV_DONTNEED, -EINVAL},          // the rounded length wraps to 0
		{a, 0UL - a, ADV_DONTNEED, -EINVAL},       // the end wraps
		{a, p, ADV_WILLNEED, -EBADF},              // anonymous memory has no file to read
		{a - 8 * p, p, ADV_DONTNEED, -ENOMEM},     // nothing mapped
	};
	for (const auto &c : checks)
		KEXPECT_EQ(do_madvise(mm, c.start, c.len, c.advice), c.expected);

	struct {
		int advice;
		unsigned long set, clear;
	} const flag_advice[] = {
		{ADV_SEQUENTIAL, VM_SEQ_READ, VM_RAND_READ}, {ADV_RANDOM, VM_RAND_READ, VM_SEQ_READ},
		{ADV_NORMAL, 0, VM_SEQ_READ | VM_RAND_READ}, {ADV_DONTCOPY, VM_DONTCOPY, 0},
		{ADV_COPY, 0, VM_DONTCOPY},                  {ADV_DONTDUMP, VM_DONTDUMP, 0},
		{ADV_DUMP, 0, VM_DONTDUMP},                  {ADV_WIPEONFORK, VM_WIPEONFORK, 0},
		{ADV_NOWIPE, 0, VM_WIPEONFORK},
	};
	for (const auto &f : flag_advice) {
		KEXPECT_EQ(do_madvise(mm, a + p, p, f.advice), 0);
		const unsigned long flags = flags_at(mm, a + p);
		KEXPECT_EQ(flags & (f.set | f.clear), f.set);
		KEXPECT_EQ(vma_count(mm, a, a + 3 * p), f.set ? 3 : 1);
	}

	// Over a hole: both sides get the advice, the hole is reported.
	KEXPECT_EQ(unmap(mm, a + p, p), 0);
	KEXPECT_EQ(do_madvise(mm, a, 3 * p, ADV_DONTCOPY), -ENOMEM);
	KEXPECT_TRUE(flags_at(mm, a) & VM_DONTCOPY);
	KEXPECT_TRUE(flags_at(mm, a + 2 * p) & VM_DONTCOPY);
	mmput(mm);
}

// The advice on pages: dropping private anonymous pages (they read back
// zero), refused on locked mappings unless asked for explicitly, lazy
// free clearing the young and dirty bits, prefaulting, and the aging
// advice's checks.
KTEST(vm, madvise_on_pages)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long p = PAGE_SIZE, rw = PROT_READ | PROT_WRITE, priv = MAP_PRIVATE | MAP_ANON;
	const unsigned long a = map(mm, 0, 3 * p, rw, priv);
	const unsigned long b = map(mm, a + 4 * p, 2 * p, rw, priv | MAP_FIXED);
	fill_pages(mm, a, 3);
	fill_pages(mm, b, 2);
	KEXPECT_EQ(do_madvise(mm, a + p, p, ADV_DONTNEED), 0);
	KEXPECT_EQ(anon_pages(mm), 4L);
	KEXPECT_EQ(read_user_pte(mm, a + p), 0ULL);
	KEXPECT_EQ(fault(mm, a + p, 0), 0u);
	KEXPECT_EQ(peek(mm, a + p + 8), 0u);
	KEXPECT_EQ(peek(mm, a + 8), 0xa000u);
	KEXPECT_EQ(peek(mm, a + 2 * p + 8), 0xa002u);

	// A hole between two mappings: both are dropped, -ENOMEM reported.
	KEXPECT_EQ(do_madvise(mm, a + 2 * p, 3 * p, ADV_DONTNEED), -ENOMEM);
	KEXPECT_EQ(read_user_pte(mm, a + 2 * p), 0ULL);
	KEXPECT_EQ(read_user_pte(mm, b), 0ULL);
	KEXPECT_EQ(peek(mm, b + p + 8), 0xa001u);

	// Locked memory is dropped only on explicit request.
	KEXPECT_EQ(mm_mlock(mm, b, 2 * p, VM_LOCKED), 0);
	KEXPECT_EQ(do_madvise(mm, b, 2 * p, ADV_DONTNEED), -EINVAL);
	KEXPECT_EQ(do_madvise(mm, b, 2 * p, ADV_COLD), -EINVAL);
	KEXPECT_EQ(do_madvise(mm, b, 2 * p, ADV_PAGEOUT), -EINVAL);
	KEXPECT_TRUE(read_user_pte(mm, b + p) & _PAGE_PRESENT);
	KEXPECT_EQ(do_madvise(mm, b, 2 * p, ADV_DONTNEED_LOCKED), 0);
	KEXPECT_EQ(read_user_pte(mm, b + p), 0ULL);
	KEXPECT_EQ(do_madvise(mm, a, 3 * p, ADV_PAGEOUT), 0);

	// Lazy free keeps the page but clears its young and dirty bits.
	fill_pages(mm, a, 1);
	KEXPECT_TRUE(read_user_pte(mm, a) & _PAGE_DIRTY);
	KEXPECT_EQ(do_madvise(mm, a, p, ADV_LAZYFREE), 0);
	const u64 lazy = read_user_pte(mm, a);
	KEXPECT_TRUE(lazy & _PAGE_PRESENT);
	KEXPECT_EQ(lazy & (_PAGE_DIRTY | _PAGE_ACCESSED), 0ULL);
	KEXPECT_EQ(peek(mm, a + 8), 0xa000u);

	// Prefaulting: writable faults make private pages.
	const long before = anon_pages(mm);
	KEXPECT_EQ(do_madvise(mm, a, 3 * p, ADV_POPULATE_WRITE), 0);
	KEXPECT_EQ(anon_pages(mm), before + 2);
	KEXPECT_EQ(do_madvise(mm, a, 5 * p, ADV_POPULATE_READ), -ENOMEM);
	const unsigned long ro = map(mm, 0, p, PROT_READ, priv);
	KEXPECT_EQ(do_madvise(mm, ro, p, ADV_POPULATE_WRITE), -EINVAL);
	KEXPECT_EQ(do_madvise(mm, ro, p, ADV_POPULATE_READ), 0);
	KEXPECT_TRUE(read_user_pte(mm, ro) & _PAGE_PRESENT);
	mmput(mm);
}

// A move across table boundaries, the old and new ranges at different
// offsets within their tables: every entry lands at its page.
KTEST(vm, mremap_across_tables)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long p = PAGE_SIZE, pages = PMD_SIZE / PAGE_SIZE + 4;
	const unsigned long src = 0x50000000 - 2 * p, dst = 0x60000000 + 3 * p;
	KEXPECT_EQ(map(mm, src, pages * p, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON | MAP_FIXED), src);
	static const unsigned long touched[] = {0, 1, 2, 3, pages - 7, pages - 6, pages - 5, pages - 4, pages - 1};
	for (const unsigned long i : touched) {
		fault(mm, src + i * p, FAULT_FLAG_WRITE);
		poke(mm, src + i * p + 4, 0x5000 + static_cast<u32>(i));
	}
	KEXPECT_EQ(remap(mm, src, pages * p, pages * p, MREMAP_MAYMOVE | MREMAP_FIXED, dst), static_cast<long>(dst));
	for (const unsigned long i : touched) {
		KEXPECT_EQ(peek(mm, dst + i * p + 4), 0x5000 + static_cast<u32>(i));
		KEXPECT_EQ(read_user_pte(mm, src + i * p), 0ULL);
	}
	KEXPECT_EQ(read_user_pte(mm, dst + 4 * p), 0ULL); // untouched pages stay empty
	KEXPECT_EQ(anon_pages(mm), static_cast<long>(sizeof(touched) / sizeof(touched[0])));
	mmput(mm);
}

// A written anonymous page joins the LRU and is counted as anonymous
// memory; one written into a locked mapping is mlocked and waits on the
// unevictable list. Releasing the address space takes both off again.
KTEST(vm, anonymous_pages_join_the_lru_and_locked_ones_are_unevictable)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm);
	if (!mm)
		return;
	auto anon_lru = [] {
		lru_add_drain();
		refresh_cpu_vm_stats(false);
		return node_page_state(&contig_page_data, NR_ACTIVE_ANON) +
		       node_page_state(&contig_page_data, NR_INACTIVE_ANON);
	};
	auto unevictable = [] {
		lru_add_drain();
		refresh_cpu_vm_stats(false);
		return node_page_state(&contig_page_data, NR_UNEVICTABLE);
	};
	const unsigned long anon_before = anon_lru(), unevictable_before = unevictable();
	const unsigned long addr = map(mm, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON);
	KEXPECT_EQ(fault(mm, addr, FAULT_FLAG_WRITE), 0U);
	KEXPECT_EQ(anon_lru(), anon_before + 1);
	struct page *page = mapped_page(mm, addr);
	KEXPECT_TRUE(page && folio_test_lru(page_folio(page)));

	mmap_write_lock(mm);
	struct vm_area_struct *vma = find_vma(mm, addr);
	vma->vm_flags |= VM_LOCKED;
	mmap_write_unlock(mm);
	KEXPECT_EQ(fault(mm, addr + PAGE_SIZE, FAULT_FLAG_WRITE), 0U);
	KEXPECT_EQ(unevictable(), unevictable_before + 1);
	KEXPECT_EQ(anon_lru(), anon_before + 1);
	struct page *locked = mapped_page(mm, addr + PAGE_SIZE);
	KEXPECT_TRUE(locked && folio_test_mlocked(page_folio(locked)) && folio_test_unevictable(page_folio(locked)));
	mmput(mm);
	rcu_barrier();
	KEXPECT_EQ(anon_lru(), anon_before);
	KEXPECT_EQ(unevictable(), unevictable_before);
}
