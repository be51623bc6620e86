// The mapping tree and the mapping calls: cutting and merging mappings,
// the free-range search in both directions with the stack guard gap, the
// mmap argument checks, munmap and brk.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/mm_util.h>

#include "vm_services.h"

namespace {
constexpr unsigned long PG = 4096;
constexpr unsigned long RW = 0x3, RO = 0x1;
constexpr unsigned long PRIV = 0x22, FIXED = 0x10, NOREPLACE = 0x100000, GROWSDOWN = 0x100;

struct Space : ::testing::Test {
	struct mm_struct mm = {};

	void SetUp() override
	{
		if (!maple_node_cache) {
			maple_tree_init();
			anon_vma_init();
		}
		mt_init_flags(&mm.vma_tree, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_LOCK_EXTERN);
		mmap_init_lock(&mm);
		spin_lock_init(&mm.table_lock);
		mm.search_base = TASK_UNMAPPED_BASE;
		host::vm::reset_counts();
		host::vm::set_refuse_commit(false);
	}
	void TearDown() override
	{
		exit_mmap(&mm);
		EXPECT_EQ(host::vm::committed_pages(), 0);
	}

	long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags)
	{
		unsigned long populate;
		mmap_write_lock(&mm);
		const unsigned long r = mm_do_mmap(&mm, nullptr, addr, len, prot, flags, 0, 0, &populate);
		mmap_write_unlock(&mm);
		return static_cast<long>(r);
	}
	int unmap(unsigned long addr, unsigned long len)
	{
		mmap_write_lock(&mm);
		const int r = do_munmap(&mm, addr, len, nullptr);
		mmap_write_unlock(&mm);
		return r;
	}
	struct vm_area_struct *at(unsigned long addr)
	{
		mmap_write_lock(&mm);
		struct vm_area_struct *v = vma_lookup(&mm, addr);
		mmap_write_unlock(&mm);
		return v;
	}
	// The mappings in address order as [start, end) pairs.
	std::vector<std::pair<unsigned long, unsigned long>> layout()
	{
		std::vector<std::pair<unsigned long, unsigned long>> out;
		mmap_write_lock(&mm);
		for (struct vm_area_struct *v = find_vma(&mm, 0); v; v = find_vma(&mm, v->end_addr))
			out.emplace_back(v->start_addr, v->end_addr);
		mmap_write_unlock(&mm);
		return out;
	}
	// Gives the mapping at addr an anonymous record, as its first page fault would.
	void touch(unsigned long addr)
	{
		mmap_write_lock(&mm);
		const int r = anon_vma_prepare(vma_lookup(&mm, addr));
		mmap_write_unlock(&mm);
		ASSERT_EQ(r, 0);
	}
};

using Pairs = std::vector<std::pair<unsigned long, unsigned long>>;

TEST_F(Space, MmapArgumentChecks)
{
	EXPECT_EQ(map(0, 0, RW, PRIV), -EINVAL);
	EXPECT_EQ(map(0, 0xFFFFF001, RW, PRIV), -ENOMEM);
	EXPECT_EQ(map(0, PG, RW, 0x23), -EINVAL);    // anonymous shared-validate
	EXPECT_EQ(map(0, PG, RW, 0x28), -EOPNOTSUPP); // anonymous droppable
	EXPECT_EQ(map(0, PG, RW, 0x21 | GROWSDOWN), -EINVAL);
	EXPECT_EQ(map(0xBFFFF000, 2 * PG, RW, PRIV | FIXED), -ENOMEM); // past the top

	ASSERT_EQ(map(0x50000000, 4 * PG, RW, PRIV | FIXED), 0x50000000);
	struct vm_area_struct *before = at(0x50000000);
	EXPECT_EQ(map(0x50001000, PG, RO, PRIV | NOREPLACE), -EEXIST);
	EXPECT_EQ(at(0x50001000), before);
	EXPECT_EQ(before->vm_flags & VM_ACCESS_FLAGS, RW);
	EXPECT_EQ(layout(), (Pairs{{0x50000000, 0x50004000}}));
	// Plain fixed replaces the middle.
	EXPECT_EQ(map(0x50001000, PG, RO, PRIV | FIXED), 0x50001000);
	EXPECT_EQ(layout(), (Pairs{{0x50000000, 0x50001000}, {0x50001000, 0x50002000}, {0x50002000, 0x50004000}}));
	EXPECT_EQ(host::vm::zapped_pages(), 1UL);
	EXPECT_EQ(mm.total_pages, 4UL);
	EXPECT_EQ(mm.data_pages, 3UL);
}

