// The LRU lists and reclaim on a private page cache whose folios are clean
// file data (the machine's own files are all in ramfs or tmpfs, which
// reclaim never frees): batched adds and activation, deactivation advice,
// unevictable mappings, bulk release, shadow entries and refaults, the
// folio decision for dirty, locked, mapped and written-back folios, direct
// reclaim and kswapd woken by an allocation below the low watermark.
#include <kavro/fs.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/pagemap.h>
#include <kavro/pagevec.h>
#include <kavro/sched.h>
#include <kavro/swap.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <kavro/xarray.h>
#include "test_page_cache.h"

namespace {
using ktest_cache::add_clean;
using ktest_cache::node_count;
using ktest_cache::test_cache;

// The classic active and inactive lists for the length of a test: the
// generations are switched off and back on.
struct classic_lists {
	unsigned int saved;
	classic_lists() : saved(lru_gen_caps()) { lru_gen_change_state(0); }
	~classic_lists() { lru_gen_change_state(saved); }
};

// A node counter with this processor's pending changes folded in.
bool on_list(struct folio *folio, enum lru_list lru)
{
	struct list_head *head = &contig_page_data.__lruvec.lru_heads[lru];
	for (struct list_head *p = head->next; p != head; p = p->next)
		if (p == &folio->page.lru)
			return true;
	return false;
}

unsigned long values_in(struct test_cache *c)
{
	unsigned long n = 0;
	for (unsigned long i = 0; i < 4096; i++)
		if (xa_is_value(xa_load(&c->mapping.pages, i)))
			n++;
	return n;
}
} // namespace

KTEST(reclaim, batched_add_and_activation_by_access)
{
	classic_lists classic;
	struct test_cache c;
	const unsigned long active = node_count(NR_ACTIVE_FILE);
	lru_add_drain();
	struct folio *f = add_clean(&c, 0);
	KEXPECT_TRUE(f);
	if (!f)
		return;
	// Still in this CPU's batch: not on a list yet.
	KEXPECT_FALSE(folio_test_lru(f));
	folio_mark_accessed(f);
	KEXPECT_TRUE(folio_test_referenced(f));
	KEXPECT_FALSE(folio_test_active(f));
	folio_mark_accessed(f);
	KEXPECT_TRUE(folio_test_active(f));
	KEXPECT_FALSE(folio_test_referenced(f));
	lru_add_drain();
	KEXPECT_TRUE(folio_test_lru(f));
	KEXPECT_TRUE(on_list(f, LRU_ACTIVE_FILE));
	KEXPECT_EQ(node_count(NR_ACTIVE_FILE), active + 1);
	// A third mark only notes the reference.
	folio_mark_accessed(f);
	lru_add_drain();
	KEXPECT_TRUE(on_list(f, LRU_ACTIVE_FILE));
	KEXPECT_TRUE(folio_test_referenced(f));

	// An inactive folio on the list is activated through the batch.
	struct folio *g = add_clean(&c, 1);
	KEXPECT_TRUE(g);
	if (!g)
		return;
	lru_add_drain();
	KEXPECT_TRUE(on_list(g, LRU_INACTIVE_FILE));
	const unsigned long clock = atomic_long_read(&contig_page_data.__lruvec.eviction_clock);
	folio_mark_accessed(g);
	folio_mark_accessed(g);
	lru_add_drain();
	KEXPECT_TRUE(on_list(g, LRU_ACTIVE_FILE));
	// The activation ages the shadow entries by its pages.
	KEXPECT_EQ(static_cast<unsigned long>(atomic_long_read(&contig_page_data.__lruvec.eviction_clock)), clock + 1);
}

