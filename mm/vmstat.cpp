// VM statistics: zone and node counters kept as small per-CPU deltas that
// are folded into the totals past a threshold or when refreshed, and the
// event counts.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/mmzone.h>
#include <kavro/sched.h>
#include <kavro/smp.h>

namespace {
atomic_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
atomic_t vm_events[NR_VM_EVENT_ITEMS];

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
void mod_zone_state(struct zone *zone, enum zone_stat_item item, long delta, int overstep_mode)
{
	struct per_cpu_zonestat *pcp = &zone->per_cpu_zonestats[smp_processor_id()];
	s8 *p = &pcp->vm_stat_diff[item];
	long z;
	s8 o = __atomic_load_n(p, __ATOMIC_RELAXED), n;
	do {
		z = 0;
		const long t = pcp->stat_threshold;
		long v = o + delta;
		if (v > t || v < -t) {
			const long os = t / 2 * overstep_mode;
			z = v + os;
			v = -os;
		}
		n = static_cast<s8>(v);
	} while (!__atomic_compare_exchange_n(p, &o, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	if (z)
		zone_fold(zone, item, z);
}

void mod_node_state(struct pglist_data *pgdat, enum node_stat_item item, long delta, int overstep_mode)
{
	if (is_byte_item(item))
		delta >>= 12; // kept in pages
	struct per_cpu_nodestat *pcp = &pgdat->per_cpu_nodestats[smp_processor_id()];
	s8 *p = &pcp->vm_node_stat_diff[item];
	long z;
	s8 o = __atomic_load_n(p, __ATOMIC_RELAXED), n;
	do {
		z = 0;
		const long t = pcp->stat_threshold;
		long v = o + delta;
		if (v > t || v < -t) {
			const long os = t / 2 * overstep_mode;
			z = v + os;
			v = -os;
		}
		n = static_cast<s8>(v);
	} while (!__atomic_compare_exchange_n(p, &o, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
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

void count_vm_events(enum vm_event_item item, long delta) { atomic_add(static_cast<int>(delta), &vm_events[item]); }
unsigned long vm_event_count(enum vm_event_item item) { return static_cast<unsigned long>(atomic_read(&vm_events[item])); }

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
