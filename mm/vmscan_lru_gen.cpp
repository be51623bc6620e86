// The multi-generation LRU: folios live on per-generation lists of their
// type and zone; reclaim evicts from the oldest generation, sparing the
// tiers whose refaults say they are hot; aging opens a new youngest
// generation. Without swap only the file type is ever evicted or has its
// oldest generation drained; anonymous folios ride along.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kobject.h>
#include <kavro/kstrtox.h>
#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <kavro/mutex.h>
#include <kavro/oom.h>
#include <kavro/page_alloc.h>
#include <kavro/pagemap.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/shrinker.h>
#include <kavro/sprintf.h>
#include <kavro/swap.h>
#include <kavro/sysfs.h>
#include <kavro/task_struct.h>

// Aging: kswapd calls the OOM killer rather than evict a generation
// younger than this (ticks; 0: off).
unsigned long lru_gen_min_ttl;

namespace {
// Bit 0 core, bit 1 page-table walks, bit 2 non-leaf accessed bits.
unsigned int caps_word = (1U << NR_LRU_GEN_CAPS) - 1;
DEFINE_MUTEX(state_mutex);

inline long folio_pages(const struct folio *f) { return static_cast<long>(folio_nr_pages(f)); }
inline unsigned int folio_type(const struct folio *f) { return folio_is_file_lru(f) ? LRU_GEN_FILE : LRU_GEN_ANON; }
inline unsigned int folio_zone(const struct folio *f) { return page_zonenum(&f->page); }
inline struct folio *lru_to_folio(struct list_head *head)
{
	return reinterpret_cast<struct folio *>(container_of(head->prev, struct page, lru));
}
inline int folio_lru_gen(const struct folio *f) { return lru_gen_from_flags(READ_ONCE(f->page.flags)); }
inline unsigned int folio_lru_refs(const struct folio *f)
{
	return lru_refs_from_flags(READ_ONCE(f->page.flags), folio_test_workingset(f));
}
constexpr unsigned long LRU_REFS_FLAGS = (1UL << PG_referenced) | (1UL << PG_workingset);

// Replaces the bits of mask in the flag word with bits, atomically.
void set_mask_bits(unsigned long *word, unsigned long mask, unsigned long bits)
{
	unsigned long old = READ_ONCE(*word);
	while (!__atomic_compare_exchange_n(word, &old, (old & ~mask) | bits, false, __ATOMIC_RELAXED,
					    __ATOMIC_RELAXED)) {
	}
}

inline unsigned int nr_gens(const struct lru_gen_state *g, unsigned int type)
{
	return static_cast<unsigned int>(g->newest_seq - g->oldest_seq[type] + 1);
}

// The two youngest generations stand for the classic active lists.
inline bool gen_is_active(const struct lru_gen_state *g, int gen)
{
	const unsigned long newest = g->newest_seq;
	return gen == static_cast<int>(lru_gen_from_seq(newest)) || gen == static_cast<int>(lru_gen_from_seq(newest - 1));
}

// Moves a folio's pages from generation old_gen to new_gen (-1: none) in
// the page counts and the classic counters.
void update_gen_size(struct lruvec *lruvec, struct folio *folio, int old_gen, int new_gen)
{
	struct lru_gen_state *g = &lruvec->gen_state;
	const unsigned int type = folio_type(folio);
	const unsigned int zone = folio_zone(folio);
	const long delta = folio_pages(folio);
	const auto lru = static_cast<enum lru_list>(type * LRU_INACTIVE_FILE);
	const auto lru_active = static_cast<enum lru_list>(lru + 1);
	if (old_gen >= 0)
		g->gen_pages[old_gen][type][zone] -= delta;
	if (new_gen >= 0)
		g->gen_pages[new_gen][type][zone] += delta;
	const int z = static_cast<int>(zone);
	if (old_gen < 0) {
		update_lru_size(lruvec, gen_is_active(g, new_gen) ? lru_active : lru, z, delta);
		return;
	}
	if (new_gen < 0) {
		update_lru_size(lruvec, gen_is_active(g, old_gen) ? lru_active : lru, z, -delta);
		return;
	}
	if (gen_is_active(g, old_gen) && !gen_is_active(g, new_gen)) {
		update_lru_size(lruvec, lru_active, z, -delta);
		update_lru_size(lruvec, lru, z, delta);
	} else if (!gen_is_active(g, old_gen) && gen_is_active(g, new_gen)) {
		update_lru_size(lruvec, lru, z, -delta);
		update_lru_size(lruvec, lru_active, z, delta);
	}
}

// Moves a folio of the oldest generation to the next one, unless a walk
// promoted it meanwhile; its access bits start over. Returns its
// generation.
int folio_inc_gen(struct lruvec *lruvec, struct folio *folio, bool reclaiming)
{
	struct lru_gen_state *g = &lruvec->gen_state;
	const unsigned int type = folio_type(folio);
	const int new_gen = static_cast<int>(lru_gen_from_seq(g->oldest_seq[type] + 1));
	unsigned long old = READ_ONCE(folio->page.flags), fresh;
	int old_gen;
	do {
		old_gen = lru_gen_from_flags(old);
		if (old_gen != static_cast<int>(lru_gen_from_seq(g->oldest_seq[type])))
			return old_gen;
		fresh = (old & ~(LRU_GEN_MASK | LRU_REFS_MASK | LRU_REFS_FLAGS)) |
			(static_cast<unsigned long>(new_gen + 1) << LRU_GEN_PGOFF);
		if (reclaiming)
			fresh |= 1UL << PG_reclaim;
	} while (!__atomic_compare_exchange_n(&folio->page.flags, &old, fresh, false, __ATOMIC_RELAXED,
					      __ATOMIC_RELAXED));
	update_gen_size(lruvec, folio, old_gen, new_gen);
	return new_gen;
}

// The running averages absorb the finished generation's counts.
void reset_ctrl_pos(struct lruvec *lruvec, unsigned int type)
{
	struct lru_gen_state *g = &lruvec->gen_state;
	for (unsigned int tier = 0; tier < MAX_NR_TIERS; tier++) {
		const unsigned long refaulted = static_cast<unsigned long>(atomic_long_read(&g->tier_refaulted[type][tier]));
		unsigned long total = static_cast<unsigned long>(atomic_long_read(&g->tier_evicted[type][tier]));
		if (tier)
			total += g->tier_protected[type][tier - 1];
		g->tier_avg_refaulted[type][tier] = (g->tier_avg_refaulted[type][tier] + refaulted) / 2;
		g->tier_avg_total[type][tier] = (g->tier_avg_total[type][tier] + total) / 2;
		atomic_long_set(&g->tier_refaulted[type][tier], 0);
		atomic_long_set(&g->tier_evicted[type][tier], 0);
		if (tier)
			g->tier_protected[type][tier - 1] = 0;
	}
}

void read_ctrl_pos(struct lruvec *lruvec, unsigned int type, unsigned int tier, unsigned int gain,
		   struct lru_ctrl_pos *pos)
{
	struct lru_gen_state *g = &lruvec->gen_state;
	pos->refaulted = g->tier_avg_refaulted[type][tier] +
			 static_cast<unsigned long>(atomic_long_read(&g->tier_refaulted[type][tier]));
	pos->total = g->tier_avg_total[type][tier] +
		     static_cast<unsigned long>(atomic_long_read(&g->tier_evicted[type][tier]));
	if (tier)
		pos->total += g->tier_protected[type][tier - 1];
	pos->gain = gain;
}

// Drains the oldest generation of a type into the next one, at most one
// batch per call: false when the batch ran out first.
bool inc_min_seq(struct lruvec *lruvec, unsigned int type, bool can_swap)
{
	struct lru_gen_state *g = &lruvec->gen_state;
	if (type == LRU_GEN_FILE || can_swap) {
		const unsigned int old_gen = lru_gen_from_seq(g->oldest_seq[type]);
		unsigned long remaining = MAX_LRU_BATCH;
		for (int zone = LRU_GEN_NR_ZONES - 1; zone >= 0; zone--) {
			struct list_head *head = &g->gen_lists[old_gen][type][zone];
			while (!list_empty(head)) {
				struct folio *folio = lru_to_folio(head);
				const int gen = folio_inc_gen(lruvec, folio, false);
				list_move_tail(&folio->page.lru, &g->gen_lists[gen][type][zone]);
				if (!--remaining)
					return false;
			}
		}
	}
	reset_ctrl_pos(lruvec, type);
	WRITE_ONCE(g->oldest_seq[type], g->oldest_seq[type] + 1);
	return true;
}

// Retires empty oldest generations; true when one went.
bool try_to_inc_min_seq(struct lruvec *lruvec, bool can_swap)
{
	struct lru_gen_state *g = &lruvec->gen_state;
	unsigned long min_seq[ANON_AND_FILE] = {g->oldest_seq[0], g->oldest_seq[1]};
	bool success = false;
	for (unsigned int type = can_swap ? LRU_GEN_ANON : LRU_GEN_FILE; type < ANON_AND_FILE; type++) {
		while (min_seq[type] + MIN_NR_GENS <= g->newest_seq) {
			const unsigned int gen = lru_gen_from_seq(min_seq[type]);
			bool empty = true;
			for (unsigned int zone = 0; zone < LRU_GEN_NR_ZONES; zone++)
				if (!list_empty(&g->gen_lists[gen][type][zone]))
					empty = false;
			if (!empty)
				break;
			min_seq[type]++;
		}
	}
	if (can_swap) {
		if (min_seq[LRU_GEN_ANON] > min_seq[LRU_GEN_FILE])
			min_seq[LRU_GEN_ANON] = min_seq[LRU_GEN_FILE];
		min_seq[LRU_GEN_FILE] = min_seq[LRU_GEN_ANON] > g->oldest_seq[LRU_GEN_FILE] ? min_seq[LRU_GEN_ANON]
											 : g->oldest_seq[LRU_GEN_FILE];
	}
	for (unsigned int type = can_swap ? LRU_GEN_ANON : LRU_GEN_FILE; type < ANON_AND_FILE; type++) {
		if (min_seq[type] == g->oldest_seq[type])
			continue;
		reset_ctrl_pos(lruvec, type);
		WRITE_ONCE(g->oldest_seq[type], min_seq[type]);
		success = true;
	}
	return success;
}

// Opens generation seq + 1 unless another aging did; a type with all four
// generations in use drains its oldest first.
bool inc_max_seq(struct lruvec *lruvec, unsigned long seq, bool can_swap)
{
	struct lru_gen_state *g = &lruvec->gen_state;
restart:
	spin_lock_irq(&lruvec->list_lock);
	if (seq < g->newest_seq) {
		spin_unlock_irq(&lruvec->list_lock);
		return false;
	}
	for (int type = LRU_GEN_FILE; type >= static_cast<int>(LRU_GEN_ANON); type--) {
		const auto t = static_cast<unsigned int>(type);
		if (nr_gens(g, t) != MAX_NR_GENS)
			continue;
		if (!inc_min_seq(lruvec, t, can_swap)) {
			spin_unlock_irq(&lruvec->list_lock);
			cond_resched();
			goto restart;
		}
	}
	// The second youngest turns inactive, the coming one active.
	const unsigned int prev = lru_gen_from_seq(g->newest_seq - 1);
	const unsigned int next = lru_gen_from_seq(g->newest_seq + 1);
	for (unsigned int type = 0; type < ANON_AND_FILE; type++) {
		const auto lru = static_cast<enum lru_list>(type * LRU_INACTIVE_FILE);
		for (unsigned int zone = 0; zone < LRU_GEN_NR_ZONES; zone++) {
			const long delta = g->gen_pages[prev][type][zone] - g->gen_pages[next][type][zone];
			if (!delta)
				continue;
			update_lru_size(lruvec, lru, static_cast<int>(zone), delta);
			update_lru_size(lruvec, static_cast<enum lru_list>(lru + 1), static_cast<int>(zone), -delta);
		}
	}
	g->gen_birth[next] = jiffies;
	__atomic_store_n(&g->newest_seq, g->newest_seq + 1, __ATOMIC_RELEASE);
	spin_unlock_irq(&lruvec->list_lock);
	return true;
}

// ---- Eviction ----

// Sorts a folio of the oldest generation that eviction should not take:
// true when it was moved (or culled) and is done with.
bool sort_folio(struct lruvec *lruvec, struct folio *folio, struct reclaim_request *req, unsigned int tier_idx)
{
	struct lru_gen_state *g = &lruvec->gen_state;
	int gen = folio_lru_gen(folio);
	const unsigned int type = folio_type(folio);
	const unsigned int zone = folio_zone(folio);
	const long delta = folio_pages(folio);
	const unsigned int refs = folio_lru_refs(folio);
	const unsigned int tier = lru_tier_from_refs(refs);
	if (!folio_evictable(folio)) {
		lru_gen_del_folio(lruvec, folio, true);
		folio_set_unevictable(folio);
		lruvec_add_folio(lruvec, folio);
		count_vm_events(UNEVICTABLE_PGCULLED, delta);
		return true;
	}
	// Promoted meanwhile.
	if (gen != static_cast<int>(lru_gen_from_seq(g->oldest_seq[type]))) {
		list_move(&folio->page.lru, &g->gen_lists[gen][type][zone]);
		return true;
	}
	// A protected tier.
	if (tier > tier_idx || refs == 4) {
		gen = folio_inc_gen(lruvec, folio, false);
		list_move_tail(&folio->page.lru, &g->gen_lists[gen][type][zone]);
		g->tier_protected[type][tier - 1] += static_cast<unsigned long>(delta);
		return true;
	}
	if (static_cast<int>(zone) > req->highest_zone) {
		gen = folio_inc_gen(lruvec, folio, false);
		list_move_tail(&folio->page.lru, &g->gen_lists[gen][type][zone]);
		return true;
	}
	const bool dirty_file = !folio_test_swapbacked(folio) && folio_test_dirty(folio);
	if (dirty_file) {
		req->tally.file_taken += static_cast<u32>(delta);
		if (!folio_test_writeback(folio))
			req->tally.unqueued_dirty += static_cast<u32>(delta);
	}
	// Waiting for I/O: seen again once it is done.
	if (dirty_file || folio_test_locked(folio) || folio_test_writeback(folio)) {
		gen = folio_inc_gen(lruvec, folio, true);
		list_move(&folio->page.lru, &g->gen_lists[gen][type][zone]);
		return true;
	}
	return false;
}

bool isolate_folio(struct lruvec *lruvec, struct folio *folio, struct reclaim_request *req)
{
	if (!(req->gfp & __GFP_IO) && (folio_test_dirty(folio) || folio_test_anon(folio)))
		return false;
	if (!folio_try_get(folio))
		return false;
	if (!folio_test_clear_lru(folio)) {
		folio_put(folio);
		return false;
	}
	// A folio read once keeps nothing of its history.
	if (!folio_test_referenced(folio))
		set_mask_bits(&folio->page.flags, LRU_REFS_MASK | LRU_REFS_FLAGS, 0);
	folio_clear_reclaim(folio);
	folio_clear_referenced(folio);
	const bool success = lru_gen_del_folio(lruvec, folio, true);
	WARN_ON_ONCE(!success);
	return true;
}

long scan_folios(struct lruvec *lruvec, struct reclaim_request *req, unsigned int type, unsigned int tier_idx,
		 struct list_head *list)
{
	struct lru_gen_state *g = &lruvec->gen_state;
	static const enum vm_event_item skip_events[LRU_GEN_NR_ZONES] = {PGSKIP_DMA, PGSKIP_NORMAL, PGSKIP_HIGH,
									  PGSKIP_MOVABLE};
	if (nr_gens(g, type) == MIN_NR_GENS)
		return 0;
	const unsigned int gen = lru_gen_from_seq(g->oldest_seq[type]);
	unsigned long remaining = MAX_LRU_BATCH;
	long scanned = 0, isolated = 0, sorted = 0;
	for (unsigned int step = 0; step < LRU_GEN_NR_ZONES; step++) {
		const unsigned int zone = lru_gen_scan_zone(static_cast<unsigned int>(req->highest_zone), step);
		struct list_head *head = &g->gen_lists[gen][type][zone];
		LIST_HEAD(moved);
		long skipped_zone = 0;
		while (!list_empty(head)) {
			struct folio *folio = lru_to_folio(head);
			const long delta = folio_pages(folio);
			scanned += delta;
			if (sort_folio(lruvec, folio, req, tier_idx)) {
				sorted += delta;
			} else if (isolate_folio(lruvec, folio, req)) {
				list_add(&folio->page.lru, list);
				isolated += delta;
			} else {
				list_move(&folio->page.lru, &moved);
				skipped_zone += delta;
			}
			if (!--remaining || (isolated > skipped_zone ? isolated : skipped_zone) >= static_cast<long>(MIN_LRU_BATCH))
				break;
		}
		if (skipped_zone) {
			list_splice(&moved, head);
			count_vm_events(skip_events[zone], skipped_zone);
		}
		if (!remaining || isolated >= static_cast<long>(MIN_LRU_BATCH))
			break;
	}
	count_vm_events(current_is_kswapd() ? PGSCAN_KSWAPD : PGSCAN_DIRECT, isolated);
	count_vm_events(type == LRU_GEN_FILE ? PGSCAN_FILE : PGSCAN_ANON, isolated);
	count_vm_events(PGREFILL, sorted);
	if (type == LRU_GEN_FILE)
		req->tally.file_taken += static_cast<u32>(isolated);
	return isolated || !remaining ? scanned : 0;
}

// The tier cut-off of a type eviction was given by the rules rather than
// by the feedback: its own tiers against its tier 0.
unsigned int get_tier_idx(struct lruvec *lruvec, unsigned int type)
{
	struct lru_ctrl_pos sp, pv[MAX_NR_TIERS];
	read_ctrl_pos(lruvec, type, 0, 1, &sp);
	for (unsigned int tier = 0; tier < MAX_NR_TIERS; tier++)
		read_ctrl_pos(lruvec, type, tier, 2, &pv[tier]);
	return lru_tier_cutoff(&sp, pv);
}

unsigned int get_type_to_scan(struct lruvec *lruvec, struct reclaim_request *req, int swappiness,
			      unsigned int *tier_idx)
{
	struct lru_gen_state *g = &lruvec->gen_state;
	unsigned int type;
	if (!swappiness)
		type = LRU_GEN_FILE;
	else if (g->oldest_seq[LRU_GEN_ANON] < g->oldest_seq[LRU_GEN_FILE])
		type = LRU_GEN_ANON;
	else if (swappiness == 1)
		type = LRU_GEN_FILE;
	else if (swappiness == 200)
		type = LRU_GEN_ANON;
	else if (!(req->gfp & __GFP_IO))
		type = LRU_GEN_FILE;
	else {
		const unsigned int gain[ANON_AND_FILE] = {static_cast<unsigned int>(swappiness),
							   static_cast<unsigned int>(200 - swappiness)};
		struct lru_ctrl_pos sp, pv[MAX_NR_TIERS];
		read_ctrl_pos(lruvec, LRU_GEN_ANON, 0, gain[LRU_GEN_ANON], &sp);
		read_ctrl_pos(lruvec, LRU_GEN_FILE, 0, gain[LRU_GEN_FILE], &pv[0]);
		type = lru_ctrl_positive(&sp, &pv[0]) ? LRU_GEN_FILE : LRU_GEN_ANON;
		read_ctrl_pos(lruvec, !type, 0, gain[!type], &sp);
		for (unsigned int tier = 0; tier < MAX_NR_TIERS; tier++)
			read_ctrl_pos(lruvec, type, tier, gain[type], &pv[tier]);
		*tier_idx = lru_tier_cutoff(&sp, pv);
		return type;
	}
	*tier_idx = get_tier_idx(lruvec, type);
	return type;
}

long isolate_folios(struct lruvec *lruvec, struct reclaim_request *req, int swappiness, unsigned int *type_scanned,
		    struct list_head *list)
{
	unsigned int tier;
	unsigned int type = get_type_to_scan(lruvec, req, swappiness, &tier);
	for (int i = swappiness ? ANON_AND_FILE : 1; i > 0; i--) {
		const long scanned = scan_folios(lruvec, req, type, tier, list);
		if (scanned) {
			*type_scanned = type;
			return scanned;
		}
		type = !type;
		tier = get_tier_idx(lruvec, type);
	}
	*type_scanned = type;
	return 0;
}

// The evictable type: file unless anonymous memory may go.
inline unsigned int evictable_type(int swappiness) { return swappiness ? LRU_GEN_ANON : LRU_GEN_FILE; }

bool should_abort_scan(struct lruvec *lruvec, struct reclaim_request *req)
{
	const unsigned long gap = 2UL << req->order;
	if (req->reclaimed >= (req->want_pages > gap ? req->want_pages : gap))
		return true;
	if (!current_is_kswapd() || req->order)
		return false;
	struct pglist_data *pgdat = lruvec->pgdat;
	for (int z = 0; z <= req->highest_zone; z++) {
		struct zone *zone = &pgdat->node_zones[z];
		if (!zone_managed_pages(zone))
			continue;
		if (!zone_watermark_ok(zone, 0, high_wmark_pages(zone) + MIN_LRU_BATCH, req->highest_zone, 0))
			return false;
	}
	return true;
}

// Pages to scan this round; 0 after opening a generation instead.
long get_nr_to_scan(struct lruvec *lruvec, struct reclaim_request *req)
{
	struct lru_gen_state *g = &lruvec->gen_state;
	const unsigned long newest = READ_ONCE(g->newest_seq);
	long pages[MAX_NR_GENS];
	for (unsigned int gen = 0; gen < MAX_NR_GENS; gen++) {
		pages[gen] = 0;
		for (unsigned int zone = 0; zone < LRU_GEN_NR_ZONES; zone++)
			pages[gen] += READ_ONCE(g->gen_pages[gen][LRU_GEN_FILE][zone]);
	}
	unsigned long total;
	const bool need_aging = lru_gen_should_age(READ_ONCE(g->oldest_seq[LRU_GEN_FILE]), newest, pages, &total);
	if (!need_aging || req->priority == DEF_PRIORITY)
		return static_cast<long>(total >> req->priority);
	lru_gen_try_to_inc_max_seq(lruvec, newest, false, false);
	return 0;
}

void set_initial_priority(struct pglist_data *pgdat, struct reclaim_request *req)
{
	if (req->priority != DEF_PRIORITY || req->want_pages < MIN_LRU_BATCH)
		return;
	req->priority = static_cast<s8>(lru_gen_initial_priority(node_page_state(pgdat, NR_INACTIVE_FILE), req->want_pages));
}

// Moves every folio between the classic lists and the generations.
bool fill_evictable(struct lruvec *lruvec)
{
	unsigned long remaining = MAX_LRU_BATCH;
	for (int lru = LRU_INACTIVE_ANON; lru <= LRU_ACTIVE_FILE; lru++) {
		struct list_head *head = &lruvec->lru_heads[lru];
		while (!list_empty(head)) {
			struct folio *folio = lru_to_folio(head);
			lruvec_del_folio(lruvec, folio);
			const bool success = lru_gen_add_folio(lruvec, folio, false);
			WARN_ON_ONCE(!success);
			if (!--remaining)
				return false;
		}
	}
	return true;
}

bool drain_evictable(struct lruvec *lruvec)
{
	struct lru_gen_state *g = &lruvec->gen_state;
	unsigned long remaining = MAX_LRU_BATCH;
	for (auto &by_type : g->gen_lists) {
		for (auto &by_zone : by_type) {
			for (auto &head : by_zone) {
				while (!list_empty(&head)) {
					struct folio *folio = lru_to_folio(&head);
					const bool success = lru_gen_del_folio(lruvec, folio, false);
					WARN_ON_ONCE(!success);
					lruvec_add_folio(lruvec, folio);
					if (!--remaining)
						return false;
				}
			}
		}
	}
	return true;
}
} // namespace

