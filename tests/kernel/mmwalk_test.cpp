// Page-table walks and MMU notifiers on scratch address spaces: which
// callbacks a range walk makes over gaps, mappings and raw-frame mappings;
// a corrupt middle entry; the folio at one address; a walk over a file's
// mappings; and the events, sequence numbers and lifetimes of full and
// interval notifier subscriptions.
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/mmu_notifier.h>
#include <kavro/pagemap.h>
#include <kavro/pagewalk.h>
#include <kavro/rmap.h>
#include <kavro/task_struct.h>
#include <kavro/sched.h>
#include <kavro/shmem_fs.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/timer.h>
#include <x86/pgtable.h>
#include "scratch_mm.h"

namespace {
using ktest_mm::fault;
using ktest_mm::scratch_mm;
constexpr unsigned long PROT_READ = 1, PROT_WRITE = 2;
constexpr unsigned long MAP_SHARED = 0x1, MAP_PRIVATE = 0x2, MAP_FIXED = 0x10, MAP_ANON = 0x20;
constexpr unsigned long P = PAGE_SIZE;
constexpr int ADV_DONTNEED = 4;

unsigned long map(struct mm_struct *mm, struct file *file, unsigned long addr, unsigned long len,
		  unsigned long flags)
{
	unsigned long populate;
	mmap_write_lock(mm);
	const unsigned long ret = mm_do_mmap(mm, file, addr, len, PROT_READ | PROT_WRITE, flags, 0, 0, &populate);
	mmap_write_unlock(mm);
	return ret;
}

// What a walk saw.
struct tally {
	int gaps_without_mapping;
	int gaps_with_mapping;
	int middles;
	int bottoms;
	int before, after;
	int mappings_seen;
	unsigned long first_bottom;
	int skip_mapping; // filter_mapping's answer for the first mapping
};

int count_gap(unsigned long, unsigned long, int depth, struct walk_state *walk)
{
	auto *t = static_cast<struct tally *>(walk->private_data);
	if (depth == -1)
		(walk->vma ? t->gaps_with_mapping : t->gaps_without_mapping)++;
	return 0;
}

int count_middle(u64 *, unsigned long, unsigned long, struct walk_state *walk)
{
	static_cast<struct tally *>(walk->private_data)->middles++;
	return 0;
}

int count_bottom(u64 *, unsigned long addr, unsigned long, struct walk_state *walk)
{
	auto *t = static_cast<struct tally *>(walk->private_data);
	if (!t->bottoms++)
		t->first_bottom = addr;
	return 0;
}

int count_before(unsigned long, unsigned long, struct walk_state *walk)
{
	static_cast<struct tally *>(walk->private_data)->before++;
	return 0;
}

void count_after(struct walk_state *walk) { static_cast<struct tally *>(walk->private_data)->after++; }

int filter_first(unsigned long, unsigned long, struct walk_state *walk)
{
	auto *t = static_cast<struct tally *>(walk->private_data);
	return t->mappings_seen++ ? 0 : t->skip_mapping;
}

constexpr struct walk_ops counting_ops = {
	.middle_entry = count_middle,
	.bottom_entry = count_bottom,
	.gap = count_gap,
	.before_mapping = count_before,
	.after_mapping = count_after,
	.lock_mode = WALK_RDLOCK,
};

constexpr struct walk_ops filtering_ops = {
	.bottom_entry = count_bottom,
	.gap = count_gap,
	.filter_mapping = filter_first,
	.lock_mode = WALK_RDLOCK,
};

int walk(struct mm_struct *mm, unsigned long start, unsigned long end, const struct walk_ops *ops,
	 struct tally *t)
{
	mmap_read_lock(mm);
	const int ret = walk_page_range(mm, start, end, ops, t);
	mmap_read_unlock(mm);
	return ret;
}
} // namespace

