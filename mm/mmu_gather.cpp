// TLB gathering: pages and page-table pages released by an unmap are
// batched, one ranged flush covers them all, and only then do they go back
// to the allocator. The flush goes through flush_tlb_mm_range, which
// reaches the other processors once they run.
#include <kavro/bug.h>
#include <kavro/mm.h>
#include <kavro/page_alloc.h>
#include <kavro/sched.h>
#include <x86/pgtable.h>
#include <x86/tlbflush.h>

// A page of page-table pages awaiting release.
struct table_free_batch {
	unsigned int nr;
	struct page *tables[(PAGE_SIZE - sizeof(unsigned int)) / sizeof(struct page *)];
};

namespace {
constexpr unsigned int EXTRA_BATCH_MAX = (PAGE_SIZE - sizeof(struct gather_batch)) / sizeof(struct page *);
constexpr unsigned long RANGE_ALL = 0xFFFFFFFFUL;

void reset_range(struct tlb_gather *tlb)
{
	if (tlb->whole_mm) {
		tlb->range_start = tlb->range_end = RANGE_ALL;
	} else {
		tlb->range_start = TASK_SIZE;
		tlb->range_end = 0;
	}
	tlb->tables_freed = tlb->bottom_cleared = tlb->middle_cleared = tlb->upper_cleared = tlb->level4_cleared = 0;
}

bool tlb_next_batch(struct tlb_gather *tlb)
{
	// Deferred reverse-map removals stay within the first two batches.
	if (tlb->rmap_deferred && tlb->active_batch != &tlb->first_batch)
		return false;
	struct gather_batch *batch = tlb->active_batch;
	if (batch->next) {
		tlb->active_batch = batch->next;
		return true;
	}
	if (tlb->extra_batches >= GATHER_MAX_EXTRA_BATCHES)
		return false;
	struct page *page = alloc_page(GFP_NOWAIT);
	if (!page)
		return false;
	auto *fresh = static_cast<struct gather_batch *>(page_address(page));
	fresh->next = nullptr;
	fresh->nr = 0;
	fresh->max = EXTRA_BATCH_MAX;
	fresh->pages = reinterpret_cast<struct page **>(fresh + 1);
	tlb->extra_batches++;
	batch->next = fresh;
	tlb->active_batch = fresh;
	return true;
}

void free_tables(struct tlb_gather *tlb)
{
	struct table_free_batch *batch = tlb->table_batch;
	if (!batch)
		return;
	for (unsigned int i = 0; i < batch->nr; i++)
		pte_free(tlb->mm, batch->tables[i]);
	batch->nr = 0;
}

void tlb_batch_pages_flush(struct tlb_gather *tlb)
{
	for (struct gather_batch *batch = &tlb->first_batch; batch && batch->nr; batch = batch->next) {
		for (unsigned int i = 0; i < batch->nr; i++) {
			put_page(batch->pages[i]);
			if ((i & 511) == 511)
				cond_resched();
		}
		batch->nr = 0;
	}
	tlb->active_batch = &tlb->first_batch;
}
} // namespace

void tlb_gather_mmu(struct tlb_gather *tlb, struct mm_struct *mm)
{
	tlb->mm = mm;
	tlb->table_batch = nullptr;
	tlb->whole_mm = tlb->flush_all = tlb->rmap_deferred = 0;
	tlb->map_exec = tlb->map_huge = tlb->map_raw_pfn = 0;
	reset_range(tlb);
	tlb->extra_batches = 0;
	tlb->first_batch.next = nullptr;
	tlb->first_batch.nr = 0;
	tlb->first_batch.max = GATHER_FIRST_BATCH;
	tlb->first_batch.pages = tlb->first_batch_pages;
	tlb->active_batch = &tlb->first_batch;
	atomic_inc(&mm->gathers_in_progress);
}

void tlb_gather_mmu_fullmm(struct tlb_gather *tlb, struct mm_struct *mm)
{
	tlb_gather_mmu(tlb, mm);
	tlb->whole_mm = 1;
	reset_range(tlb);
}

