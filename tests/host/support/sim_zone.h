// A simulated Normal zone over host pages for the page allocator's suites:
// the pages become the memory map, every page is in use and every
// pageblock Movable until a test frees blocks into the zone.
#pragma once

#include <vector>

#include <kavro/mmzone.h>

namespace host {

constexpr unsigned long kSimZonePages = 0x1000;

struct sim_zone {
	std::vector<struct page> pages = std::vector<struct page>(kSimZonePages);
	unsigned long blockflags[8] = {};
	struct page *saved_map = nullptr;
	struct zone *zone = nullptr;

	// managed: the zone's managed page count; with one, the per-CPU lists
	// are set up too.
	void sim_zone_init(int managed = 0)
	{
		saved_map = mem_map;
		mem_map = pages.data();
		max_mapnr = kSimZonePages;
		max_low_pfn = kSimZonePages;
		zone = &contig_page_data.node_zones[ZONE_NORMAL];
		*zone = {};
		zone->zone_pgdat = &contig_page_data;
		zone->name = "Normal";
		zone->spanned_pages = zone->present_pages = kSimZonePages;
		zone->pageblock_flags = blockflags;
		init_zone_free_lists(zone);
		if (managed) {
			atomic_set(&zone->managed_pages, managed);
			for (auto &pcp : zone->pcp)
				per_cpu_pages_init(&pcp);
		}
		for (unsigned long pfn = 0; pfn < kSimZonePages; pfn++)
			__init_single_page(&pages[pfn], pfn, ZONE_NORMAL);
		for (unsigned long pfn = 0; pfn < kSimZonePages; pfn += pageblock_nr_pages)
			set_pageblock_migratetype(&pages[pfn], MIGRATE_MOVABLE);
	}
	// A zonelist of the simulated zone alone.
	struct zonelist *sim_zonelist()
	{
		struct zonelist *zl = &contig_page_data.node_zonelists[0];
		zl->_zonerefs[0] = {zone, ZONE_NORMAL};
		zl->_zonerefs[1] = {nullptr, 0};
		return zl;
	}
	// Gives back the memory map and clears the zone; with drop_free, the
	// zone's free-page count goes back to 0 for the suites that follow.
	void sim_zone_fini(bool drop_free)
	{
		if (drop_free) {
			mod_zone_page_state(zone, NR_FREE_PAGES,
					    -static_cast<long>(zone_page_state_snapshot(zone, NR_FREE_PAGES)));
			refresh_cpu_vm_stats(false);
		}
		mem_map = saved_map;
		max_mapnr = max_low_pfn = 0;
		*zone = {};
	}
};

} // namespace host
