// User address-space layout and the protection table.
#include <gtest/gtest.h>

#include <x86/mmap_layout.h>
#include <x86/pgtable.h>

namespace {
TEST(MmapLayout, BasesFollowTheStackLimit)
{
	struct mmap_layout mm = {};
	// 8 MiB stack: a 9 MiB gap, raised to the 128 MiB minimum.
	arch_pick_mmap_layout(&mm, 8UL << 20, false, false);
	EXPECT_TRUE(mm.topdown);
	EXPECT_EQ(mm.mmap_base, 0xB8000000UL);
	EXPECT_EQ(mm.mmap_legacy_base, 0x40000000UL);
	EXPECT_EQ(get_mmap_base(&mm, true), 0x40000000UL);
	// An unlimited stack wraps the sum and is clamped to five sixths.
	arch_pick_mmap_layout(&mm, ~0UL, false, false);
	EXPECT_EQ(mm.mmap_base, 0x20000000UL);
	// Legacy layout: bottom-up from 1 GiB.
	arch_pick_mmap_layout(&mm, 8UL << 20, false, true);
	EXPECT_FALSE(mm.topdown);
	EXPECT_EQ(mm.mmap_base, 0x40000000UL);
	// Randomised: page-aligned offsets within mmap_rnd_bits.
	for (int i = 0; i < 20; i++) {
		const unsigned long r = arch_mmap_rnd(true);
		EXPECT_EQ(r & 0xfff, 0UL);
		EXPECT_LT(r, 256UL << 12);
	}
	EXPECT_EQ(arch_mmap_rnd(false), 0UL);
}

TEST(MmapLayout, HintsMustStayOnOneSideOfTheKernel)
{
	EXPECT_TRUE(mmap_address_hint_valid(0x10000000, 0x1000));
	EXPECT_TRUE(mmap_address_hint_valid(0xBFFFF000, 0x1000));
	EXPECT_FALSE(mmap_address_hint_valid(0xBFFFF000, 0x2000));
	EXPECT_FALSE(mmap_address_hint_valid(0xC0000000, 0x1000));
}

TEST(MmapLayout, PhysicalAccessChecks)
{
	EXPECT_EQ(devmem_is_allowed_for(255, true, false), 2);
	EXPECT_EQ(devmem_is_allowed_for(256, true, false), 0);
	EXPECT_EQ(devmem_is_allowed_for(100, false, true), 1);
	EXPECT_EQ(devmem_is_allowed_for(300, false, true), 0);
	EXPECT_EQ(devmem_is_allowed_for(300, false, false), 1);
	EXPECT_TRUE(pfn_modify_allowed_for(0x200000, _PAGE_PRESENT, true, false, 45, false));
	EXPECT_FALSE(pfn_modify_allowed_for(1UL << 31, _PAGE_RW, true, false, 44, false));
	EXPECT_TRUE(pfn_modify_allowed_for(1UL << 31, _PAGE_RW, true, false, 44, true));
	EXPECT_TRUE(valid_mmap_phys_addr_range(0xfffff, 4096, 32));
	EXPECT_FALSE(valid_mmap_phys_addr_range(0xfffff, 4097, 32));
}

TEST(MmapLayout, ProtectionTable)
{
	const u64 saved = __supported_pte_mask;
	__supported_pte_mask = ~0ULL;
	EXPECT_EQ(vm_get_page_prot(0), 0x120ULL);
	EXPECT_EQ(vm_get_page_prot(1 | 2), 0x25ULL | _PAGE_NX);         // private: read-only until written
	EXPECT_EQ(vm_get_page_prot(8 | 1 | 2), 0x27ULL | _PAGE_NX);     // shared read+write
	EXPECT_EQ(vm_get_page_prot(8 | 4 | 2), 0x27ULL);
	__supported_pte_mask = ~_PAGE_NX; // without NX the bit disappears
	EXPECT_EQ(vm_get_page_prot(1), 0x25ULL);
	__supported_pte_mask = saved;
}
} // namespace
