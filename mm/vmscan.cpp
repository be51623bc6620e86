// Page reclaim: one pass over the node takes folios from the tails of the
// file lists, decides folio by folio whether to free, keep or re-activate
// them, frees the clean unreferenced ones out of the page cache (leaving
// shadow entries), puts the rest back and then asks the slab shrinkers.
// There is no swap: anonymous and tmpfs folios are never freed here.
#include <kavro/bug.h>
#include <kavro/fs.h>
#include <kavro/irqflags.h>
#include <kavro/mm.h>
#include <kavro/rmap.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/pagemap.h>
#include <kavro/pagevec.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/shrinker.h>
#include <kavro/swap.h>
#include <kavro/task_struct.h>
#include <kavro/xarray.h>

int vm_swappiness = 60;

namespace {
inline long folio_pages(const struct folio *f) { return static_cast<long>(folio_nr_pages(f)); }
inline struct folio *lru_to_folio(struct list_head *head)
{
	return reinterpret_cast<struct folio *>(container_of(head->prev, struct page, lru));
}
inline enum node_stat_item isolated_item(bool file) { return file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON; }

// The pin test: a folio that may be held for DMA.
bool folio_maybe_dma_pinned(struct folio *folio)
{
	if (folio_test_head(folio))
		return static_cast<long>(folio_pincount_word(&folio->page)) >= 1;
	return folio_ref_count(folio) >= 1024;
}

// A folio whose private data must be released before it can go.
bool folio_needs_release(struct folio *folio)
{
	struct address_space *mapping = folio_mapping_of(folio);
	return folio_test_private(folio) || folio_test_private_2(folio) ||
	       (mapping && test_bit(AS_RELEASE_ALWAYS, &mapping->flags));
}

// Freezes the reference count at 0 when it is exactly count.
bool folio_ref_freeze(struct folio *folio, int count)
{
	return atomic_cmpxchg(&folio->page._refcount, count, 0) == count;
}
void folio_ref_unfreeze(struct folio *folio, int count) { atomic_set(&folio->page._refcount, count); }

enum folio_verdict folio_check_references(struct folio *folio, struct reclaim_request *req,
					  struct list_outcome *stat)
{
	unsigned long vm_flags = 0;
	const int referenced_ptes = folio_referenced(folio, 1, nullptr, &vm_flags);
	const bool referenced_folio = folio_test_clear_referenced(folio);
	if (vm_flags & VM_LOCKED)
		return verdict_activate;
	if (referenced_ptes == -1) {
		stat->kept_referenced += static_cast<unsigned int>(folio_pages(folio));
		return verdict_keep;
	}
	if (referenced_ptes) {
		folio_set_referenced(folio);
		if (referenced_folio || referenced_ptes > 1)
			return verdict_activate;
		if ((vm_flags & VM_EXEC) && folio_is_file_lru(folio))
			return verdict_activate;
		stat->kept_referenced += static_cast<unsigned int>(folio_pages(folio));
		return verdict_keep;
	}
	if (referenced_folio && folio_is_file_lru(folio))
		return verdict_reclaim_clean;
	return verdict_reclaim;
}

// Dirty and writeback state as reclaim sees it.
void folio_check_dirty_writeback(struct folio *folio, bool *dirty, bool *writeback)
{
	if (folio_test_swapbacked(folio) || (folio_test_anon(folio) && !folio_test_swapbacked(folio))) {
		*dirty = *writeback = false;
		return;
	}
	*dirty = folio_test_dirty(folio);
	*writeback = folio_test_writeback(folio);
}

enum pageout_result pageout(struct folio *folio, struct address_space *mapping)
{
	// The page cache's references and the isolation's, nothing else.
	const int expected = 1 + static_cast<int>(folio_nr_pages(folio));
	if (folio_ref_count(folio) - (folio_test_private(folio) ? 1 : 0) != expected)
		return pageout_keep;
	if (!mapping) {
		// An orphan with buffers could be cleaned here; there are no
		// buffer heads.
		return pageout_keep;
	}
	// No mapping writes single folios for reclaim.
	return pageout_activate;
}

} // namespace

