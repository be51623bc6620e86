// Start-up of the page allocator: zones and the page array, the zonelist,
// the hand-over of free memory and the per-CPU page lists.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kobject.h>
#include <kavro/kstrtox.h>
#include <kavro/math.h>
#include <kavro/irqflags.h>
#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/mm_util.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/system_state.h>
#include <kavro/zone_movable.h>
#include <kavro/crash_dump.h>
#include <x86/page.h>
#include <x86/setup.h>
#include <kavro/slab_internal.h>
#include <kavro/large_hash.h>
#include <kavro/vmalloc.h>
#include <kavro/execmem.h>
#include <x86/pgtable.h>

struct page *mem_map;
unsigned long totalhigh_pages_count;
seqcount_t zonelist_update_seq;

namespace {
const char *const zone_names[MAX_NR_ZONES] = {"DMA", "Normal", "HighMem", "Movable"};
unsigned long arch_zone_lowest_pfn[MAX_NR_ZONES], arch_zone_highest_pfn[MAX_NR_ZONES];

void setup_usemap(struct zone *zone)
{
	const unsigned long blocks =
		((zone->zone_start_pfn & (pageblock_nr_pages - 1)) + zone->spanned_pages + pageblock_nr_pages - 1) >>
		pageblock_order;
	const unsigned long bytes = ((blocks * 4 + 31) / 32) * 4;
	zone->pageblock_flags = nullptr;
	if (!bytes)
		return;
	zone->pageblock_flags = static_cast<unsigned long *>(memblock_alloc(bytes, 64));
	if (!zone->pageblock_flags)
		panic("Failed to allocate %ld bytes for zone %s pageblock flags on node %d\n", static_cast<long>(bytes),
		      zone->name, 0);
}

// The present memory as frame ranges, for sizing the Movable zone.
unsigned int present_spans(struct pfn_span *spans, unsigned int max)
{
	unsigned int nr = 0;
	unsigned long s, e;
	int i;
	for_each_mem_pfn_range(i, -1, &s, &e, nullptr) {
		if (s >= e)
			continue;
		if (nr == max) {
			// More ranges than room: the last one absorbs the rest.
			spans[nr - 1].end = e;
			continue;
		}
		spans[nr++] = {s, e};
	}
	return nr;
}

// With kernelcore=mirror the Movable zone begins at the first memory that
// is not mirrored, at or above the start of the zone it is carved from.
unsigned long mirror_movable_start(unsigned long usable_start, unsigned long usable_end)
{
	unsigned long best = 0;
	for (unsigned long n = 0; n < memblock.memory.count; n++) {
		const struct memblock_entry *e = &memblock.memory.entries[n];
		if (e->flags & MEMBLOCK_MIRROR)
			continue;
		unsigned long s = static_cast<unsigned long>(e->base >> PAGE_SHIFT);
		const unsigned long x = static_cast<unsigned long>((e->base + e->size) >> PAGE_SHIFT);
		if (x <= usable_start)
			continue;
		if (s < usable_start)
			s = usable_start;
		if (!best || s < best)
			best = s;
	}
	best = (best + pageblock_nr_pages - 1) & ~(pageblock_nr_pages - 1);
	return best < usable_end ? best : 0;
}

// Where the Movable zone begins (0: nowhere), and from which zone it is
// carved: the highest zone that spans memory.
void find_zone_movable_pfn()
{
	zone_movable_pfn = 0;
	movable_zone = ZONE_DMA;
	for (int z = ZONE_MOVABLE - 1; z >= 0; z--)
		if (arch_zone_highest_pfn[z] > arch_zone_lowest_pfn[z]) {
			movable_zone = static_cast<unsigned int>(z);
			break;
		}
	const unsigned long usable_start = arch_zone_lowest_pfn[movable_zone];
	const unsigned long usable_end = arch_zone_highest_pfn[movable_zone];
	if (kernelcore_setting.mirror) {
		if (!memblock_has_mirror())
			pr_warn("The system has no mirror memory, ignore kernelcore=mirror.\n");
		else if (is_kdump_kernel())
			pr_warn("The system is under kdump, ignore kernelcore=mirror.\n");
		else
			zone_movable_pfn = mirror_movable_start(usable_start, usable_end);
		return;
	}
	static struct pfn_span spans[128] __initdata;
	const unsigned int nr = present_spans(spans, 128);
	unsigned long total = 0;
	for (unsigned int i = 0; i < nr; i++)
		total += spans[i].end - spans[i].start;
	zone_movable_pfn = movable_zone_start_pfn(spans, nr, usable_start, usable_end,
						  core_setting_pages(&kernelcore_setting, total),
						  core_setting_pages(&movablecore_setting, total));
}

// A zone's span once the Movable zone has taken the top of its parent.
void zone_span(unsigned int idx, unsigned long *start, unsigned long *end)
{
	*start = arch_zone_lowest_pfn[idx];
	*end = arch_zone_highest_pfn[idx];
	if (!zone_movable_pfn) {
		if (idx == ZONE_MOVABLE)
			*end = *start;
		return;
	}
	if (idx == ZONE_MOVABLE) {
		*start = zone_movable_pfn;
		*end = arch_zone_highest_pfn[movable_zone];
	} else if (*start < zone_movable_pfn && *end > zone_movable_pfn) {
		*end = zone_movable_pfn;
	} else if (*start >= zone_movable_pfn) {
		*start = *end;
	}
}

void init_one_zone(int idx, unsigned long start, unsigned long end)
{
	struct zone *zone = &contig_page_data.node_zones[idx];
	zone->zone_pgdat = &contig_page_data;
	zone->name = zone_names[idx];
	zone->zone_start_pfn = start;
	zone->spanned_pages = end > start ? end - start : 0;
	zone->present_pages = end > start ? pages_present_in(start, end) : 0;
	// An estimate until the free memory is handed over.
	atomic_set(&zone->managed_pages, static_cast<int>(zone->present_pages));
	spin_lock_init(&zone->lock);
	for (auto &pcp : zone->pcp)
		per_cpu_pages_init(&pcp);
	zone->pageset_batch = 1;
	setup_usemap(zone);
	init_zone_free_lists(zone);
	for (unsigned long pfn = start; pfn < end; pfn++) {
		__init_single_page(pfn_to_page(pfn), pfn, static_cast<unsigned long>(idx));
		if (!(pfn & (pageblock_nr_pages - 1)) || pfn == start)
			set_pageblock_migratetype(pfn_to_page(pfn), MIGRATE_MOVABLE);
	}
}

void pgdat_init_internals(struct pglist_data *pgdat)
{
	init_waitqueue_head(&pgdat->kswapd_wait);
	init_waitqueue_head(&pgdat->pfmemalloc_wait);
	for (auto &wq : pgdat->reclaim_wait)
		init_waitqueue_head(&wq);
	init_waitqueue_head(&pgdat->kcompactd_wait);
	lruvec_init(&pgdat->__lruvec);
	pgdat->__lruvec.pgdat = pgdat;
}
} // namespace