TEST_F(Space, HintsBelowTheFloor)
{
	const unsigned long saved = mmap_min_addr;
	mmap_min_addr = 65536;
	EXPECT_EQ(map(0x2000, PG, RW, PRIV), 0x10000);
	// 0x800 rounds down to 0: no hint, the search starts at the base.
	EXPECT_EQ(map(0x800, PG, RW, PRIV), static_cast<long>(TASK_UNMAPPED_BASE));
	mmap_min_addr = saved;
}

TEST_F(Space, BottomUpSearchKeepsTheGuardGapBelowStacks)
{
	ASSERT_EQ(map(0x40000000, PG, RW, PRIV | FIXED), 0x40000000);
	// A stack leaving one page above the first mapping plus the gap.
	const unsigned long stack = 0x40002000 + stack_guard_gap;
	ASSERT_EQ(map(stack, 4 * PG, RW, PRIV | FIXED | GROWSDOWN), static_cast<long>(stack));
	// One page fits right after the first mapping, a second one no longer.
	EXPECT_EQ(map(0, PG, RW, PRIV), 0x40001000);
	EXPECT_EQ(map(0, PG, RW, PRIV), static_cast<long>(stack + 4 * PG));
	// A hint inside the gap is not taken either.
	EXPECT_NE(map(stack - PG, PG, RW, PRIV), static_cast<long>(stack - PG));
}

TEST_F(Space, TopDownSearchAndItsFallback)
{
	set_bit(MMF_TOPDOWN, &mm.mm_flags);
	const unsigned long stack = 0xB0000000;
	ASSERT_EQ(map(stack, 16 * PG, RW, PRIV | FIXED | GROWSDOWN), static_cast<long>(stack));
	mm.search_base = stack + 16 * PG;
	const long t = map(0, PG, RW, PRIV);
	EXPECT_EQ(t, static_cast<long>(stack - stack_guard_gap - PG));
	// Below an ordinary mapping there is no gap.
	EXPECT_EQ(map(0, 2 * PG, RW, PRIV), t - static_cast<long>(2 * PG));
	// Nothing fits below a low base: the upper area, bottom-up.
	mm.search_base = 3 * PG;
	EXPECT_EQ(map(0, 4 * PG, RW, PRIV), static_cast<long>(TASK_UNMAPPED_BASE));
}

