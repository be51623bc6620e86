// Tests of the vmap blocks behind vm_map_ram: power-of-two bump allocation
// inside per-CPU 2 MiB blocks, freeing a block once all its pages came
// back, purging fragmented blocks and flushing dirty pages. The address
// ranges come from a real free tree here; page tables and TLB flushes are
// recorded.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/vmap_tree.h>
#include <x86/pgtable.h>
#include "host_layer.h"
#include "vmalloc_services.h"

namespace {
constexpr unsigned long PG = 4096;
auto &ptes = host::vmap_fake.ptes;
auto &flushes = host::vmap_fake.flushes;
auto &busy_tree = host::vmap_fake.busy_tree;

struct page *fake_page(unsigned long i) { return reinterpret_cast<struct page *>(0x1000 + i * 64); }

class VmapBlock : public ::testing::Test {
protected:
	struct page *pages[64];

	void SetUp() override
	{
		live_before = host::live_allocations();
		host::vmap_reset();
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			vmap_block_queue_init(cpu);
		for (unsigned long i = 0; i < 64; i++)
			pages[i] = fake_page(i);
		host::printk_clear();
	}

	void TearDown() override
	{
		// Every test gives back all it mapped: nothing is left busy
		// once its blocks are gone, and the window is whole again after
		// a purge.
		EXPECT_TRUE(list_empty(&host::vmap_fake.busy_tree.head));
		EXPECT_TRUE(host::vmap_fake.ptes.empty());
		EXPECT_TRUE(host::vmap_teardown());
		host::rcu_grace_period();
		EXPECT_EQ(host::live_allocations(), live_before) << "block records leaked";
		EXPECT_EQ(host::kmem_cache_live(vmap_area_cachep), 0);
	}

	long live_before = 0;