bool movable_zone_is_highmem() { return zone_movable_pfn && movable_zone == ZONE_HIGHMEM; }

void free_area_init(unsigned long *max_zone_pfn)
{
	unsigned long start_pfn = static_cast<unsigned long>(memblock_start_of_DRAM() >> PAGE_SHIFT);
	for (unsigned i = 0; i < MAX_NR_ZONES; i++) {
		const unsigned long end_pfn = i == ZONE_MOVABLE ? start_pfn : max_zone_pfn[i];
		arch_zone_lowest_pfn[i] = start_pfn;
		arch_zone_highest_pfn[i] = end_pfn > start_pfn ? end_pfn : start_pfn;
		start_pfn = arch_zone_highest_pfn[i];
	}
	pr_info("Zone ranges:\n");
	for (unsigned i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		pr_info("  %-8s ", zone_names[i]);
		if (arch_zone_lowest_pfn[i] == arch_zone_highest_pfn[i])
			pr_cont("empty\n");
		else
			pr_cont("[mem %#018llx-%#018llx]\n", static_cast<u64>(arch_zone_lowest_pfn[i]) << PAGE_SHIFT,
				(static_cast<u64>(arch_zone_highest_pfn[i]) << PAGE_SHIFT) - 1);
	}
	find_zone_movable_pfn();
	pr_info("Movable zone start for each node\n");
	if (zone_movable_pfn)
		pr_info("  Node %d: %#018llx\n", 0, static_cast<u64>(zone_movable_pfn) << PAGE_SHIFT);
	pr_info("Early memory node ranges\n");
	int i;
	unsigned long s, e;
	for_each_mem_pfn_range(i, -1, &s, &e, nullptr)
		pr_info("  node %3d: [mem %#018llx-%#018llx]\n", 0, static_cast<u64>(s) << PAGE_SHIFT,
			(static_cast<u64>(e) << PAGE_SHIFT) - 1);

	struct pglist_data *pgdat = &contig_page_data;
	const unsigned long node_start = arch_zone_lowest_pfn[0];
	const unsigned long node_end = max_pfn;
	pr_info("Initmem setup node %d [mem %#018llx-%#018llx]\n", 0, static_cast<u64>(node_start) << PAGE_SHIFT,
		(static_cast<u64>(node_end) << PAGE_SHIFT) - 1);

	count_boot_free_pages(arch_zone_highest_pfn[ZONE_NORMAL]);
	// The page array covers every frame from 0, holes included.
	const unsigned long bytes = node_end * sizeof(struct page);
	mem_map = static_cast<struct page *>(memblock_alloc_raw(bytes, 64));
	if (!mem_map)
		panic("Failed to allocate %ld bytes for node %d memory map\n", static_cast<long>(bytes), 0);
	memmap_boot_pages_add(static_cast<long>(DIV_ROUND_UP(bytes, PAGE_SIZE)));
	pgdat->node_mem_map = mem_map;
	pgdat->node_start_pfn = node_start;
	pgdat->node_spanned_pages = node_end - node_start;
	pgdat->nr_zones = 0;
	// Frames below the first zone (none on a PC) still get descriptors.
	for (unsigned long pfn = 0; pfn < node_start; pfn++)
		__init_single_page(pfn_to_page(pfn), pfn, ZONE_DMA);
	pgdat_init_internals(pgdat);
	pgdat->node_present_pages = 0;
	for (unsigned z = 0; z < MAX_NR_ZONES; z++) {
		unsigned long zs, ze;
		zone_span(z, &zs, &ze);
		init_one_zone(static_cast<int>(z), zs, ze);
		pgdat->node_present_pages += pgdat->node_zones[z].present_pages;
		if (pgdat->node_zones[z].present_pages)
			pgdat->nr_zones = static_cast<int>(z) + 1;
	}
}