unsigned long move_folios_to_lru(struct lruvec *lruvec, struct list_head *list)
{
	unsigned long moved = 0;
	struct folio_batch free_folios;
	folio_batch_init(&free_folios);
	while (!list_empty(list)) {
		struct folio *folio = lru_to_folio(list);
		list_del(&folio->page.lru);
		if (!folio_evictable(folio)) {
			spin_unlock_irq(&lruvec->list_lock);
			folio_putback_lru(folio);
			spin_lock_irq(&lruvec->list_lock);
			continue;
		}
		// Set first, so that a concurrent final put takes the LRU path.
		folio_set_lru(folio);
		if (atomic_sub_return(1, &folio->page._refcount) == 0) {
			folio_clear_lru(folio);
			if (!(folio_test_active(folio) && folio_test_unevictable(folio))) {
				folio_clear_active(folio);
				folio_clear_unevictable(folio);
			}
			if (folio_batch_add(&free_folios, folio) == 0) {
				spin_unlock_irq(&lruvec->list_lock);
				free_unref_folios(&free_folios);
				folio_batch_reinit(&free_folios);
				spin_lock_irq(&lruvec->list_lock);
			}
			continue;
		}
		lruvec_add_folio(lruvec, folio);
		moved += folio_nr_pages(folio);
		if (folio_test_active(folio))
			workingset_age_nonresident(lruvec, folio_nr_pages(folio));
	}
	if (folio_batch_count(&free_folios)) {
		spin_unlock_irq(&lruvec->list_lock);
		free_unref_folios(&free_folios);
		spin_lock_irq(&lruvec->list_lock);
	}
	return moved;
}

namespace {
// Whether the inactive list of a kind is small against its active list.
bool inactive_is_low(struct lruvec *lruvec, enum lru_list inactive_lru)
{
	const unsigned long inactive = lruvec_lru_size(lruvec, inactive_lru, MAX_NR_ZONES - 1);
	const unsigned long active =
		lruvec_lru_size(lruvec, static_cast<enum lru_list>(inactive_lru + 1), MAX_NR_ZONES - 1);
	return inactive * inactive_ratio(inactive + active) < active;
}

void prepare_scan_control(struct pglist_data *pgdat, struct reclaim_request *req)
{
	struct lruvec *lruvec = node_lruvec(pgdat);
	if (req->force_deactivation) {
		req->deactivate_lists = 3;
	} else {
		const unsigned long anon_act = node_page_state(pgdat, WORKINGSET_ACTIVATE_ANON);
		const unsigned long file_act = node_page_state(pgdat, WORKINGSET_ACTIVATE_FILE);
		unsigned int bits = 0;
		if (anon_act != lruvec->refault_snapshot[0] || inactive_is_low(lruvec, LRU_INACTIVE_ANON))
			bits |= 1;
		if (file_act != lruvec->refault_snapshot[1] || inactive_is_low(lruvec, LRU_INACTIVE_FILE))
			bits |= 2;
		req->deactivate_lists = bits;
	}
	req->trim_mode = (node_page_state(pgdat, NR_INACTIVE_FILE) >> req->priority) && !(req->deactivate_lists & 2) &&
			 !req->trim_mode_forbidden;
}

bool too_many_isolated(struct pglist_data *pgdat, bool file, struct reclaim_request *req)
{
	if (current_is_kswapd())
		return false;
	unsigned long inactive = node_page_state(pgdat, file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON);
	const unsigned long isolated = node_page_state(pgdat, isolated_item(file));
	if ((req->gfp & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
		inactive >>= 3;
	return isolated > inactive;
}

unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_request *req,
				   enum lru_list lru)
{
	struct pglist_data *pgdat = lruvec->pgdat;
	const bool file = is_file_lru(lru);
	bool stalled = false;
	while (too_many_isolated(pgdat, file, req)) {
		if (stalled)
			return 0;
		stalled = true;
		reclaim_throttle(pgdat, throttle_isolated);
		if (fatal_signal_pending(current))
			return SWAP_CLUSTER_MAX;
	}
	if (stalled || !too_many_isolated(pgdat, file, req))
		wake_up_all(&pgdat->reclaim_wait[VMSCAN_THROTTLE_ISOLATED]);

	LIST_HEAD(folio_list);
	unsigned long nr_scanned;
	lru_add_drain();
	spin_lock_irq(&lruvec->list_lock);
	const unsigned long nr_taken = isolate_lru_folios(nr_to_scan, lruvec, &folio_list, &nr_scanned, req, lru);
	__mod_node_page_state(pgdat, isolated_item(file), static_cast<long>(nr_taken));
	count_vm_events(current_is_kswapd() ? PGSCAN_KSWAPD : PGSCAN_DIRECT, static_cast<long>(nr_scanned));
	count_vm_events(file ? PGSCAN_FILE : PGSCAN_ANON, static_cast<long>(nr_scanned));
	spin_unlock_irq(&lruvec->list_lock);
	if (!nr_taken)
		return 0;

	struct list_outcome stat;
	const unsigned long nr_reclaimed = shrink_folio_list(&folio_list, pgdat, req, &stat, false);

	spin_lock_irq(&lruvec->list_lock);
	move_folios_to_lru(lruvec, &folio_list);
	__mod_node_page_state(pgdat, isolated_item(file), -static_cast<long>(nr_taken));
	count_vm_events(current_is_kswapd() ? PGSTEAL_KSWAPD : PGSTEAL_DIRECT, static_cast<long>(nr_reclaimed));
	count_vm_events(file ? PGSTEAL_FILE : PGSTEAL_ANON, static_cast<long>(nr_reclaimed));
	spin_unlock_irq(&lruvec->list_lock);

	lru_note_cost(lruvec, file, stat.written, static_cast<unsigned int>(nr_scanned - nr_reclaimed));
	req->tally.dirty += stat.dirty;
	req->tally.congested += stat.congested;
	req->tally.unqueued_dirty += stat.unqueued_dirty;
	req->tally.writeback += stat.writeback;
	req->tally.immediate += stat.immediate;
	req->tally.taken += static_cast<u32>(nr_taken);
	if (file)
		req->tally.file_taken += static_cast<u32>(nr_taken);
	return nr_reclaimed;
}

void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_request *req,
			enum lru_list lru)
{
	struct pglist_data *pgdat = lruvec->pgdat;
	const bool file = is_file_lru(lru);
	LIST_HEAD(l_hold);
	LIST_HEAD(l_active);
	LIST_HEAD(l_inactive);
	unsigned long nr_scanned, nr_rotated = 0;