// A range that starts in a gap, covers one mapping and ends in another gap:
// two gaps without a mapping, table callbacks for the mapping's pages only;
// a raw-frame mapping is not walked (its gap callback says so); a filter
// skips a mapping; bad ranges are refused.
KTEST(mmwalk, range_walk_over_gaps_and_mappings)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long a = map(mm, nullptr, 0, 3 * P, MAP_PRIVATE | MAP_ANON);
	const unsigned long b = map(mm, nullptr, a + 8 * P, 2 * P, MAP_PRIVATE | MAP_ANON | MAP_FIXED);
	KEXPECT_EQ(fault(mm, a + P, FAULT_FLAG_WRITE), 0u);

	struct tally t = {};
	KEXPECT_EQ(walk(mm, a - 2 * P, a + 5 * P, &counting_ops, &t), 0);
	KEXPECT_EQ(t.gaps_without_mapping, 2);
	KEXPECT_EQ(t.gaps_with_mapping, 0);
	KEXPECT_EQ(t.before, 1);
	KEXPECT_EQ(t.after, 1);
	KEXPECT_EQ(t.middles, 1);
	KEXPECT_EQ(t.bottoms, 3); // the bottom level sees empty entries too
	KEXPECT_EQ(t.first_bottom, a);

	// Raw frames: not walked, reported to the gap callback with the mapping.
	mmap_write_lock(mm);
	find_vma(mm, b)->vm_flags |= VM_PFNMAP;
	mmap_write_unlock(mm);
	t = {};
	KEXPECT_EQ(walk(mm, a, b + 2 * P, &counting_ops, &t), 0);
	KEXPECT_EQ(t.bottoms, 3);
	KEXPECT_EQ(t.gaps_with_mapping, 1);
	KEXPECT_EQ(t.gaps_without_mapping, 1);

	// A filter answering 1 skips only that mapping here.
	mmap_write_lock(mm);
	find_vma(mm, b)->vm_flags &= ~VM_PFNMAP;
	mmap_write_unlock(mm);
	t = {};
	t.skip_mapping = 1;
	KEXPECT_EQ(walk(mm, a, b + 2 * P, &filtering_ops, &t), 0);
	KEXPECT_EQ(t.mappings_seen, 2);
	KEXPECT_EQ(t.bottoms, 2);
	KEXPECT_EQ(t.first_bottom, b);
	t = {};
	t.skip_mapping = -EPERM;
	KEXPECT_EQ(walk(mm, a, b + 2 * P, &filtering_ops, &t), -EPERM);
	KEXPECT_EQ(t.bottoms, 0);

	// Past the last mapping: one gap after it.
	t = {};
	KEXPECT_EQ(walk(mm, b + P, b + 16 * P, &counting_ops, &t), 0);
	KEXPECT_EQ(t.bottoms, 1);
	KEXPECT_EQ(t.gaps_without_mapping, 1);

	KEXPECT_EQ(walk(mm, a, a, &counting_ops, &t), -EINVAL);
	KEXPECT_EQ(walk_page_range(nullptr, a, b, &counting_ops, &t), -EINVAL);
	mmap_read_lock(mm);
	struct vm_area_struct *vma = find_vma(mm, a);
	KEXPECT_EQ(walk_page_range_vma(vma, a, a + 4 * P, &counting_ops, &t), -EINVAL);
	mmap_read_unlock(mm);
	mmput(mm);
}

// A middle entry with the large-page bit is not a table: reported, cleared,
// and no entry is mapped.
KTEST(mmwalk, corrupt_middle_entry_is_cleared)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long a = map(mm, nullptr, 0, P, MAP_PRIVATE | MAP_ANON);
	u64 *pmd = pmd_of(mm, a + 64 * PMD_SIZE);
	KEXPECT_TRUE(pmd != nullptr && pmd_none(*pmd));
	if (!pmd)
		return;
	native_set_pmd(pmd, 0x40000000ULL | _PAGE_PRESENT | _PAGE_RW | _PAGE_PSE);
	ktest_log::capture_start();
	KEXPECT_TRUE(__pte_offset_map(pmd, a + 64 * PMD_SIZE, nullptr) == nullptr);
	ktest_log::capture_stop();
	KEXPECT_TRUE(strstr(ktest_log::captured, "bad pmd") != nullptr);
	KEXPECT_EQ(*pmd, 0ULL);
	// A table with other flags is refused the same way.
	native_set_pmd(pmd, 0x40000000ULL | _PAGE_PRESENT | _PAGE_RW | _PAGE_PCD | _PAGE_DIRTY);
	ktest_log::capture_start();
	KEXPECT_TRUE(__pte_offset_map(pmd, a + 64 * PMD_SIZE, nullptr) == nullptr);
	ktest_log::capture_stop();
	KEXPECT_EQ(*pmd, 0ULL);
	mmput(mm);
}

