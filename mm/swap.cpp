// The node's LRU lists and the per-CPU folio batches in front of them:
// every list change from a hot path (fault, page-cache insertion, access,
// writeback completion, advice) waits in a batch of 31 so that the
// vector's lock is taken once per batch. Also the release of folios whose
// last reference goes, and the reclaim cost bookkeeping.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/irqflags.h>
#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <kavro/mutex.h>
#include <kavro/page_alloc.h>
#include <kavro/pagemap.h>
#include <kavro/pagevec.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/swap.h>
#include <kavro/task_struct.h>
#include <kavro/workqueue.h>

namespace {
// The batches of one CPU, in drain order of the movers below.
enum batch_kind { B_ADD, B_DEACTIVATE_FILE, B_DEACTIVATE, B_LAZYFREE, B_ACTIVATE, B_MOVE_TAIL, NR_BATCHES };
struct cpu_folio_batches {
	struct folio_batch batch[NR_BATCHES];
};
DEFINE_PER_CPU(struct cpu_folio_batches, cpu_fbatches);

atomic_t lru_disable_depth;
DEFINE_MUTEX(drain_mutex);
unsigned int drain_generation;
struct cpumask drain_cpus;
DEFINE_PER_CPU(struct work_item, lru_drain_work);

using move_fn_t = void (*)(struct lruvec *lruvec, struct folio *folio);

inline long folio_pages(const struct folio *f) { return static_cast<long>(folio_nr_pages(f)); }
inline int folio_zid(const struct folio *f) { return static_cast<int>(page_zonenum(&f->page)); }

void lru_add(struct lruvec *lruvec, struct folio *folio)
{
	const bool was_unevictable = folio_test_clear_unevictable(folio);
	const long nr = folio_pages(folio);
	if (folio_evictable(folio)) {
		if (was_unevictable)
			count_vm_events(UNEVICTABLE_PGRESCUED, nr);
	} else {
		folio_clear_active(folio);
		folio_set_unevictable(folio);
		folio_mlock_count(folio) = 0;
		if (!was_unevictable)
			count_vm_events(UNEVICTABLE_PGCULLED, nr);
	}
	lruvec_add_folio(lruvec, folio);
}

void lru_move_tail(struct lruvec *lruvec, struct folio *folio)
{
	if (folio_test_unevictable(folio))
		return;
	lruvec_del_folio(lruvec, folio);
	folio_clear_active(folio);
	lruvec_add_folio_tail(lruvec, folio);
	count_vm_events(PGROTATED, folio_pages(folio));
}

void lru_deactivate_file(struct lruvec *lruvec, struct folio *folio)
{
	if (folio_test_unevictable(folio) || folio_mapped(folio))
		return;
	const bool active = folio_test_active(folio);
	const long nr = folio_pages(folio);
	lruvec_del_folio(lruvec, folio);
	folio_clear_active(folio);
	folio_clear_referenced(folio);
	if (folio_test_writeback(folio) || folio_test_dirty(folio)) {
		// Rotated when its writeback ends.
		lruvec_add_folio(lruvec, folio);
		folio_set_reclaim(folio);
	} else {
		lruvec_add_folio_tail(lruvec, folio);
		count_vm_events(PGROTATED, nr);
	}
	if (active)
		count_vm_events(PGDEACTIVATE, nr);
}

void lru_deactivate(struct lruvec *lruvec, struct folio *folio)
{
	if (folio_test_unevictable(folio) || !(folio_test_active(folio) || lru_gen_enabled()))
		return;
	lruvec_del_folio(lruvec, folio);
	folio_clear_active(folio);
	folio_clear_referenced(folio);
	lruvec_add_folio(lruvec, folio);
	count_vm_events(PGDEACTIVATE, folio_pages(folio));
}

void lru_lazyfree(struct lruvec *lruvec, struct folio *folio)
{
	if (!folio_test_anon(folio) || !folio_test_swapbacked(folio) || folio_test_unevictable(folio))
		return;
	lruvec_del_folio(lruvec, folio);
	folio_clear_active(folio);
	folio_clear_referenced(folio);
	// Clean anonymous memory is freed like file data.
	folio_clear_swapbacked(folio);
	lruvec_add_folio(lruvec, folio);
	count_vm_events(PGLAZYFREE, folio_pages(folio));
}

void lru_activate(struct lruvec *lruvec, struct folio *folio)
{
	if (folio_test_active(folio) || folio_test_unevictable(folio))
		return;
	lruvec_del_folio(lruvec, folio);
	folio_set_active(folio);
	lruvec_add_folio(lruvec, folio);
	count_vm_events(PGACTIVATE, folio_pages(folio));
}

const move_fn_t move_fns[NR_BATCHES] = {lru_add, lru_deactivate_file, lru_deactivate, lru_lazyfree, lru_activate,
					lru_move_tail};

void folio_batch_move_lru(struct folio_batch *fbatch, enum batch_kind kind)
{
	struct lruvec *locked = nullptr;
	unsigned long flags = 0;
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		struct folio *folio = fbatch->folios[i];
		// An isolator owns the folio's link meanwhile: leave it alone.
		if (kind != B_ADD && !folio_test_clear_lru(folio))
			continue;
		struct lruvec *lruvec = folio_lruvec(folio);
		if (lruvec != locked) {
			if (locked)
				spin_unlock_irqrestore(&locked->list_lock, flags);
			spin_lock_irqsave(&lruvec->list_lock, flags);
			locked = lruvec;
		}
		move_fns[kind](lruvec, folio);
		folio_set_lru(folio);
	}
	if (locked)
		spin_unlock_irqrestore(&locked->list_lock, flags);
	folios_put_refs(fbatch, nullptr);
	folio_batch_reinit(fbatch);
}