	lru_add_drain();
	spin_lock_irq(&lruvec->list_lock);
	const unsigned long nr_taken = isolate_lru_folios(nr_to_scan, lruvec, &l_hold, &nr_scanned, req, lru);
	__mod_node_page_state(pgdat, isolated_item(file), static_cast<long>(nr_taken));
	count_vm_events(PGREFILL, static_cast<long>(nr_scanned));
	spin_unlock_irq(&lruvec->list_lock);

	while (!list_empty(&l_hold)) {
		cond_resched();
		struct folio *folio = lru_to_folio(&l_hold);
		list_del(&folio->page.lru);
		if (!folio_evictable(folio)) {
			folio_putback_lru(folio);
			continue;
		}
		unsigned long vm_flags = 0;
		if (folio_referenced(folio, 0, nullptr, &vm_flags) > 0) {
			// Executable file data is worth keeping in memory.
			if ((vm_flags & VM_EXEC) && folio_is_file_lru(folio)) {
				nr_rotated += folio_nr_pages(folio);
				list_add(&folio->page.lru, &l_active);
				continue;
			}
		}
		folio_clear_active(folio);
		folio_set_workingset(folio);
		list_add(&folio->page.lru, &l_inactive);
	}

	spin_lock_irq(&lruvec->list_lock);
	move_folios_to_lru(lruvec, &l_active);
	const unsigned long nr_deactivate = move_folios_to_lru(lruvec, &l_inactive);
	count_vm_events(PGDEACTIVATE, static_cast<long>(nr_deactivate));
	__mod_node_page_state(pgdat, isolated_item(file), -static_cast<long>(nr_taken));
	spin_unlock_irq(&lruvec->list_lock);
	if (nr_rotated)
		lru_note_cost(lruvec, file, 0, static_cast<unsigned int>(nr_rotated));
}

// The file lists' scan counts of a pass; the anonymous lists get none.
void get_scan_count(struct lruvec *lruvec, struct reclaim_request *req, unsigned long *nr)
{
	for (int lru = LRU_INACTIVE_ANON; lru <= LRU_ACTIVE_FILE; lru++) {
		if (!is_file_lru(static_cast<enum lru_list>(lru))) {
			nr[lru] = 0;
			continue;
		}
		nr[lru] = lruvec_lru_size(lruvec, static_cast<enum lru_list>(lru), req->highest_zone) >> req->priority;
	}
}

void shrink_lruvec(struct lruvec *lruvec, struct reclaim_request *req)
{
	unsigned long nr[NR_LRU_LISTS] = {};
	get_scan_count(lruvec, req, nr);
	unsigned long nr_reclaimed = 0;
	const bool scan_all = !current_is_kswapd() && req->priority == DEF_PRIORITY;
	while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
		for (int lru = LRU_INACTIVE_ANON; lru <= LRU_ACTIVE_FILE; lru++) {
			if (!nr[lru])
				continue;
			const unsigned long n = nr[lru] < SWAP_CLUSTER_MAX ? nr[lru] : SWAP_CLUSTER_MAX;
			nr[lru] -= n;
			const auto l = static_cast<enum lru_list>(lru);
			if (!is_active_lru(l)) {
				nr_reclaimed += shrink_inactive_list(n, lruvec, req, l);
			} else if (req->deactivate_lists & (is_file_lru(l) ? 2 : 1)) {
				shrink_active_list(n, lruvec, req, l);
			} else {
				req->deactivation_skipped = 1;
			}
		}
		cond_resched();
		if (nr_reclaimed < req->want_pages || scan_all)
			continue;
		break;
	}
	req->reclaimed += nr_reclaimed;
}