bool lru_gen_enabled(void) { return READ_ONCE(caps_word) & (1U << LRU_GEN_CORE); }
unsigned int lru_gen_caps(void) { return READ_ONCE(caps_word); }

void lru_gen_init_lruvec(struct lruvec *lruvec)
{
	struct lru_gen_state *g = &lruvec->gen_state;
	g->newest_seq = MIN_NR_GENS + 1;
	g->oldest_seq[LRU_GEN_ANON] = g->oldest_seq[LRU_GEN_FILE] = 0;
	for (auto &birth : g->gen_birth)
		birth = jiffies;
	for (auto &by_type : g->gen_lists)
		for (auto &by_zone : by_type)
			for (auto &head : by_zone)
				INIT_LIST_HEAD(&head);
	g->gen_enabled = lru_gen_enabled();
	lruvec->walk_state.walk_seq = MIN_NR_GENS;
}

bool lru_gen_add_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming)
{
	struct lru_gen_state *g = &lruvec->gen_state;
	if (folio_test_unevictable(folio) || !g->gen_enabled)
		return false;
	const unsigned int type = folio_type(folio);
	const unsigned int zone = folio_zone(folio);
	const unsigned long seq = lru_gen_add_seq(
		g->oldest_seq[type], g->newest_seq, folio_test_active(folio), folio_test_anon(folio),
		folio_test_reclaim(folio) && (folio_test_dirty(folio) || folio_test_writeback(folio)), reclaiming);
	const unsigned int gen = lru_gen_from_seq(seq);
	set_mask_bits(&folio->page.flags, LRU_GEN_MASK | (1UL << PG_active),
		      static_cast<unsigned long>(gen + 1) << LRU_GEN_PGOFF);
	update_gen_size(lruvec, folio, -1, static_cast<int>(gen));
	if (reclaiming)
		list_add_tail(&folio->page.lru, &g->gen_lists[gen][type][zone]);
	else
		list_add(&folio->page.lru, &g->gen_lists[gen][type][zone]);
	return true;
}