void tlb_start_vma(struct tlb_gather *tlb, struct vm_area_struct *vma)
{
	if (tlb->whole_mm)
		return;
	tlb->map_exec = (vma->vm_flags & VM_EXEC) != 0;
	tlb->map_huge = 0;
	tlb->map_raw_pfn = (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) != 0;
}

void tlb_gather_mmu_vma(struct tlb_gather *tlb, struct vm_area_struct *vma)
{
	tlb_gather_mmu(tlb, vma->owner_mm);
	tlb_start_vma(tlb, vma);
}

void tlb_track_range(struct tlb_gather *tlb, unsigned long addr, unsigned long end)
{
	if (!tlb->whole_mm) {
		if (addr < tlb->range_start)
			tlb->range_start = addr;
		if (end > tlb->range_end)
			tlb->range_end = end;
	}
	tlb->bottom_cleared = 1;
}

bool __tlb_remove_page(struct tlb_gather *tlb, struct page *page)
{
	struct gather_batch *batch = tlb->active_batch;
	batch->pages[batch->nr++] = page;
	if (batch->nr >= batch->max)
		return !tlb_next_batch(tlb);
	return false;
}

void tlb_remove_table(struct tlb_gather *tlb, struct page *table)
{
	tlb->tables_freed = 1;
	if (!tlb->table_batch) {
		struct page *page = alloc_page(GFP_NOWAIT);
		if (!page) {
			// No room to wait: flush now and free the table at once.
			tlb_flush_mmu_tlbonly(tlb);
			pte_free(tlb->mm, table);
			return;
		}
		tlb->table_batch = static_cast<struct table_free_batch *>(page_address(page));
		tlb->table_batch->nr = 0;
	}
	tlb->table_batch->tables[tlb->table_batch->nr++] = table;
	if (tlb->table_batch->nr == ARRAY_SIZE(tlb->table_batch->tables)) {
		tlb_flush_mmu_tlbonly(tlb);
		free_tables(tlb);
	}
}

void tlb_flush_mmu_tlbonly(struct tlb_gather *tlb)
{
	if (!(tlb->tables_freed || tlb->bottom_cleared || tlb->middle_cleared || tlb->upper_cleared ||
	      tlb->level4_cleared))
		return;
	unsigned int stride = PAGE_SHIFT;
	if (!tlb->bottom_cleared) {
		if (tlb->middle_cleared)
			stride = PMD_SHIFT;
		else if (tlb->upper_cleared || tlb->level4_cleared)
			stride = 30;
	}
	unsigned long start = tlb->range_start, end = tlb->range_end;
	if (tlb->whole_mm || tlb->flush_all) {
		start = 0;
		end = TLB_FLUSH_ALL;
	}
	flush_tlb_mm_range(tlb->mm, start, end, stride, tlb->tables_freed);
	reset_range(tlb);
}

void tlb_flush_mmu(struct tlb_gather *tlb)
{
	tlb_flush_mmu_tlbonly(tlb);
	free_tables(tlb);
	tlb_batch_pages_flush(tlb);
}

void tlb_finish_mmu(struct tlb_gather *tlb)
{
	// Another thread gathers too: nobody returns with a stale translation.
	if (atomic_read(&tlb->mm->gathers_in_progress) > 1) {
		tlb->whole_mm = 1;
		reset_range(tlb);
		tlb->tables_freed = 1;
	}
	tlb_flush_mmu(tlb);
	struct gather_batch *batch = tlb->first_batch.next;
	while (batch) {
		struct gather_batch *next = batch->next;
		__free_pages(virt_to_page(batch), 0);
		batch = next;
	}
	tlb->first_batch.next = nullptr;
	if (tlb->table_batch) {
		__free_pages(virt_to_page(tlb->table_batch), 0);
		tlb->table_batch = nullptr;
	}
	atomic_dec(&tlb->mm->gathers_in_progress);
}