bool should_continue_reclaim(struct pglist_data *pgdat, unsigned long nr_reclaimed, struct reclaim_request *req)
{
	if (!(req->gfp & __GFP_IO) || !req->order || (req->order <= static_cast<int>(PAGE_ALLOC_COSTLY_ORDER) && req->priority >= 10))
		return false;
	if (!nr_reclaimed)
		return false;
	for (int z = 0; z <= req->highest_zone; z++) {
		struct zone *zone = &pgdat->node_zones[z];
		if (!zone_managed_pages(zone))
			continue;
		// Compaction could go ahead already (no compaction exists to ask).
		if (zone_watermark_ok(zone, static_cast<unsigned int>(req->order), min_wmark_pages(zone),
				      req->highest_zone, 0))
			return false;
	}
	return node_page_state(pgdat, NR_INACTIVE_FILE) > (2UL << req->order);
}
} // namespace

bool current_is_kswapd(void) { return current->flags & PF_KSWAPD; }

unsigned long isolate_lru_folios(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
				 unsigned long *nr_scanned, struct reclaim_request *req, enum lru_list lru)
{
	struct list_head *src = &lruvec->lru_heads[lru];
	unsigned long nr_taken = 0, total_scan = 0, scan = 0;
	unsigned long nr_zone_taken[MAX_NR_ZONES] = {};
	unsigned long nr_skipped[MAX_NR_ZONES] = {};
	LIST_HEAD(folios_skipped);
	while (scan < nr_to_scan && !list_empty(src)) {
		struct folio *folio = lru_to_folio(src);
		const unsigned long nr_pages = folio_nr_pages(folio);
		const unsigned int zid = page_zonenum(&folio->page);
		total_scan += nr_pages;
		if (static_cast<int>(zid) > req->highest_zone) {
			nr_skipped[zid] += nr_pages;
			list_move(&folio->page.lru, &folios_skipped);
			continue;
		}
		scan += nr_pages;
		struct list_head *move_to = src;
		if (!folio_test_lru(folio) || (!req->allow_unmap && folio_mapped(folio)) || !folio_try_get(folio))
			goto move;
		if (!folio_test_clear_lru(folio)) {
			folio_put(folio);
			goto move;
		}
		nr_taken += nr_pages;
		nr_zone_taken[zid] += nr_pages;
		move_to = dst;
	move:
		list_move(&folio->page.lru, move_to);
	}
	if (!list_empty(&folios_skipped)) {
		list_splice(&folios_skipped, src);
		static const enum vm_event_item skip_events[MAX_NR_ZONES] = {PGSKIP_DMA, PGSKIP_NORMAL, PGSKIP_HIGH,
									     PGSKIP_MOVABLE};
		for (unsigned int z = 0; z < MAX_NR_ZONES; z++)
			if (nr_skipped[z])
				count_vm_events(skip_events[z], static_cast<long>(nr_skipped[z]));
	}
	*nr_scanned = total_scan;
	for (unsigned int z = 0; z < MAX_NR_ZONES; z++)
		if (nr_zone_taken[z])
			update_lru_size(lruvec, lru, static_cast<int>(z), -static_cast<long>(nr_zone_taken[z]));
	return nr_taken;
}