bool lru_gen_del_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming)
{
	const int gen = folio_lru_gen(folio);
	if (gen < 0)
		return false;
	// The two youngest keep their place as active folios.
	const unsigned long active = !reclaiming && gen_is_active(&lruvec->gen_state, gen) ? 1UL << PG_active : 0;
	set_mask_bits(&folio->page.flags, LRU_GEN_MASK | (1UL << PG_active), active);
	update_gen_size(lruvec, folio, gen, -1);
	list_del(&folio->page.lru);
	return true;
}

bool lru_gen_try_to_inc_max_seq(struct lruvec *lruvec, unsigned long seq, bool can_swap, bool force_scan)
{
	struct lru_walk_state *w = &lruvec->walk_state;
	// Aging advances the sequence; the page tables of the processes that
	// ran are not walked, so their accesses reach the folios through the
	// reverse map when eviction looks at them.
	spin_lock_irq(&lruvec->list_lock);
	bool success = false;
	if (seq > w->walk_seq) {
		w->walk_head = w->walk_tail = nullptr;
		WRITE_ONCE(w->walk_seq, w->walk_seq + 1);
		success = true;
	}
	spin_unlock_irq(&lruvec->list_lock);
	if (success) {
		success = inc_max_seq(lruvec, seq, can_swap);
		WARN_ON_ONCE(!success);
	}
	return success;
}

