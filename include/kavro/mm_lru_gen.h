// The multi-generation LRU: each folio type (anonymous, file) keeps a ring
// of four generations per node; folios are born young, reclaim evicts the
// oldest, and aging opens a new youngest generation. Accesses through file
// descriptors sort folios into four tiers, and the refaults per tier
// decide which tiers eviction must spare.
#pragma once

#include <kavro/atomic.h>
#include <kavro/list.h>
#include <kavro/types.h>

constexpr unsigned int MAX_NR_GENS = 4;
constexpr unsigned int MIN_NR_GENS = 2;
constexpr unsigned int MAX_NR_TIERS = 4;
constexpr unsigned int LRU_GEN_ANON = 0, LRU_GEN_FILE = 1, ANON_AND_FILE = 2;
constexpr unsigned int LRU_GEN_NR_ZONES = 4;
// Folios isolated, looked around or fed back per step; folios moved per
// lock hold.
constexpr unsigned long MIN_LRU_BATCH = 32;
constexpr unsigned long MAX_LRU_BATCH = 2048;

// Flag word fields: bits 25-26 the access counter, bits 27-29 the
// generation index plus one (0: not on a generation list).
constexpr unsigned int LRU_REFS_PGOFF = 25;
constexpr unsigned long LRU_REFS_MASK = 3UL << LRU_REFS_PGOFF;
constexpr unsigned int LRU_GEN_PGOFF = 27;
constexpr unsigned long LRU_GEN_MASK = 7UL << LRU_GEN_PGOFF;

// The switches of the enabled file.
enum : unsigned int { LRU_GEN_CORE = 0, LRU_GEN_MM_WALK = 1, LRU_GEN_NONLEAF_YOUNG = 2, NR_LRU_GEN_CAPS = 3 };

struct lru_gen_state {
	unsigned long newest_seq;
	unsigned long oldest_seq[ANON_AND_FILE];
	unsigned long gen_birth[MAX_NR_GENS];
	struct list_head gen_lists[MAX_NR_GENS][ANON_AND_FILE][LRU_GEN_NR_ZONES];
	long gen_pages[MAX_NR_GENS][ANON_AND_FILE][LRU_GEN_NR_ZONES];
	unsigned long tier_avg_refaulted[ANON_AND_FILE][MAX_NR_TIERS];
	unsigned long tier_avg_total[ANON_AND_FILE][MAX_NR_TIERS];
	unsigned long tier_protected[ANON_AND_FILE][MAX_NR_TIERS - 1];
	atomic_long_t tier_evicted[ANON_AND_FILE][MAX_NR_TIERS];
	atomic_long_t tier_refaulted[ANON_AND_FILE][MAX_NR_TIERS];
	bool gen_enabled;
};

struct lru_walk_state {
	// The sequence the current cycle of aging serves.
	unsigned long walk_seq;
	struct list_head *walk_head;
	struct list_head *walk_tail;
	unsigned long *bloom[2];
	// Leaf entries seen, young ones, tables scanned, tables remembered.
	unsigned long walk_stats[4];
};

// ---- The arithmetic of generations and tiers ----

inline unsigned int lru_gen_from_seq(unsigned long seq) { return static_cast<unsigned int>(seq % MAX_NR_GENS); }

// Index of the highest set bit plus one (0 for 0).
inline unsigned int lru_gen_fls(unsigned long x) { return x ? 32U - static_cast<unsigned int>(__builtin_clzl(x)) : 0U; }

// A folio's access count: its counter, plus one once it is in the
// working set.
inline unsigned int lru_refs_from_flags(unsigned long flags, bool workingset)
{
	return static_cast<unsigned int>((flags & LRU_REFS_MASK) >> LRU_REFS_PGOFF) + (workingset ? 1U : 0U);
}
// Tier 0 for no access, else the index of the highest bit plus one:
// 1 -> 1, 2..3 -> 2, 4 -> 3.
inline unsigned int lru_tier_from_refs(unsigned int refs) { return lru_gen_fls(refs); }

// The generation index recorded in a flag word, -1 when none.
inline int lru_gen_from_flags(unsigned long flags)
{
	return static_cast<int>((flags & LRU_GEN_MASK) >> LRU_GEN_PGOFF) - 1;
}

// The sequence a folio joins: active (fresh faults, activations) the
// youngest; anonymous or dirty/under writeback after reclaim saw it, the
// second youngest; while reclaiming, or when only three generations are
// left, the oldest; else the second oldest.
inline unsigned long lru_gen_add_seq(unsigned long oldest, unsigned long newest, bool active, bool anon,
				     bool reclaim_dirty_or_writeback, bool reclaiming)
{
	if (active)
		return newest;
	if (anon || reclaim_dirty_or_writeback)
		return newest - 1;
	if (reclaiming || oldest + MIN_NR_GENS >= newest)
		return oldest;
	return oldest + 1;
}

