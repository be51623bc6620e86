// Walking page tables: mapping and locking a bottom-level table, a
// callback-driven walk over an address range, and looking up the folio
// mapped at one address with its entry locked.
#pragma once

#include <kavro/types.h>
#include <kavro/spinlock.h>

struct mm_struct;
struct vm_area_struct;
struct address_space;
struct folio;
struct page;
struct walk_state;

// What a walk needs of the address-space lock.
enum walk_lock : u32 {
	WALK_RDLOCK = 0,         // held for reading
	WALK_WRLOCK = 1,         // held for writing
	WALK_WRLOCK_VERIFY = 2,  // held for writing, and checked
};

// Set by middle_entry / upper_entry to steer the walk.
enum walk_action : int {
	WALK_DESCEND = 0,
	WALK_CONTINUE = 1, // go on without descending
	WALK_REPEAT = 2,   // look at this entry again
};

// Callbacks of a walk; every slot is optional. Each returns 0 to go on or
// a value that ends the walk and becomes its result.
struct walk_ops {
	int (*top_entry)(u64 *entry, unsigned long start, unsigned long end, struct walk_state *walk);
	int (*level4_entry)(u64 *entry, unsigned long start, unsigned long end, struct walk_state *walk);
	int (*upper_entry)(u64 *entry, unsigned long start, unsigned long end, struct walk_state *walk);
	int (*middle_entry)(u64 *entry, unsigned long start, unsigned long end, struct walk_state *walk);
	int (*bottom_entry)(u64 *entry, unsigned long start, unsigned long end, struct walk_state *walk);
	// A range without tables; depth -1: no mapping there.
	int (*gap)(unsigned long start, unsigned long end, int depth, struct walk_state *walk);
	int (*huge_entry)(u64 *entry, unsigned long start, unsigned long end, struct walk_state *walk); // never called
	// Per mapping: negative stops with that error, positive skips it.
	int (*filter_mapping)(unsigned long start, unsigned long end, struct walk_state *walk);
	int (*before_mapping)(unsigned long start, unsigned long end, struct walk_state *walk);
	void (*after_mapping)(struct walk_state *walk);
	u32 lock_mode;
};

struct walk_state {
	const struct walk_ops *ops;
	struct mm_struct *mm;
	u64 *root; // top-level table to use instead of the address space's
	struct vm_area_struct *vma;
	int action;
	bool no_mapping; // tables without mapping context (kernel tables)
	void *private_data;
};

int walk_page_range(struct mm_struct *mm, unsigned long start, unsigned long end, const struct walk_ops *ops,
		    void *private_data);
int walk_page_range_vma(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			const struct walk_ops *ops, void *private_data);
int walk_page_vma(struct vm_area_struct *vma, const struct walk_ops *ops, void *private_data);
// Every mapping of the file overlapping [first_index, first_index + nr);
// the caller holds the file's i_mmap_rwsem.
int walk_page_mapping(struct address_space *mapping, unsigned long first_index, unsigned long nr,
		      const struct walk_ops *ops, void *private_data);
int walk_kernel_page_table_range(unsigned long start, unsigned long end, const struct walk_ops *ops, u64 *pgd,
				 void *private_data);
int walk_page_range_debug(struct mm_struct *mm, unsigned long start, unsigned long end,
			  const struct walk_ops *ops, u64 *pgd, void *private_data);

// ---- Bottom-level tables ----
// The entry of addr in the table that the middle entry *pmd names, mapped
// for a while (tables may lie in high memory), or null when there is no
// table; *pmdvalp gets the middle entry as read. A middle entry that is
// not a table is reported and cleared.
u64 *__pte_offset_map(u64 *pmd, unsigned long addr, u64 *pmdvalp);
// As above, and the table's lock through *ptlp, not taken.
u64 *pte_offset_map_nolock(struct mm_struct *mm, u64 *pmd, unsigned long addr, spinlock_t **ptlp);
// As above with the lock taken and the middle entry checked unchanged.
u64 *__pte_offset_map_lock(struct mm_struct *mm, u64 *pmd, unsigned long addr, spinlock_t **ptlp);
// Unlocks, then ends the mapping.
void pte_unmap_unlock(u64 *pte, spinlock_t *ptl);
// The lock of the bottom-level table that middle entry pmdval names.
spinlock_t *pte_lockptr(struct mm_struct *mm, u64 pmdval);
// Reports a middle entry that is not a table and clears it.
void pmd_clear_bad(u64 *pmd);

// ---- The folio at one address ----
enum : unsigned int {
	FW_MIGRATION = 0x1, // also report migration entries
	FW_ZEROPAGE = 0x2,  // also report the shared zero page
};
struct folio_walk {
	struct page *page; // the exact page, or null when not exposed
	int level;         // 0: bottom level
	u64 *entry_slot;
	u64 entry;
	struct vm_area_struct *vma;
	spinlock_t *entry_lock;
};
// The folio mapped at addr with its entry locked, or null.
struct folio *folio_walk_start(struct folio_walk *fw, struct vm_area_struct *vma, unsigned long addr,
			       unsigned int flags);
// Unlocks and unmaps what folio_walk_start took.
void folio_walk_end(struct folio_walk *fw, struct vm_area_struct *vma);
