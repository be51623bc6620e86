// High-memory mappings: the persistent kmap pool, the CPU-local temporary
// mappings, and the addresses of pages.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/entry-common.h>
#include <kavro/irqflags.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/smp.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/wait.h>
#include <x86/pgtable.h>

namespace {
DEFINE_SPINLOCK(pkmap_lock);
int pkmap_use_count[LAST_PKMAP];
unsigned int pkmap_next_slot;
DECLARE_WAIT_QUEUE_HEAD(pkmap_wait);

struct page_address_slot {
	struct page *page;
	void *virtual_addr;
	struct list_head list;
} page_address_slots[LAST_PKMAP];

struct page_address_bucket {
	struct list_head lh;
	spinlock_word lock;
} __aligned(128) page_address_buckets[128];
bool buckets_ready;

u64 kmap_prot() { return PAGE_KERNEL() & __supported_pte_mask; }

struct page_address_bucket *page_slot(const struct page *page)
{
	if (!buckets_ready) {
		for (auto &b : page_address_buckets) {
			INIT_LIST_HEAD(&b.lh);
			spin_lock_init(&b.lock);
		}
		buckets_ready = true;
	}
	return &page_address_buckets[(reinterpret_cast<unsigned long>(page) * 0x61C88647UL) >> 25];
}

void set_page_address(struct page *page, void *virt, unsigned int slot)
{
	BUG_ON(!PageHighMem(page));
	struct page_address_bucket *b = page_slot(page);
	unsigned long flags;
	if (virt) {
		struct page_address_slot *pam = &page_address_slots[slot];
		pam->page = page;
		pam->virtual_addr = virt;
		spin_lock_irqsave(&b->lock, flags);
		list_add_tail(&pam->list, &b->lh);
		spin_unlock_irqrestore(&b->lock, flags);
		return;
	}
	spin_lock_irqsave(&b->lock, flags);
	for (struct list_head *pos = b->lh.next; pos != &b->lh; pos = pos->next) {
		struct page_address_slot *pam = list_entry(pos, struct page_address_slot, list);
		if (pam->page == page) {
			list_del(&pam->list);
			break;
		}
	}
	spin_unlock_irqrestore(&b->lock, flags);
}

void flush_all_zero_pkmaps()
{
	bool need_flush = false;
	for (unsigned int i = 0; i < LAST_PKMAP; i++) {
		if (pkmap_use_count[i] != 1)
			continue;
		pkmap_use_count[i] = 0;
		u64 *pte = &pkmap_entries[i];
		BUG_ON(!*pte);
		struct page *page = pfn_to_page(static_cast<unsigned long>((*pte & PTE_PFN_MASK) >> PAGE_SHIFT));
		native_pte_clear(pte);
		set_page_address(page, nullptr, i);
		need_flush = true;
	}
	if (need_flush)
		flush_tlb_kernel_range(PKMAP_BASE(), PKMAP_BASE() + LAST_PKMAP * PAGE_SIZE);
}

unsigned long kmap_slot_addr(unsigned int idx) { return fix_to_virt(idx); }
unsigned int kmap_slot_idx(int s) { return FIX_KMAP_BEGIN + KM_MAX_IDX * smp_processor_id() + static_cast<unsigned>(s); }
} // namespace

void *page_address(const struct page *page)
{
	if (!PageHighMem(page))
		return reinterpret_cast<void *>(PAGE_OFFSET + (page_to_pfn(page) << PAGE_SHIFT));
	struct page_address_bucket *b = page_slot(page);
	void *ret = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&b->lock, flags);
	for (struct list_head *pos = b->lh.next; pos != &b->lh; pos = pos->next) {
		struct page_address_slot *pam = list_entry(pos, struct page_address_slot, list);
		if (pam->page == page) {
			ret = pam->virtual_addr;
			break;
		}
	}
	spin_unlock_irqrestore(&b->lock, flags);
	return ret;
}

struct page *virt_to_page(const void *addr)
{
	return pfn_to_page((reinterpret_cast<unsigned long>(addr) - PAGE_OFFSET) >> PAGE_SHIFT);
}

void __kmap_flush_unused()
{
	spin_lock(&pkmap_lock);
	flush_all_zero_pkmaps();
	spin_unlock(&pkmap_lock);
}