TEST_F(Space, UnmappedAreaRequests)
{
	ASSERT_EQ(map(0x40000000, PG, RW, PRIV | FIXED), 0x40000000);
	ASSERT_EQ(map(0x40003000, PG, RW, PRIV | FIXED), 0x40003000);
	static const struct {
		unsigned long flags, length, low, high;
		long result;
		unsigned long align_mask = 0;
	} cases[] = {
		{0, 2 * PG, 0x40000000, 0x50000000, 0x40001000},              // lowest hole that fits
		{0, 3 * PG, 0x40000000, 0x50000000, 0x40004000},              // too big for the hole
		{VM_UNMAPPED_AREA_TOPDOWN, 2 * PG, 0x40000000, 0x40003000, 0x40001000},
		{VM_UNMAPPED_AREA_TOPDOWN, PG, 0x40000000, 0x50000000, 0x4FFFF000},
		{0, 2 * PG, 0x40000000, 0x40003000 - PG, -ENOMEM},           // no room below the limit
		{VM_UNMAPPED_AREA_TOPDOWN, 4 * PG, 0x40000000, 0x40004000, -ENOMEM},
		{0, 2 * PG, 0x40000000, 0x40003000, 0x40001000},              // ends right at the limit
		{0, 2 * PG, 0x40000000, 0x50000000, 0x40010000, 0xFFFF},      // 64 KiB aligned
		{VM_UNMAPPED_AREA_TOPDOWN, 2 * PG, 0x40000000, 0x4FFFF000, 0x4FFF0000, 0xFFFF},
	};
	for (const auto &c : cases) {
		struct unmapped_area_request r = {};
		r.flags = c.flags;
		r.length = c.length;
		r.low_limit = c.low;
		r.high_limit = c.high;
		r.align_mask = c.align_mask;
		mmap_write_lock(&mm);
		EXPECT_EQ(static_cast<long>(vm_unmapped_area(&mm, &r)), c.result) << c.length << " " << c.high;
		mmap_write_unlock(&mm);
	}
}

TEST_F(Space, BrkBelowItsStartKeepsTheOldBreak)
{
	mm.brk_start = mm.brk_end = 0x08100000;
	EXPECT_EQ(mm_brk(&mm, 0x080FF000), 0x08100000UL);
	EXPECT_EQ(mm_brk(&mm, 0x08102001), 0x08102001UL);
	EXPECT_EQ(layout(), (Pairs{{0x08100000, 0x08103000}}));
	// Within the same page only the break moves.
	EXPECT_EQ(mm_brk(&mm, 0x08102800), 0x08102800UL);
	EXPECT_EQ(layout(), (Pairs{{0x08100000, 0x08103000}}));
	EXPECT_EQ(mm_brk(&mm, 0x08101000), 0x08101000UL);
	EXPECT_EQ(layout(), (Pairs{{0x08100000, 0x08101000}}));
	EXPECT_EQ(mm.brk_end, 0x08101000UL);
	// A refused charge leaves the break where it was.
	host::vm::set_refuse_commit(true);
	EXPECT_EQ(mm_brk(&mm, 0x08104000), 0x08101000UL);
	host::vm::set_refuse_commit(false);
	EXPECT_EQ(mm_brk(&mm, 0x08104000), 0x08104000UL);
	EXPECT_EQ(layout(), (Pairs{{0x08100000, 0x08104000}}));
	EXPECT_EQ(host::vm::committed_pages(), 4);
}

TEST_F(Space, MunmapCases)
{
	EXPECT_EQ(unmap(0x60000000, PG), 0);
	EXPECT_EQ(unmap(0x60000001, PG), -EINVAL);
	EXPECT_EQ(unmap(0xBFFFF000, 2 * PG), -EINVAL);
	ASSERT_EQ(map(0x50000000, 8 * PG, RW, PRIV | FIXED), 0x50000000);
	ASSERT_EQ(map(0x50010000, PG, RW, PRIV | FIXED), 0x50010000);
	EXPECT_EQ(host::vm::committed_pages(), 9);

	// At the limit: the middle cannot be cut out, a whole mapping can go.
	const int saved = sysctl_max_map_count;
	sysctl_max_map_count = mm.mapping_count;
	EXPECT_EQ(unmap(0x50002000, 2 * PG), -ENOMEM);
	EXPECT_EQ(layout().size(), 2UL);
	EXPECT_EQ(unmap(0x50010000, PG), 0);
	EXPECT_EQ(layout(), (Pairs{{0x50000000, 0x50008000}}));
	sysctl_max_map_count = saved;

	host::vm::reset_counts();
	EXPECT_EQ(unmap(0x50002000, 2 * PG), 0);
	EXPECT_EQ(layout(), (Pairs{{0x50000000, 0x50002000}, {0x50004000, 0x50008000}}));
	EXPECT_EQ(host::vm::zapped_pages(), 2UL);
	EXPECT_EQ(mm.mapping_count, 2);
	EXPECT_EQ(mm.total_pages, 6UL);
	EXPECT_EQ(host::vm::committed_pages(), 6);
	// Across both pieces and the hole.
	EXPECT_EQ(unmap(0x50001000, 5 * PG), 0);
	EXPECT_EQ(layout(), (Pairs{{0x50000000, 0x50001000}, {0x50006000, 0x50008000}}));
	EXPECT_EQ(mm.total_pages, 3UL);
}