unsigned long shrink_folio_list(struct list_head *folio_list, struct pglist_data *pgdat,
				struct reclaim_request *req, struct list_outcome *stat, bool ignore_references)
{
	LIST_HEAD(ret_folios);
	struct folio_batch free_folios;
	unsigned long nr_reclaimed = 0;
	folio_batch_init(&free_folios);
	memset(stat, 0, sizeof(*stat));
	cond_resched();
	while (!list_empty(folio_list)) {
		cond_resched();
		struct folio *folio = lru_to_folio(folio_list);
		list_del(&folio->page.lru);
		struct address_space *mapping;
		enum folio_verdict verdict = verdict_reclaim;
		bool dirty, writeback;
		const unsigned int nr_pages = static_cast<unsigned int>(folio_nr_pages(folio));

		if (!folio_trylock(folio))
			goto keep;
		req->scanned += nr_pages;
		if (!folio_evictable(folio))
			goto activate_locked;
		if (!req->allow_unmap && folio_mapped(folio))
			goto keep_locked;
		// A page-table walk found it young: promoted, not evicted.
		if (lru_gen_enabled() && !ignore_references && folio_mapped(folio) && folio_test_referenced(folio))
			goto keep_locked;

		folio_check_dirty_writeback(folio, &dirty, &writeback);
		if (dirty || writeback)
			stat->dirty += nr_pages;
		if (dirty && !writeback)
			stat->unqueued_dirty += nr_pages;
		if (writeback && folio_test_reclaim(folio))
			stat->congested += nr_pages;

		if (folio_test_writeback(folio)) {
			// Reclaim never waits for writeback.
			if (current_is_kswapd() && folio_test_reclaim(folio) &&
			    test_bit(PGDAT_WRITEBACK_TAIL, &pgdat->reclaim_flags)) {
				stat->immediate += nr_pages;
				goto activate_locked;
			}
			folio_set_reclaim(folio);
			stat->writeback += nr_pages;
			goto activate_locked;
		}

		if (!ignore_references)
			verdict = folio_check_references(folio, req, stat);
		if (verdict == verdict_activate)
			goto activate_locked;
		if (verdict == verdict_keep)
			goto keep_locked;

		if (folio_test_anon(folio) && folio_test_swapbacked(folio)) {
			// No swap space to move it to.
			if (!(req->gfp & __GFP_IO) || folio_maybe_dma_pinned(folio))
				goto keep_locked;
			goto activate_locked;
		}

		if (folio_mapped(folio)) {
			const bool was_swapbacked = folio_test_swapbacked(folio);
			try_to_unmap(folio, UNMAP_DEFER_FLUSH | (folio_test_head(folio) ? static_cast<unsigned int>(UNMAP_WALK_SYNC) : 0U));
			if (folio_mapped(folio)) {
				stat->unmap_failed += nr_pages;
				if (!was_swapbacked && folio_test_swapbacked(folio))
					stat->lazyfree_failed += nr_pages;
				goto activate_locked;
			}
		}
		if (folio_maybe_dma_pinned(folio))
			goto activate_locked;

		mapping = folio_mapping_of(folio);
		if (folio_test_dirty(folio)) {
			// Writes from reclaim are slow: only kswapd writes, only a
			// folio seen dirty before, only once the node's tail is all
			// unqueued dirty data.
			if (folio_is_file_lru(folio) &&
			    (!current_is_kswapd() || !folio_test_reclaim(folio) ||
			     !test_bit(PGDAT_DIRTY_TAIL, &pgdat->reclaim_flags))) {
				mod_node_page_state(pgdat, NR_VMSCAN_IMMEDIATE, nr_pages);
				folio_set_reclaim(folio);
				goto activate_locked;
			}
			if (verdict == verdict_reclaim_clean || !(req->gfp & __GFP_FS) || !req->allow_writeback)
				goto keep_locked;
			// No other processor may still write through a stale entry.
			try_to_unmap_flush_dirty();
			switch (pageout(folio, mapping)) {
			case pageout_keep:
				goto keep_locked;
			case pageout_activate:
				goto activate_locked;
			case pageout_success:
				stat->written += nr_pages;
				goto keep;
			case pageout_clean:
				break;
			}
		}

		if (folio_needs_release(folio)) {
			if (!filemap_release_folio(folio, req->gfp))
				goto activate_locked;
			if (!mapping && folio_ref_count(folio) == 1) {
				folio_unlock(folio);
				if (atomic_sub_return(1, &folio->page._refcount) == 0)
					goto free_it;
				// A speculative holder frees it.
				nr_reclaimed += nr_pages;
				continue;
			}
		}

		if (folio_test_anon(folio) && !folio_test_swapbacked(folio)) {
			if (!folio_ref_freeze(folio, 1))
				goto keep_locked;
			count_vm_events(PGLAZYFREED, nr_pages);
		} else if (!mapping || !__remove_mapping(mapping, folio, true, nullptr)) {
			goto keep_locked;
		}
		folio_unlock(folio);
	free_it:
		nr_reclaimed += nr_pages;
		if (folio_batch_add(&free_folios, folio) == 0) {
			try_to_unmap_flush();
			free_unref_folios(&free_folios);
			folio_batch_reinit(&free_folios);
		}
		continue;

	activate_locked:
		if (!folio_test_mlocked(folio)) {
			const bool file = folio_is_file_lru(folio);
			folio_set_active(folio);
			stat->activated[file ? 1 : 0] += nr_pages;
		}
	keep_locked:
		folio_unlock(folio);
	keep:
		list_add(&folio->page.lru, &ret_folios);
	}
	try_to_unmap_flush();
	if (folio_batch_count(&free_folios))
		free_unref_folios(&free_folios);
	list_splice(&ret_folios, folio_list);
	count_vm_events(PGACTIVATE, stat->activated[0] + stat->activated[1]);
	return nr_reclaimed;
}

