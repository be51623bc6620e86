// VM statistics: zone and node counters kept as small per-CPU deltas that
// are folded into the totals past a threshold or when refreshed, and the
// event counts.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/mmzone.h>
#include <kavro/percpu.h>
#include <kavro/sched.h>
#include <kavro/smp.h>

namespace {
atomic_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
atomic_t nr_memmap_pages;
atomic_t nr_memmap_boot_pages;
// Each CPU's events on a cache line of its own.
struct alignas(64) vm_event_slot {
	struct vm_event_state s;
};
struct vm_event_slot vm_event_states[NR_CPUS];

bool is_byte_item(enum node_stat_item item)
{
	return item == NR_SLAB_RECLAIMABLE_B || item == NR_SLAB_UNRECLAIMABLE_B;
}

void zone_fold(struct zone *zone, enum zone_stat_item item, long x)
{
	atomic_add(static_cast<int>(x), &zone->vm_stat[item]);
	atomic_add(static_cast<int>(x), &vm_zone_stat[item]);
}

void node_fold(struct pglist_data *pgdat, enum node_stat_item item, long x)
{
	atomic_add(static_cast<int>(x), &pgdat->vm_stat[item]);
	atomic_add(static_cast<int>(x), &vm_node_stat[item]);
}

unsigned int fls_ul(unsigned long x) { return x ? 32 - __builtin_clzl(x) : 0; }

} // namespace

// The names /proc/vmstat prints, in its order.
const char *const vmstat_text[NR_VMSTAT_ITEMS] = {
	// The zone counters
	"nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
	"nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock", "nr_bounce",
	"nr_zspages", "nr_free_cma",
	// The node counters
	"nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
	"nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon", "nr_isolated_file",
	"workingset_nodes", "workingset_refault_anon", "workingset_refault_file",
	"workingset_activate_anon", "workingset_activate_file", "workingset_restore_anon",
	"workingset_restore_file", "workingset_nodereclaim", "nr_anon_pages", "nr_mapped",
	"nr_file_pages", "nr_dirty", "nr_writeback", "nr_writeback_temp", "nr_shmem",
	"nr_shmem_hugepages", "nr_shmem_pmdmapped", "nr_file_hugepages", "nr_file_pmdmapped",
	"nr_anon_transparent_hugepages", "nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_dirtied",
	"nr_written", "nr_throttled_written", "nr_kernel_misc_reclaimable", "nr_foll_pin_acquired",
	"nr_foll_pin_released", "nr_kernel_stack", "nr_page_table_pages", "nr_sec_page_table_pages",
	"pgdemote_kswapd", "pgdemote_direct", "pgdemote_khugepaged",
	// Computed when read
	"nr_dirty_threshold", "nr_dirty_background_threshold", "nr_memmap_pages", "nr_memmap_boot_pages",
	// The events
	"pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_dma", "pgalloc_normal", "pgalloc_high",
	"pgalloc_movable", "allocstall_dma", "allocstall_normal", "allocstall_high", "allocstall_movable",
	"pgskip_dma", "pgskip_normal", "pgskip_high", "pgskip_movable", "pgfree", "pgactivate",
	"pgdeactivate", "pglazyfree", "pgfault", "pgmajfault", "pglazyfreed", "pgrefill", "pgreuse",
	"pgsteal_kswapd", "pgsteal_direct", "pgsteal_khugepaged", "pgscan_kswapd", "pgscan_direct",
	"pgscan_khugepaged", "pgscan_direct_throttle", "pgscan_anon", "pgscan_file", "pgsteal_anon",
	"pgsteal_file", "pginodesteal", "slabs_scanned", "kswapd_inodesteal",
	"kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly", "pageoutrun", "pgrotated",
	"drop_pagecache", "drop_slab", "oom_kill", "pgmigrate_success", "pgmigrate_fail",
	"thp_migration_success", "thp_migration_fail", "thp_migration_split", "compact_migrate_scanned",
	"compact_free_scanned", "compact_isolated", "compact_stall", "compact_fail", "compact_success",
	"compact_daemon_wake", "compact_daemon_migrate_scanned", "compact_daemon_free_scanned",
	"unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
	"unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
	"unevictable_pgs_stranded", "balloon_inflate", "balloon_deflate", "balloon_migrate",
	"direct_map_level2_splits", "direct_map_level3_splits",
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 11 && NR_VM_NODE_STAT_ITEMS == 43 && NR_VM_EVENT_ITEMS == 72,
	      "every counter has its name");
// A byte per counter and the threshold: deltas stay within +-125.
static_assert(sizeof(struct per_cpu_zonestat) == 12 && sizeof(struct per_cpu_nodestat) == 44);