TEST_F(Space, NewRangesMergeWithTheirNeighbours)
{
	// Two untouched neighbours and the range between become one.
	ASSERT_EQ(map(0x50000000, PG, RW, PRIV | FIXED), 0x50000000);
	ASSERT_EQ(map(0x50002000, PG, RW, PRIV | FIXED), 0x50002000);
	ASSERT_EQ(map(0x50001000, PG, RW, PRIV | FIXED), 0x50001000);
	EXPECT_EQ(layout(), (Pairs{{0x50000000, 0x50003000}}));
	EXPECT_EQ(mm.mapping_count, 1);
	// The left neighbour grows instead of a new mapping being made.
	struct vm_area_struct *left = at(0x50000000);
	ASSERT_EQ(map(0x50003000, PG, RW, PRIV | FIXED), 0x50003000);
	EXPECT_EQ(at(0x50003000), left);
	// Other flags: a mapping of its own.
	ASSERT_EQ(map(0x50004000, PG, RO, PRIV | FIXED), 0x50004000);
	EXPECT_EQ(mm.mapping_count, 2);
}

TEST_F(Space, AnonymousRecordsDecideMerges)
{
	// A neighbour whose chain holds one link takes a range without a record.
	ASSERT_EQ(map(0x50000000, PG, RW, PRIV | FIXED), 0x50000000);
	touch(0x50000000);
	ASSERT_EQ(map(0x50001000, PG, RW, PRIV | FIXED), 0x50001000);
	EXPECT_EQ(layout(), (Pairs{{0x50000000, 0x50002000}}));

	// A range with a record does not join a neighbour that has none.
	struct vm_area_struct *left = at(0x50000000);
	mmap_write_lock(&mm);
	struct vm_area_struct *right = vm_area_alloc(&mm);
	right->ops = nullptr;
	right->start_addr = 0x50003000;
	right->end_addr = 0x50004000;
	right->vm_flags = left->vm_flags;
	right->page_offset = 0x50003;
	ASSERT_EQ(__vm_enough_memory(0, 1, false), 0); // its commit charge
	ASSERT_EQ(vma_link(&mm, right), 0);
	struct merge_request req = {};
	req.mm = &mm;
	req.prev = left;
	req.next = right;
	req.start = 0x50002000;
	req.end = 0x50003000;
	req.flags = right->vm_flags;
	req.page_offset = 0x50002;
	req.anon_vma = left->anon_vma;
	ASSERT_EQ(__vm_enough_memory(0, 1, false), 0); // the range's charge
	// Left joins (same record); right has none and an empty chain: not both.
	struct vm_area_struct *merged = vma_merge_new_range(&req);
	ASSERT_NE(merged, nullptr);
	EXPECT_EQ(merged->end_addr, 0x50003000UL);
	EXPECT_EQ(mm.mapping_count, 2);
	mmap_write_unlock(&mm);
}