int __remove_mapping(struct address_space *mapping, struct folio *folio, bool reclaimed, void *group)
{
	BUG_ON(!folio_test_locked(folio));
	BUG_ON(mapping != folio_mapping_of(folio));
	struct inode *host = mapping->host;
	if (host)
		spin_lock(&host->i_lock);
	xa_lock_irq(&mapping->pages);
	const int refcount = 1 + static_cast<int>(folio_nr_pages(folio));
	// The count first: a holder who dirties the folio and then drops its
	// reference cannot go unnoticed.
	if (!folio_ref_freeze(folio, refcount))
		goto cannot_free;
	if (folio_test_dirty(folio)) {
		folio_ref_unfreeze(folio, refcount);
		goto cannot_free;
	}
	{
		void (*free_folio)(struct folio *) = mapping->ops ? mapping->ops->free_folio : nullptr;
		void *shadow = nullptr;
		if (reclaimed && folio_is_file_lru(folio) && !mapping_exiting(mapping))
			shadow = workingset_eviction(folio, group);
		__filemap_remove_folio(folio, shadow);
		xa_unlock_irq(&mapping->pages);
		if (host) {
			// An inode whose cache emptied may now be shrunk.
			if (mapping_shrinkable(mapping))
				inode_add_lru(host);
			spin_unlock(&host->i_lock);
		}
		if (free_folio)
			free_folio(folio);
		return 1;
	}
cannot_free:
	xa_unlock_irq(&mapping->pages);
	if (host)
		spin_unlock(&host->i_lock);
	return 0;
}

long remove_mapping(struct address_space *mapping, struct folio *folio)
{
	if (!__remove_mapping(mapping, folio, false, nullptr))
		return 0;
	// The caller keeps the one reference the freeze took away.
	folio_ref_unfreeze(folio, 1);
	return static_cast<long>(folio_nr_pages(folio));
}

