// The LRU lists of the node, the per-CPU batches of folios on their way
// to them, reclaim (kswapd and direct), and the per-CPU batches of pending
// mlock changes.
#pragma once

#include <kavro/gfp.h>
#include <kavro/list.h>
#include <kavro/mmzone.h>
#include <kavro/pagemap.h>
#include <kavro/types.h>

struct folio_batch;

// Moves a processor's pending LRU additions onto the LRU lists.
void lru_add_drain_cpu(int cpu);
// Applies a processor's pending mlock changes.
void mlock_drain_remote(int cpu);

// ---- Folio flags of the LRU ----
inline bool folio_test_lru(const struct folio *f) { return test_bit(PG_lru, &f->page.flags); }
inline void folio_set_lru(struct folio *f) { set_bit(PG_lru, &f->page.flags); }
inline void folio_clear_lru(struct folio *f) { clear_bit(PG_lru, &f->page.flags); }
inline bool folio_test_clear_lru(struct folio *f) { return test_and_clear_bit(PG_lru, &f->page.flags); }
inline bool folio_test_unevictable(const struct folio *f) { return test_bit(PG_unevictable, &f->page.flags); }
inline void folio_set_unevictable(struct folio *f) { set_bit(PG_unevictable, &f->page.flags); }
inline void folio_clear_unevictable(struct folio *f) { clear_bit(PG_unevictable, &f->page.flags); }
inline bool folio_test_clear_unevictable(struct folio *f) { return test_and_clear_bit(PG_unevictable, &f->page.flags); }
inline bool folio_test_mlocked(const struct folio *f) { return test_bit(PG_mlocked, &f->page.flags); }
inline bool folio_test_head(const struct folio *f) { return test_bit(PG_head, &f->page.flags); }
// File folios (page cache, lazily freed anonymous memory) against
// swap-backed ones (anonymous and tmpfs).
inline bool folio_is_file_lru(const struct folio *f) { return !folio_test_swapbacked(f); }
// The list a folio belongs on, by its flags.
inline enum lru_list folio_lru_list(const struct folio *f)
{
	if (folio_test_unevictable(f))
		return LRU_UNEVICTABLE;
	const int base = folio_is_file_lru(f) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
	return static_cast<enum lru_list>(base + (folio_test_active(f) ? 1 : 0));
}
inline bool is_file_lru(enum lru_list lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
inline bool is_active_lru(enum lru_list lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }
// The mlock count an unevictable folio keeps in the second word of its
// list link.
inline unsigned long &folio_mlock_count(struct folio *f) { return f->page.folio_word; }
// The folio's vector: the node has only one.
inline struct lruvec *folio_lruvec(const struct folio *f) { return &contig_page_data.__lruvec; }
// Evictable unless its mapping is marked unevictable or it is mlocked.
bool folio_evictable(struct folio *folio);

// ---- The lists (the caller holds the vector's list_lock) ----
void lruvec_add_folio(struct lruvec *lruvec, struct folio *folio);
void lruvec_add_folio_tail(struct lruvec *lruvec, struct folio *folio);
void lruvec_del_folio(struct lruvec *lruvec, struct folio *folio);
// Moves a list's counters by nr_pages, in the node and the zone.
void update_lru_size(struct lruvec *lruvec, enum lru_list lru, int zid, long nr_pages);
// The node's count of a list (all zones) and a zone's.
unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru, int zone_idx);

// ---- Batched moves ----
void folio_add_lru_vma(struct folio *folio, struct vm_area_struct *vma);
void folio_activate(struct folio *folio);
void folio_rotate_reclaimable(struct folio *folio);
void folio_deactivate(struct folio *folio);
void folio_mark_lazyfree(struct folio *folio);
bool folio_isolate_lru(struct folio *folio);
void folio_putback_lru(struct folio *folio);
void check_move_unevictable_folios(struct folio_batch *fbatch);
void lru_add_drain(void);
void lru_add_drain_cpu_zone(struct zone *zone);
void lru_add_drain_all(void);
void lru_cache_disable(void);
void lru_cache_enable(void);
// Whether folios bypass the per-CPU batches (lru_cache_disable).
bool lru_cache_disabled(void);