TEST_F(Space, NeighboursWithDifferentRecordsDoNotBothJoin)
{
	ASSERT_EQ(map(0x50000000, PG, RW, PRIV | FIXED), 0x50000000);
	ASSERT_EQ(map(0x50002000, PG, RW, PRIV | FIXED), 0x50002000);
	touch(0x50000000);
	touch(0x50002000);
	ASSERT_NE(at(0x50000000)->anon_vma, at(0x50002000)->anon_vma);
	// Either alone would take the range; together they would mix records.
	ASSERT_EQ(map(0x50001000, PG, RW, PRIV | FIXED), 0x50001000);
	EXPECT_EQ(layout(), (Pairs{{0x50000000, 0x50002000}, {0x50002000, 0x50003000}}));
}

TEST_F(Space, StackGrowthKeepsTheGuardGap)
{
	const unsigned long lower = 0x50000000;
	ASSERT_EQ(map(lower, PG, RW, PRIV | FIXED), static_cast<long>(lower));
	const unsigned long edge = lower + PG + stack_guard_gap;
	const unsigned long stack = edge + 4 * PG;
	ASSERT_EQ(map(stack, 4 * PG, RW, PRIV | FIXED | GROWSDOWN), static_cast<long>(stack));
	mmap_write_lock(&mm);
	struct vm_area_struct *vma = vma_lookup(&mm, stack);
	const unsigned long pgoff = vma->page_offset;
	EXPECT_EQ(expand_downwards(vma, edge - PG), -ENOMEM);
	EXPECT_EQ(vma->start_addr, stack);
	EXPECT_EQ(expand_downwards(vma, edge + 5), 0);
	EXPECT_EQ(vma->start_addr, edge);
	EXPECT_EQ(vma->page_offset, pgoff - 4);
	EXPECT_EQ(vma_lookup(&mm, edge), vma);
	EXPECT_EQ(mm.stack_pages, 8UL);
	// Not a stack: no growth.
	EXPECT_EQ(expand_downwards(vma_lookup(&mm, lower), lower - PG), -EFAULT);
	mmap_write_unlock(&mm);
	EXPECT_EQ(host::vm::committed_pages(), 1 + 4 + 4);
}

int closes;
void count_close(struct vm_area_struct *) { closes++; }
const struct vma_operations closing_ops = {.close = count_close};

TEST_F(Space, MappingsWithCloseAreNeverDeletedByAMerge)
{
	mmap_write_lock(&mm);
	struct vm_area_struct *owned = vm_area_alloc(&mm);
	owned->ops = &closing_ops;
	owned->start_addr = 0x50001000;
	owned->end_addr = 0x50002000;
	owned->vm_flags = VM_READ | VM_MAYREAD;
	owned->page_offset = 1;
	ASSERT_EQ(vma_link(&mm, owned), 0);
	// A range to its left with the same flags and offsets: the owner's
	// mapping grows down rather than being absorbed.
	struct merge_request req = {};
	req.mm = &mm;
	req.next = owned;
	req.start = 0x50000000;
	req.end = 0x50001000;
	req.flags = owned->vm_flags;
	req.page_offset = 0;
	EXPECT_EQ(vma_merge_new_range(&req), owned);
	EXPECT_EQ(owned->start_addr, 0x50000000UL);
	EXPECT_EQ(owned->page_offset, 0UL);
	mmap_write_unlock(&mm);
	EXPECT_EQ(closes, 0);
	// Removing it runs close once.
	exit_mmap(&mm);
	mt_init_flags(&mm.vma_tree, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_LOCK_EXTERN);
	mm.mapping_count = 0;
	EXPECT_EQ(closes, 1);
}