unsigned long reclaim_pages(struct list_head *folio_list)
{
	if (list_empty(folio_list))
		return 0;
	const unsigned int noreclaim = memalloc_noreclaim_save();
	LIST_HEAD(node_folio_list);
	while (!list_empty(folio_list)) {
		struct folio *folio = lru_to_folio(folio_list);
		folio_clear_active(folio);
		list_move(&folio->page.lru, &node_folio_list);
	}
	struct reclaim_request req = {};
	req.gfp = GFP_KERNEL;
	req.allow_writeback = req.allow_unmap = req.allow_anon = 1;
	struct list_outcome stat;
	const unsigned long freed = shrink_folio_list(&node_folio_list, &contig_page_data, &req, &stat, true);
	while (!list_empty(&node_folio_list)) {
		struct folio *folio = lru_to_folio(&node_folio_list);
		list_del(&folio->page.lru);
		folio_putback_lru(folio);
	}
	memalloc_noreclaim_restore(noreclaim);
	return freed;
}

unsigned long reclaim_clean_pages_from_list(struct zone *zone, struct list_head *folio_list)
{
	LIST_HEAD(clean_folios);
	struct folio *folio, *next;
	list_for_each_entry_safe(folio, next, folio_list, page.lru) {
		if (folio_is_file_lru(folio) && !folio_test_dirty(folio) && (folio->page.mapping & 3) != 2 &&
		    !folio_test_unevictable(folio)) {
			folio_clear_active(folio);
			list_move(&folio->page.lru, &clean_folios);
		}
	}
	const unsigned int noreclaim = memalloc_noreclaim_save();
	struct reclaim_request req = {};
	req.gfp = GFP_KERNEL;
	req.allow_unmap = 1;
	struct list_outcome stat;
	const unsigned long freed = shrink_folio_list(&clean_folios, zone->zone_pgdat, &req, &stat, true);
	memalloc_noreclaim_restore(noreclaim);
	list_splice(&clean_folios, folio_list);
	mod_node_page_state(zone->zone_pgdat, NR_ISOLATED_FILE, -static_cast<long>(freed));
	mod_node_page_state(zone->zone_pgdat, NR_ISOLATED_FILE, -static_cast<long>(stat.lazyfree_failed));
	mod_node_page_state(zone->zone_pgdat, NR_ISOLATED_ANON, static_cast<long>(stat.lazyfree_failed));
	return freed;
}

void shrink_node(struct pglist_data *pgdat, struct reclaim_request *req)
{
	struct lruvec *lruvec = node_lruvec(pgdat);
	unsigned long nr_reclaimed;
	if (lru_gen_enabled()) {
		lru_gen_shrink_node(pgdat, req);
		return;
	}
again:
	memset(&req->tally, 0, sizeof(req->tally));
	nr_reclaimed = req->reclaimed;
	prepare_scan_control(pgdat, req);
	shrink_lruvec(lruvec, req);
	shrink_slab(req->gfp, 0, nullptr, req->priority);
	if (current->reclaim_state) {
		req->reclaimed += current->reclaim_state->freed_elsewhere;
		current->reclaim_state->freed_elsewhere = 0;
	}
	{
		const bool progress = req->reclaimed > nr_reclaimed;
		if (current_is_kswapd()) {
			if (req->tally.writeback && req->tally.writeback == req->tally.taken)
				set_bit(PGDAT_WRITEBACK_TAIL, &pgdat->reclaim_flags);
			if (req->tally.unqueued_dirty == req->tally.file_taken)
				set_bit(PGDAT_DIRTY_TAIL, &pgdat->reclaim_flags);
			if (req->tally.immediate)
				reclaim_throttle(pgdat, throttle_writeback);
			if (req->tally.dirty && req->tally.dirty == req->tally.congested)
				set_bit(LRUVEC_NODE_CONGESTED, &lruvec->state_flags);
		}
		if (!current_is_kswapd() && test_bit(LRUVEC_NODE_CONGESTED, &lruvec->state_flags))
			reclaim_throttle(pgdat, throttle_congested);
		if (should_continue_reclaim(pgdat, req->reclaimed - nr_reclaimed, req))
			goto again;
		if (progress)
			pgdat->kswapd_fail_count = 0;
		else if (req->trim_mode)
			req->trim_mode_failed = 1;
	}
}