// The folio at one address: an anonymous page is exposed; the zero page
// only with its flag, and then without exposing the page.
KTEST(mmwalk, folio_walk_finds_pages_and_the_zero_page)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long a = map(mm, nullptr, 0, 3 * P, MAP_PRIVATE | MAP_ANON);
	KEXPECT_EQ(fault(mm, a, 0), 0u);                    // the zero page
	KEXPECT_EQ(fault(mm, a + P, FAULT_FLAG_WRITE), 0u); // a page of its own
	mmap_read_lock(mm);
	struct vm_area_struct *vma = find_vma(mm, a);
	struct folio_walk fw;
	KEXPECT_TRUE(folio_walk_start(&fw, vma, a, 0) == nullptr);
	struct folio *zero = folio_walk_start(&fw, vma, a, FW_ZEROPAGE);
	KEXPECT_TRUE(zero != nullptr);
	if (zero) {
		KEXPECT_TRUE(fw.page == nullptr);
		KEXPECT_EQ(page_to_pfn(&zero->page), zero_pfn);
		folio_walk_end(&fw, vma);
	}
	struct folio *own = folio_walk_start(&fw, vma, a + P, 0);
	KEXPECT_TRUE(own != nullptr);
	if (own) {
		KEXPECT_EQ(page_to_pfn(fw.page), pte_pfn(fw.entry));
		KEXPECT_TRUE(folio_test_anon(own));
		KEXPECT_EQ(fw.level, 0);
		folio_walk_end(&fw, vma);
	}
	KEXPECT_TRUE(folio_walk_start(&fw, vma, a + 2 * P, FW_ZEROPAGE) == nullptr); // nothing mapped
	mmap_read_unlock(mm);
	mmput(mm);
}

// Two mappings of one file: a filter that skips the first ends the whole
// file walk with 0, where a range walk would go on.
KTEST(mmwalk, file_walk_stops_at_a_skipped_mapping)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	struct file *file = shmem_file_setup("walk", 4 * P, 0);
	KEXPECT_TRUE(!IS_ERR(file));
	if (IS_ERR(file)) {
		mmput(mm);
		return;
	}
	const unsigned long a = map(mm, file, 0, 4 * P, MAP_SHARED);
	const unsigned long b = map(mm, file, 0, 2 * P, MAP_SHARED);
	KEXPECT_TRUE(a < TASK_SIZE && b < TASK_SIZE);
	KEXPECT_TRUE(ktest_mm::fault_ok(fault(mm, a + P, 0)));
	KEXPECT_TRUE(ktest_mm::fault_ok(fault(mm, b + P, 0)));
	struct address_space *mapping = file->f_mapping;
	struct tally t = {};
	t.skip_mapping = 1;
	mmap_read_lock(mm);
	down_read(&mapping->i_mmap_rwsem);
	KEXPECT_EQ(walk_page_mapping(mapping, 1, 2, &filtering_ops, &t), 0);
	KEXPECT_EQ(t.mappings_seen, 1);
	KEXPECT_EQ(t.bottoms, 0);
	t = {};
	KEXPECT_EQ(walk_page_mapping(mapping, 1, 2, &filtering_ops, &t), 0);
	KEXPECT_EQ(t.mappings_seen, 2);
	KEXPECT_EQ(t.bottoms, 3); // pages 1 and 2 of the first, page 1 of the second
	up_read(&mapping->i_mmap_rwsem);
	mmap_read_unlock(mm);
	mmput(mm);
	fput(file);
}

// ---- MMU notifiers ----