long lru_gen_evict_folios(struct lruvec *lruvec, struct reclaim_request *req, int swappiness)
{
	struct pglist_data *pgdat = lruvec->pgdat;
	LIST_HEAD(list);
	LIST_HEAD(clean);
	unsigned int type;
	bool skip_retry = false;
	spin_lock_irq(&lruvec->list_lock);
	long scanned = isolate_folios(lruvec, req, swappiness, &type, &list);
	scanned += try_to_inc_min_seq(lruvec, swappiness != 0);
	if (nr_gens(&lruvec->gen_state, evictable_type(swappiness)) == MIN_NR_GENS)
		scanned = 0;
	spin_unlock_irq(&lruvec->list_lock);
	if (list_empty(&list))
		return scanned;
retry:
	struct list_outcome stat;
	const unsigned long reclaimed = shrink_folio_list(&list, pgdat, req, &stat, false);
	req->reclaimed += reclaimed;
	req->tally.unqueued_dirty += stat.unqueued_dirty;
	for (struct list_head *pos = list.prev, *prev = pos->prev; pos != &list; pos = prev, prev = pos->prev) {
		struct folio *folio = reinterpret_cast<struct folio *>(container_of(pos, struct page, lru));
		if (!folio_evictable(folio)) {
			list_del(&folio->page.lru);
			folio_putback_lru(folio);
			continue;
		}
		if (folio_test_reclaim(folio) && (folio_test_dirty(folio) || folio_test_writeback(folio))) {
			// Rotated when its writeback ends.
			if (folio_test_workingset(folio))
				folio_set_referenced(folio);
			continue;
		}
		if (skip_retry || folio_test_active(folio) || folio_test_referenced(folio) || folio_mapped(folio) ||
		    folio_test_locked(folio) || folio_test_dirty(folio) || folio_test_writeback(folio)) {
			// Back to the youngest generation.
			set_mask_bits(&folio->page.flags, LRU_REFS_MASK | LRU_REFS_FLAGS, 1UL << PG_active);
			continue;
		}
		// A clean folio that may have missed its rotation: once more.
		list_move(&folio->page.lru, &clean);
	}
	spin_lock_irq(&lruvec->list_lock);
	move_folios_to_lru(lruvec, &list);
	count_vm_events(current_is_kswapd() ? PGSTEAL_KSWAPD : PGSTEAL_DIRECT, static_cast<long>(reclaimed));
	count_vm_events(type == LRU_GEN_FILE ? PGSTEAL_FILE : PGSTEAL_ANON, static_cast<long>(reclaimed));
	spin_unlock_irq(&lruvec->list_lock);
	list_splice_init(&clean, &list);
	if (!list_empty(&list)) {
		skip_retry = true;
		goto retry;
	}
	return scanned;
}