int calculate_normal_threshold(struct zone *zone)
{
	const int t = 2 * static_cast<int>(fls_ul(num_online_cpus())) *
		      (1 + static_cast<int>(fls_ul(zone_managed_pages(zone) >> 15)));
	return t < 125 ? t : 125;
}

namespace {
unsigned long clamp0(int v) { return v < 0 ? 0 : static_cast<unsigned long>(v); }
} // namespace


void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	struct per_cpu_zonestat *pcp = &zone->per_cpu_zonestats[smp_processor_id()];
	long x = delta + pcp->vm_stat_diff[item];
	if (x > pcp->stat_threshold || x < -pcp->stat_threshold) {
		zone_fold(zone, item, x);
		x = 0;
	}
	pcp->vm_stat_diff[item] = static_cast<s8>(x);
}

namespace {
// The interrupt-safe update: the CPU's delta changes by a local
// compare-and-exchange; past the threshold the delta is folded, leaving
// it overstepped by half the threshold against the direction of travel.
// Returns what must be folded into the totals (0 within the threshold).
long step_diff(s8 *p, const s8 *threshold, long delta, int overstep_mode)
{
	long z;
	s8 o = __atomic_load_n(p, __ATOMIC_RELAXED), n;
	do {
		z = 0;
		const long t = *threshold;
		long v = o + delta;
		if (v > t || v < -t) {
			const long os = t / 2 * overstep_mode;
			z = v + os;
			v = -os;
		}
		n = static_cast<s8>(v);
	} while (!__atomic_compare_exchange_n(p, &o, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	return z;
}

void mod_zone_state(struct zone *zone, enum zone_stat_item item, long delta, int overstep_mode)
{
	struct per_cpu_zonestat *pcp = &zone->per_cpu_zonestats[smp_processor_id()];
	const long z = step_diff(&pcp->vm_stat_diff[item], &pcp->stat_threshold, delta, overstep_mode);
	if (z)
		zone_fold(zone, item, z);
}

void mod_node_state(struct pglist_data *pgdat, enum node_stat_item item, long delta, int overstep_mode)
{
	if (is_byte_item(item))
		delta >>= 12; // kept in pages
	struct per_cpu_nodestat *pcp = &pgdat->per_cpu_nodestats[smp_processor_id()];
	const long z = step_diff(&pcp->vm_node_stat_diff[item], &pcp->stat_threshold, delta, overstep_mode);
	if (z)
		node_fold(pgdat, item, z);
}

void step_node_state(struct pglist_data *pgdat, enum node_stat_item item, int dir)
{
	struct per_cpu_nodestat *pcp = &pgdat->per_cpu_nodestats[smp_processor_id()];
	const int t = pcp->stat_threshold;
	int v = pcp->vm_node_stat_diff[item] + dir;
	if (v * dir > t) {
		const int overstep = t / 2 * dir;
		node_fold(pgdat, item, v + overstep);
		v = -overstep;
	}
	pcp->vm_node_stat_diff[item] = static_cast<s8>(v);
}
} // namespace

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	mod_zone_state(zone, item, delta, 0);
}
void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	mod_zone_state(page_zone(page), item, 1, 1);
}
void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	mod_zone_state(page_zone(page), item, -1, -1);
}

void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	if (is_byte_item(item))
		delta >>= 12; // kept in pages
	struct per_cpu_nodestat *pcp = &pgdat->per_cpu_nodestats[smp_processor_id()];
	long x = delta + pcp->vm_node_stat_diff[item];
	if (x > pcp->stat_threshold || x < -pcp->stat_threshold) {
		node_fold(pgdat, item, x);
		x = 0;
	}
	pcp->vm_node_stat_diff[item] = static_cast<s8>(x);
}
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item) { step_node_state(pgdat, item, 1); }
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item) { step_node_state(pgdat, item, -1); }
void __inc_node_page_state(struct page *page, enum node_stat_item item)
{
	step_node_state(page_zone(page)->zone_pgdat, item, 1);
}
void __dec_node_page_state(struct page *page, enum node_stat_item item)
{
	step_node_state(page_zone(page)->zone_pgdat, item, -1);
}
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	mod_node_state(pgdat, item, delta, 0);
}
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item) { mod_node_state(pgdat, item, 1, 1); }
void inc_node_page_state(struct page *page, enum node_stat_item item)
{
	mod_node_state(page_zone(page)->zone_pgdat, item, 1, 1);
}
void dec_node_page_state(struct page *page, enum node_stat_item item)
{
	mod_node_state(page_zone(page)->zone_pgdat, item, -1, -1);
}