namespace {
struct recorder {
	struct mmu_notifier sub;
	int starts, ends, releases, frees;
	unsigned long start, end;
	int event;
};
int frees_done;

struct recorder *recorder_of(struct mmu_notifier *sub) { return container_of(sub, struct recorder, sub); }

int record_start(struct mmu_notifier *sub, const struct invalidation_range *range)
{
	struct recorder *r = recorder_of(sub);
	r->starts++;
	r->start = range->start;
	r->end = range->end;
	r->event = range->event;
	return 0;
}
void record_end(struct mmu_notifier *sub, const struct invalidation_range *) { recorder_of(sub)->ends++; }
void record_release(struct mmu_notifier *sub, struct mm_struct *) { recorder_of(sub)->releases++; }
struct mmu_notifier *alloc_recorder(struct mm_struct *)
{
	auto *r = static_cast<struct recorder *>(kzalloc(sizeof(struct recorder), GFP_KERNEL));
	return r ? &r->sub : ERR_PTR<struct mmu_notifier>(-ENOMEM);
}
void free_recorder(struct mmu_notifier *sub)
{
	frees_done++;
	kfree(recorder_of(sub));
}

const struct mmu_notifier_operations recorder_ops = {
	.release = record_release,
	.invalidate_range_start = record_start,
	.invalidate_range_end = record_end,
	.alloc_subscription = alloc_recorder,
	.free_subscription = free_recorder,
};

void sleep_a_tick() { schedule_timeout_uninterruptible(1); }
} // namespace

// A full subscription hears unmapping, protection changes and the copy at
// fork as start/end pairs over the right ranges, and release at teardown;
// unregistering after the release only waits and drops the reference.
KTEST(mmwalk, full_subscription_events)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long a = map(mm, nullptr, 0, 4 * P, MAP_PRIVATE | MAP_ANON);
	KEXPECT_EQ(fault(mm, a, FAULT_FLAG_WRITE), 0u);
	struct recorder r = {};
	r.sub.ops = &recorder_ops;
	const int refs = atomic_read(&mm->ref_count);
	KEXPECT_EQ(mmu_notifier_register(&r.sub, mm), 0);
	KEXPECT_EQ(atomic_read(&mm->ref_count), refs + 1);

	KEXPECT_EQ(do_madvise(mm, a + P, 2 * P, ADV_DONTNEED), 0);
	KEXPECT_EQ(r.starts, 1);
	KEXPECT_EQ(r.ends, 1);
	KEXPECT_EQ(r.start, a + P);
	KEXPECT_EQ(r.end, a + 3 * P);
	KEXPECT_EQ(r.event, int(MMU_NOTIFY_CLEAR));

	// A copy-on-write fault replaces the entry of one page.
	KEXPECT_EQ(fault(mm, a + 3 * P, 0), 0u);
	KEXPECT_EQ(fault(mm, a + 3 * P, FAULT_FLAG_WRITE), 0u);
	KEXPECT_EQ(r.starts, 2);
	KEXPECT_EQ(r.start, a + 3 * P);
	KEXPECT_EQ(r.end, a + 4 * P);

	mmap_write_lock(mm);
	KEXPECT_EQ(do_munmap(mm, a, P, nullptr), 0);
	mmap_write_unlock(mm);
	KEXPECT_EQ(r.starts, 3);
	KEXPECT_EQ(r.ends, 3);
	KEXPECT_EQ(r.event, int(MMU_NOTIFY_UNMAP));
	KEXPECT_EQ(r.start, a);
	KEXPECT_EQ(r.end, a + P);

	mmgrab(mm); // keep the structure to unregister from
	mmput(mm);
	KEXPECT_EQ(r.releases, 1);
	mmu_notifier_unregister(&r.sub, mm);
	KEXPECT_EQ(r.releases, 1); // already unlinked: not called again
	mmdrop(mm);
}

// A shared subscription: the second get returns the first with two users;
// the last put frees it once, after a grace period.
KTEST(mmwalk, shared_subscription_counts_its_users)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	frees_done = 0;
	mmap_write_lock(mm);
	struct mmu_notifier *first = mmu_notifier_get_locked(&recorder_ops, mm);
	struct mmu_notifier *second = mmu_notifier_get_locked(&recorder_ops, mm);
	mmap_write_unlock(mm);
	KEXPECT_TRUE(!IS_ERR(first));
	KEXPECT_TRUE(first == second);
	if (IS_ERR(first)) {
		mmput(mm);
		return;
	}
	KEXPECT_EQ(first->use_count, 2u);
	mmu_notifier_put(first);
	mmu_notifier_synchronize();
	KEXPECT_EQ(frees_done, 0);
	mmu_notifier_put(second);
	for (int i = 0; i < 500 && !frees_done; i++)
		sleep_a_tick();
	KEXPECT_EQ(frees_done, 1);
	mmput(mm);
}