KTEST(reclaim, deactivation_advice_moves_by_state)
{
	classic_lists classic;
	struct test_cache c;
	struct folio *f[3];
	for (unsigned long i = 0; i < 3; i++) {
		f[i] = add_clean(&c, i);
		KEXPECT_TRUE(f[i]);
		if (!f[i])
			return;
	}
	lru_add_drain();
	struct list_head *inactive = &contig_page_data.__lruvec.lru_heads[LRU_INACTIVE_FILE];
	// Clean: to the tail, rotated.
	const unsigned long rotated = vm_event_count(PGROTATED);
	deactivate_file_folio(f[0]);
	lru_add_drain();
	KEXPECT_EQ(inactive->prev, &f[0]->page.lru);
	KEXPECT_EQ(vm_event_count(PGROTATED), rotated + 1);
	KEXPECT_FALSE(folio_test_reclaim(f[0]));
	// Dirty: to the head, marked for reclaim when written.
	folio_set_dirty(f[1]);
	deactivate_file_folio(f[1]);
	lru_add_drain();
	KEXPECT_EQ(inactive->next, &f[1]->page.lru);
	KEXPECT_TRUE(folio_test_reclaim(f[1]));
	folio_clear_dirty(f[1]);
	folio_clear_reclaim(f[1]);
	// Mapped: left where it is.
	f[2]->page.page_type = 0;
	deactivate_file_folio(f[2]);
	lru_add_drain();
	KEXPECT_NE(inactive->prev, &f[2]->page.lru);
	KEXPECT_NE(inactive->next, &f[2]->page.lru);
	f[2]->page.page_type = PAGE_TYPE_NONE;
}

KTEST(reclaim, unevictable_mapping_culls_and_rescue)
{
	classic_lists classic;
	struct test_cache c;
	mapping_set_unevictable(&c.mapping);
	const unsigned long unevictable = node_count(NR_UNEVICTABLE);
	const unsigned long culled = vm_event_count(UNEVICTABLE_PGCULLED);
	struct folio *f = add_clean(&c, 0);
	KEXPECT_TRUE(f);
	if (!f)
		return;
	lru_add_drain();
	KEXPECT_TRUE(folio_test_unevictable(f));
	KEXPECT_EQ(folio_mlock_count(f), 0UL);
	KEXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable + 1);
	KEXPECT_EQ(vm_event_count(UNEVICTABLE_PGCULLED), culled + 1);
	// Once evictable again, the rescue puts it on the inactive list.
	clear_bit(AS_UNEVICTABLE, &c.mapping.flags);
	struct folio_batch fb;
	folio_batch_init(&fb);
	folio_batch_add(&fb, f);
	const unsigned long rescued = vm_event_count(UNEVICTABLE_PGRESCUED);
	check_move_unevictable_folios(&fb);
	KEXPECT_FALSE(folio_test_unevictable(f));
	KEXPECT_TRUE(on_list(f, LRU_INACTIVE_FILE));
	KEXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable);
	KEXPECT_EQ(vm_event_count(UNEVICTABLE_PGRESCUED), rescued + 1);
}

KTEST(reclaim, bulk_release_drops_counted_references)
{
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	KEXPECT_TRUE(page);
	if (!page)
		return;
	struct folio *folio = page_folio(page);
	folio_ref_add(folio, 6);
	// Tag 2 says the next element is a count (5, stored shifted by 2).
	unsigned long tagged[2] = {reinterpret_cast<unsigned long>(page) | 2, 5UL << 2};
	release_pages(tagged, 2);
	KEXPECT_EQ(folio_ref_count(folio), 2);
	// A batch whose folios all stay referenced frees nothing and ends empty.
	struct folio_batch fb;
	folio_batch_init(&fb);
	folio_batch_add(&fb, folio);
	folios_put_refs(&fb, nullptr);
	KEXPECT_EQ(folio_batch_count(&fb), 0U);
	KEXPECT_EQ(folio_ref_count(folio), 1);
	folio_put(folio);
}

