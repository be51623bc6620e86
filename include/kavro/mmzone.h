// Memory zones, the single memory node, free areas, page-allocator
// flags and the VM statistics counters.
#pragma once

#include <kavro/atomic.h>
#include <kavro/cpu.h>
#include <kavro/gfp.h>
#include <kavro/list.h>
#include <kavro/mm_lru_gen.h>
#include <kavro/mm_page.h>
#include <kavro/nodemask.h>
#include <kavro/seqlock.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/vmstat.h>
#include <kavro/wait.h>

constexpr unsigned int MAX_PAGE_ORDER = 10;
constexpr unsigned int NR_PAGE_ORDERS = MAX_PAGE_ORDER + 1;
constexpr unsigned int pageblock_order = 10;
constexpr unsigned long pageblock_nr_pages = 1UL << pageblock_order;
constexpr unsigned int MAX_NR_ZONES = 4;
constexpr unsigned int PAGE_ALLOC_COSTLY_ORDER = 3;

enum migratetype : int {
	MIGRATE_UNMOVABLE = 0,
	MIGRATE_MOVABLE = 1,
	MIGRATE_RECLAIMABLE = 2,
	MIGRATE_PCPTYPES = 3,
	MIGRATE_HIGHATOMIC = 3,
	MIGRATE_TYPES = 4,
};

struct free_area {
	struct list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free;
};

enum zone_watermarks { WMARK_MIN, WMARK_LOW, WMARK_HIGH, WMARK_PROMO, NR_WMARK };

// The per-CPU cache of free blocks of orders 0 to 3 in front of a zone.
constexpr unsigned int NR_PCP_LISTS = (PAGE_ALLOC_COSTLY_ORDER + 1) * MIGRATE_PCPTYPES;
// Record flags: the previous free was of order 1 to 3; high-order frees
// may be batched (the CPU's cache share holds them).
constexpr unsigned char PCPF_PREV_FREE_HIGH_ORDER = 1, PCPF_FREE_HIGH_BATCH = 2;
struct per_cpu_pages {
	spinlock_word lock;
	int count;
	int high;
	int high_min;
	int high_max;
	int batch;
	u8 flags;
	u8 alloc_factor;
	short free_count;
	struct list_head lists[NR_PCP_LISTS];
};

struct pglist_data;

