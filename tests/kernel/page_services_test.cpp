// The page allocator's services on the processor: freeing ranges, the
// zones' contiguity, the memory summaries and what start-up recorded.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/math.h>
#include <kavro/mm_types.h>
#include <kavro/mm_util.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <x86/page.h>
#include <x86/setup.h>

namespace {
unsigned long settled_free_pages()
{
	drain_all_pages(nullptr);
	refresh_cpu_vm_stats(false);
	return nr_free_pages();
}

bool captured(const char *text) { return strstr(ktest_log::captured, text) != nullptr; }
} // namespace

KTEST(mm, contiguous_ranges_free_page_by_page_or_folio_whole)
{
	const unsigned long before = settled_free_pages();
	struct page *p = alloc_pages(GFP_KERNEL, 2);
	KEXPECT_TRUE(p != nullptr);
	if (!p)
		return;
	split_page(p, 2);
	ktest_log::capture_start();
	free_contig_range(page_to_pfn(p), 4);
	ktest_log::capture_stop();
	KEXPECT_FALSE(captured("still in use"));
	KEXPECT_EQ(settled_free_pages(), before);

	// A page someone else still holds is counted and left to them.
	p = alloc_pages(GFP_KERNEL, 2);
	KEXPECT_TRUE(p != nullptr);
	if (!p)
		return;
	split_page(p, 2);
	get_page(p + 1);
	ktest_log::capture_start();
	free_contig_range(page_to_pfn(p), 4);
	ktest_log::capture_stop();
	KEXPECT_TRUE(captured("1 pages are still in use!"));
	KEXPECT_EQ(before - settled_free_pages(), 1UL);
	__free_pages(p + 1, 0);
	KEXPECT_EQ(settled_free_pages(), before);

	// A large folio goes only whole, and only with its own size.
	struct page *f = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	KEXPECT_TRUE(f != nullptr);
	if (!f)
		return;
	char want[64];
	snprintf(want, sizeof(want), "PFN %lu: nr_pages 3 != expected 4", page_to_pfn(f));
	ktest_log::capture_start();
	free_contig_range(page_to_pfn(f), 3);
	ktest_log::capture_stop();
	KEXPECT_TRUE(captured(want));
	KEXPECT_EQ(atomic_read(&f->_refcount), 1);
	free_contig_range(page_to_pfn(f) + 1, 4);
	KEXPECT_EQ(settled_free_pages(), before);
}

KTEST(mm, compound_blocks_come_back_without_bad_pages)
{
	// Whatever ran before, no page was found damaged on its way in or out.
	KEXPECT_FALSE(get_taint() & (1UL << TAINT_BAD_PAGE));
	const unsigned long before = settled_free_pages();
	for (unsigned int order = 1; order <= MAX_PAGE_ORDER; order++) {
		struct page *f = alloc_pages(GFP_KERNEL | __GFP_COMP, order);
		KEXPECT_TRUE(f != nullptr);
		if (!f)
			continue;
		KEXPECT_EQ(compound_order(f), order);
		KEXPECT_EQ(compound_head(f + (1UL << order) - 1), f);
		__free_pages(f, order);
	}
	KEXPECT_EQ(settled_free_pages(), before);
	KEXPECT_FALSE(get_taint() & (1UL << TAINT_BAD_PAGE));
}

KTEST(mm, zones_with_the_legacy_hole_are_not_contiguous)
{
	// The PC's hole below 1 MiB lies in the DMA zone; the Normal zone is
	// one run of memory.
	KEXPECT_FALSE(contig_page_data.node_zones[ZONE_DMA].contiguous);
	KEXPECT_TRUE(contig_page_data.node_zones[ZONE_NORMAL].contiguous);
}

KTEST(mm, start_up_records_the_image_and_the_node)
{
	KEXPECT_EQ(init_mm.code_start, reinterpret_cast<unsigned long>(_text));
	KEXPECT_EQ(init_mm.code_end, reinterpret_cast<unsigned long>(_etext));
	KEXPECT_EQ(init_mm.data_end, reinterpret_cast<unsigned long>(_edata));
	KEXPECT_GE(init_mm.brk_end, reinterpret_cast<unsigned long>(__brk_base));
	struct pglist_data *pgdat = first_online_pgdat();
	KEXPECT_EQ(pgdat, &contig_page_data);
	KEXPECT_EQ(pgdat->__lruvec.pgdat, pgdat);
	// The page array came from start-up memory and is counted as such.
	KEXPECT_EQ(memmap_boot_pages(), DIV_ROUND_UP(max_pfn * sizeof(struct page), PAGE_SIZE));
	for (int lru = LRU_INACTIVE_ANON; lru < LRU_UNEVICTABLE; lru++)
		KEXPECT_TRUE(list_empty(&pgdat->__lruvec.lru_heads[lru]));
	// kswapd runs for the node and waits for work.
	KEXPECT_TRUE(pgdat->kswapd_task);
	KEXPECT_TRUE(list_empty(&pgdat->kcompactd_wait.head));
	KEXPECT_TRUE(node_state(0, N_MEMORY));
	KEXPECT_EQ(node_state(0, N_HIGH_MEMORY), zone_managed_pages(&pgdat->node_zones[ZONE_HIGHMEM]) != 0);
}

KTEST(mm, committed_memory_batch_follows_the_policy)
{
	const unsigned long per_cpu = totalram_pages() / cpumask_weight(cpu_present_mask);
	static const struct {
		int policy;
		unsigned long divisor;
	} cases[] = {{OVERCOMMIT_GUESS, 4}, {OVERCOMMIT_ALWAYS, 4}, {OVERCOMMIT_NEVER, 256}};
	for (const auto &c : cases) {
		mm_compute_batch(c.policy);
		const unsigned long sized = per_cpu / c.divisor;
		KEXPECT_EQ(static_cast<unsigned long>(vm_committed_as_batch), sized > 32 ? sized : 32UL);
	}
	mm_compute_batch(sysctl_overcommit_memory);
}