void *kmap_high(struct page *page)
{
	spin_lock(&pkmap_lock);
	void *vaddr = page_address(page);
	if (!vaddr) {
		for (;;) {
			unsigned int count = LAST_PKMAP;
			bool found = false;
			while (count) {
				pkmap_next_slot = (pkmap_next_slot + 1) & (LAST_PKMAP - 1);
				if (!pkmap_next_slot) {
					flush_all_zero_pkmaps();
					count = LAST_PKMAP;
				}
				if (!pkmap_use_count[pkmap_next_slot]) {
					found = true;
					break;
				}
				count--;
			}
			if (found)
				break;
			// Every slot is in use: sleep until a user lets one go.
			struct wait_entry wait;
			init_wait_entry(&wait, 0);
			wait.func = default_wake_function;
			__set_current_state(TASK_UNINTERRUPTIBLE);
			add_wait_queue(&pkmap_wait, &wait);
			spin_unlock(&pkmap_lock);
			schedule();
			remove_wait_queue(&pkmap_wait, &wait);
			spin_lock(&pkmap_lock);
			vaddr = page_address(page);
			if (vaddr)
				break;
		}
		if (!vaddr) {
			const unsigned int slot = pkmap_next_slot;
			vaddr = reinterpret_cast<void *>(PKMAP_BASE() + slot * PAGE_SIZE);
			native_set_pte(&pkmap_entries[slot], make_entry(static_cast<u64>(page_to_pfn(page)) << PAGE_SHIFT, kmap_prot()));
			pkmap_use_count[slot] = 1;
			set_page_address(page, vaddr, slot);
		}
	}
	const unsigned int slot = (reinterpret_cast<unsigned long>(vaddr) - PKMAP_BASE()) >> PAGE_SHIFT;
	BUG_ON(++pkmap_use_count[slot] < 2);
	spin_unlock(&pkmap_lock);
	return vaddr;
}

void kunmap_high(struct page *page)
{
	spin_lock(&pkmap_lock);
	void *vaddr = page_address(page);
	BUG_ON(!vaddr);
	const unsigned int slot = (reinterpret_cast<unsigned long>(vaddr) - PKMAP_BASE()) >> PAGE_SHIFT;
	bool need_wakeup = false;
	switch (--pkmap_use_count[slot]) {
	case 0:
		BUG(); // the page was not kmapped
	case 1:
		// Mapped but unused: a waiter takes it after the next flush.
		need_wakeup = waitqueue_active(&pkmap_wait);
		break;
	default:
		break;
	}
	spin_unlock(&pkmap_lock);
	if (need_wakeup)
		wake_up(&pkmap_wait);
}

void *__kmap_local_pfn_prot(unsigned long pfn, u64 prot)
{
	migrate_disable();
	WARN_ON_ONCE(in_hardirq() && !arch_irqs_disabled());
	struct kmap_local_state *st = &current->kmap_local;
	const int s = st->depth++;
	BUG_ON(s >= static_cast<int>(KM_MAX_IDX));
	const unsigned long vaddr = kmap_slot_addr(kmap_slot_idx(s));
	u64 *pte = lookup_kernel_pte(vaddr);
	BUG_ON(!pte || *pte);
	const u64 entry = make_entry(static_cast<u64>(pfn) << PAGE_SHIFT, prot);
	native_set_pte(pte, entry);
	st->saved_entries[s] = entry;
	return reinterpret_cast<void *>(vaddr);
}

void *__kmap_local_page_prot(struct page *page, unsigned long prot)
{
	if (!PageHighMem(page))
		return page_address(page);
	return __kmap_local_pfn_prot(page_to_pfn(page), prot ? prot : kmap_prot());
}

void kunmap_local_indexed(const void *addr)
{
	const unsigned long vaddr = reinterpret_cast<unsigned long>(addr) & PAGE_MASK;
	const unsigned long lowest = kmap_slot_addr(FIX_KMAP_END), highest = kmap_slot_addr(FIX_KMAP_BEGIN);
	if (vaddr < lowest || vaddr > highest) {
		WARN_ON_ONCE(vaddr < PAGE_OFFSET);
		return;
	}
	struct kmap_local_state *st = &current->kmap_local;
	const int s = st->depth - 1;
	BUG_ON(s < 0);
	// Always the top slot: callers release in reverse order of mapping.
	const unsigned long top = kmap_slot_addr(kmap_slot_idx(s));
	WARN_ON_ONCE(vaddr != top);
	native_pte_clear(lookup_kernel_pte(top));
	__flush_tlb_one_kernel(top);
	st->saved_entries[s] = 0;
	st->depth = s;
	migrate_enable();
}

// A switch takes the outgoing task's slots down on this processor ...
void __kmap_local_sched_out()
{
	struct kmap_local_state *st = &current->kmap_local;
	for (int s = 0; s < st->depth; s++) {
		if (WARN_ON_ONCE(!st->saved_entries[s]))
			continue;
		const unsigned long vaddr = kmap_slot_addr(kmap_slot_idx(s));
		native_pte_clear(lookup_kernel_pte(vaddr));
		__flush_tlb_one_kernel(vaddr);
	}
}