namespace {
struct watcher {
	struct mmu_interval_notifier sub;
	int calls;
	unsigned long last_seq;
	struct watcher *insert_during; // inserted from inside the first call
	unsigned long insert_start;
};

bool watch_invalidate(struct mmu_interval_notifier *sub, const struct invalidation_range *range,
		      unsigned long cur_seq);
const struct mmu_interval_notifier_operations watch_ops = {.invalidate = watch_invalidate};

bool watch_invalidate(struct mmu_interval_notifier *sub, const struct invalidation_range *, unsigned long cur_seq)
{
	auto *w = container_of(sub, struct watcher, sub);
	w->calls++;
	w->last_seq = cur_seq;
	WRITE_ONCE(sub->seen_seq, cur_seq);
	if (struct watcher *late = w->insert_during) {
		w->insert_during = nullptr;
		mmu_interval_notifier_insert(&late->sub, sub->mm, w->insert_start, P, &watch_ops);
	}
	return true;
}

unsigned long subscriptions_seq(struct mm_struct *mm) { return mm->notifier_subscriptions->interval_seq; }
} // namespace

// Interval subscriptions: the sequence protocol, calls only for ranges that
// meet, a zero length refused without a reference, and an insert during a
// running invalidation held back until it ends.
KTEST(mmwalk, interval_subscriptions)
{
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	const unsigned long a = map(mm, nullptr, 0, 8 * P, MAP_PRIVATE | MAP_ANON);
	struct watcher low = {}, high = {}, late = {};
	const int refs = atomic_read(&mm->ref_count);
	KEXPECT_EQ(mmu_interval_notifier_insert(&low.sub, mm, a, 0, &watch_ops), -EOVERFLOW);
	KEXPECT_EQ(mmu_interval_notifier_insert(&low.sub, mm, ~0UL - P, 2 * P, &watch_ops), -EOVERFLOW);
	KEXPECT_EQ(atomic_read(&mm->ref_count), refs);
	KEXPECT_EQ(mmu_interval_notifier_insert(&low.sub, mm, a, 2 * P, &watch_ops), 0);
	KEXPECT_EQ(mmu_interval_notifier_insert(&high.sub, mm, a + 6 * P, 2 * P, &watch_ops), 0);
	const unsigned long idle = subscriptions_seq(mm);
	KEXPECT_EQ(idle % 2, 0ul);
	// Right after an idle insert, reading begins at once, one below.
	KEXPECT_EQ(mmu_interval_read_begin(&low.sub), idle - 1);

	low.insert_during = &late;
	low.insert_start = a + 4 * P;
	KEXPECT_EQ(do_madvise(mm, a + P, 2 * P, ADV_DONTNEED), 0);
	KEXPECT_EQ(low.calls, 1);
	KEXPECT_EQ(high.calls, 0);
	KEXPECT_EQ(low.last_seq % 2, 1ul);
	KEXPECT_EQ(late.sub.seen_seq, low.last_seq); // inserted while that invalidation ran
	KEXPECT_EQ(subscriptions_seq(mm), low.last_seq + 1);
	KEXPECT_TRUE(mmu_interval_read_retry(&low.sub, idle - 1));

	// The late one is in the tree now.
	KEXPECT_EQ(do_madvise(mm, a + 4 * P, 3 * P, ADV_DONTNEED), 0);
	KEXPECT_EQ(late.calls, 1);
	KEXPECT_EQ(high.calls, 1);
	KEXPECT_EQ(low.calls, 1);

	mmu_interval_notifier_remove(&late.sub);
	KEXPECT_EQ(do_madvise(mm, a + 4 * P, P, ADV_DONTNEED), 0);
	KEXPECT_EQ(late.calls, 1);
	mmu_interval_notifier_remove(&low.sub);
	mmu_interval_notifier_remove(&high.sub);
	KEXPECT_EQ(atomic_read(&mm->ref_count), refs);
	mmput(mm);
}