namespace {
void __build_all_zonelists()
{
	struct zoneref *zr = contig_page_data.node_zonelists[0]._zonerefs;
	for (int z = MAX_NR_ZONES - 1; z >= 0; z--) {
		struct zone *zone = &contig_page_data.node_zones[z];
		if (!populated_zone(zone))
			continue;
		zr->zone = zone;
		zr->zone_idx = z;
		zr++;
	}
	zr->zone = nullptr;
	zr->zone_idx = 0;
}

// Every entry names its own zone, populated, in falling index order.
void mminit_verify_zonelist()
{
	int last = MAX_NR_ZONES;
	for (const struct zoneref *zr = contig_page_data.node_zonelists[0]._zonerefs; zr->zone; zr++) {
		WARN_ON_ONCE(zr->zone_idx >= last || zone_idx(zr->zone) != zr->zone_idx || !populated_zone(zr->zone));
		last = zr->zone_idx;
	}
}
} // namespace

void build_all_zonelists(struct pglist_data *pgdat)
{
	if (system_state == SYSTEM_BOOTING) {
		__build_all_zonelists();
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			if (cpu_possible(cpu))
				for (auto &zone : contig_page_data.node_zones)
					per_cpu_pages_init(&zone.pcp[cpu]);
		mminit_verify_zonelist();
	} else {
		// Allocations that raced with the rebuild see the count move
		// and walk the list again.
		const unsigned long flags = arch_local_irq_save();
		write_seqcount_begin(&zonelist_update_seq);
		__build_all_zonelists();
		write_seqcount_end(&zonelist_update_seq);
		arch_local_irq_restore(flags);
	}
	const unsigned long vm_total_pages = nr_free_zone_pages(ZONE_MOVABLE);
	mobility_grouping_off = vm_total_pages < 4 * pageblock_nr_pages;
	pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1U,
		mobility_grouping_off ? "off" : "on", static_cast<long>(vm_total_pages));
}