// This processor's not yet folded changes of a zone's counters.
struct per_cpu_zonestat {
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
	s8 stat_threshold;
};
struct per_cpu_nodestat {
	s8 stat_threshold;
	s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

struct zone {
	unsigned long _watermark[NR_WMARK];
	unsigned long watermark_boost;
	unsigned long nr_reserved_highatomic;
	atomic_t nr_free_highatomic;
	long lowmem_reserve[MAX_NR_ZONES];
	struct pglist_data *zone_pgdat;
	struct per_cpu_pages pcp[NR_CPUS];
	int pageset_high_min, pageset_high_max, pageset_batch;
	unsigned long *pageblock_flags;
	unsigned long zone_start_pfn;
	atomic_t managed_pages;
	unsigned long spanned_pages;
	unsigned long present_pages;
	const char *name;
	bool initialized;
	bool contiguous;
	struct free_area free_area[NR_PAGE_ORDERS];
	unsigned long flags;
	spinlock_word lock;
	unsigned long percpu_drift_mark;
	bool compact_blockskip_flush;
	struct per_cpu_zonestat per_cpu_zonestats[NR_CPUS];
	atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

// Zone flag bits.
enum : unsigned int { ZONE_BOOSTED_WATERMARK = 0, ZONE_RECLAIM_ACTIVE = 1, ZONE_BELOW_HIGH = 2 };

struct zoneref {
	struct zone *zone;
	int zone_idx;
};

constexpr unsigned int MAX_ZONES_PER_ZONELIST = MAX_NR_ZONES + 1;
struct zonelist {
	struct zoneref _zonerefs[MAX_ZONES_PER_ZONELIST];
};

// The LRU lists of a node.
enum lru_list {
	LRU_INACTIVE_ANON,
	LRU_ACTIVE_ANON,
	LRU_INACTIVE_FILE,
	LRU_ACTIVE_FILE,
	LRU_UNEVICTABLE,
	NR_LRU_LISTS
};
// Vector state bits: the node's dirty folios are all under congested
// writeback.
enum : unsigned int { LRUVEC_NODE_CONGESTED = 1 };
struct lruvec {
	// The unevictable head is never linked: such folios are only counted.
	struct list_head lru_heads[NR_LRU_LISTS];
	spinlock_word list_lock;
	// Decaying costs of reclaiming anonymous and file folios.
	unsigned long anon_reclaim_cost;
	unsigned long file_reclaim_cost;
	// Evictions and activations so far, the age of shadow entries.
	atomic_long_t eviction_clock;
	// The activation counts (anonymous, file) when reclaim last started.
	unsigned long refault_snapshot[2];
	unsigned long state_flags;
	// The generations, and the aging walks' state.
	struct lru_gen_state gen_state;
	struct lru_walk_state walk_state;
	struct pglist_data *pgdat;
};
void lruvec_init(struct lruvec *lruvec);

// Why reclaim throttles its callers, one wait queue each.
enum vmscan_throttle_state {
	VMSCAN_THROTTLE_WRITEBACK,
	VMSCAN_THROTTLE_ISOLATED,
	VMSCAN_THROTTLE_NOPROGRESS,
	VMSCAN_THROTTLE_CONGESTED,
	NR_VMSCAN_THROTTLE,
};

struct task_struct;
struct pglist_data {
	struct zone node_zones[MAX_NR_ZONES];
	struct zonelist node_zonelists[1];
	int nr_zones;
	struct page *node_mem_map;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	unsigned long totalreserve_pages;
	struct per_cpu_nodestat per_cpu_nodestats[NR_CPUS];
	atomic_t vm_stat[NR_VM_NODE_STAT_ITEMS];
	// Reclaim and compaction threads sleep here; allocators that wait for
	// them, on pfmemalloc_wait and reclaim_wait.
	struct wait_queue_head kswapd_wait;
	struct wait_queue_head pfmemalloc_wait;
	struct wait_queue_head reclaim_wait[NR_VMSCAN_THROTTLE];
	struct wait_queue_head kcompactd_wait;
	struct lruvec __lruvec;
	// Reclaim: tasks in the writeback throttle and the written count when
	// the first came, kswapd and what allocators asked of it (order, and
	// zone index; MAX_NR_ZONES: none), its fruitless runs, and the
	// dirty_tail and writeback_tail bits.
	atomic_t writeback_throttled;
	unsigned long throttle_written_start;
	struct task_struct *kswapd_task;
	int kswapd_want_order;
	int kswapd_want_zone;
	int kswapd_fail_count;
	unsigned long reclaim_flags;
};
enum : unsigned int { PGDAT_DIRTY_TAIL = 0, PGDAT_WRITEBACK_TAIL = 1 };
// kswapd's fruitless runs after which the node is left to direct reclaim
// and the out-of-memory killer.
constexpr int MAX_RECLAIM_RETRIES = 16;
inline struct lruvec *node_lruvec(struct pglist_data *pgdat) { return &pgdat->__lruvec; }

extern struct pglist_data contig_page_data;
#define NODE_DATA(nid) (&contig_page_data)

// Node states: with one node, node 0 is online, has memory and has
// normal memory; it has high memory when a high zone is populated.
enum node_states {
	N_POSSIBLE,
	N_ONLINE,
	N_NORMAL_MEMORY,
	N_HIGH_MEMORY,
	N_MEMORY,
	N_CPU,
	N_GENERIC_INITIATOR,
	NR_NODE_STATES
};
bool node_state(int node, enum node_states state);
inline unsigned int num_node_state(enum node_states state) { return node_state(0, state) ? 1 : 0; }
constexpr unsigned int nr_online_nodes = 1;
#define for_each_node_state(node, state) \
	for (int node = 0; node < 1; node++) if (!node_state(node, (state))) {} else
#define for_each_online_node(node) for_each_node_state(node, N_ONLINE)

// The walks over nodes and zones.
struct pglist_data *first_online_pgdat();
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);
#define for_each_online_pgdat(pgdat) \
	for (struct pglist_data *pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))

// Page frames: low memory ends at max_low_pfn, all memory at max_pfn;
// max_mapnr descriptors exist.
extern unsigned long max_low_pfn, max_pfn, max_mapnr, min_low_pfn;
extern atomic_t _totalram_pages;
extern unsigned long totalreserve_pages;
extern unsigned long totalhigh_pages_count;
inline unsigned long totalram_pages() { return static_cast<unsigned long>(atomic_read(&_totalram_pages)); }
inline void totalram_pages_add(long count) { atomic_add(static_cast<int>(count), &_totalram_pages); }