void lru_gen_shrink_node(struct pglist_data *pgdat, struct reclaim_request *req)
{
	struct lruvec *lruvec = node_lruvec(pgdat);
	memset(&req->tally, 0, sizeof(req->tally));
	// Clean unmapped folios are taken first anyway.
	if (!req->allow_writeback || !req->allow_unmap)
		return;
	lru_add_drain();
	set_initial_priority(pgdat, req);
	const unsigned long saved = req->reclaimed;
	if (current_is_kswapd())
		req->reclaimed = 0;
	const unsigned long start = req->reclaimed;
	long scanned = 0;
	for (;;) {
		const long nr_to_scan = get_nr_to_scan(lruvec, req);
		if (nr_to_scan <= 0)
			break;
		const long delta = lru_gen_evict_folios(lruvec, req, 0);
		if (!delta)
			break;
		scanned += delta;
		if (scanned >= nr_to_scan)
			break;
		if (should_abort_scan(lruvec, req))
			break;
		cond_resched();
	}
	// Dirty file data is written by its owners: there are no flusher
	// threads to wake when the scan met nothing else.
	shrink_slab(req->gfp, 0, nullptr, req->priority);
	if (current->reclaim_state) {
		req->reclaimed += current->reclaim_state->freed_elsewhere;
		current->reclaim_state->freed_elsewhere = 0;
	}
	const bool progress = req->reclaimed > start;
	if (current_is_kswapd())
		req->reclaimed += saved;
	if (progress)
		pgdat->kswapd_fail_count = 0;
}