KTEST(reclaim, refault_distance_decides_activation)
{
	classic_lists classic;
	struct test_cache c;
	// A working set of a few active folios.
	for (unsigned long i = 100; i < 108; i++) {
		struct folio *a = add_clean(&c, i);
		KEXPECT_TRUE(a);
		if (!a)
			return;
		folio_mark_accessed(a);
		folio_mark_accessed(a);
	}
	struct folio *f = add_clean(&c, 7);
	KEXPECT_TRUE(f);
	if (!f)
		return;
	lru_add_drain();
	KEXPECT_GE(node_count(NR_ACTIVE_FILE), 8UL);
	struct lruvec *lruvec = &contig_page_data.__lruvec;
	// Evict it as reclaim does: isolated, locked, the cache's reference and ours.
	auto evict = [&](struct folio *folio) {
		KEXPECT_TRUE(folio_isolate_lru(folio));
		folio_lock(folio);
		KEXPECT_EQ(__remove_mapping(&c.mapping, folio, true, nullptr), 1);
		folio_unlock(folio);
		// The count was frozen at 0: give the pages back directly.
		free_unref_page(&folio->page, 0);
	};
	const unsigned long clock = atomic_long_read(&lruvec->eviction_clock);
	folio_set_workingset(f);
	evict(f);
	void *shadow = xa_load(&c.mapping.pages, 7);
	KEXPECT_TRUE(xa_is_value(shadow));
	KEXPECT_EQ(static_cast<unsigned long>(atomic_long_read(&lruvec->eviction_clock)), clock + 1);
	const unsigned long refaults = node_count(WORKINGSET_REFAULT_FILE);
	const unsigned long activations = node_count(WORKINGSET_ACTIVATE_FILE);
	const unsigned long restores = node_count(WORKINGSET_RESTORE_FILE);
	// Only its own eviction moved the clock since: recent, and it was
	// working set.
	f = add_clean(&c, 7);
	KEXPECT_TRUE(f);
	if (!f)
		return;
	KEXPECT_TRUE(folio_test_active(f));
	KEXPECT_TRUE(folio_test_workingset(f));
	KEXPECT_EQ(node_count(WORKINGSET_REFAULT_FILE), refaults + 1);
	KEXPECT_EQ(node_count(WORKINGSET_ACTIVATE_FILE), activations + 1);
	KEXPECT_EQ(node_count(WORKINGSET_RESTORE_FILE), restores + 1);
	lru_add_drain();

	// Further than the active list could hold: not recent.
	struct folio *g = add_clean(&c, 8);
	KEXPECT_TRUE(g);
	if (!g)
		return;
	lru_add_drain();
	evict(g);
	workingset_age_nonresident(lruvec, node_count(NR_ACTIVE_FILE) + 64);
	g = add_clean(&c, 8);
	KEXPECT_TRUE(g);
	if (!g)
		return;
	KEXPECT_FALSE(folio_test_active(g));
	KEXPECT_EQ(node_count(WORKINGSET_REFAULT_FILE), refaults + 2);
	KEXPECT_EQ(node_count(WORKINGSET_ACTIVATE_FILE), activations + 1);
	lru_add_drain();
}