inline struct page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
inline bool pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }
inline struct zone *page_zone(const struct page *page) { return &contig_page_data.node_zones[page_zonenum(page)]; }
inline int zone_idx(const struct zone *z) { return static_cast<int>(z - contig_page_data.node_zones); }
inline unsigned long zone_end_pfn(const struct zone *z) { return z->zone_start_pfn + z->spanned_pages; }
inline bool populated_zone(const struct zone *z) { return z->present_pages != 0; }
inline unsigned long zone_managed_pages(const struct zone *z)
{
	return static_cast<unsigned long>(atomic_read(&z->managed_pages));
}
inline bool is_highmem_idx(int idx)
{
	return idx == ZONE_HIGHMEM || (idx == ZONE_MOVABLE && movable_zone_is_highmem());
}
inline bool is_highmem(const struct zone *z) { return is_highmem_idx(zone_idx(z)); }
inline unsigned long wmark_pages(const struct zone *z, enum zone_watermarks w)
{
	return z->_watermark[w] + z->watermark_boost;
}
inline unsigned long min_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_MIN); }
inline unsigned long low_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_LOW); }
inline unsigned long high_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_HIGH); }

#define for_each_zone(z) for (struct zone *z = first_online_pgdat()->node_zones; z; z = next_zone(z))
#define for_each_populated_zone(z) for_each_zone(z) if (!populated_zone(z)) {} else

// The walks over a zonelist: the references at or after z whose zone index
// is at most highest (the node mask has no say with one node); the
// returned reference is the list's end when none is left.
struct nodemask;
struct zoneref *__next_zones_zonelist(struct zoneref *z, int highest_zoneidx, struct nodemask *nodes);
inline struct zoneref *next_zones_zonelist(struct zoneref *z, int highest_zoneidx, struct nodemask *nodes)
{
	if (z->zone && z->zone_idx <= highest_zoneidx)
		return z;
	return __next_zones_zonelist(z, highest_zoneidx, nodes);
}
inline struct zoneref *first_zones_zonelist(struct zonelist *zonelist, int highest_zoneidx, struct nodemask *nodes)
{
	return next_zones_zonelist(zonelist->_zonerefs, highest_zoneidx, nodes);
}
#define for_each_zone_zonelist_nodemask(zone_var, ref, zlist, highidx, nodemask)                             \
	for (struct zoneref *ref = first_zones_zonelist((zlist), (highidx), (nodemask));                       \
	     struct zone *zone_var = ref->zone; ref = next_zones_zonelist(ref + 1, (highidx), (nodemask)))
#define for_each_zone_zonelist(zone_var, ref, zlist, highidx) \
	for_each_zone_zonelist_nodemask(zone_var, ref, zlist, highidx, nullptr)
// Counts the zonelist's rebuilds, for allocations that raced with one.
extern seqcount_t zonelist_update_seq;
// A pageblock's first page when all of [start_pfn, end_pfn) lies in the
// zone, else null; whether a zone has no holes.
struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone);
void set_zone_contiguous(struct zone *zone);
// How many frames of [start, end) are memory rather than holes.
unsigned long pages_present_in(unsigned long start, unsigned long end);
inline void clear_zone_contiguous(struct zone *zone) { zone->contiguous = false; }

// Pageblock types.
int get_pageblock_migratetype(const struct page *page);
unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn, unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn, unsigned long mask);
void set_pageblock_migratetype(struct page *page, int migratetype);
extern bool mobility_grouping_off;

// Buddy-allocator flags of one allocation attempt.
enum : unsigned int {
	AF_WMARK_MIN = 0,
	AF_WMARK_LOW = 1,
	AF_WMARK_HIGH = 2,
	AF_WMARK_MASK = 3,
	AF_NO_WATERMARKS = 0x4,
	AF_OOM = 0x8,
	AF_NON_BLOCK = 0x10,
	AF_MIN_RESERVE = 0x20,
	AF_CPUSET = 0x40,
	AF_CMA = 0x80,
	AF_HIGHATOMIC = 0x200,
	AF_KSWAPD = 0x800,
	AF_RESERVES = AF_OOM | AF_NON_BLOCK | AF_MIN_RESERVE | AF_HIGHATOMIC,
};
enum : unsigned int { FREE_NO_REPORT = 1, FREE_TO_TAIL = 2 };

// The alloc flags a request's gfp mask earns in the slow path (the
// caller's task context aside).
unsigned int gfp_to_alloc_flags(gfp_t gfp_mask, unsigned int order);

struct alloc_request {
	struct zonelist *zonelist;
	struct zoneref *preferred_zoneref;
	int migratetype;
	int highest_zoneidx;
	bool spread_dirty_pages;
	// The nodes the caller allows (null: any).
	nodemask_t *nodemask;
};

// The buddy core.
void init_zone_free_lists(struct zone *zone);
void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone);
void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order, int migratetype,
		     unsigned int fpi);