void folio_batch_add_and_move(struct folio *folio, enum batch_kind kind)
{
	folio_get(folio);
	const unsigned long flags = arch_local_irq_save();
	struct folio_batch *fbatch = &this_cpu_ptr(&cpu_fbatches)->batch[kind];
	if (!folio_batch_add(fbatch, folio) || folio_test_head(folio) || atomic_read(&lru_disable_depth))
		folio_batch_move_lru(fbatch, kind);
	arch_local_irq_restore(flags);
}

void lru_add_drain_per_cpu(struct work_item *)
{
	lru_add_drain();
}

bool cpu_needs_drain(unsigned int cpu)
{
	struct cpu_folio_batches *fbatches = per_cpu_ptr(&cpu_fbatches, cpu);
	for (auto &b : fbatches->batch)
		if (folio_batch_count(&b))
			return true;
	return need_mlock_drain(static_cast<int>(cpu));
}

void __lru_add_drain_all(bool force_all_cpus)
{
	if (WARN_ON(!mm_percpu_wq))
		return;
	smp_mb();
	const unsigned int this_gen = READ_ONCE(drain_generation);
	mutex_lock(&drain_mutex);
	// A drain that started after this caller's batching covered it.
	if (!force_all_cpus && this_gen != drain_generation)
		goto done;
	WRITE_ONCE(drain_generation, drain_generation + 1);
	smp_mb();
	cpumask_clear(&drain_cpus);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (!force_all_cpus && !cpu_needs_drain(cpu))
			continue;
		struct work_item *work = per_cpu_ptr(&lru_drain_work, cpu);
		INIT_WORK(work, lru_add_drain_per_cpu);
		queue_work_on(static_cast<int>(cpu), mm_percpu_wq, work);
		cpumask_set_cpu(cpu, &drain_cpus);
	}
	for_each_cpu(cpu, &drain_cpus)
		flush_work(per_cpu_ptr(&lru_drain_work, cpu));
done:
	mutex_unlock(&drain_mutex);
}

// Takes a folio off its list and clears its LRU state as its last
// reference goes; active with unevictable is left for the bad-page check.
void clear_lru_state(struct folio *folio)
{
	folio_clear_lru(folio);
	if (!(folio_test_active(folio) && folio_test_unevictable(folio))) {
		folio_clear_active(folio);
		folio_clear_unevictable(folio);
	}
}
} // namespace

// ---- The lists ----

bool folio_evictable(struct folio *folio)
{
	struct address_space *mapping = folio_mapping_of(folio);
	if (mapping && mapping_unevictable(mapping))
		return false;
	return !folio_test_mlocked(folio);
}

void update_lru_size(struct lruvec *lruvec, enum lru_list lru, int zid, long nr_pages)
{
	__mod_node_page_state(lruvec->pgdat, static_cast<enum node_stat_item>(static_cast<int>(NR_LRU_BASE) + static_cast<int>(lru)), nr_pages);
	__mod_zone_page_state(&lruvec->pgdat->node_zones[zid], static_cast<enum zone_stat_item>(static_cast<int>(NR_ZONE_LRU_BASE) + static_cast<int>(lru)),
			      nr_pages);
}

unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru, int zone_idx)
{
	unsigned long size = 0;
	for (int zid = 0; zid <= zone_idx && zid < static_cast<int>(MAX_NR_ZONES); zid++) {
		struct zone *zone = &lruvec->pgdat->node_zones[zid];
		if (!zone_managed_pages(zone))
			continue;
		size += zone_page_state(zone, static_cast<enum zone_stat_item>(static_cast<int>(NR_ZONE_LRU_BASE) + static_cast<int>(lru)));
	}
	return size;
}

namespace {
// Puts a folio on its generation or list, at the head or the tail.
void lruvec_add(struct lruvec *lruvec, struct folio *folio, bool tail)
{
	if (lru_gen_add_folio(lruvec, folio, tail))
		return;
	const enum lru_list lru = folio_lru_list(folio);
	update_lru_size(lruvec, lru, folio_zid(folio), folio_pages(folio));
	if (lru == LRU_UNEVICTABLE)
		return;
	if (tail)
		list_add_tail(&folio->page.lru, &lruvec->lru_heads[lru]);
	else
		list_add(&folio->page.lru, &lruvec->lru_heads[lru]);
}
} // namespace

void lruvec_add_folio(struct lruvec *lruvec, struct folio *folio) { lruvec_add(lruvec, folio, false); }

void lruvec_add_folio_tail(struct lruvec *lruvec, struct folio *folio) { lruvec_add(lruvec, folio, true); }

void lruvec_del_folio(struct lruvec *lruvec, struct folio *folio)
{
	if (lru_gen_del_folio(lruvec, folio, false))
		return;
	const enum lru_list lru = folio_lru_list(folio);
	if (lru != LRU_UNEVICTABLE)
		list_del(&folio->page.lru);
	update_lru_size(lruvec, lru, folio_zid(folio), -folio_pages(folio));
}

// ---- Batched moves ----

void folio_add_lru(struct folio *folio)
{
	WARN_ON_ONCE(folio_test_lru(folio));
	// A freshly faulted folio joins the youngest generation.
	if (lru_gen_enabled() && !folio_test_unevictable(folio) && current->in_lru_fault &&
	    !(current->flags & PF_MEMALLOC))
		folio_set_active(folio);
	folio_batch_add_and_move(folio, B_ADD);
}

void folio_add_lru_vma(struct folio *folio, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED)
		mlock_new_folio(folio);
	else
		folio_add_lru(folio);
}

void folio_activate(struct folio *folio)
{
	if (folio_test_active(folio) || folio_test_unevictable(folio) || !folio_test_lru(folio))
		return;
	folio_batch_add_and_move(folio, B_ACTIVATE);
}

void folio_rotate_reclaimable(struct folio *folio)
{
	if (folio_test_locked(folio) || folio_test_dirty(folio) || folio_test_unevictable(folio) ||
	    !folio_test_lru(folio))
		return;
	folio_batch_add_and_move(folio, B_MOVE_TAIL);
}

void deactivate_file_folio(struct folio *folio)
{
	if (folio_test_unevictable(folio) || !folio_test_lru(folio))
		return;
	folio_batch_add_and_move(folio, B_DEACTIVATE_FILE);
}

void folio_deactivate(struct folio *folio)
{
	if (folio_test_unevictable(folio) || !folio_test_lru(folio) ||
	    !(folio_test_active(folio) || lru_gen_enabled()))
		return;
	folio_batch_add_and_move(folio, B_DEACTIVATE);
}

void folio_mark_lazyfree(struct folio *folio)
{
	if (!folio_test_anon(folio) || !folio_test_swapbacked(folio) || !folio_test_lru(folio) ||
	    folio_test_unevictable(folio))
		return;
	folio_batch_add_and_move(folio, B_LAZYFREE);
}

void folio_mark_accessed(struct folio *folio)
{
	if (lru_gen_enabled()) {
		lru_gen_mark_accessed(folio);
		return;
	}
	if (!folio_test_referenced(folio)) {
		folio_set_referenced(folio);
		return;
	}
	if (folio_test_active(folio) || folio_test_unevictable(folio))
		return;
	if (folio_test_lru(folio)) {
		folio_activate(folio);
	} else {
		// Still waiting in this CPU's add batch: activate it there.
		const unsigned long flags = arch_local_irq_save();
		struct folio_batch *fbatch = &this_cpu_ptr(&cpu_fbatches)->batch[B_ADD];
		for (int i = static_cast<int>(folio_batch_count(fbatch)) - 1; i >= 0; i--) {
			if (fbatch->folios[i] == folio) {
				folio_set_active(folio);
				break;
			}
		}
		arch_local_irq_restore(flags);
	}
	folio_clear_referenced(folio);
	workingset_activation(folio);
}

