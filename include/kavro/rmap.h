// The reverse map: which page-table entries map a folio. File folios are
// found through their file's tree of mappings, anonymous folios through
// their anon_vma's tree of links; map counts say how many entries there
// are.
#pragma once

#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/pagemap.h>

struct folio;
struct page;

// ---- Map counts ----
// A small folio's page_type holds its map count minus one; a value below
// -16777216 (a page type) counts as unmapped.
inline int page_mapcount_word(const struct page *page)
{
	return static_cast<int>(__atomic_load_n(&page->page_type, __ATOMIC_RELAXED));
}
inline bool folio_test_large(const struct folio *folio) { return folio_order_of(folio) != 0; }
bool folio_likely_mapped_shared(struct folio *folio);

// Flags of folio_add_new_anon_rmap and folio_add_anon_rmap_ptes.
constexpr unsigned int RMAP_NONE = 0;
constexpr unsigned int RMAP_ADD_SOLE = 1; // mapped by one process only

void folio_add_new_anon_rmap(struct folio *folio, struct vm_area_struct *vma, unsigned long address,
			     unsigned int flags);
void folio_add_anon_rmap_ptes(struct folio *folio, struct page *page, int nr, struct vm_area_struct *vma,
			      unsigned long address, unsigned int flags);
void folio_add_file_rmap_ptes(struct folio *folio, struct page *page, int nr, struct vm_area_struct *vma);
void folio_remove_rmap_ptes(struct folio *folio, struct page *page, int nr, struct vm_area_struct *vma);
inline void folio_add_anon_rmap_pte(struct folio *folio, struct page *page, struct vm_area_struct *vma,
				    unsigned long address, unsigned int flags)
{
	folio_add_anon_rmap_ptes(folio, page, 1, vma, address, flags);
}
inline void folio_add_file_rmap_pte(struct folio *folio, struct page *page, struct vm_area_struct *vma)
{
	folio_add_file_rmap_ptes(folio, page, 1, vma);
}
inline void folio_remove_rmap_pte(struct folio *folio, struct page *page, struct vm_area_struct *vma)
{
	folio_remove_rmap_ptes(folio, page, 1, vma);
}
void folio_move_anon_rmap(struct folio *folio, struct vm_area_struct *vma);

// ---- Finding the records of a folio ----
struct anon_vma *folio_get_anon_vma(struct folio *folio);

// ---- Walks over every mapping of a folio ----
struct rmap_walk_request {
	void *arg;
	bool try_only; // never sleep for a lock: give up instead
	bool gave_up;  // set when the walk gave up on a lock
	bool (*visit)(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg);
	int (*finished)(struct folio *folio);
	struct anon_vma *(*lock_anon)(struct folio *folio, struct rmap_walk_request *req);
	bool (*skip_vma)(struct vm_area_struct *vma, void *arg);
};
struct anon_vma *folio_lock_anon_vma_read(struct folio *folio, struct rmap_walk_request *req);
void rmap_walk(struct folio *folio, struct rmap_walk_request *req);
void rmap_walk_locked(struct folio *folio, struct rmap_walk_request *req);

// How many mappings saw the folio recently (see the walk); *vm_flags gets
// the union of their flags.
int folio_referenced(struct folio *folio, int is_locked, void *filter, unsigned long *vm_flags);
// Write-protects and cleans every shared writable entry of a locked folio.
int folio_mkclean(struct folio *folio);
int pfn_mkclean_range(unsigned long pfn, unsigned long nr_pages, unsigned long pgoff, struct vm_area_struct *vma);

// Flags of try_to_unmap.
enum : unsigned int {
	UNMAP_SPLIT_MIDDLE = 0x4,
	UNMAP_EVEN_LOCKED = 0x8,
	UNMAP_WALK_SYNC = 0x10,
	UNMAP_DEFER_FLUSH = 0x40,
	UNMAP_LOCK_HELD = 0x80,
};
// Takes a locked folio out of every mapping it can; the caller checks
// folio_mapped() afterwards.
void try_to_unmap(struct folio *folio, unsigned int flags);
void try_to_unmap_flush();
void try_to_unmap_flush_dirty();
void flush_tlb_batched_pending(struct mm_struct *mm);

// The user address of page in vma, or -EFAULT.
unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
// The middle-level slot for address, or null when its top-level entry is
// not present.
u64 *mm_find_pmd(struct mm_struct *mm, unsigned long address);

// ---- Finding the entries of one mapping that map a frame range ----
enum : unsigned int {
	PVMW_SYNC = 0x1,      // take each table's lock before looking
	PVMW_MIGRATION = 0x2, // look for migration entries
};
struct mapped_walk {
	unsigned long first_pfn;
	unsigned long nr_pages;
	unsigned long pgoff;
	struct vm_area_struct *vma;
	unsigned long address;
	u64 *pmd_slot;
	u64 *pte_slot;
	spinlock_t *pte_lock;
	unsigned int flags;
};
// Finds the next entry mapping the range (true, with pte_slot mapped and
// pte_lock held), or releases everything and returns false.
bool page_vma_mapped_walk(struct mapped_walk *pvmw);
void page_vma_mapped_walk_done(struct mapped_walk *pvmw);
// A walk over the entries of folio in vma, starting at address.
inline struct mapped_walk mapped_walk_of(struct folio *folio, struct vm_area_struct *vma, unsigned long address,
					 unsigned int flags)
{
	return {page_to_pfn(&folio->page), folio_nr_pages(folio), folio_index(folio), vma, address, nullptr,
		nullptr, nullptr, flags};
}