void lru_gen_age_node(struct pglist_data *pgdat, struct reclaim_request *req)
{
	struct lruvec *lruvec = node_lruvec(pgdat);
	struct lru_gen_state *g = &lruvec->gen_state;
	set_initial_priority(pgdat, req);
	const unsigned long min_ttl = READ_ONCE(lru_gen_min_ttl);
	// Compaction-driven reclaim and the first, gentlest pass never kill.
	if (!min_ttl || req->order || req->priority == DEF_PRIORITY)
		return;
	const unsigned long birth = READ_ONCE(g->gen_birth[lru_gen_from_seq(READ_ONCE(g->oldest_seq[LRU_GEN_FILE]))]);
	unsigned long total = 0;
	for (unsigned long seq = g->oldest_seq[LRU_GEN_FILE]; seq <= g->newest_seq; seq++)
		for (unsigned int zone = 0; zone < LRU_GEN_NR_ZONES; zone++) {
			const long n = READ_ONCE(g->gen_pages[lru_gen_from_seq(seq)][LRU_GEN_FILE][zone]);
			total += n > 0 ? static_cast<unsigned long>(n) : 0;
		}
	const bool reclaimable = time_after_eq(jiffies, birth + min_ttl) && (total >> req->priority);
	if (reclaimable || !mutex_trylock(&oom_lock))
		return;
	struct oom_control oc = {};
	oc.gfp_mask = req->gfp;
	out_of_memory(&oc);
	mutex_unlock(&oom_lock);
}