bool folio_isolate_lru(struct folio *folio)
{
	if (!folio_test_clear_lru(folio))
		return false;
	folio_get(folio);
	struct lruvec *lruvec = folio_lruvec(folio);
	unsigned long flags;
	spin_lock_irqsave(&lruvec->list_lock, flags);
	lruvec_del_folio(lruvec, folio);
	spin_unlock_irqrestore(&lruvec->list_lock, flags);
	return true;
}

void folio_putback_lru(struct folio *folio)
{
	folio_add_lru(folio);
	folio_put(folio);
}

void check_move_unevictable_folios(struct folio_batch *fbatch)
{
	struct lruvec *locked = nullptr;
	unsigned long flags = 0;
	long scanned = 0, rescued = 0;
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		struct folio *folio = fbatch->folios[i];
		scanned += folio_pages(folio);
		if (!folio_test_clear_lru(folio))
			continue;
		struct lruvec *lruvec = folio_lruvec(folio);
		if (lruvec != locked) {
			if (locked)
				spin_unlock_irqrestore(&locked->list_lock, flags);
			spin_lock_irqsave(&lruvec->list_lock, flags);
			locked = lruvec;
		}
		if (folio_evictable(folio) && folio_test_unevictable(folio)) {
			lruvec_del_folio(lruvec, folio);
			folio_clear_unevictable(folio);
			lruvec_add_folio(lruvec, folio);
			rescued += folio_pages(folio);
		}
		folio_set_lru(folio);
	}
	if (locked) {
		count_vm_events(UNEVICTABLE_PGRESCUED, rescued);
		count_vm_events(UNEVICTABLE_PGSCANNED, scanned);
		spin_unlock_irqrestore(&locked->list_lock, flags);
	} else {
		count_vm_events(UNEVICTABLE_PGSCANNED, scanned);
	}
}

void lru_add_drain_cpu(int cpu)
{
	struct cpu_folio_batches *fbatches = per_cpu_ptr(&cpu_fbatches, static_cast<unsigned int>(cpu));
	if (folio_batch_count(&fbatches->batch[B_ADD]))
		folio_batch_move_lru(&fbatches->batch[B_ADD], B_ADD);
	if (folio_batch_count(&fbatches->batch[B_MOVE_TAIL])) {
		const unsigned long flags = arch_local_irq_save();
		folio_batch_move_lru(&fbatches->batch[B_MOVE_TAIL], B_MOVE_TAIL);
		arch_local_irq_restore(flags);
	}
	for (int kind = B_DEACTIVATE_FILE; kind <= B_ACTIVATE; kind++)
		if (folio_batch_count(&fbatches->batch[kind]))
			folio_batch_move_lru(&fbatches->batch[kind], static_cast<enum batch_kind>(kind));
}

void lru_add_drain(void)
{
	const unsigned long flags = arch_local_irq_save();
	lru_add_drain_cpu(static_cast<int>(smp_processor_id()));
	arch_local_irq_restore(flags);
	mlock_drain_local();
}

void lru_add_drain_cpu_zone(struct zone *zone)
{
	const unsigned long flags = arch_local_irq_save();
	lru_add_drain_cpu(static_cast<int>(smp_processor_id()));
	arch_local_irq_restore(flags);
	drain_local_pages(zone);
	mlock_drain_local();
}

void lru_add_drain_all(void) { __lru_add_drain_all(false); }

void lru_cache_disable(void)
{
	atomic_inc(&lru_disable_depth);
	synchronize_rcu_expedited();
	__lru_add_drain_all(true);
}

void lru_cache_enable(void) { atomic_dec(&lru_disable_depth); }

bool lru_cache_disabled(void) { return atomic_read(&lru_disable_depth) != 0; }

// ---- Releasing folios ----

void lruvec_release_folio(struct lruvec *lruvec, struct folio *folio)
{
	lruvec_del_folio(lruvec, folio);
	clear_lru_state(folio);
}

void __folio_put(struct folio *folio)
{
	if (folio_test_lru(folio)) {
		struct lruvec *lruvec = folio_lruvec(folio);
		unsigned long flags;
		spin_lock_irqsave(&lruvec->list_lock, flags);
		lruvec_release_folio(lruvec, folio);
		spin_unlock_irqrestore(&lruvec->list_lock, flags);
	}
	free_unref_page(&folio->page, folio_order_of(folio));
}