// ---- Releasing folios ----
// Frees a folio whose reference count reached zero.
void __folio_put(struct folio *folio);
void folios_put_refs(struct folio_batch *folios, unsigned int *refs);
// Tagged array: low two bits 2 mean the next element is a reference count
// shifted left by two.
void release_pages(unsigned long *tagged, int nr);
void put_pages_list(struct list_head *pages);
void __folio_batch_release(struct folio_batch *fbatch);
void folio_batch_remove_exceptionals(struct folio_batch *fbatch);
// Takes a folio off its list as its last reference goes (vector lock held).
void lruvec_release_folio(struct lruvec *lruvec, struct folio *folio);

// ---- Reclaim cost ----
void lru_note_cost(struct lruvec *lruvec, bool file, unsigned int nr_io, unsigned int nr_rotated);
void lru_note_cost_refault(struct folio *folio);

// ---- Workingset detection ----
void *workingset_eviction(struct folio *folio, void *group);
void workingset_refault(struct folio *folio, void *shadow);
bool workingset_test_recent(void *shadow, bool file, bool *workingset, bool flush);
void workingset_activation(struct folio *folio);
void workingset_age_nonresident(struct lruvec *lruvec, unsigned long nr_pages);
struct radix_tree_node;
void workingset_update_node(struct radix_tree_node *node);
// Bits of clock a shadow entry keeps, and the bucket size (as a shift)
// that lets them span twice the machine's memory.
constexpr unsigned int WORKINGSET_EVICTION_BITS = 30;
extern unsigned int bucket_order;
inline unsigned int workingset_bucket_order(unsigned long total_pages, unsigned int *max_order)
{
	unsigned int bits = 0;
	for (unsigned long v = total_pages - 1; v; v >>= 1)
		bits++;
	*max_order = bits;
	return bits > WORKINGSET_EVICTION_BITS ? bits - WORKINGSET_EVICTION_BITS : 0;
}
// A shadow entry from an eviction value and the working-set bit, and back.
inline void *pack_shadow(unsigned long eviction, bool workingset)
{
	const unsigned long v = ((eviction & ((1UL << WORKINGSET_EVICTION_BITS) - 1)) << 2) |
				(workingset ? 2UL : 0UL) | 1UL;
	return reinterpret_cast<void *>(v);
}
inline void unpack_shadow(const void *shadow, unsigned long *eviction, bool *workingset)
{
	const unsigned long v = reinterpret_cast<unsigned long>(shadow);
	*workingset = v & 2;
	*eviction = v >> 2;
}
// Whether a refault came back sooner than the working set could have held
// it: the clock's advance since the eviction, modulo its width, against the
// working-set size.
inline bool refault_distance_recent(unsigned long clock, unsigned long eviction, unsigned long workingset_size)
{
	const unsigned long distance = (clock - eviction) & ((1UL << WORKINGSET_EVICTION_BITS) - 1);
	return distance <= workingset_size;
}
int workingset_init(void);

// ---- Reclaim ----
// Pages freed as a side effect of reclaim (slab shrinkers), added to the
// reclaim's count after each step.
struct gen_walk;
struct reclaim_state {
	unsigned long freed_elsewhere;
	struct gen_walk *walk;
};
// Whether the running task is the node's kswapd.
bool current_is_kswapd(void);

