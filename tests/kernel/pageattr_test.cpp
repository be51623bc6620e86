// Attribute changes on kernel mappings: a large direct-map page changed in
// part is split into 4 KiB entries that keep the other pages' frames and
// attributes, and the changed page really is read-only afterwards.
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <x86/pgtable.h>
#include <x86/setup.h>
#include <kavro/maccess.h>

namespace {
u64 *pmd_slot(unsigned long a) { return &entry_table(swapper_pg_dir[pgd_index(a)])[pmd_index(a)]; }
} // namespace

KTEST(pageattr, partial_change_splits_large_page_and_keeps_neighbours)
{
	constexpr unsigned int order = PMD_SHIFT - PAGE_SHIFT;
	struct page *pg = alloc_pages(GFP_KERNEL, order);
	KEXPECT_TRUE(pg != nullptr);
	if (!pg)
		return;
	const unsigned long base = reinterpret_cast<unsigned long>(page_address(pg));
	u64 *pmd = pmd_slot(base);
	const u64 large = *pmd;
	KEXPECT_TRUE((large & _PAGE_PRESENT) && (large & _PAGE_PSE));

	// A whole large page changes in place, without a split.
	KEXPECT_EQ(set_memory_x(base, 1 << order), 0);
	KEXPECT_TRUE(*pmd & _PAGE_PSE);
	KEXPECT_FALSE(*pmd & _PAGE_NX);
	KEXPECT_EQ(set_memory_nx(base, 1 << order), 0);
	KEXPECT_EQ(*pmd, large);

	// One page in the middle goes read-only: the large page is split.
	const unsigned long ro = base + 7 * PAGE_SIZE;
	KEXPECT_EQ(set_memory_ro(ro, 1), 0);
	KEXPECT_FALSE(*pmd & _PAGE_PSE);
	const u64 *table = entry_table(*pmd);
	const u64 frame0 = large & PTE_PFN_MASK;
	bool frames_ok = true, flags_ok = true;
	for (unsigned i = 0; i < 512; i++) {
		frames_ok &= (table[i] & PTE_PFN_MASK) == frame0 + i * PAGE_SIZE;
		const bool rw = table[i] & _PAGE_RW;
		flags_ok &= (i == 7) ? !rw : rw;
		flags_ok &= (table[i] & _PAGE_NX) == (large & _PAGE_NX) && (table[i] & _PAGE_PRESENT) &&
			    (table[i] & _PAGE_GLOBAL) == (large & _PAGE_GLOBAL);
	}
	KEXPECT_TRUE(frames_ok);
	KEXPECT_TRUE(flags_ok);
	KEXPECT_EQ(lookup_kernel_pte(ro), &table[7]);

	// The translation in use follows: writes to the read-only page fault,
	// its neighbours stay writable.
	const u32 v = 0x5a5a5a5a;
	KEXPECT_EQ(copy_to_kernel_nofault(reinterpret_cast<void *>(ro), &v, sizeof(v)), -EFAULT);
	KEXPECT_EQ(copy_to_kernel_nofault(reinterpret_cast<void *>(ro - PAGE_SIZE), &v, sizeof(v)), 0L);
	KEXPECT_EQ(copy_to_kernel_nofault(reinterpret_cast<void *>(ro + PAGE_SIZE), &v, sizeof(v)), 0L);

	// Changing a range across the split table works page by page.
	KEXPECT_EQ(set_memory_rw(base, 1 << order), 0);
	KEXPECT_EQ(copy_to_kernel_nofault(reinterpret_cast<void *>(ro), &v, sizeof(v)), 0L);
	KEXPECT_EQ(*reinterpret_cast<volatile u32 *>(ro), v);
	__free_pages(pg, order);
}

KTEST(pageattr, kernel_text_never_becomes_non_executable)
{
	// The text rule keeps NX off kernel text even when asked for it.
	const unsigned long t = reinterpret_cast<unsigned long>(_text) & PAGE_MASK;
	KEXPECT_EQ(set_memory_nx(t, 1), 0);
	const u64 *e = lookup_kernel_pte(t);
	KEXPECT_TRUE(e != nullptr && !(*e & _PAGE_NX));
}