void lru_gen_change_state(unsigned int caps)
{
	const bool enabled = caps & (1U << LRU_GEN_CORE);
	cpus_read_lock();
	mutex_lock(&state_mutex);
	WRITE_ONCE(caps_word, caps & ((1U << NR_LRU_GEN_CAPS) - 1));
	struct lruvec *lruvec = node_lruvec(&contig_page_data);
	if (lruvec->gen_state.gen_enabled != enabled) {
		// Folios waiting in batches land on the lists they were meant for.
		lru_add_drain_all();
		spin_lock_irq(&lruvec->list_lock);
		lruvec->gen_state.gen_enabled = enabled;
		while (!(enabled ? fill_evictable(lruvec) : drain_evictable(lruvec))) {
			spin_unlock_irq(&lruvec->list_lock);
			cond_resched();
			spin_lock_irq(&lruvec->list_lock);
		}
		spin_unlock_irq(&lruvec->list_lock);
	}
	mutex_unlock(&state_mutex);
	cpus_read_unlock();
}

long lru_gen_parse_caps(const char *buf)
{
	if (buf[0] == 'n' || buf[0] == 'N')
		return 0;
	if (buf[0] == 'y' || buf[0] == 'Y')
		return (1L << NR_LRU_GEN_CAPS) - 1;
	unsigned int caps;
	if (kstrtouint(buf, 0, &caps))
		return -1;
	return static_cast<long>(caps & ((1U << NR_LRU_GEN_CAPS) - 1));
}

// ---- Accesses and refaults ----

void lru_gen_mark_accessed(struct folio *folio)
{
	if (folio_test_unevictable(folio))
		return;
	if (!folio_test_referenced(folio)) {
		folio_set_referenced(folio);
		return;
	}
	if (!folio_test_workingset(folio)) {
		folio_set_workingset(folio);
		return;
	}
	unsigned long old = READ_ONCE(folio->page.flags), fresh;
	do {
		if ((old & LRU_REFS_MASK) == LRU_REFS_MASK)
			return;
		fresh = old + (1UL << LRU_REFS_PGOFF);
	} while (!__atomic_compare_exchange_n(&folio->page.flags, &old, fresh, false, __ATOMIC_RELAXED,
					      __ATOMIC_RELAXED));
}