// ... and puts the incoming task's back; they were flushed when cleared.
void __kmap_local_sched_in()
{
	struct kmap_local_state *st = &current->kmap_local;
	for (int s = 0; s < st->depth; s++) {
		if (WARN_ON_ONCE(!st->saved_entries[s]))
			continue;
		native_set_pte(lookup_kernel_pte(kmap_slot_addr(kmap_slot_idx(s))), st->saved_entries[s]);
	}
}

// A new task holds no temporary mappings, whatever its parent held.
void kmap_local_fork(struct task_struct *tsk)
{
	if (WARN_ON_ONCE(tsk->kmap_local.depth))
		memset(&tsk->kmap_local, 0, sizeof(tsk->kmap_local));
}

struct page *__kmap_to_page(void *vaddr)
{
	const unsigned long addr = reinterpret_cast<unsigned long>(vaddr);
	if (addr >= PKMAP_BASE() && addr < PKMAP_BASE() + LAST_PKMAP * PAGE_SIZE) {
		WARN_ON_ONCE(1);
		const u64 e = pkmap_entries[(addr - PKMAP_BASE()) >> PAGE_SHIFT];
		return pfn_to_page(static_cast<unsigned long>((e & PTE_PFN_MASK) >> PAGE_SHIFT));
	}
	const unsigned long base = addr & PAGE_MASK;
	if (base >= kmap_slot_addr(FIX_KMAP_END) && base <= kmap_slot_addr(FIX_KMAP_BEGIN)) {
		WARN_ON_ONCE(1);
		const struct kmap_local_state *st = &current->kmap_local;
		for (int s = 0; s < st->depth; s++)
			if (kmap_slot_addr(kmap_slot_idx(s)) == base)
				return pfn_to_page(static_cast<unsigned long>((st->saved_entries[s] & PTE_PFN_MASK) >> PAGE_SHIFT));
	}
	return virt_to_page(vaddr);
}

// Zeroes [start1, end1) and [start2, end2) of a page or compound page,
// mapping each sub-page it touches once.
void zero_user_segments(struct page *page, unsigned int start1, unsigned int end1, unsigned int start2,
			unsigned int end2)
{
	const unsigned long size = page_compound_size(page);
	BUG_ON(end1 > size || end2 > size);
	if (start1 >= end1)
		start1 = end1 = 0;
	if (start2 >= end2)
		start2 = end2 = 0;
	const unsigned int nr = 1U << compound_order(page);
	for (unsigned int i = 0; i < nr && (end1 || end2); i++) {
		char *kaddr = nullptr;
		unsigned int *const starts[2] = {&start1, &start2}, *const ends[2] = {&end1, &end2};
		for (unsigned int r = 0; r < 2; r++) {
			unsigned int &start = *starts[r], &end = *ends[r];
			if (start >= PAGE_SIZE) {
				start -= PAGE_SIZE;
				end -= PAGE_SIZE;
				continue;
			}
			if (!end)
				continue;
			const unsigned int this_end = end < PAGE_SIZE ? end : PAGE_SIZE;
			if (!kaddr)
				kaddr = static_cast<char *>(kmap_local_page(page + i));
			memset(kaddr + start, 0, this_end - start);
			end -= this_end;
			start = 0;
		}
		if (kaddr)
			kunmap_local_page(kaddr);
	}
	BUG_ON((start1 | start2 | end1 | end2) != 0);
}

unsigned long __totalhigh_pages()
{
	unsigned long pages = 0;
	for (unsigned int z = ZONE_HIGHMEM; z <= ZONE_MOVABLE; z++)
		if (is_highmem_idx(static_cast<int>(z)))
			pages += zone_managed_pages(&contig_page_data.node_zones[z]);
	return pages;
}
unsigned long __nr_free_highpages()
{
	unsigned long pages = 0;
	for (unsigned int z = ZONE_HIGHMEM; z <= ZONE_MOVABLE; z++)
		if (is_highmem_idx(static_cast<int>(z)))
			pages += zone_page_state(&contig_page_data.node_zones[z], NR_FREE_PAGES);
	return pages;
}

void *kmap_local_folio(struct folio *folio, size_t offset)
{
	char *base = static_cast<char *>(kmap_local_page(folio_page(folio, offset / PAGE_SIZE)));
	return base + (offset % PAGE_SIZE);
}

// How many temporary mappings a task holds (checked on the way to user mode).
int task_kmap_local_index(struct task_struct *t) { return t->kmap_local.depth; }