namespace {
void step_zone_state(struct zone *zone, enum zone_stat_item item, int dir)
{
	struct per_cpu_zonestat *pcp = &zone->per_cpu_zonestats[smp_processor_id()];
	const int t = pcp->stat_threshold;
	int v = pcp->vm_stat_diff[item] + dir;
	if (v * dir > t) {
		const int overstep = t / 2 * dir;
		zone_fold(zone, item, v + overstep);
		v = -overstep;
	}
	pcp->vm_stat_diff[item] = static_cast<s8>(v);
}
} // namespace

void __inc_zone_state(struct zone *zone, enum zone_stat_item item) { step_zone_state(zone, item, 1); }
void __dec_zone_state(struct zone *zone, enum zone_stat_item item) { step_zone_state(zone, item, -1); }
void __inc_zone_page_state(struct page *page, enum zone_stat_item item) { step_zone_state(page_zone(page), item, 1); }
void __dec_zone_page_state(struct page *page, enum zone_stat_item item) { step_zone_state(page_zone(page), item, -1); }

unsigned long zone_page_state(const struct zone *zone, enum zone_stat_item item)
{
	return clamp0(atomic_read(&zone->vm_stat[item]));
}

unsigned long zone_page_state_snapshot(const struct zone *zone, enum zone_stat_item item)
{
	int x = atomic_read(&zone->vm_stat[item]);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			x += zone->per_cpu_zonestats[cpu].vm_stat_diff[item];
	return clamp0(x);
}

unsigned long node_page_state(const struct pglist_data *pgdat, enum node_stat_item item)
{
	return clamp0(atomic_read(&pgdat->vm_stat[item]));
}

long global_zone_page_state_raw(enum zone_stat_item item) { return atomic_read(&vm_zone_stat[item]); }
long global_node_page_state_raw(enum node_stat_item item) { return atomic_read(&vm_node_stat[item]); }
unsigned long global_zone_page_state(enum zone_stat_item item) { return clamp0(atomic_read(&vm_zone_stat[item])); }
unsigned long global_node_page_state(enum node_stat_item item) { return clamp0(atomic_read(&vm_node_stat[item])); }

// One add instruction on this CPU's own count: an interrupt on this CPU
// sees it before or after, and nothing else writes it.
void count_vm_events(enum vm_event_item item, long delta)
{
	__pcpu_add(&vm_event_states[smp_processor_id()].s.event[item], static_cast<unsigned long>(delta));
}

void sum_vm_events(unsigned long *ret)
{
	for (unsigned int i = 0; i < NR_VM_EVENT_ITEMS; i++)
		ret[i] = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_online(cpu))
			continue;
		const struct vm_event_state *this_cpu = &vm_event_states[cpu].s;
		for (unsigned int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += READ_ONCE(this_cpu->event[i]);
	}
}

// CPUs neither come nor go while their events are summed.
void all_vm_events(unsigned long *ret)
{
	cpus_read_lock();
	sum_vm_events(ret);
	cpus_read_unlock();
}

unsigned long vm_event_count(enum vm_event_item item)
{
	unsigned long sum = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			sum += READ_ONCE(vm_event_states[cpu].s.event[item]);
	return sum;
}

// The dead CPU no longer counts, so its counts become this CPU's.
void vm_events_fold_cpu(unsigned int cpu)
{
	struct vm_event_state *dead = &vm_event_states[cpu].s;
	const unsigned int self = smp_processor_id();
	if (cpu == self)
		return;
	for (unsigned int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		const unsigned long n = __atomic_exchange_n(&dead->event[i], 0UL, __ATOMIC_RELAXED);
		if (n)
			__pcpu_add(&vm_event_states[self].s.event[i], n);
	}
}

void memmap_pages_add(long delta) { atomic_add(static_cast<int>(delta), &nr_memmap_pages); }
void memmap_boot_pages_add(long delta) { atomic_add(static_cast<int>(delta), &nr_memmap_boot_pages); }
unsigned long memmap_pages() { return clamp0(atomic_read(&nr_memmap_pages)); }
unsigned long memmap_boot_pages() { return clamp0(atomic_read(&nr_memmap_boot_pages)); }

void refresh_zone_stat_thresholds()
{
	struct pglist_data *pgdat = &contig_page_data;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			pgdat->per_cpu_nodestats[cpu].stat_threshold = 0;
	for_each_populated_zone(zone) {
		const int t = calculate_normal_threshold(zone);
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
			if (!cpu_online(cpu))
				continue;
			zone->per_cpu_zonestats[cpu].stat_threshold = static_cast<s8>(t);
			if (pgdat->per_cpu_nodestats[cpu].stat_threshold < t)
				pgdat->per_cpu_nodestats[cpu].stat_threshold = static_cast<s8>(t);
		}
		const unsigned long drift = num_online_cpus() * static_cast<unsigned long>(t);
		const unsigned long gap = low_wmark_pages(zone) - min_wmark_pages(zone);
		if (drift > gap)
			zone->percpu_drift_mark = high_wmark_pages(zone) + drift;
	}
}