void folios_put_refs(struct folio_batch *folios, unsigned int *refs)
{
	struct lruvec *locked = nullptr;
	unsigned long flags = 0;
	unsigned int kept = 0;
	for (unsigned int i = 0; i < folio_batch_count(folios); i++) {
		struct folio *folio = folios->folios[i];
		const int nr = refs ? static_cast<int>(refs[i]) : 1;
		if (atomic_sub_return(nr, &folio->page._refcount) != 0)
			continue;
		if (folio_test_lru(folio)) {
			struct lruvec *lruvec = folio_lruvec(folio);
			if (lruvec != locked) {
				if (locked)
					spin_unlock_irqrestore(&locked->list_lock, flags);
				spin_lock_irqsave(&lruvec->list_lock, flags);
				locked = lruvec;
			}
			lruvec_release_folio(lruvec, folio);
		}
		folios->folios[kept++] = folio;
	}
	if (locked)
		spin_unlock_irqrestore(&locked->list_lock, flags);
	folios->nr = static_cast<unsigned char>(kept);
	if (kept)
		free_unref_folios(folios);
	else
		folio_batch_reinit(folios);
}

void release_pages(unsigned long *tagged, int nr)
{
	struct folio_batch fbatch;
	unsigned int refs[PAGEVEC_SIZE];
	folio_batch_init(&fbatch);
	for (int i = 0; i < nr; i++) {
		unsigned int count = 1;
		const unsigned long tag = tagged[i] & 3;
		auto *page = reinterpret_cast<struct page *>(tagged[i] & ~3UL);
		if (tag == 2 && i + 1 < nr)
			count = static_cast<unsigned int>(tagged[++i] >> 2);
		refs[folio_batch_count(&fbatch)] = count;
		if (folio_batch_add(&fbatch, page_folio(page)) > 0)
			continue;
		folios_put_refs(&fbatch, refs);
		folio_batch_reinit(&fbatch);
	}
	if (folio_batch_count(&fbatch))
		folios_put_refs(&fbatch, refs);
}

void put_pages_list(struct list_head *pages)
{
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	struct page *page, *next;
	list_for_each_entry_safe(page, next, pages, lru) {
		struct folio *folio = page_folio(page);
		if (atomic_sub_return(1, &folio->page._refcount) != 0)
			continue;
		if (folio_batch_add(&fbatch, folio) > 0)
			continue;
		free_unref_folios(&fbatch);
		folio_batch_reinit(&fbatch);
	}
	if (folio_batch_count(&fbatch))
		free_unref_folios(&fbatch);
	INIT_LIST_HEAD(pages);
}

void __folio_batch_release(struct folio_batch *fbatch)
{
	if (!fbatch->percpu_pvec_drained) {
		lru_add_drain();
		fbatch->percpu_pvec_drained = true;
	}
	folios_put_refs(fbatch, nullptr);
	folio_batch_reinit(fbatch);
}

void folio_batch_remove_exceptionals(struct folio_batch *fbatch)
{
	unsigned int j = 0;
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++)
		if (!(reinterpret_cast<unsigned long>(fbatch->folios[i]) & 1))
			fbatch->folios[j++] = fbatch->folios[i];
	fbatch->nr = static_cast<unsigned char>(j);
}

// ---- Reclaim cost ----

void lru_note_cost(struct lruvec *lruvec, bool file, unsigned int nr_io, unsigned int nr_rotated)
{
	const unsigned long cost = static_cast<unsigned long>(nr_io) * SWAP_CLUSTER_MAX + nr_rotated;
	unsigned long flags;
	spin_lock_irqsave(&lruvec->list_lock, flags);
	if (file)
		lruvec->file_reclaim_cost += cost;
	else
		lruvec->anon_reclaim_cost += cost;
	long lrusize = 0;
	for (int lru = LRU_INACTIVE_ANON; lru <= LRU_ACTIVE_FILE; lru++) {
		const long n = global_node_page_state_raw(static_cast<enum node_stat_item>(static_cast<int>(NR_LRU_BASE) + static_cast<int>(lru)));
		if (n > 0)
			lrusize += n;
	}
	if (lruvec->file_reclaim_cost + lruvec->anon_reclaim_cost > static_cast<unsigned long>(lrusize) / 4) {
		lruvec->file_reclaim_cost /= 2;
		lruvec->anon_reclaim_cost /= 2;
	}
	spin_unlock_irqrestore(&lruvec->list_lock, flags);
}

void lru_note_cost_refault(struct folio *folio)
{
	lru_note_cost(folio_lruvec(folio), folio_is_file_lru(folio), static_cast<unsigned int>(folio_nr_pages(folio)), 0);
}