KTEST(reclaim, folio_decision_for_dirty_locked_mapped_and_writeback)
{
	struct test_cache c;
	enum { CLEAN, DIRTY, LOCKED, MAPPED, WRITEBACK, N };
	struct folio *f[N];
	for (unsigned long i = 0; i < N; i++) {
		f[i] = add_clean(&c, i);
		KEXPECT_TRUE(f[i]);
		if (!f[i])
			return;
	}
	lru_add_drain();
	folio_set_dirty(f[DIRTY]);
	KEXPECT_TRUE(folio_trylock(f[LOCKED]));
	f[MAPPED]->page.page_type = 0;
	folio_set_writeback(f[WRITEBACK]);
	LIST_HEAD(list);
	for (auto *folio : f) {
		KEXPECT_TRUE(folio_isolate_lru(folio));
		list_add_tail(&folio->page.lru, &list);
	}
	struct reclaim_request req = {};
	req.gfp = GFP_KERNEL;
	req.allow_writeback = req.allow_unmap = req.allow_anon = 1;
	req.priority = DEF_PRIORITY;
	struct list_outcome stat;
	const unsigned long immediate = node_count(NR_VMSCAN_IMMEDIATE);
	KEXPECT_EQ(shrink_folio_list(&list, &contig_page_data, &req, &stat, false), 1UL);
	KEXPECT_TRUE(xa_is_value(xa_load(&c.mapping.pages, CLEAN)));
	// Direct reclaim never writes: the dirty folio is activated for later.
	KEXPECT_TRUE(folio_test_active(f[DIRTY]));
	KEXPECT_TRUE(folio_test_reclaim(f[DIRTY]));
	KEXPECT_EQ(node_count(NR_VMSCAN_IMMEDIATE), immediate + 1);
	KEXPECT_EQ(stat.dirty, 2U);
	KEXPECT_EQ(stat.unqueued_dirty, 1U);
	KEXPECT_EQ(stat.writeback, 1U);
	// Locked by someone else: kept as it was.
	KEXPECT_FALSE(folio_test_active(f[LOCKED]));
	// Counted as mapped, but the reverse map finds no mapping of it: no
	// recent reference, and unmapping cannot take it out, so it is kept,
	// activated.
	KEXPECT_TRUE(folio_test_active(f[MAPPED]));
	KEXPECT_EQ(stat.kept_referenced, 0U);
	// Under writeback: never waited for, activated and marked.
	KEXPECT_TRUE(folio_test_active(f[WRITEBACK]));
	KEXPECT_TRUE(folio_test_reclaim(f[WRITEBACK]));
	KEXPECT_EQ(stat.activated[1], 3U);
	// A second look at the mapped folio keeps it active.
	struct folio *m = f[MAPPED];
	list_del(&m->page.lru);
	LIST_HEAD(again);
	list_add(&m->page.lru, &again);
	KEXPECT_EQ(shrink_folio_list(&again, &contig_page_data, &req, &stat, false), 0UL);
	KEXPECT_TRUE(folio_test_active(m));
	list_splice(&again, &list);
	// Back to the lists, and back to plain clean folios for the truncation.
	while (!list_empty(&list)) {
		struct folio *folio = reinterpret_cast<struct folio *>(container_of(list.next, struct page, lru));
		list_del(&folio->page.lru);
		folio_putback_lru(folio);
	}
	folio_unlock(f[LOCKED]);
	folio_clear_dirty(f[DIRTY]);
	folio_clear_writeback(f[WRITEBACK]);
	m->page.page_type = PAGE_TYPE_NONE;
	lru_add_drain();
}

// With the generations on (the default), as the next test too.
KTEST(reclaim, direct_reclaim_frees_clean_cache_and_leaves_shadows)
{
	struct test_cache c;
	constexpr unsigned long N = 256;
	for (unsigned long i = 0; i < N; i++)
		if (!add_clean(&c, i))
			break;
	lru_add_drain();
	KEXPECT_EQ(c.mapping.nr_pages, N);
	const unsigned long steal = vm_event_count(PGSTEAL_DIRECT);
	const unsigned long freed = try_to_free_pages(&contig_page_data.node_zonelists[0], 0, GFP_KERNEL, nullptr);
	// The target is 32 pages; a pass over the file lists at the priority
	// that first finds them takes them in chunks of 32.
	KEXPECT_GE(freed, SWAP_CLUSTER_MAX);
	KEXPECT_LT(c.mapping.nr_pages, N);
	KEXPECT_EQ(values_in(&c), N - c.mapping.nr_pages);
	KEXPECT_GE(vm_event_count(PGSTEAL_DIRECT) - steal, N - c.mapping.nr_pages);
	KEXPECT_EQ(contig_page_data.kswapd_fail_count, 0);
}