// One side of the refault feedback: refaults against evictions plus
// protections, weighted by a gain.
struct lru_ctrl_pos {
	unsigned long refaulted, total;
	unsigned int gain;
};
// Whether pv refaults no more, relative to its traffic and gain, than sp
// does: then pv may be evicted. Products are taken in 64 bits.
inline bool lru_ctrl_positive(const struct lru_ctrl_pos *sp, const struct lru_ctrl_pos *pv)
{
	return pv->refaulted < MIN_LRU_BATCH ||
	       static_cast<u64>(pv->refaulted) * (sp->total + MIN_LRU_BATCH) * sp->gain <=
		       static_cast<u64>(sp->refaulted + 1) * pv->total * pv->gain;
}
// The last tier eviction may take: the one before the first tier, from 1
// up, whose feedback against sp is not positive. pv holds tiers 0 to 3.
inline unsigned int lru_tier_cutoff(const struct lru_ctrl_pos *sp, const struct lru_ctrl_pos pv[MAX_NR_TIERS])
{
	unsigned int tier = 1;
	for (; tier < MAX_NR_TIERS; tier++)
		if (!lru_ctrl_positive(sp, &pv[tier]))
			break;
	return tier - 1;
}

// Whether the file generations need aging before eviction, and how many
// pages they hold. pages[] is indexed by generation index.
inline bool lru_gen_should_age(unsigned long oldest, unsigned long newest, const long pages[MAX_NR_GENS],
			       unsigned long *total)
{
	*total = 0;
	if (oldest + MIN_NR_GENS > newest)
		return true;
	unsigned long young = 0, old = 0;
	for (unsigned long seq = oldest; seq <= newest; seq++) {
		const long n = pages[lru_gen_from_seq(seq)];
		const unsigned long size = n > 0 ? static_cast<unsigned long>(n) : 0;
		*total += size;
		if (seq == newest)
			young += size;
		else if (seq + MIN_NR_GENS == newest)
			old += size;
	}
	if (oldest + MIN_NR_GENS == newest)
		return young * 2 > *total || old * 4 < *total;
	return false;
}

// The first priority of a node pass: just enough of the inactive file
// pages for the target, between 6 and 12.
inline int lru_gen_initial_priority(unsigned long inactive_file, unsigned long want_pages)
{
	int priority = static_cast<int>(lru_gen_fls(inactive_file)) - 1 - static_cast<int>(lru_gen_fls(want_pages - 1));
	if (priority < 6)
		priority = 6;
	if (priority > 12)
		priority = 12;
	return priority;
}

// The zone eviction scans at step i (0..3): the highest allowed first,
// then downwards, wrapping round to the ones above it.
inline unsigned int lru_gen_scan_zone(unsigned int highest_zone, unsigned int step)
{
	return (highest_zone + MAX_NR_GENS - step) % LRU_GEN_NR_ZONES;
}

// A shadow's eviction value: the type's oldest sequence and the access
// count less one; its working-set bit says whether there was any access.
inline unsigned long lru_gen_shadow_token(unsigned long oldest_seq, unsigned int refs)
{
	return (oldest_seq << 2) | (refs ? refs - 1 : 0);
}
// Whether a shadow (as stored) comes from the generation still the oldest.
inline bool lru_gen_shadow_recent(unsigned long shadow, unsigned long oldest_seq)
{
	return (shadow >> 4) == (oldest_seq & 0x0fffffffUL);
}
inline unsigned int lru_gen_shadow_refs(unsigned long shadow)
{
	return static_cast<unsigned int>((shadow >> 2) & 3) + ((shadow & 2) ? 1U : 0U);
}

// Parses the enabled file's text: 'n'/'N' all off, 'y'/'Y' all on, else
// a number whose low three bits are the switches. -1 when unreadable.
long lru_gen_parse_caps(const char *buf);
// Ticks kswapd lets the oldest generation live at least (0: no limit).
extern unsigned long lru_gen_min_ttl;

struct lruvec;
struct folio;
struct pglist_data;
struct reclaim_request;
bool lru_gen_enabled(void);
void lru_gen_init_lruvec(struct lruvec *lruvec);
bool lru_gen_add_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming);
bool lru_gen_del_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming);
// Opens a new youngest generation if seq is still the newest; false when
// another aging did it first.
bool lru_gen_try_to_inc_max_seq(struct lruvec *lruvec, unsigned long seq, bool can_swap, bool force_scan);
// Evicts from the oldest generation; returns the pages scanned.
long lru_gen_evict_folios(struct lruvec *lruvec, struct reclaim_request *req, int swappiness);
void lru_gen_shrink_node(struct pglist_data *pgdat, struct reclaim_request *req);
// kswapd's aging step: the first priority, and the minimum age of the
// oldest generation below which memory is too short.
void lru_gen_age_node(struct pglist_data *pgdat, struct reclaim_request *req);
// Turns generations on or off (moving every folio) and sets the switches.
void lru_gen_change_state(unsigned int caps);
unsigned int lru_gen_caps(void);
// The shadow of an evicted folio, and the refault of one.
void *lru_gen_eviction(struct folio *folio);
bool lru_gen_test_recent(void *shadow, bool file, unsigned long *token, bool *workingset);
void lru_gen_refault(struct folio *folio, void *shadow);
// The file-descriptor access of a folio: referenced, then workingset,
// then the counter up to 3.
void lru_gen_mark_accessed(struct folio *folio);