void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order, unsigned int fpi);
void __free_pages_ok(struct page *page, unsigned int order, unsigned int fpi);
void __free_pages_core(struct page *page, unsigned int order);
void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order);
struct page *take_smallest_of_type(struct zone *zone, unsigned int order, int migratetype);
struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
				    const struct alloc_request *ac);
int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype, bool only_claim,
			   bool *can_claim);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
		       unsigned int alloc_flags);
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
			 unsigned int alloc_flags, long free_pages);
// The zone walk's check: order 0 needs only the free count.
bool zone_watermark_quick(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
			  unsigned int alloc_flags);
inline bool PageBuddy(const struct page *p) { return p->page_type == PAGE_BUDDY_MAPCOUNT_VALUE; }
inline unsigned int buddy_order(const struct page *p) { return static_cast<unsigned int>(p->private_data); }

// Per-CPU lists.
void per_cpu_pages_init(struct per_cpu_pages *pcp);
void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online);
void free_unref_page(struct page *page, unsigned int order);
void drain_local_pages(struct zone *zone);
void drain_all_pages(struct zone *zone);
void drain_pages_zone(unsigned int cpu, struct zone *zone);
extern int percpu_pagelist_high_fraction;

int decay_pcp_high(struct zone *zone, struct per_cpu_pages *pcp);
void __drain_all_pages(struct zone *zone, bool force_all_cpus);
// Takes one block from a record's list, refilling it from the buddy lists
// when empty; the caller holds the record's lock.
struct page *__rmqueue_pcplist(struct zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags,
			       struct per_cpu_pages *pcp, struct list_head *list);
void free_unref_page_commit(struct zone *zone, struct per_cpu_pages *pcp, struct page *page, int migratetype,
			    unsigned int order);
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp, unsigned int pindex);
struct folio_batch;
void free_unref_folios(struct folio_batch *folios);
int zone_highsize(struct zone *zone, int batch, int cpu_online, int fraction);
void __zone_set_pageset_high_and_batch(struct zone *zone, int high_min, int high_max, int batch);
// Per-CPU caching of a zone off (every free page in the buddy lists) and
// back on; the limits cannot change in between.
void zone_pcp_disable(struct zone *zone);
void zone_pcp_enable(struct zone *zone);
// Puts the zone's records and counter deltas back in their start-up state.
void zone_pcp_reset(struct zone *zone);
void setup_pcp_cacheinfo(unsigned int cpu);
int page_alloc_cpu_online(unsigned int cpu);
int page_alloc_cpu_dead(unsigned int cpu);
// Registers the per-CPU lists' processor hot-plug callbacks.
void page_alloc_init_cpuhp();
// Serialises changes of the per-CPU lists' limits.
struct mutex;
extern struct mutex pcp_batch_high_lock;

// Watermarks.
// With the free count read exactly when the zone is near its watermarks.
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx);
extern int lowmem_reserve_ratio[MAX_NR_ZONES];
// The vm sysctls of the page allocator.
struct ctl_table;
extern const struct ctl_table page_alloc_sysctl_table[];
extern const size_t page_alloc_sysctl_table_size;
void setup_per_zone_wmarks();
void calculate_min_free_kbytes();
int init_per_zone_wmark_min();
extern int min_free_kbytes;
extern int watermark_boost_factor;
extern int watermark_scale_factor;

// Statistics.
void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
unsigned long zone_page_state(const struct zone *zone, enum zone_stat_item item);
unsigned long global_zone_page_state(enum zone_stat_item item);
unsigned long global_node_page_state(enum node_stat_item item);
// The global totals as they are, negative ones included.
long global_zone_page_state_raw(enum zone_stat_item item);
long global_node_page_state_raw(enum node_stat_item item);
unsigned long zone_page_state_snapshot(const struct zone *zone, enum zone_stat_item item);
unsigned long node_page_state(const struct pglist_data *pgdat, enum node_stat_item item);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __inc_node_page_state(struct page *page, enum node_stat_item item);
void __dec_node_page_state(struct page *page, enum node_stat_item item);
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void inc_node_page_state(struct page *page, enum node_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);
int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate)(struct zone *));
// Whether the CPU has counter changes not yet folded.
bool need_update(unsigned int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats);
void refresh_zone_stat_thresholds();
bool refresh_cpu_vm_stats(bool do_pagesets);
// Free blocks of a zone as seen by a request of one order: all free
// blocks, the free pages, and how many blocks of that order they hold.
struct contig_page_info {
	unsigned long free_pages;
	unsigned long free_blocks_total;
	unsigned long free_blocks_suitable;
};
void fill_contig_page_info(const struct zone *zone, unsigned int order, struct contig_page_info *info);
// In thousandths: -1000 when the request would succeed; towards 0 a
// failure for lack of memory, towards 1000 one because of fragmentation.
int __fragmentation_index(unsigned int order, const struct contig_page_info *info);
int fragmentation_index(struct zone *zone, unsigned int order);
// In thousandths: the share of free memory no use to the order.
int unusable_free_index(unsigned int order, const struct contig_page_info *info);
// The same in percent, for compaction.
unsigned int extfrag_for_order(struct zone *zone, unsigned int order);
void cpu_vm_stats_fold(unsigned int cpu);
inline unsigned long nr_free_pages() { return global_zone_page_state(NR_FREE_PAGES); }