// Reclaim unmapping from an address space that another processor runs:
// the entry is cleared without a flush, the task owes one flush, and the
// address space records a pending one that the next table change settles.
KTEST(mmwalk, deferred_flush_of_reclaimed_entries)
{
	// Only the address space's processor mask decides; no second
	// processor needs to run.
	KEXPECT_GE(nr_cpu_ids, 2u);
	if (nr_cpu_ids < 2)
		return;
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	struct file *file = shmem_file_setup("defer", 2 * P, 0);
	KEXPECT_TRUE(!IS_ERR(file));
	if (IS_ERR(file)) {
		mmput(mm);
		return;
	}
	const unsigned long a = map(mm, file, 0, 2 * P, MAP_SHARED);
	KEXPECT_TRUE(ktest_mm::fault_ok(fault(mm, a, FAULT_FLAG_WRITE)));
	KEXPECT_TRUE(ktest_mm::fault_ok(fault(mm, a + P, 0)));
	// The address space last ran on another processor.
	const unsigned int other = (smp_processor_id() + 1) % nr_cpu_ids;
	cpumask_set_cpu(other, mm_cpumask(mm));
	struct task_struct *me = get_current();
	KEXPECT_FALSE(me->tlb_ubc.flush_wanted);

	struct folio *dirty = page_folio(ktest_mm::mapped_page(mm, a));
	folio_get(dirty);
	folio_lock(dirty);
	try_to_unmap(dirty, UNMAP_DEFER_FLUSH);
	folio_unlock(dirty);
	KEXPECT_EQ(read_user_pte(mm, a), 0ULL);
	KEXPECT_TRUE(me->tlb_ubc.flush_wanted);
	KEXPECT_TRUE(me->tlb_ubc.flush_writable); // the entry was dirty
	KEXPECT_TRUE(cpumask_test_cpu(other, &me->tlb_ubc.flush_cpus.cpumask));
	KEXPECT_TRUE(folio_test_dirty(dirty));
	KEXPECT_EQ(atomic_read(&mm->batched_flush_state), 1);

	// A clean entry: a flush is owed, but not a writable one.
	try_to_unmap_flush_dirty();
	KEXPECT_FALSE(me->tlb_ubc.flush_wanted);
	struct folio *clean = page_folio(ktest_mm::mapped_page(mm, a + P));
	folio_get(clean);
	folio_lock(clean);
	try_to_unmap(clean, UNMAP_DEFER_FLUSH);
	folio_unlock(clean);
	KEXPECT_TRUE(me->tlb_ubc.flush_wanted);
	KEXPECT_FALSE(me->tlb_ubc.flush_writable);
	try_to_unmap_flush_dirty();
	KEXPECT_TRUE(me->tlb_ubc.flush_wanted);
	try_to_unmap_flush();
	KEXPECT_FALSE(me->tlb_ubc.flush_wanted);

	KEXPECT_EQ(atomic_read(&mm->batched_flush_state), 2);
	flush_tlb_batched_pending(mm);
	KEXPECT_EQ(atomic_read(&mm->batched_flush_state), 2 | (2 << 16));
	flush_tlb_batched_pending(mm); // nothing new: unchanged
	KEXPECT_EQ(atomic_read(&mm->batched_flush_state), 2 | (2 << 16));

	// Without another processor in the mask the flush happens at once.
	cpumask_clear_cpu(other, mm_cpumask(mm));
	KEXPECT_TRUE(ktest_mm::fault_ok(fault(mm, a, 0)));
	struct folio *again = page_folio(ktest_mm::mapped_page(mm, a));
	folio_get(again);
	folio_lock(again);
	try_to_unmap(again, UNMAP_DEFER_FLUSH);
	folio_unlock(again);
	KEXPECT_EQ(read_user_pte(mm, a), 0ULL);
	KEXPECT_FALSE(me->tlb_ubc.flush_wanted);
	folio_put(again);
	folio_put(clean);
	folio_put(dirty);
	mmput(mm);
	fput(file);
}