TEST_F(Space, ModifyingTheMiddleCutsThreeAndRespectsTheLimit)
{
	ASSERT_EQ(map(0x50000000, 4 * PG, RW, PRIV | FIXED), 0x50000000);
	mmap_write_lock(&mm);
	struct vm_area_struct *vma = vma_lookup(&mm, 0x50000000);
	const unsigned long ro = (vma->vm_flags & ~VM_ACCESS_FLAGS) | VM_READ;
	const int saved = sysctl_max_map_count;
	sysctl_max_map_count = mm.mapping_count;
	EXPECT_EQ(vma_modify_flags(nullptr, vma, vma, 0x50001000, 0x50003000, ro),
		  ERR_PTR<struct vm_area_struct>(-ENOMEM));
	EXPECT_EQ(mm.mapping_count, 1);
	sysctl_max_map_count = saved;
	struct vm_area_struct *mid = vma_modify_flags(nullptr, vma, vma, 0x50001000, 0x50003000, ro);
	ASSERT_FALSE(IS_ERR(mid));
	EXPECT_EQ(mid->start_addr, 0x50001000UL);
	EXPECT_EQ(mid->end_addr, 0x50003000UL);
	EXPECT_EQ(mid->page_offset, 0x50001UL);
	mid->vm_flags = ro;
	EXPECT_EQ(mm.mapping_count, 3);
	// Changing it back merges all three.
	struct vm_area_struct *left = vma_lookup(&mm, 0x50000000);
	struct vm_area_struct *back = vma_modify_flags(nullptr, left, mid, 0x50001000, 0x50003000, left->vm_flags);
	EXPECT_EQ(back, left);
	EXPECT_EQ(left->end_addr, 0x50004000UL);
	EXPECT_EQ(mm.mapping_count, 1);
	mmap_write_unlock(&mm);
}

// ---- The reverse map's trees and anonymous records ----

struct FileTree : ::testing::Test {
	struct rb_tree_cached root = RB_ROOT_CACHED;
	std::vector<std::unique_ptr<struct vm_area_struct>> vmas;

	struct vm_area_struct *make(unsigned long pgoff, unsigned long pages)
	{
		auto v = std::make_unique<struct vm_area_struct>();
		v->start_addr = 0x40000000;
		v->end_addr = v->start_addr + pages * PG;
		v->page_offset = pgoff;
		vmas.push_back(std::move(v));
		return vmas.back().get();
	}
	std::vector<struct vm_area_struct *> query(unsigned long first, unsigned long last)
	{
		std::vector<struct vm_area_struct *> out;
		struct vm_area_struct *v;
		vma_interval_tree_foreach(v, &root, first, last)
			out.push_back(v);
		return out;
	}
};

TEST_F(FileTree, OverlapQueries)
{
	struct vm_area_struct *zero = make(0, 1);
	vma_interval_tree_insert(zero, &root);
	EXPECT_EQ(query(0, 0), (std::vector<struct vm_area_struct *>{zero}));
	EXPECT_TRUE(query(1, 5).empty());
	struct vm_area_struct *mid = make(10, 10), *late = make(30, 2);
	vma_interval_tree_insert(late, &root);
	vma_interval_tree_insert(mid, &root);
	EXPECT_EQ(query(0, 100), (std::vector<struct vm_area_struct *>{zero, mid, late}));
	EXPECT_EQ(query(19, 30), (std::vector<struct vm_area_struct *>{mid, late}));
	EXPECT_TRUE(query(20, 29).empty());
	// With the leftmost gone, a query left of the new leftmost finds nothing.
	vma_interval_tree_remove(zero, &root);
	EXPECT_TRUE(query(0, 9).empty());
	EXPECT_EQ(query(9, 10), (std::vector<struct vm_area_struct *>{mid}));
}

TEST_F(FileTree, InsertAfterKeepsAForkedChildBehindItsParent)
{
	struct vm_area_struct *a = make(5, 4), *parent = make(5, 4), *b = make(5, 4);
	for (struct vm_area_struct *v : {a, parent, b})
		vma_interval_tree_insert(v, &root);
	struct vm_area_struct *child = make(5, 4);
	vma_interval_tree_insert_after(child, parent, &root);
	EXPECT_EQ(query(8, 8), (std::vector<struct vm_area_struct *>{a, parent, child, b}));
	// A longer copy after the first element raises the summaries above it.
	struct vm_area_struct *longer = make(5, 100);
	vma_interval_tree_insert_after(longer, a, &root);
	EXPECT_EQ(query(50, 60), (std::vector<struct vm_area_struct *>{longer}));
}