// Start-up of the page allocator.
void free_area_init(unsigned long *max_zone_pfn);
void build_all_zonelists(struct pglist_data *pgdat);
void setup_per_cpu_pageset();
void mm_core_init();
void page_alloc_init_late();
unsigned long nr_free_zone_pages(int offset);
unsigned long nr_free_buffer_pages();
struct sysinfo;
unsigned long si_mem_available();
void dump_page(const struct page *page, const char *reason);
void __dump_page(const struct page *page);
// The batch of the committed-memory counter for an overcommit policy.
void mm_compute_batch(int overcommit_policy);
void mem_init();
void zone_sizes_init();
// The buffer-head cache and its limit, set up once free memory is known.
void buffer_init();

// Preparation and checks of blocks (page_checks.cpp).
extern bool init_on_alloc, init_on_free, page_checking_enabled;
void kernel_init_pages(struct page *page, int count);
void prep_compound_page(struct page *page, unsigned int order);
void prep_new_page(struct page *page, unsigned int order, gfp_t gfp, unsigned int alloc_flags);
bool check_new_pages(struct page *page, unsigned int order);
bool free_pages_prepare(struct page *page, unsigned int order);
// The preparation compaction and isolation users give a block they took:
// no reference count change.
void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp);
// Reports a damaged page descriptor, rate-limited, and taints the kernel.
void bad_page(struct page *page, const char *reason);
// Takes a free block off the buddy lists for a consumer (2^order, or 0
// when the zone is too low on memory), and gives it back; both under the
// zone lock.
unsigned long __isolate_free_page(struct page *page, unsigned int order);
void __putback_isolated_page(struct page *page, unsigned int order, int migratetype);
// The printout of a page-cache mapping in a page dump.
struct address_space;
void dump_mapping(const struct address_space *mapping);
bool unreserve_highatomic_pageblock(const struct alloc_request *ac, bool force);

// What the allocator asks of reclaim, compaction and the out-of-memory
// killer.
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask);
unsigned long zone_reclaimable_pages(struct zone *zone);
void wakeup_kswapd(struct zone *zone, gfp_t gfp_flags, int order, int highest_zoneidx);
int try_to_compact_pages(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
			 const struct alloc_request *ac, int prio, struct page **capture);
bool compaction_zonelist_suitable(const struct alloc_request *ac, int order, unsigned int alloc_flags);
void compaction_defer_reset(struct zone *zone, int order, bool alloc_success);
// Whether the node is below its share of the dirty-page limit.
bool node_dirty_ok(struct pglist_data *pgdat);
// The memory summary of an allocation-failure report, for zones up to
// max_zone_idx; with SHOW_MEM_FILTER_NODES only the nodes in the mask.
constexpr unsigned int SHOW_MEM_FILTER_NODES = 0x1;
void __show_mem(unsigned int filter, nodemask_t *nodemask, int max_zone_idx);

// One direct compaction of the slow path at a priority (0 synchronous full,
// 1 synchronous light, 2 asynchronous); the compaction's result is stored.
struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
					  const struct alloc_request *ac, int prio, int *compact_result);
// Whether the calling context may use the reserves below every watermark.
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
void wake_all_kswapds(unsigned int order, gfp_t gfp_mask, const struct alloc_request *ac);

// Building a request: the highest zone and the migrate type a gfp mask
// asks for, and the request with its first usable zonelist entry.
int gfp_zone(gfp_t gfp_mask);
int gfp_migratetype(gfp_t gfp_mask);
void prepare_alloc_pages(gfp_t gfp_mask, unsigned int order, int preferred_nid, nodemask_t *nodemask,
			 struct alloc_request *ac);
// The slow path for a request whose first attempt failed.
struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_request *ac);
// The whole allocation behind __alloc_pages_noprof: the caller's mask
// narrowed by the allowed mask and the task's scope, a first attempt at
// the low watermark, then the slow path.
struct page *__alloc_pages_request(gfp_t gfp_mask, unsigned int order, int preferred_nid, nodemask_t *nodemask);