KTEST(mm, memory_summaries)
{
	struct sysinfo_mem info;
	settled_free_pages();
	si_meminfo(&info);
	KEXPECT_EQ(info.totalram, totalram_pages());
	KEXPECT_EQ(info.sharedram, global_node_page_state(NR_SHMEM));
	KEXPECT_EQ(info.bufferram, 0UL);
	KEXPECT_EQ(info.mem_unit, 4096U);
	KEXPECT_LE(info.freeram, info.totalram);
	// Available: at least what is free beyond the reserves, and the
	// reclaimable slab memory adds to it.
	const unsigned long free = nr_free_pages();
	const unsigned long available = si_mem_available();
	KEXPECT_GE(available + totalreserve_pages, free);
	const unsigned long reclaimable = global_node_page_state(NR_SLAB_RECLAIMABLE_B);
	KEXPECT_LE(available, free + reclaimable + global_zone_page_state(NR_ZONE_ACTIVE_FILE) +
				      global_zone_page_state(NR_ZONE_INACTIVE_FILE));
}

KTEST(mm, zones_split_at_16m_and_the_end_of_low_memory)
{
	const struct zone *dma = &contig_page_data.node_zones[ZONE_DMA];
	const struct zone *normal = &contig_page_data.node_zones[ZONE_NORMAL];
	const struct zone *high = &contig_page_data.node_zones[ZONE_HIGHMEM];
	KEXPECT_EQ(zone_end_pfn(dma), 4096UL);
	KEXPECT_EQ(normal->zone_start_pfn, 4096UL);
	KEXPECT_EQ(zone_end_pfn(normal), max_low_pfn);
	// The zonelist: the populated zones from the highest down.
	const struct zoneref *zr = contig_page_data.node_zonelists[0]._zonerefs;
	if (populated_zone(high)) {
		KEXPECT_EQ(high->zone_start_pfn, max_low_pfn);
		KEXPECT_EQ(zone_end_pfn(high), max_pfn);
		KEXPECT_TRUE(zr->zone == high);
		zr++;
	}
	KEXPECT_TRUE(zr[0].zone == normal);
	KEXPECT_TRUE(zr[1].zone == dma);
	KEXPECT_TRUE(zr[2].zone == nullptr);
	KEXPECT_FALSE(mobility_grouping_off);
}

KTEST(mm, fragment_cache_reuses_or_replaces_its_block)
{
	const unsigned long before = settled_free_pages();
	struct page_frag_cache nc = {};
	char *frags[3];
	for (auto &f : frags) {
		f = static_cast<char *>(page_frag_alloc(&nc, 10000, GFP_KERNEL));
		KEXPECT_TRUE(f != nullptr);
	}
	if (!frags[0] || !frags[1] || !frags[2])
		return;
	void *block = nc.va;
	KEXPECT_EQ(nc.size, 32768U);
	// All given back: the next request that does not fit starts the same
	// block over.
	for (auto *f : frags)
		page_frag_free(f);
	char *again = static_cast<char *>(page_frag_alloc(&nc, 10000, GFP_KERNEL));
	KEXPECT_TRUE(again == frags[0]);
	KEXPECT_TRUE(nc.va == block);
	// One still held: the cache moves to a new block and the old one goes
	// when its last fragment does.
	void *second = page_frag_alloc(&nc, 10000, GFP_KERNEL);
	void *third = page_frag_alloc(&nc, 10000, GFP_KERNEL);
	KEXPECT_TRUE(second == frags[1] && third == frags[2]);
	char *fresh = static_cast<char *>(page_frag_alloc(&nc, 10000, GFP_KERNEL));
	KEXPECT_TRUE(fresh != nullptr);
	KEXPECT_TRUE(nc.va != block);
	page_frag_free(fresh);
	page_frag_cache_drain(&nc);
	KEXPECT_EQ(before - settled_free_pages(), 8UL);
	page_frag_free(again);
	page_frag_free(second);
	page_frag_free(third);
	KEXPECT_EQ(settled_free_pages(), before);

	// A single-page block cannot serve more than a page: nothing is
	// carved, and the block stays cached.
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	KEXPECT_TRUE(page != nullptr);
	if (!page)
		return;
	atomic_add(32768, &page->_refcount);
	nc = {page_address(page), 4096, 4096, 32769, false};
	KEXPECT_TRUE(page_frag_alloc(&nc, 5000, GFP_KERNEL) == nullptr);
	KEXPECT_TRUE(nc.va == page_address(page));
	KEXPECT_TRUE(page_frag_alloc(&nc, 4000, GFP_KERNEL) == static_cast<char *>(nc.va) + 96);
	page_frag_free(static_cast<char *>(nc.va) + 96);
	page_frag_cache_drain(&nc);
	KEXPECT_EQ(settled_free_pages(), before);
}

KTEST(mm, free_buddy_pages_are_recognised_inside_their_block)
{
	KEXPECT_TRUE(has_managed_dma());
	struct page *p = alloc_pages(GFP_KERNEL, 2);
	KEXPECT_TRUE(p != nullptr);
	if (!p)
		return;
	for (unsigned int i = 0; i < 4; i++)
		KEXPECT_FALSE(is_free_buddy_page(p + i));
	__free_pages(p, 2);
	settled_free_pages();
	// Back in the buddy lists: every page lies in some free block.
	for (unsigned int i = 0; i < 4; i++)
		KEXPECT_TRUE(is_free_buddy_page(p + i));
}