void *lru_gen_eviction(struct folio *folio)
{
	struct lruvec *lruvec = folio_lruvec(folio);
	struct lru_gen_state *g = &lruvec->gen_state;
	const unsigned int type = folio_type(folio);
	const unsigned int refs = folio_lru_refs(folio);
	const unsigned int tier = lru_tier_from_refs(refs);
	const unsigned long token = lru_gen_shadow_token(READ_ONCE(g->oldest_seq[type]), refs);
	atomic_long_add(folio_pages(folio), &g->tier_evicted[type][tier]);
	return pack_shadow(token, refs != 0);
}

bool lru_gen_test_recent(void *shadow, bool file, unsigned long *token, bool *workingset)
{
	struct lru_gen_state *g = &contig_page_data.__lruvec.gen_state;
	const unsigned long v = reinterpret_cast<unsigned long>(shadow);
	*token = (v >> 2) & ((1UL << WORKINGSET_EVICTION_BITS) - 1);
	*workingset = v & 2;
	return lru_gen_shadow_recent(v, READ_ONCE(g->oldest_seq[file ? LRU_GEN_FILE : LRU_GEN_ANON]));
}

void lru_gen_refault(struct folio *folio, void *shadow)
{
	struct lruvec *lruvec = folio_lruvec(folio);
	struct lru_gen_state *g = &lruvec->gen_state;
	const bool file = folio_is_file_lru(folio);
	const unsigned int type = file ? LRU_GEN_FILE : LRU_GEN_ANON;
	const long delta = folio_pages(folio);
	mod_node_page_state(lruvec->pgdat, file ? WORKINGSET_REFAULT_FILE : WORKINGSET_REFAULT_ANON, delta);
	unsigned long token;
	bool workingset;
	if (!lru_gen_test_recent(shadow, file, &token, &workingset))
		return;
	const unsigned int refs = lru_gen_shadow_refs(reinterpret_cast<unsigned long>(shadow));
	const unsigned int tier = lru_tier_from_refs(refs);
	atomic_long_add(delta, &g->tier_refaulted[type][tier]);
	mod_node_page_state(lruvec->pgdat, file ? WORKINGSET_ACTIVATE_FILE : WORKINGSET_ACTIVATE_ANON, delta);
	// Hot data: protected as soon as it is back.
	if (current->in_lru_fault || refs >= 3) {
		set_mask_bits(&folio->page.flags, 0, LRU_REFS_MASK | (1UL << PG_workingset));
		mod_node_page_state(lruvec->pgdat, file ? WORKINGSET_RESTORE_FILE : WORKINGSET_RESTORE_ANON, delta);
	}
}

// ---- Control files ----
namespace {
ssize_t enabled_show(char *buf) { return snprintf(buf, PAGE_SIZE, "0x%04x\n", lru_gen_caps()); }

ssize_t enabled_store(const char *buf, size_t len)
{
	const long caps = lru_gen_parse_caps(buf);
	if (caps < 0)
		return -EINVAL;
	lru_gen_change_state(static_cast<unsigned int>(caps));
	return static_cast<ssize_t>(len);
}

ssize_t min_ttl_show(char *buf) { return snprintf(buf, PAGE_SIZE, "%u\n", jiffies_to_msecs(READ_ONCE(lru_gen_min_ttl))); }

ssize_t min_ttl_store(const char *buf, size_t len)
{
	unsigned int msecs;
	if (kstrtouint(buf, 0, &msecs))
		return -EINVAL;
	WRITE_ONCE(lru_gen_min_ttl, msecs_to_jiffies(msecs));
	return static_cast<ssize_t>(len);
}

struct attribute enabled_attr = {"enabled", 0644};
struct attribute min_ttl_attr = {"min_ttl_ms", 0644};
struct attribute *lru_gen_attrs[] = {&min_ttl_attr, &enabled_attr, nullptr};
const struct attribute_group lru_gen_group = {lru_gen_attrs};

ssize_t lru_gen_attr_show(struct kobject *, struct attribute *attr, char *buf)
{
	return attr == &enabled_attr ? enabled_show(buf) : min_ttl_show(buf);
}
ssize_t lru_gen_attr_store(struct kobject *, struct attribute *attr, const char *buf, size_t len)
{
	return attr == &enabled_attr ? enabled_store(buf, len) : min_ttl_store(buf, len);
}
const struct sysfs_ops lru_gen_sysfs_ops = {lru_gen_attr_show, lru_gen_attr_store};
void lru_gen_kobj_release(struct kobject *) {}
const struct kobject_type lru_gen_ktype = {lru_gen_kobj_release, &lru_gen_sysfs_ops};
struct kobject lru_gen_kobj;

int __init init_lru_gen()
{
	if (!mm_kobj || kobject_init_and_add(&lru_gen_kobj, &lru_gen_ktype, mm_kobj, "lru_gen") ||
	    sysfs_create_group(&lru_gen_kobj, &lru_gen_group))
		pr_err("vmscan: lru_gen: failed to create sysfs group\n");
	return 0;
}
late_initcall(init_lru_gen);
} // namespace
