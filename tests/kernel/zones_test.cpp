// The zones as start-up laid them out: booted with kernelcore= or
// movablecore=, the Movable zone takes the top of the highest zone and
// leads the zonelist; movable requests may use it, kernel requests never.
#include <kavro/ktest.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/zone_movable.h>

namespace {
struct zone *zone_at(unsigned int idx) { return &contig_page_data.node_zones[idx]; }
} // namespace

KTEST(zones, movable_zone_takes_the_top_of_its_parent)
{
	struct zone *movable = zone_at(ZONE_MOVABLE);
	KEXPECT_NE(zone_movable_pfn, 0UL);
	KEXPECT_EQ(zone_movable_pfn % 1024, 0UL);
	KEXPECT_EQ(movable->zone_start_pfn, zone_movable_pfn);
	KEXPECT_GT(movable->present_pages, 0UL);
	struct zone *parent = zone_at(movable_zone);
	KEXPECT_EQ(zone_end_pfn(parent), zone_movable_pfn);
	KEXPECT_EQ(zone_end_pfn(movable), max_pfn);
	KEXPECT_EQ(is_highmem(movable), movable_zone == ZONE_HIGHMEM);
	// The zones tile the node without overlapping.
	unsigned long next = 0;
	for (unsigned int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = zone_at(z);
		if (!zone->spanned_pages)
			continue;
		KEXPECT_GE(zone->zone_start_pfn, next);
		next = zone_end_pfn(zone);
	}
	// Highest zone first in the zonelist.
	const struct zoneref *zr = contig_page_data.node_zonelists[0]._zonerefs;
	KEXPECT_EQ(zr[0].zone, movable);
	KEXPECT_EQ(zr[0].zone_idx, static_cast<int>(ZONE_MOVABLE));
	KEXPECT_EQ(zr[1].zone, parent);
	// High-memory totals include the zone when it was carved from there.
	struct sysinfo_mem info;
	si_meminfo(&info);
	KEXPECT_EQ(info.totalhigh, zone_managed_pages(zone_at(ZONE_HIGHMEM)) +
					   (movable_zone == ZONE_HIGHMEM ? zone_managed_pages(movable) : 0));
	// Every page of the zone says so.
	KEXPECT_EQ(page_zone(pfn_to_page(zone_movable_pfn)), movable);
	KEXPECT_EQ(page_zone(pfn_to_page(zone_movable_pfn - 1)), parent);
}

KTEST(zones, movable_pages_go_only_to_movable_requests)
{
	struct zone *movable = zone_at(ZONE_MOVABLE);
	KEXPECT_GT(zone_managed_pages(movable), 0UL);
	// Movable requests are served from the first zone of the list, the
	// Movable zone, while it has plenty free.
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_HIGHMEM | __GFP_MOVABLE, 0);
	KEXPECT_NE(page, nullptr);
	if (page) {
		KEXPECT_EQ(page_zone(page), movable);
		KEXPECT_EQ(PageHighMem(page), movable_zone == ZONE_HIGHMEM);
		__free_pages(page, 0);
	}
	// Kernel requests never land there, even many of them.
	struct page *pages[64];
	for (auto &p : pages) {
		p = alloc_pages(GFP_KERNEL, 2);
		KEXPECT_NE(p, nullptr);
		if (p)
			KEXPECT_NE(zone_idx(page_zone(p)), static_cast<int>(ZONE_MOVABLE));
	}
	for (auto &p : pages)
		if (p)
			__free_pages(p, 2);
}