	// Maps n more pages of the current block in chunks and frees them
	// all again.
	void use_and_free(unsigned long n)
	{
		std::vector<std::pair<char *, unsigned int>> held;
		while (n) {
			unsigned int chunk = 32;
			while (chunk > n)
				chunk /= 2;
			held.emplace_back(static_cast<char *>(vm_map_ram(pages, chunk, -1)), chunk);
			n -= chunk;
		}
		for (auto [p, count] : held)
			vm_unmap_ram(p, count);
	}
};

TEST_F(VmapBlock, SmallMappingsShareABlockInPowerOfTwoSteps)
{
	char *a = static_cast<char *>(vm_map_ram(pages, 3, -1));
	ASSERT_NE(a, nullptr);
	const unsigned long base = reinterpret_cast<unsigned long>(a);
	EXPECT_EQ(base & (VMAP_BLOCK_SIZE - 1), 0UL) << "a block is 2 MiB aligned";
	EXPECT_EQ(ptes.size(), 3u);
	EXPECT_EQ(ptes[base + 2 * PG], pages[2]);
	// Three pages took four: the next mapping starts four pages on.
	char *b = static_cast<char *>(vm_map_ram(pages + 10, 1, -1));
	EXPECT_EQ(b, a + 4 * PG);
	char *c = static_cast<char *>(vm_map_ram(pages + 20, 32, -1));
	EXPECT_EQ(c, a + 5 * PG);
	EXPECT_EQ(ptes[reinterpret_cast<unsigned long>(c) + 31 * PG], pages[51]);
	// One block, one busy range of 2 MiB.
	ASSERT_FALSE(list_empty(&busy_tree.head));
	auto *va = list_first_entry(&busy_tree.head, struct vmap_area, list);
	EXPECT_EQ(va->va_start, base);
	EXPECT_EQ(va_size(va), VMAP_BLOCK_SIZE);
	EXPECT_EQ(va->flags, VMAP_RAM | VMAP_BLOCK);
	EXPECT_EQ(va->list.next, &busy_tree.head);

	vm_unmap_ram(b, 1);
	EXPECT_EQ(ptes.count(base + 4 * PG), 0u);
	vm_unmap_ram(a, 3);
	vm_unmap_ram(c, 32);
	EXPECT_TRUE(ptes.empty());
	// Freed pages are never reused before the block goes: the block is
	// fragmented now and a reclaim gives it back.
	EXPECT_EQ(vm_map_ram(pages, 1, -1), a + 37 * PG);
	vm_unmap_ram(a + 37 * PG, 1);
	purge_fragmented_blocks_allcpus();
	EXPECT_FALSE(list_empty(&busy_tree.head)) << "a block with many unused pages stays";
	vm_unmap_aliases();
	EXPECT_FALSE(list_empty(&busy_tree.head));
	// Use it up to below the purge threshold and give all back.
	std::vector<char *> held;
	for (int i = 0; i < 12; i++)
		held.push_back(static_cast<char *>(vm_map_ram(pages, 32, -1)));
	for (char *p : held)
		EXPECT_GE(p, a) << "still the same block";
	for (char *p : held)
		vm_unmap_ram(p, 32);
	purge_fragmented_blocks_allcpus();
	EXPECT_TRUE(list_empty(&busy_tree.head));
	EXPECT_EQ(host::vmap_fake.lazy_pages, VMAP_BBMAP_BITS) << "the block's range is freed lazily";
}

TEST_F(VmapBlock, FullBlockIsFreedWithItsLastPage)
{
	std::vector<char *> held;
	for (unsigned long i = 0; i < VMAP_BBMAP_BITS / 32; i++)
		held.push_back(static_cast<char *>(vm_map_ram(pages, 32, -1)));
	for (unsigned long i = 1; i < held.size(); i++)
		EXPECT_EQ(held[i], held[0] + i * 32 * PG);
	// Full: the next mapping opens a second block.
	char *next = static_cast<char *>(vm_map_ram(pages, 2, -1));
	EXPECT_EQ(reinterpret_cast<unsigned long>(next) & (VMAP_BLOCK_SIZE - 1), 0UL);
	EXPECT_NE(next, held[0]);
	const long records = host::live_allocations();
	for (char *p : held)
		vm_unmap_ram(p, 32);
	EXPECT_EQ(host::vmap_fake.lazy_pages, VMAP_BBMAP_BITS);
	EXPECT_EQ(vmap_tree_find(&busy_tree, reinterpret_cast<unsigned long>(held[0])), nullptr);
	// The record outlives a grace period for readers of the free list.
	EXPECT_EQ(host::live_allocations(), records);
	host::rcu_grace_period();
	EXPECT_LT(host::live_allocations(), records);
	vm_unmap_ram(next, 2);
	EXPECT_FALSE(list_empty(&busy_tree.head));
	use_and_free(VMAP_BBMAP_BITS - 2);
}

TEST_F(VmapBlock, UnmapAliasesFlushesDirtyPagesOnce)
{
	char *a = static_cast<char *>(vm_map_ram(pages, 4, -1));
	char *b = static_cast<char *>(vm_map_ram(pages, 4, -1));
	char *c = static_cast<char *>(vm_map_ram(pages, 4, -1));
	vm_unmap_ram(c, 4);
	vm_unmap_ram(a, 4);
	EXPECT_TRUE(flushes.empty()) << "freeing does not flush";
	vm_unmap_aliases();
	ASSERT_EQ(flushes.size(), 1u);
	EXPECT_EQ(flushes[0].first, reinterpret_cast<unsigned long>(a));
	EXPECT_EQ(flushes[0].second, reinterpret_cast<unsigned long>(c) + 4 * PG);
	flushes.clear();
	vm_unmap_aliases();
	EXPECT_TRUE(flushes.empty()) << "the dirty range was forgotten after its flush";
	vm_unmap_ram(b, 4);
	vm_unmap_aliases();
	EXPECT_EQ(flushes.size(), 1u);
	// All pages of the block are unused or freed, but most were never used:
	// it stays for later mappings.
	EXPECT_FALSE(list_empty(&busy_tree.head));
	// Filling the rest leaves it with no free pages; giving those back
	// frees it.
	std::vector<char *> rest;
	for (unsigned long used = 12; used < VMAP_BBMAP_BITS; used += 4)
		rest.push_back(static_cast<char *>(vm_map_ram(pages, 4, -1)));
	for (char *p : rest)
		vm_unmap_ram(p, 4);
	EXPECT_TRUE(list_empty(&busy_tree.head));
}

TEST_F(VmapBlock, LargeAndFailedMappings)
{
	// Above 32 pages a mapping is its own range.
	char *big = static_cast<char *>(vm_map_ram(pages, 33, -1));
	ASSERT_NE(big, nullptr);
	auto *va = vmap_tree_find(&busy_tree, reinterpret_cast<unsigned long>(big));
	ASSERT_NE(va, nullptr);
	EXPECT_EQ(va_size(va), 33 * PG);
	EXPECT_EQ(va->flags, VMAP_RAM);
	vm_unmap_ram(big, 33);
	EXPECT_EQ(host::vmap_fake.lazy_pages, 33UL);
	EXPECT_TRUE(ptes.empty());

	// Nothing to map.
	const int warnings = host::warn_count();
	EXPECT_EQ(vm_map_ram(pages, 0, -1), nullptr);
	EXPECT_EQ(host::warn_count(), warnings + 1);

	// A mapping that fails half way is undone, small or large.
	host::vmap_fake.fail_map_after = 2;
	EXPECT_EQ(vm_map_ram(pages, 5, -1), nullptr);
	EXPECT_TRUE(ptes.empty());
	host::vmap_fake.fail_map_after = 10;
	EXPECT_EQ(vm_map_ram(pages, 40, -1), nullptr);
	EXPECT_TRUE(ptes.empty());
	host::vmap_fake.fail_map_after = -1;
	vm_unmap_aliases();
	// The failed small mapping left a block with only 8 pages used and
	// freed: it stays until a purge finds it fragmented.
	std::vector<char *> fill;
	for (unsigned long used = 8; used + 32 <= VMAP_BBMAP_BITS - 96; used += 32)
		fill.push_back(static_cast<char *>(vm_map_ram(pages, 32, -1)));
	for (char *p : fill)
		vm_unmap_ram(p, 32);
	purge_fragmented_blocks_allcpus();
}

} // namespace