KTEST(reclaim, kswapd_woken_below_low_watermark_reclaims_to_high)
{
	struct test_cache c;
	constexpr unsigned long N = 1024;
	for (unsigned long i = 0; i < N; i++)
		if (!add_clean(&c, i))
			break;
	lru_add_drain();
	const unsigned long runs = vm_event_count(PAGEOUTRUN);
	const unsigned long steal = vm_event_count(PGSTEAL_KSWAPD);
	// Every zone a kernel allocation may use falls below its low
	// watermark; the high one lies 256 pages above what is free.
	unsigned long saved[MAX_NR_ZONES][NR_WMARK];
	for (unsigned int z = 0; z <= ZONE_NORMAL; z++) {
		struct zone *zone = &contig_page_data.node_zones[z];
		for (unsigned int w = 0; w < NR_WMARK; w++)
			saved[z][w] = zone->_watermark[w];
		if (!zone_managed_pages(zone))
			continue;
		const unsigned long free = zone_page_state_snapshot(zone, NR_FREE_PAGES);
		zone->_watermark[WMARK_LOW] = free + 128;
		zone->_watermark[WMARK_HIGH] = free + 256;
	}
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	KEXPECT_TRUE(page);
	for (int i = 0; i < 1000 && vm_event_count(PAGEOUTRUN) == runs; i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_GT(vm_event_count(PAGEOUTRUN), runs);
	for (int i = 0; i < 1000 && !pgdat_balanced(&contig_page_data, 0, ZONE_NORMAL); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(pgdat_balanced(&contig_page_data, 0, ZONE_NORMAL));
	KEXPECT_GT(vm_event_count(PGSTEAL_KSWAPD), steal);
	KEXPECT_LT(c.mapping.nr_pages, N);
	for (unsigned int z = 0; z <= ZONE_NORMAL; z++)
		for (unsigned int w = 0; w < NR_WMARK; w++)
			contig_page_data.node_zones[z]._watermark[w] = saved[z][w];
	if (page)
		__free_pages(page, 0);
	contig_page_data.kswapd_fail_count = 0;
}

KTEST(reclaim, removal_from_the_cache_refuses_held_or_dirty_folios)
{
	struct test_cache c;
	struct folio *f = add_clean(&c, 3);
	KEXPECT_TRUE(f);
	if (!f)
		return;
	lru_add_drain();
	KEXPECT_TRUE(folio_isolate_lru(f));
	folio_lock(f);
	// Another holder's reference, then a dirty folio: both stay cached,
	// their counts untouched.
	folio_get(f);
	KEXPECT_EQ(__remove_mapping(&c.mapping, f, true, nullptr), 0);
	KEXPECT_EQ(folio_ref_count(f), 3);
	folio_put(f);
	folio_set_dirty(f);
	KEXPECT_EQ(__remove_mapping(&c.mapping, f, true, nullptr), 0);
	KEXPECT_EQ(folio_ref_count(f), 2);
	KEXPECT_EQ(xa_load(&c.mapping.pages, 3), f);
	folio_clear_dirty(f);
	// Without the reclaim flag no shadow is left behind.
	KEXPECT_EQ(remove_mapping(&c.mapping, f), 1L);
	KEXPECT_EQ(xa_load(&c.mapping.pages, 3), nullptr);
	KEXPECT_EQ(folio_ref_count(f), 1);
	folio_unlock(f);
	folio_put(f);
}

KTEST(reclaim, isolation_skips_folios_above_the_highest_zone)
{
	classic_lists classic;
	struct test_cache c;
	struct folio *f = add_clean(&c, 0);
	KEXPECT_TRUE(f);
	if (!f)
		return;
	lru_add_drain();
	const unsigned int zone = page_zonenum(&f->page);
	KEXPECT_GT(zone, 0U);
	struct lruvec *lruvec = &contig_page_data.__lruvec;
	struct reclaim_request req = {};
	req.highest_zone = static_cast<s8>(zone - 1);
	req.allow_unmap = 1;
	static const enum vm_event_item skip[MAX_NR_ZONES] = {PGSKIP_DMA, PGSKIP_NORMAL, PGSKIP_HIGH, PGSKIP_MOVABLE};
	const unsigned long skipped = vm_event_count(skip[zone]);
	// Move it to the tail, where isolation starts.
	spin_lock_irq(&lruvec->list_lock);
	list_move_tail(&f->page.lru, &lruvec->lru_heads[LRU_INACTIVE_FILE]);
	LIST_HEAD(dst);
	unsigned long scanned;
	const unsigned long taken = isolate_lru_folios(1, lruvec, &dst, &scanned, &req, LRU_INACTIVE_FILE);
	spin_unlock_irq(&lruvec->list_lock);
	KEXPECT_EQ(taken, 0UL);
	KEXPECT_TRUE(list_empty(&dst));
	// Skipped folios do not count towards the target: the whole list was
	// looked at and put back.
	KEXPECT_TRUE(folio_test_lru(f));
	KEXPECT_TRUE(on_list(f, LRU_INACTIVE_FILE));
	KEXPECT_GE(scanned, 1UL);
	KEXPECT_EQ(vm_event_count(skip[zone]) - skipped, scanned);
}