// One reclaim invocation, on its caller's stack.
struct reclaim_request {
	unsigned long want_pages;
	nodemask_t *node_mask;
	unsigned int deactivate_lists : 2; // bit 0: active anon may be aged; bit 1: active file
	unsigned int force_deactivation : 1;
	unsigned int deactivation_skipped : 1;
	unsigned int allow_writeback : 1;
	unsigned int allow_unmap : 1;
	unsigned int allow_anon : 1;
	unsigned int trim_mode_forbidden : 1;
	unsigned int trim_mode_failed : 1;
	unsigned int full_pass_done : 1;
	unsigned int compaction_ready : 1;
	unsigned int trim_mode : 1;
	s8 order;
	s8 priority;
	s8 highest_zone;
	gfp_t gfp;
	unsigned long scanned;
	unsigned long reclaimed;
	// Outcomes summed over one node pass.
	struct {
		u32 dirty, unqueued_dirty, congested, writeback, immediate, file_taken, taken;
	} tally;
};
constexpr int DEF_PRIORITY = 12;
// Pages per scan chunk.
constexpr unsigned long SWAP_CLUSTER_MAX = 32;

// What one shrink_folio_list call did, in pages.
struct list_outcome {
	unsigned int dirty, unqueued_dirty, congested, writeback, immediate, written;
	unsigned int activated[2]; // anonymous, file
	unsigned int kept_referenced, unmap_failed, lazyfree_failed;
};
// The verdict of the reference check, and of a write from reclaim.
enum folio_verdict { verdict_reclaim, verdict_reclaim_clean, verdict_keep, verdict_activate };
enum pageout_result { pageout_keep, pageout_activate, pageout_success, pageout_clean };
unsigned long shrink_folio_list(struct list_head *folio_list, struct pglist_data *pgdat,
				struct reclaim_request *req, struct list_outcome *stat, bool ignore_references);
int __remove_mapping(struct address_space *mapping, struct folio *folio, bool reclaimed, void *group);
long remove_mapping(struct address_space *mapping, struct folio *folio);
unsigned long reclaim_pages(struct list_head *folio_list);
// Puts isolated folios back at the heads of their lists; the caller holds
// the vector's lock, dropped around frees. Returns the pages moved.
unsigned long move_folios_to_lru(struct lruvec *lruvec, struct list_head *list);
unsigned long reclaim_clean_pages_from_list(struct zone *zone, struct list_head *folio_list);
void shrink_node(struct pglist_data *pgdat, struct reclaim_request *req);
// Takes up to nr_to_scan pages' worth of folios from the tail of a list
// (the vector's lock held); the pages looked at go to *nr_scanned.
unsigned long isolate_lru_folios(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
				 unsigned long *nr_scanned, struct reclaim_request *req, enum lru_list lru);
// The integer square root of 10 x the list pair's size in GiB (1 below
// 1 GiB): how much larger than the inactive list the active one may grow.
inline unsigned long inactive_ratio(unsigned long inactive_plus_active_pages)
{
	const unsigned long gb = inactive_plus_active_pages >> (30 - 12);
	if (!gb)
		return 1;
	unsigned long r = 0;
	while ((r + 1) * (r + 1) <= 10 * gb)
		r++;
	return r;
}

// ---- kswapd and throttling ----
enum throttle_reason {
	throttle_writeback = VMSCAN_THROTTLE_WRITEBACK,
	throttle_isolated = VMSCAN_THROTTLE_ISOLATED,
	throttle_noprogress = VMSCAN_THROTTLE_NOPROGRESS,
	throttle_congested = VMSCAN_THROTTLE_CONGESTED,
};
void reclaim_throttle(struct pglist_data *pgdat, enum throttle_reason reason);
void __acct_reclaim_writeback(struct pglist_data *pgdat, struct folio *folio, int nr_throttled);
void kswapd_run(int nid);
void kswapd_stop(int nid);
bool pgdat_balanced(struct pglist_data *pgdat, int order, int highest_zoneidx);
// Whether the node's reserve allows direct reclaim to go on.
bool allow_direct_reclaim(struct pglist_data *pgdat);
// The vm.swappiness setting: stored, not used without swap.
extern int vm_swappiness;
// The vm.page-cluster setting: the order of swap read-ahead clusters.
extern int page_cluster;
// The vm.vfs_cache_pressure setting.
extern int sysctl_vfs_cache_pressure;
