// Locking folios in memory: a per-processor batch moves the folios of
// locked mappings to the unevictable list and back, counting them as
// locked.
#include <kavro/irqflags.h>
#include <kavro/mm.h>
#include <kavro/mm_util.h>
#include <kavro/percpu.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/swap.h>
#include <kavro/task_struct.h>

namespace {
// Folios waiting to be locked or unlocked on one CPU; the low two bits of
// each slot say what to do.
constexpr unsigned long MLOCK_LRU = 0x1, MLOCK_NEW = 0x2, MLOCK_OP_MASK = 0x3;
constexpr unsigned int MLOCK_BATCH = 31;
struct mlock_batch {
	unsigned int nr;
	unsigned long slots[MLOCK_BATCH];
};
DEFINE_PER_CPU(struct mlock_batch, mlock_fbatch);

inline long folio_pages(const struct folio *f) { return static_cast<long>(folio_nr_pages(f)); }

// Moves a folio the batch has isolated to the list its flags now name.
void relist(struct lruvec *lruvec, struct folio *folio, bool to_unevictable)
{
	lruvec_del_folio(lruvec, folio);
	if (to_unevictable) {
		folio_clear_active(folio);
		folio_set_unevictable(folio);
	} else {
		folio_clear_unevictable(folio);
	}
	lruvec_add_folio(lruvec, folio);
}

void mlock_on_lru(struct lruvec *lruvec, struct folio *folio)
{
	if (!folio_test_clear_lru(folio))
		return;
	if (folio_evictable(folio)) {
		// Unlocked meanwhile.
		if (folio_test_unevictable(folio)) {
			relist(lruvec, folio, false);
			count_vm_events(UNEVICTABLE_PGRESCUED, folio_pages(folio));
		}
	} else if (folio_test_unevictable(folio)) {
		if (folio_test_mlocked(folio))
			folio_mlock_count(folio)++;
	} else {
		relist(lruvec, folio, true);
		folio_mlock_count(folio) = folio_test_mlocked(folio) ? 1 : 0;
		count_vm_events(UNEVICTABLE_PGCULLED, folio_pages(folio));
	}
	folio_set_lru(folio);
}

void mlock_new(struct lruvec *lruvec, struct folio *folio)
{
	if (!folio_evictable(folio)) {
		folio_clear_active(folio);
		folio_set_unevictable(folio);
		folio_mlock_count(folio) = folio_test_mlocked(folio) ? 1 : 0;
		count_vm_events(UNEVICTABLE_PGCULLED, folio_pages(folio));
	}
	lruvec_add_folio(lruvec, folio);
	folio_set_lru(folio);
}

void munlock(struct lruvec *lruvec, struct folio *folio)
{
	const bool isolated = folio_test_clear_lru(folio);
	const long nr = folio_pages(folio);
	if (isolated && folio_test_unevictable(folio)) {
		// Still locked by another mapping.
		if (folio_mlock_count(folio))
			folio_mlock_count(folio)--;
		if (folio_mlock_count(folio)) {
			folio_set_lru(folio);
			return;
		}
	}
	if (test_and_clear_bit(PG_mlocked, &folio->page.flags)) {
		__mod_zone_page_state(&lruvec->pgdat->node_zones[page_zonenum(&folio->page)], NR_MLOCK, -nr);
		count_vm_events(isolated || !folio_test_unevictable(folio) ? UNEVICTABLE_PGMUNLOCKED
									   : UNEVICTABLE_PGSTRANDED,
				nr);
	}
	if (!isolated)
		return;
	if (folio_test_unevictable(folio) && folio_evictable(folio)) {
		relist(lruvec, folio, false);
		count_vm_events(UNEVICTABLE_PGRESCUED, nr);
	}
	folio_set_lru(folio);
}

void mlock_folio_batch(struct mlock_batch *batch)
{
	struct lruvec *locked = nullptr;
	unsigned long flags = 0;
	struct folio_batch release;
	folio_batch_init(&release);
	for (unsigned int i = 0; i < batch->nr; i++) {
		const unsigned long op = batch->slots[i] & MLOCK_OP_MASK;
		auto *folio = reinterpret_cast<struct folio *>(batch->slots[i] & ~MLOCK_OP_MASK);
		struct lruvec *lruvec = folio_lruvec(folio);
		if (lruvec != locked) {
			if (locked)
				spin_unlock_irqrestore(&locked->list_lock, flags);
			spin_lock_irqsave(&lruvec->list_lock, flags);
			locked = lruvec;
		}
		if (op == MLOCK_LRU)
			mlock_on_lru(lruvec, folio);
		else if (op == MLOCK_NEW)
			mlock_new(lruvec, folio);
		else
			munlock(lruvec, folio);
	}
	if (locked)
		spin_unlock_irqrestore(&locked->list_lock, flags);
	// The references the queueing took.
	for (unsigned int i = 0; i < batch->nr; i++) {
		if (!folio_batch_add(&release, reinterpret_cast<struct folio *>(batch->slots[i] & ~MLOCK_OP_MASK))) {
			folios_put_refs(&release, nullptr);
			folio_batch_reinit(&release);
		}
	}
	if (folio_batch_count(&release))
		folios_put_refs(&release, nullptr);
	batch->nr = 0;
}

void mlock_queue(struct folio *folio, unsigned long op)
{
	folio_get(folio);
	const unsigned long flags = arch_local_irq_save();
	struct mlock_batch *batch = this_cpu_ptr(&mlock_fbatch);
	batch->slots[batch->nr++] = reinterpret_cast<unsigned long>(folio) | op;
	if (batch->nr == MLOCK_BATCH || folio_test_head(folio) || lru_cache_disabled())
		mlock_folio_batch(batch);
	arch_local_irq_restore(flags);
}

void count_mlocked(struct folio *folio)
{
	const long nr = folio_pages(folio);
	mod_zone_page_state(&folio_lruvec(folio)->pgdat->node_zones[page_zonenum(&folio->page)], NR_MLOCK, nr);
	count_vm_events(UNEVICTABLE_PGMLOCKED, nr);
}

} // namespace

void mlock_folio(struct folio *folio)
{
	if (!test_and_set_bit(PG_mlocked, &folio->page.flags))
		count_mlocked(folio);
	mlock_queue(folio, MLOCK_LRU);
}

void mlock_new_folio(struct folio *folio)
{
	set_bit(PG_mlocked, &folio->page.flags);
	count_mlocked(folio);
	mlock_queue(folio, MLOCK_NEW);
}

void munlock_folio(struct folio *folio) { mlock_queue(folio, 0); }

void mlock_drain_local(void)
{
	const unsigned long flags = arch_local_irq_save();
	struct mlock_batch *batch = this_cpu_ptr(&mlock_fbatch);
	if (batch->nr)
		mlock_folio_batch(batch);
	arch_local_irq_restore(flags);
}

void mlock_drain_remote(int cpu)
{
	WARN_ON_ONCE(cpu_online(static_cast<unsigned int>(cpu)));
	struct mlock_batch *batch = per_cpu_ptr(&mlock_fbatch, static_cast<unsigned int>(cpu));
	if (batch->nr)
		mlock_folio_batch(batch);
}

bool need_mlock_drain(int cpu) { return per_cpu_ptr(&mlock_fbatch, static_cast<unsigned int>(cpu))->nr != 0; }

