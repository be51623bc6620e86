// Page-table entry services of the x86 layer: large leaf entries, the
// Accessed and saved-dirty bits, the fixed-map top moved by "reservetop",
// and boot-time windows onto physical memory above 4 GiB.
#include <kavro/ktest.h>
#include <kavro/mm_types.h>
#include <kavro/mmzone.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/cr-pinning.h>
#include <x86/pgtable.h>
#include <x86/processor.h>

KTEST(pgtable, reservetop_keeps_the_fixed_map_below_a_2m_boundary)
{
	static const struct {
		unsigned long size, top;
	} cases[] = {
		{0x400000, 0xffbff000},  // 4 MiB: already aligned
		{0x300000, 0xffbff000},  // 3 MiB: rounded down to 0xffc00000
		{0x1000, 0xffdff000},    // one page: the last 2 MiB block
		{0x10000000, 0xeffff000}, // 256 MiB
	};
	for (const auto &c : cases) {
		const unsigned long top = reservetop_fixmap_top(c.size);
		KEXPECT_EQ(top, c.top);
		KEXPECT_EQ((top + PAGE_SIZE) & (PMD_SIZE - 1), 0UL);
	}
}

KTEST(pgtable, large_leaves_are_written_only_over_leaves_or_nothing)
{
	// Not live entries: slots of our own.
	u64 slot = 0;
	KEXPECT_EQ(pmd_set_huge(&slot, 0x40000000, PAGE_KERNEL() | _PAGE_PSE), 1);
	KEXPECT_EQ(slot & PTE_PFN_MASK & ~static_cast<u64>(_PAGE_PAT_LARGE), 0x40000000ULL);
	KEXPECT_TRUE(slot & _PAGE_PSE);
	KEXPECT_TRUE(slot & _PAGE_PAT_LARGE); // the 4 KiB PAT bit moved up
	KEXPECT_EQ(pmd_set_huge(&slot, 0x40200000, PAGE_KERNEL()), 1); // over a leaf
	KEXPECT_FALSE(slot & _PAGE_PAT_LARGE);
	KEXPECT_EQ(pmd_clear_huge(&slot), 1);
	KEXPECT_EQ(slot, 0ULL);
	KEXPECT_EQ(pmd_clear_huge(&slot), 0);

	u64 table = 0x1234000ULL | _PAGE_TABLE;
	KEXPECT_EQ(pmd_set_huge(&table, 0x40000000, PAGE_KERNEL()), 0);
	KEXPECT_EQ(table, 0x1234000ULL | _PAGE_TABLE);
	u64 protnone = 0x1234000ULL | _PAGE_GLOBAL;
	KEXPECT_EQ(pmd_set_huge(&protnone, 0x40000000, PAGE_KERNEL()), 0);

	u64 leaf = 0x40000000ULL | _PAGE_PRESENT | _PAGE_PSE;
	KEXPECT_EQ(pud_clear_huge(&leaf), 0);
	KEXPECT_EQ(leaf, 0x40000000ULL | _PAGE_PRESENT | _PAGE_PSE);
	KEXPECT_EQ(pmd_free_pte_page(&leaf, 0), 0);
	u64 only_ad = _PAGE_ACCESSED | _PAGE_DIRTY;
	KEXPECT_EQ(pmd_free_pte_page(&only_ad, 0), 1);
}

KTEST(pgtable, accessed_and_saved_dirty_bits)
{
	u64 e = 0x5000ULL | _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED;
	KEXPECT_EQ(ptep_test_and_clear_young(nullptr, 0, &e), 1);
	KEXPECT_EQ(e, 0x5000ULL | _PAGE_PRESENT | _PAGE_USER);
	KEXPECT_EQ(ptep_clear_flush_young(nullptr, 0, &e), 0);
	KEXPECT_EQ(e, 0x5000ULL | _PAGE_PRESENT | _PAGE_USER);

	// A differing entry is reported; it is written only when dirty.
	const u64 want = e | _PAGE_ACCESSED | _PAGE_DIRTY;
	KEXPECT_EQ(ptep_set_access_flags(nullptr, 0, &e, want, 0), 1);
	KEXPECT_EQ(e, 0x5000ULL | _PAGE_PRESENT | _PAGE_USER);
	KEXPECT_EQ(ptep_set_access_flags(nullptr, 0, &e, want, 1), 1);
	KEXPECT_EQ(e, want);
	KEXPECT_EQ(ptep_set_access_flags(nullptr, 0, &e, want, 1), 0);

	// Write-protected while dirty: making it writable brings Dirty back.
	const u64 saved = 0x5000ULL | _PAGE_PRESENT | _PAGE_SOFTW1;
	KEXPECT_EQ(pte_mkwrite(saved, nullptr), 0x5000ULL | _PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY);
	KEXPECT_EQ(pmd_mkwrite(0x200000ULL | _PAGE_PRESENT | _PAGE_PSE, nullptr),
		   0x200000ULL | _PAGE_PRESENT | _PAGE_PSE | _PAGE_RW);
}

KTEST(pgtable, early_windows_map_frames_above_4g)
{
	const phys_addr_t phys = 0x100005123ULL;
	void *p = early_memremap(phys, 16);
	KEXPECT_TRUE(p != nullptr);
	if (!p)
		return;
	KEXPECT_EQ(reinterpret_cast<unsigned long>(p) & ~PAGE_MASK, 0x123UL);
	const u64 *pte = lookup_kernel_pte(reinterpret_cast<unsigned long>(p));
	KEXPECT_TRUE(pte != nullptr);
	if (pte)
		KEXPECT_EQ(*pte & PTE_PFN_MASK, 0x100005000ULL);
	early_memunmap(p, 16);
	KEXPECT_EQ(check_early_ioremap_leak(), 0);
}

KTEST(pgtable, large_and_global_pages_are_in_the_cr4_shadow)
{
	// Bits the memory start-up turned on must survive later CR4 updates,
	// which start from the shadow.
	KEXPECT_EQ(cr4_read_shadow() & 0x90UL, read_cr4() & 0x90UL);
}

KTEST(pgtable, direct_map_uses_small_pages_only_in_the_first_2m)
{
	const u64 *first = lookup_kernel_pte(PAGE_OFFSET);
	KEXPECT_TRUE(first != nullptr);
	if (first)
		KEXPECT_FALSE(entry_large(entry_table(swapper_pg_dir[3])[pmd_index(PAGE_OFFSET)]));
	// A whole 2 MiB block of RAM well above the image.
	const unsigned long va = PAGE_OFFSET + 0x4000000;
	if ((max_low_pfn << PAGE_SHIFT) >= 0x4200000 && boot_cpu_has(X86_FEATURE_PSE))
		KEXPECT_TRUE(entry_large(entry_table(swapper_pg_dir[3])[pmd_index(va)]));
}

KTEST(pgtable, a_new_directory_becomes_its_address_space_root)
{
	static struct mm_struct mm;
	u64 *pgd = pgd_alloc(&mm);
	KEXPECT_TRUE(pgd != nullptr);
	if (!pgd)
		return;
	KEXPECT_TRUE(mm.page_dir == pgd);
	KEXPECT_EQ(pgd[3], swapper_pg_dir[3]);
	pgd_free(&mm, pgd);
}
