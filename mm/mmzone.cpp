// Walks over the node and its zones, zonelist walks, the node's LRU
// vector and the contiguity test of a zone.
#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include <kavro/sched.h>
#include <kavro/string.h>

struct pglist_data *first_online_pgdat() { return &contig_page_data; }

struct pglist_data *next_online_pgdat(struct pglist_data *pgdat) { return nullptr; }

struct zone *next_zone(struct zone *zone)
{
	struct zone *last = &contig_page_data.node_zones[MAX_NR_ZONES - 1];
	if (zone < last)
		return zone + 1;
	struct pglist_data *pgdat = next_online_pgdat(&contig_page_data);
	return pgdat ? pgdat->node_zones : nullptr;
}

struct zoneref *__next_zones_zonelist(struct zoneref *z, int highest_zoneidx, struct nodemask *nodes)
{
	while (z->zone && z->zone_idx > highest_zoneidx)
		z++;
	return z;
}

bool node_state(int node, enum node_states state)
{
	if (node != 0)
		return false;
	switch (state) {
	case N_HIGH_MEMORY:
		for (unsigned int z = ZONE_HIGHMEM; z < MAX_NR_ZONES; z++)
			if (is_highmem_idx(static_cast<int>(z)) && populated_zone(&contig_page_data.node_zones[z]))
				return true;
		return false;
	case N_GENERIC_INITIATOR:
		return false;
	default:
		return state < NR_NODE_STATES;
	}
}

void lruvec_init(struct lruvec *lruvec)
{
	memset(lruvec, 0, sizeof(*lruvec));
	spin_lock_init(&lruvec->list_lock);
	for (auto &head : lruvec->lru_heads)
		INIT_LIST_HEAD(&head);
	// Nothing is ever linked on the unevictable head.
	lruvec->lru_heads[LRU_UNEVICTABLE].next = static_cast<struct list_head *>(LIST_POISON1);
	lruvec->lru_heads[LRU_UNEVICTABLE].prev = static_cast<struct list_head *>(LIST_POISON2);
	lru_gen_init_lruvec(lruvec);
}

struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone)
{
	// end_pfn is one past the range.
	end_pfn--;
	if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn))
		return nullptr;
	struct page *start_page = pfn_to_page(start_pfn);
	if (page_zone(start_page) != zone)
		return nullptr;
	if (page_zonenum(pfn_to_page(end_pfn)) != page_zonenum(start_page))
		return nullptr;
	return start_page;
}

unsigned long pages_present_in(unsigned long start, unsigned long end)
{
	unsigned long present = 0, s, e;
	int i;
	for_each_mem_pfn_range(i, -1, &s, &e, nullptr) {
		if (s < start)
			s = start;
		if (e > end)
			e = end;
		if (s < e)
			present += e - s;
	}
	return present;
}

namespace {
// Whether every frame of [start, end) is memory: the descriptors of holes
// carry their zone like any other, so only the memory map tells.
bool range_has_no_hole(unsigned long start, unsigned long end)
{
	return pages_present_in(start, end) == end - start;
}
} // namespace

void set_zone_contiguous(struct zone *zone)
{
	unsigned long block_start = zone->zone_start_pfn;
	unsigned long block_end = (block_start | (pageblock_nr_pages - 1)) + 1;
	for (; block_start < zone_end_pfn(zone); block_start = block_end, block_end += pageblock_nr_pages) {
		if (block_end > zone_end_pfn(zone))
			block_end = zone_end_pfn(zone);
		if (!__pageblock_pfn_to_page(block_start, block_end, zone) || !range_has_no_hole(block_start, block_end))
			return;
		cond_resched();
	}
	zone->contiguous = true;
}