TEST_F(FileTree, MatchesABruteForceSearchThroughInsertsAndRemovals)
{
	std::vector<struct vm_area_struct *> live;
	unsigned seed = 12345;
	auto rnd = [&seed](unsigned n) {
		seed = seed * 1103515245 + 12345;
		return (seed >> 8) % n;
	};
	for (int step = 0; step < 600; step++) {
		if (live.empty() || rnd(3)) {
			struct vm_area_struct *v = make(rnd(200), 1 + rnd(20));
			if (!live.empty() && rnd(4) == 0) {
				struct vm_area_struct *prev = live[rnd(live.size())];
				v->page_offset = prev->page_offset;
				vma_interval_tree_insert_after(v, prev, &root);
			} else {
				vma_interval_tree_insert(v, &root);
			}
			live.push_back(v);
		} else {
			const size_t i = rnd(live.size());
			vma_interval_tree_remove(live[i], &root);
			live.erase(live.begin() + i);
		}
		const unsigned long first = rnd(230), last = first + rnd(15);
		std::vector<struct vm_area_struct *> got = query(first, last), want;
		for (struct vm_area_struct *v : live)
			if (v->page_offset <= last && v->page_offset + vma_pages(v) - 1 >= first)
				want.push_back(v);
		ASSERT_EQ(got.size(), want.size()) << "step " << step;
		for (struct vm_area_struct *v : want)
			ASSERT_NE(std::find(got.begin(), got.end(), v), got.end()) << "step " << step;
		for (size_t i = 1; i < got.size(); i++)
			ASSERT_LE(got[i - 1]->page_offset, got[i]->page_offset);
	}
}

// Links of a mapping's chain, newest record first.
std::vector<struct anon_vma *> chain_of(struct vm_area_struct *vma)
{
	std::vector<struct anon_vma *> out;
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_chain_head, vma_list_node)
		out.push_back(avc->anon_vma);
	return out;
}

TEST_F(Space, ForkedRecordsFormAFamilyAndAnIdleAncestorIsReused)
{
	ASSERT_EQ(map(0x50000000, 2 * PG, RW, PRIV | FIXED), 0x50000000);
	touch(0x50000000);
	mmap_write_lock(&mm);
	struct vm_area_struct *p = vma_lookup(&mm, 0x50000000);
	struct anon_vma *a = p->anon_vma;
	EXPECT_EQ(a->root, a);
	EXPECT_EQ(a->child_count, 1UL);
	EXPECT_EQ(a->active_vma_count, 1UL);

	auto fork_of = [](struct vm_area_struct *parent) {
		struct vm_area_struct *c = vm_area_dup(parent);
		EXPECT_EQ(anon_vma_fork(c, parent), 0);
		return c;
	};
	// The child gets its own record under the parent's root.
	struct vm_area_struct *c1 = fork_of(p);
	struct anon_vma *b = c1->anon_vma;
	ASSERT_NE(b, a);
	EXPECT_EQ(b->root, a);
	EXPECT_EQ(b->parent, a);
	EXPECT_EQ(a->child_count, 2UL);
	EXPECT_EQ(chain_of(c1), (std::vector<struct anon_vma *>{b, a}));
	// Both mappings are found from the root's tree.
	int found = 0;
	struct anon_vma_chain *avc;
	anon_vma_interval_tree_foreach(avc, &a->chain_tree, 0x50000, 0x50000)
		found++;
	EXPECT_EQ(found, 2);

	struct vm_area_struct *c2 = fork_of(c1);
	ASSERT_NE(c2->anon_vma, b);
	EXPECT_EQ(b->child_count, 1UL);
	// The middle process goes: its record is idle but still holds pages
	// that its child maps.
	unlink_anon_vmas(c1);
	vm_area_free(c1);
	EXPECT_EQ(b->active_vma_count, 0UL);
	// The next fork reuses it instead of making a third generation.
	struct vm_area_struct *c3 = fork_of(c2);
	EXPECT_EQ(c3->anon_vma, b);
	EXPECT_EQ(b->active_vma_count, 1UL);
	EXPECT_EQ(chain_of(c3).size(), 3UL);

	for (struct vm_area_struct *c : {c3, c2}) {
		unlink_anon_vmas(c);
		vm_area_free(c);
	}
	EXPECT_EQ(a->child_count, 1UL);
	mmap_write_unlock(&mm);
}