void setup_per_cpu_pageset()
{
	for_each_populated_zone(zone)
		zone_set_pageset_high_and_batch(zone, 0);
}

namespace {
int __init early_init_on_alloc(char *buf) { return buf ? kstrtobool(buf, &init_on_alloc) : -EINVAL; }
int __init early_init_on_free(char *buf) { return buf ? kstrtobool(buf, &init_on_free) : -EINVAL; }

void mem_init_print_info()
{
	const unsigned long codesize = __pa(_etext) - __pa(_text);
	const unsigned long datasize = __pa(__bss_start) - __pa(__end_rodata);
	const unsigned long rosize = __pa(__end_rodata) - __pa(__start_rodata);
	const unsigned long bss_size = __pa(__bss_stop) - __pa(__bss_start);
	const unsigned long init_size = __pa(__init_end) - __pa(__init_begin);
	const unsigned long physpages = static_cast<unsigned long>(memblock_phys_mem_size() >> PAGE_SHIFT);
	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, %luK reserved, %luK cma-reserved, %luK highmem)\n",
		nr_free_pages() << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10), codesize >> 10, datasize >> 10,
		rosize >> 10, init_size >> 10, bss_size >> 10, (physpages - totalram_pages()) << (PAGE_SHIFT - 10), 0UL,
		totalhigh_pages_count << (PAGE_SHIFT - 10));
}
} // namespace

early_param("init_on_alloc", early_init_on_alloc);
early_param("init_on_free", early_init_on_free);

void mm_core_init()
{
	build_all_zonelists(nullptr);
	page_alloc_init_cpuhp();
	page_checking_enabled = init_on_alloc || init_on_free;
	pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "off", init_on_alloc ? "on" : "off",
		init_on_free ? "on" : "off");
	if (init_on_free)
		pr_info("mem auto-init: clearing system memory may take some time...\n");
	mem_init();
	totalhigh_pages_count = zone_managed_pages(&contig_page_data.node_zones[ZONE_HIGHMEM]);
	if (movable_zone_is_highmem())
		totalhigh_pages_count += zone_managed_pages(&contig_page_data.node_zones[ZONE_MOVABLE]);
	setup_per_cpu_pageset();
	kmem_cache_init();
	pgtable_cache_init();
	vmalloc_init();
	pti_init();
	execmem_init();
}

void page_alloc_init_late()
{
	// The accounting of total and free memory is stable from here on.
	mem_init_print_info();
	buffer_init();
	// The contiguity test reads the memory map, so it runs before the
	// boot memory lists are discarded.
	for_each_populated_zone(zone)
		set_zone_contiguous(zone);
	memblock_discard();
	__register_sysctl_init("vm", page_alloc_sysctl_table, "page_alloc_sysctl_table", page_alloc_sysctl_table_size);
}

void mm_compute_batch(int overcommit_policy)
{
	int nr = static_cast<int>(cpumask_weight(cpu_present_mask));
	if (nr < 1)
		nr = 1;
	const int batch = nr * 2 > 32 ? nr * 2 : 32;
	const unsigned long per_cpu = totalram_pages() / static_cast<unsigned long>(nr);
	unsigned long memsized = overcommit_policy == OVERCOMMIT_NEVER ? per_cpu / 256 : per_cpu / 4;
	if (memsized > 0x7fffffffUL)
		memsized = 0x7fffffffUL;
	vm_committed_as_batch = static_cast<long>(memsized) > batch ? static_cast<int>(memsized) : batch;
}

namespace {
int __init mm_compute_batch_init()
{
	mm_compute_batch(sysctl_overcommit_memory);
	return 0;
}
} // namespace
device_initcall(mm_compute_batch_init);

// /sys/kernel/mm, the directory of the memory manager's settings.
struct kobject *mm_kobj;
namespace {
void mm_kobj_release(struct kobject *) {}
const struct kobject_type mm_ktype = {mm_kobj_release, nullptr};
struct kobject mm_dir;

int __init mm_sysfs_init()
{
	if (kobject_init_and_add(&mm_dir, &mm_ktype, kernel_kobj, "mm")) {
		kobject_put(&mm_dir);
		return -ENOMEM;
	}
	mm_kobj = &mm_dir;
	return 0;
}
subsys_initcall(mm_sysfs_init);
} // namespace