namespace {
bool fold_cpu(unsigned int cpu)
{
	bool changed = false;
	for_each_zone(zone) {
		for (unsigned i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			const s8 v = __atomic_exchange_n(&zone->per_cpu_zonestats[cpu].vm_stat_diff[i], 0, __ATOMIC_RELAXED);
			if (v) {
				zone_fold(zone, static_cast<enum zone_stat_item>(i), v);
				changed = true;
			}
		}
	}
	struct pglist_data *pgdat = &contig_page_data;
	for (unsigned i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		const s8 v = __atomic_exchange_n(&pgdat->per_cpu_nodestats[cpu].vm_node_stat_diff[i], 0, __ATOMIC_RELAXED);
		if (v) {
			node_fold(pgdat, static_cast<enum node_stat_item>(i), v);
			changed = true;
		}
	}
	return changed;
}
} // namespace

bool refresh_cpu_vm_stats(bool do_pagesets)
{
	const unsigned int cpu = smp_processor_id();
	const unsigned long flags = arch_local_irq_save();
	bool changed = fold_cpu(cpu);
	arch_local_irq_restore(flags);
	if (do_pagesets) {
		// Lists that grew while memory was plentiful shrink back over time.
		for_each_populated_zone(zone) {
			cond_resched();
			if (decay_pcp_high(zone, &zone->pcp[cpu]))
				changed = true;
		}
	}
	return changed;
}

bool need_update(unsigned int cpu)
{
	for_each_populated_zone(zone) {
		for (s8 d : zone->per_cpu_zonestats[cpu].vm_stat_diff)
			if (d)
				return true;
	}
	for (s8 d : contig_page_data.per_cpu_nodestats[cpu].vm_node_stat_diff)
		if (d)
			return true;
	return false;
}

void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats)
{
	for (unsigned int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		const s8 v = __atomic_exchange_n(&pzstats->vm_stat_diff[i], 0, __ATOMIC_RELAXED);
		if (v)
			zone_fold(zone, static_cast<enum zone_stat_item>(i), v);
	}
}

int calculate_pressure_threshold(struct zone *zone)
{
	const unsigned long distance = zone->_watermark[WMARK_LOW] - zone->_watermark[WMARK_MIN];
	unsigned long cpus = num_online_cpus();
	if (!cpus)
		cpus = 1;
	long t = static_cast<long>(distance / cpus);
	if (t < 1)
		t = 1;
	return t < 125 ? static_cast<int>(t) : 125;
}

void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate)(struct zone *))
{
	for (unsigned int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (!zone->percpu_drift_mark)
			continue;
		const int t = calculate(zone);
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			if (cpu_online(cpu))
				zone->per_cpu_zonestats[cpu].stat_threshold = static_cast<s8>(t);
	}
}

void cpu_vm_stats_fold(unsigned int cpu) { fold_cpu(cpu); }

// How fragmented a zone's free memory is for a request of a given order.
void fill_contig_page_info(const struct zone *zone, unsigned int order, struct contig_page_info *info)
{
	*info = {};
	for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
		const unsigned long blocks = READ_ONCE(zone->free_area[o].nr_free);
		info->free_blocks_total += blocks;
		info->free_pages += blocks << o;
		if (o >= order)
			info->free_blocks_suitable += blocks << (o - order);
	}
}

int __fragmentation_index(unsigned int order, const struct contig_page_info *info)
{
	if (order >= NR_PAGE_ORDERS) {
		WARN_ON_ONCE(1);
		return 0;
	}
	if (!info->free_blocks_total)
		return 0;
	if (info->free_blocks_suitable)
		return -1000;
	const unsigned long long scaled = (static_cast<unsigned long long>(info->free_pages) * 1000) >> order;
	return 1000 - static_cast<int>((1000 + scaled) / info->free_blocks_total);
}

int fragmentation_index(struct zone *zone, unsigned int order)
{
	struct contig_page_info info;
	fill_contig_page_info(zone, order, &info);
	return __fragmentation_index(order, &info);
}

int unusable_free_index(unsigned int order, const struct contig_page_info *info)
{
	if (!info->free_pages)
		return 1000;
	const unsigned long long usable = static_cast<unsigned long long>(info->free_blocks_suitable) << order;
	return static_cast<int>((info->free_pages - usable) * 1000 / info->free_pages);
}

unsigned int extfrag_for_order(struct zone *zone, unsigned int order)
{
	struct contig_page_info info;
	fill_contig_page_info(zone, order, &info);
	if (!info.free_pages)
		return 0;
	const unsigned long long usable = static_cast<unsigned long long>(info.free_blocks_suitable) << order;
	return static_cast<unsigned int>((info.free_pages - usable) * 100 / info.free_pages);
}
