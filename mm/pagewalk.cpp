// Walking page tables: the three PAE levels (the four-entry top level also
// stands for the folded fourth and upper levels), mapping and locking a
// bottom-level table, walks over an address range, one mapping or a
// file's mappings with caller callbacks, and the folio at one address.
//
// Every bottom-level table of an address space is guarded by that address
// space's table_lock.
#include <kavro/bug.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/mmzone.h>
#include <kavro/pagemap.h>
#include <kavro/pagewalk.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <x86/pgtable.h>

namespace {
constexpr unsigned long TOP_SIZE = 1UL << 30;
constexpr u64 TABLE_FLAGS_MASK = 0xfff & ~static_cast<u64>(_PAGE_USER | _PAGE_ACCESSED);
constexpr u64 TABLE_FLAGS = _PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY;

// The end of the block of size (a power of two) holding addr, capped at end.
unsigned long block_end(unsigned long addr, unsigned long end, unsigned long size)
{
	const unsigned long boundary = (addr + size) & ~(size - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}

bool pmd_is_table(u64 pmdval)
{
	return (pmdval & TABLE_FLAGS_MASK) == TABLE_FLAGS && !(pmdval >> 52);
}

bool kernel_tables(const struct walk_state *walk, unsigned long addr)
{
	return addr >= PAGE_OFFSET || walk->mm == &init_mm;
}
} // namespace

void pmd_clear_bad(u64 *pmd)
{
	pr_err("%s:%d: bad pmd %p(%016llx)\n", "mm/pgtable-generic", __LINE__, pmd,
	       static_cast<unsigned long long>(read_entry(pmd)));
	native_set_pmd(pmd, 0);
}

spinlock_t *pte_lockptr(struct mm_struct *mm, u64 pmdval)
{
	(void)pmdval;
	return &mm->table_lock;
}

u64 *__pte_offset_map(u64 *pmd, unsigned long addr, u64 *pmdvalp)
{
	const u64 pmdval = read_entry(pmd);
	if (pmdvalp)
		*pmdvalp = pmdval;
	if (pmd_none(pmdval))
		return nullptr;
	if (entry_large(pmdval) || !pmd_is_table(pmdval)) {
		pmd_clear_bad(pmd);
		return nullptr;
	}
	return pte_offset_map(pmdval, addr);
}

u64 *pte_offset_map_nolock(struct mm_struct *mm, u64 *pmd, unsigned long addr, spinlock_t **ptlp)
{
	u64 pmdval;
	u64 *pte = __pte_offset_map(pmd, addr, &pmdval);
	if (pte)
		*ptlp = pte_lockptr(mm, pmdval);
	return pte;
}

u64 *__pte_offset_map_lock(struct mm_struct *mm, u64 *pmd, unsigned long addr, spinlock_t **ptlp)
{
	for (;;) {
		u64 pmdval;
		u64 *pte = __pte_offset_map(pmd, addr, &pmdval);
		if (!pte)
			return nullptr;
		spinlock_t *ptl = pte_lockptr(mm, pmdval);
		spin_lock(ptl);
		// The table may have been freed and replaced meanwhile.
		if (read_entry(pmd) == pmdval) {
			*ptlp = ptl;
			return pte;
		}
		pte_unmap_unlock(pte, ptl);
	}
}

void pte_unmap_unlock(u64 *pte, spinlock_t *ptl)
{
	spin_unlock(ptl);
	pte_unmap(pte);
}

// ---- The range walk ----

namespace {
int walk_bottom(u64 *pmd, unsigned long addr, unsigned long end, struct walk_state *walk)
{
	const struct walk_ops *ops = walk->ops;
	spinlock_t *ptl = nullptr;
	u64 *base;
	bool mapped = true;
	if (!walk->no_mapping) {
		base = __pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	} else if (!kernel_tables(walk, addr)) {
		base = __pte_offset_map(pmd, addr, nullptr);
	} else {
		base = entry_table(read_entry(pmd)) + pte_index(addr);
		mapped = false;
	}
	if (!base) {
		walk->action = WALK_REPEAT;
		return 0;
	}
	int err = 0;
	u64 *pte = base;
	for (; addr < end; addr += PAGE_SIZE, pte++) {
		err = ops->bottom_entry(pte, addr, addr + PAGE_SIZE, walk);
		if (err)
			break;
	}
	if (ptl)
		spin_unlock(ptl);
	if (mapped)
		pte_unmap(base);
	return err;
}

int walk_middle(u64 *top, unsigned long addr, unsigned long end, struct walk_state *walk)
{
	const struct walk_ops *ops = walk->ops;
	u64 *pmd = entry_table(read_entry(top)) + pmd_index(addr);
	int err = 0;
	for (unsigned long next; addr < end; addr = next, pmd++) {
		next = block_end(addr, end, PMD_SIZE);
	again:
		const u64 pmdval = read_entry(pmd);
		if (pmd_none(pmdval)) {
			if (ops->gap)
				err = ops->gap(addr, next, 3, walk);
			if (err)
				break;
			continue;
		}
		walk->action = WALK_DESCEND;
		if (ops->middle_entry) {
			err = ops->middle_entry(pmd, addr, next, walk);
			if (err)
				break;
		}
		if (walk->action == WALK_REPEAT)
			goto again;
		if (walk->action == WALK_CONTINUE || !ops->bottom_entry)
			continue;
		if (walk->no_mapping && (entry_large(pmdval) || !entry_present(pmdval)))
			continue;
		err = walk_bottom(pmd, addr, next, walk);
		if (err)
			break;
		if (walk->action == WALK_REPEAT)
			goto again;
	}
	return err;
}

int walk_tables(unsigned long addr, unsigned long end, struct walk_state *walk)
{
	const struct walk_ops *ops = walk->ops;
	u64 *dir = walk->root ? walk->root : walk->mm->page_dir;
	const bool lower = ops->level4_entry || ops->upper_entry || ops->middle_entry || ops->bottom_entry;
	const bool below_upper = ops->middle_entry || ops->bottom_entry;
	int err = 0;
	for (unsigned long next; addr < end; addr = next) {
		next = block_end(addr, end, TOP_SIZE);
		u64 *top = &dir[pgd_index(addr)];
		if (ops->top_entry) {
			err = ops->top_entry(top, addr, next, walk);
			if (err)
				break;
		}
		if (!lower)
			continue;
		if (ops->level4_entry) {
			err = ops->level4_entry(top, addr, next, walk);
			if (err)
				break;
		}
		if (!ops->upper_entry && !below_upper)
			continue;
	again:
		if (!entry_present(read_entry(top))) {
			if (ops->gap)
				err = ops->gap(addr, next, 0, walk);
			if (err)
				break;
			continue;
		}
		walk->action = WALK_DESCEND;
		if (ops->upper_entry) {
			err = ops->upper_entry(top, addr, next, walk);
			if (err)
				break;
		}
		if (walk->action == WALK_REPEAT)
			goto again;
		if (walk->action == WALK_CONTINUE || !below_upper)
			continue;
		err = walk_middle(top, addr, next, walk);
		if (err)
			break;
	}
	return err;
}

// One mapping's part of a range.
int walk_one_mapping(unsigned long start, unsigned long end, struct walk_state *walk)
{
	const struct walk_ops *ops = walk->ops;
	if (ops->before_mapping) {
		const int err = ops->before_mapping(start, end, walk);
		if (err)
			return err;
	}
	const int err = walk_tables(start, end, walk);
	if (ops->after_mapping)
		ops->after_mapping(walk);
	return err;
}

// Whether to walk walk->vma: 0 walk it, positive skip it, negative stop.
int walk_test(unsigned long start, unsigned long end, struct walk_state *walk)
{
	const struct walk_ops *ops = walk->ops;
	if (ops->filter_mapping)
		return ops->filter_mapping(start, end, walk);
	// Raw frame mappings have no pages behind their entries.
	if (walk->vma->vm_flags & VM_PFNMAP) {
		const int err = ops->gap ? ops->gap(start, end, -1, walk) : 0;
		return err ? err : 1;
	}
	return 0;
}

void check_lock(struct mm_struct *mm, u32 mode)
{
	if (mode == WALK_RDLOCK)
		WARN_ON_ONCE(!mmap_lock_is_held(mm));
	else
		WARN_ON_ONCE(!mmap_lock_is_written(mm));
}
} // namespace

int walk_page_range(struct mm_struct *mm, unsigned long start, unsigned long end, const struct walk_ops *ops,
		    void *private_data)
{
	if (start >= end || !mm)
		return -EINVAL;
	struct walk_state walk = {ops, mm, nullptr, nullptr, WALK_DESCEND, false, private_data};
	check_lock(mm, ops->lock_mode);
	struct vm_area_struct *vma = find_vma(mm, start);
	int err = 0;
	do {
		unsigned long next;
		if (!vma || start < vma->start_addr) {
			walk.vma = nullptr;
			next = vma && vma->start_addr < end ? vma->start_addr : end;
			if (ops->gap)
				err = ops->gap(start, next, -1, &walk);
		} else {
			walk.vma = vma;
			next = vma->end_addr < end ? vma->end_addr : end;
			vma = find_vma(mm, vma->end_addr);
			err = walk_test(start, next, &walk);
			if (err > 0) {
				err = 0;
				start = next;
				continue;
			}
			if (!err)
				err = walk_one_mapping(start, next, &walk);
		}
		if (err)
			break;
		start = next;
	} while (start < end);
	return err;
}

int walk_page_range_vma(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			const struct walk_ops *ops, void *private_data)
{
	struct mm_struct *mm = vma->owner_mm;
	if (start >= end || start < vma->start_addr || end > vma->end_addr || !mm)
		return -EINVAL;
	struct walk_state walk = {ops, mm, nullptr, vma, WALK_DESCEND, false, private_data};
	check_lock(mm, ops->lock_mode);
	return walk_one_mapping(start, end, &walk);
}

int walk_page_vma(struct vm_area_struct *vma, const struct walk_ops *ops, void *private_data)
{
	return walk_page_range_vma(vma, vma->start_addr, vma->end_addr, ops, private_data);
}

int walk_page_mapping(struct address_space *mapping, unsigned long first_index, unsigned long nr,
		      const struct walk_ops *ops, void *private_data)
{
	struct walk_state walk = {ops, nullptr, nullptr, nullptr, WALK_DESCEND, false, private_data};
	const unsigned long last = first_index + nr - 1;
	struct vm_area_struct *vma;
	int err = 0;
	vma_interval_tree_foreach(vma, &mapping->i_mmap, first_index, last) {
		const unsigned long vba = vma->page_offset;
		const unsigned long vea = vba + ((vma->end_addr - vma->start_addr) >> PAGE_SHIFT);
		const unsigned long cba = first_index > vba ? first_index : vba;
		const unsigned long cea = last + 1 < vea ? last + 1 : vea;
		if (cea <= cba)
			continue;
		const unsigned long start = vma->start_addr + ((cba - vba) << PAGE_SHIFT);
		const unsigned long end = vma->start_addr + ((cea - vba) << PAGE_SHIFT);
		walk.vma = vma;
		walk.mm = vma->owner_mm;
		err = walk_test(start, end, &walk);
		if (err > 0)
			return 0;
		if (err < 0)
			break;
		err = walk_one_mapping(start, end, &walk);
		if (err)
			break;
	}
	return err;
}

int walk_kernel_page_table_range(unsigned long start, unsigned long end, const struct walk_ops *ops, u64 *pgd,
				 void *private_data)
{
	if (start >= end)
		return -EINVAL;
	WARN_ON_ONCE(!mmap_lock_is_held(&init_mm));
	struct walk_state walk = {ops, &init_mm, pgd, nullptr, WALK_DESCEND, true, private_data};
	return walk_tables(start, end, &walk);
}

int walk_page_range_debug(struct mm_struct *mm, unsigned long start, unsigned long end,
			  const struct walk_ops *ops, u64 *pgd, void *private_data)
{
	if (start >= end)
		return -EINVAL;
	WARN_ON_ONCE(!mmap_lock_is_written(mm));
	WARN_ON_ONCE(!mmap_lock_is_written(&init_mm));
	struct walk_state walk = {ops, mm, pgd, nullptr, WALK_DESCEND, true, private_data};
	return walk_tables(start, end, &walk);
}

// ---- The folio at one address ----

struct folio *folio_walk_start(struct folio_walk *fw, struct vm_area_struct *vma, unsigned long addr,
			       unsigned int flags)
{
	struct mm_struct *mm = vma->owner_mm;
	WARN_ON_ONCE(!mmap_lock_is_held(mm));
	if (addr < vma->start_addr || addr >= vma->end_addr) {
		WARN_ON_ONCE(1);
		return nullptr;
	}
	u64 *pmd = pmd_of(mm, addr);
	if (!pmd || pmd_none(read_entry(pmd)))
		return nullptr;
	spinlock_t *ptl;
	u64 *pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
	if (!pte)
		return nullptr;
	const u64 entry = *pte;
	fw->level = 0;
	fw->entry_slot = pte;
	fw->entry = entry;
	fw->vma = vma;
	struct page *page = nullptr;
	bool expose = true;
	if (entry_present(entry)) {
		page = vm_normal_page(vma, addr, entry);
		if (!page && (flags & FW_ZEROPAGE) && pte_pfn(entry) == zero_pfn) {
			page = pfn_to_page(zero_pfn);
			expose = false;
		}
	}
	// No migration entries are ever made, so FW_MIGRATION finds none.
	if (!page) {
		pte_unmap_unlock(pte, ptl);
		return nullptr;
	}
	fw->page = expose ? page : nullptr;
	fw->entry_lock = ptl;
	return page_folio(page);
}

void folio_walk_end(struct folio_walk *fw, struct vm_area_struct *vma)
{
	(void)vma;
	pte_unmap_unlock(fw->entry_slot, fw->entry_lock);
}
