// High-memory mappings: the persistent kmap pool, the CPU-local temporary
// mappings, and the addresses of pages.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/wait.h>
#include <x86/pgtable.h>

namespace {
DEFINE_SPINLOCK(pkmap_lock);
int pkmap_use_count[LAST_PKMAP];
unsigned int pkmap_next_slot;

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

// Without tasks yet, the stack of temporary slots is kept per processor.
struct kmap_local_state {
	int depth;
	u64 saved_entries[KM_MAX_IDX];
} kmap_local[NR_CPUS];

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
			// Every slot is in use: wait for a user to let one go.
			spin_unlock(&pkmap_lock);
			cond_resched();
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
	BUG_ON(--pkmap_use_count[slot] == 0);
	spin_unlock(&pkmap_lock);
}

void *__kmap_local_pfn_prot(unsigned long pfn, u64 prot)
{
	struct kmap_local_state *st = &kmap_local[smp_processor_id()];
	const int s = st->depth++;
	BUG_ON(s >= static_cast<int>(KM_MAX_IDX));
	const unsigned int idx = FIX_KMAP_BEGIN + KM_MAX_IDX * smp_processor_id() + s;
	const unsigned long vaddr = kmap_slot_addr(idx);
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
	struct kmap_local_state *st = &kmap_local[smp_processor_id()];
	const int s = --st->depth;
	BUG_ON(s < 0);
	const unsigned int idx = FIX_KMAP_BEGIN + KM_MAX_IDX * smp_processor_id() + s;
	WARN_ON_ONCE(vaddr != kmap_slot_addr(idx));
	native_pte_clear(lookup_kernel_pte(vaddr));
	__flush_tlb_one_kernel(vaddr);
	st->saved_entries[s] = 0;
}

struct page *__kmap_to_page(void *vaddr)
{
	const unsigned long addr = reinterpret_cast<unsigned long>(vaddr);
	if (addr >= PKMAP_BASE() && addr < PKMAP_BASE() + LAST_PKMAP * PAGE_SIZE) {
		const u64 e = pkmap_entries[(addr - PKMAP_BASE()) >> PAGE_SHIFT];
		return pfn_to_page(static_cast<unsigned long>((e & PTE_PFN_MASK) >> PAGE_SHIFT));
	}
	if (addr >= kmap_slot_addr(FIX_KMAP_END) && addr <= kmap_slot_addr(FIX_KMAP_BEGIN) + PAGE_SIZE - 1) {
		const u64 e = *lookup_kernel_pte(addr);
		return pfn_to_page(static_cast<unsigned long>((e & PTE_PFN_MASK) >> PAGE_SHIFT));
	}
	return virt_to_page(vaddr);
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