TEST_F(Space, AnAncestorWithTwoChildrenIsNotReused)
{
	ASSERT_EQ(map(0x50000000, PG, RW, PRIV | FIXED), 0x50000000);
	touch(0x50000000);
	mmap_write_lock(&mm);
	struct vm_area_struct *p = vma_lookup(&mm, 0x50000000);
	struct anon_vma *a = p->anon_vma;
	struct vm_area_struct *c1 = vm_area_dup(p);
	ASSERT_EQ(anon_vma_fork(c1, p), 0);
	// The parent's mapping goes: its record is idle, but it has a child
	// record besides its own link, so it is not handed to a grandchild.
	struct vm_area_struct *copy = vm_area_dup(p);
	ASSERT_EQ(anon_vma_clone(copy, p), 0);
	unlink_anon_vmas(p);
	EXPECT_EQ(a->active_vma_count, 1UL); // the copy's
	unlink_anon_vmas(copy);
	vm_area_free(copy);
	EXPECT_EQ(a->active_vma_count, 0UL);
	EXPECT_EQ(a->child_count, 2UL);
	struct vm_area_struct *c2 = vm_area_dup(c1);
	ASSERT_EQ(anon_vma_fork(c2, c1), 0);
	EXPECT_NE(c2->anon_vma, a);
	for (struct vm_area_struct *c : {c2, c1}) {
		unlink_anon_vmas(c);
		vm_area_free(c);
	}
	mmap_write_unlock(&mm);
}

TEST_F(Space, SplittingAMappingKeepsEveryPieceFindable)
{
	ASSERT_EQ(map(0x50000000, 4 * PG, RW, PRIV | FIXED), 0x50000000);
	touch(0x50000000);
	mmap_write_lock(&mm);
	struct vm_area_struct *vma = vma_lookup(&mm, 0x50000000);
	struct anon_vma *av = vma->anon_vma;
	const unsigned long ro = (vma->vm_flags & ~VM_ACCESS_FLAGS) | VM_READ;
	struct vm_area_struct *mid = vma_modify_flags(nullptr, vma, vma, 0x50001000, 0x50002000, ro);
	ASSERT_FALSE(IS_ERR(mid));
	EXPECT_EQ(av->active_vma_count, 3UL);
	// Each page index leads to exactly the piece that maps it.
	for (unsigned long i = 0; i < 4; i++) {
		std::vector<struct vm_area_struct *> hits;
		struct anon_vma_chain *avc;
		anon_vma_interval_tree_foreach(avc, &av->chain_tree, 0x50000 + i, 0x50000 + i)
			hits.push_back(avc->vma);
		ASSERT_EQ(hits.size(), 1UL) << i;
		EXPECT_EQ(hits[0], vma_lookup(&mm, 0x50000000 + i * PG)) << i;
	}
	// A mapping whose chain is already gone only gives up its record.
	struct vm_area_struct bare = {};
	INIT_LIST_HEAD(&bare.anon_chain_head);
	bare.anon_vma = av;
	av->active_vma_count++;
	unlink_anon_vmas(&bare);
	EXPECT_EQ(bare.anon_vma, nullptr);
	EXPECT_EQ(av->active_vma_count, 3UL);
	mmap_write_unlock(&mm);
}
} // namespace
