// Changes to the layout of an address space: lookups, cutting a mapping in
// two, merging a range with its neighbours, linking new mappings and
// unmapping a range in two phases. Everything that changes the tree runs
// with mmap_lock held for writing.
#include <kavro/bug.h>
#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/pagemap.h>
#include <kavro/mm_util.h>
#include <kavro/mutex.h>
#include <kavro/task_struct.h>
#include <kavro/printk.h>
#include "vma_internal.h"

int sysctl_max_map_count = 65530;

namespace {
constexpr unsigned long SPECIAL_OR_NONE = VM_SPECIAL;

struct vm_area_struct *entry_vma(void *entry)
{
	if (!entry || entry == COPY_STOP_MARKER || mt_is_zero(entry))
		return nullptr;
	return static_cast<struct vm_area_struct *>(entry);
}

// The mapping after [.., addr): the first one starting at or above addr.
struct vm_area_struct *vma_at_or_after(struct mm_struct *mm, unsigned long addr)
{
	if (addr >= TASK_SIZE)
		return nullptr;
	unsigned long index = addr;
	return entry_vma(mt_find(&mm->vma_tree, &index, TASK_SIZE - 1));
}

// The mapping ending at or below addr with the highest end.
struct vm_area_struct *vma_before(struct mm_struct *mm, unsigned long addr)
{
	if (!addr)
		return nullptr;
	MA_STATE(mas, &mm->vma_tree, addr - 1, addr - 1);
	void *entry = mas_find_rev(&mas, 0);
	return entry_vma(entry);
}

bool vma_has_close(const struct vm_area_struct *vma) { return vma->ops && vma->ops->close; }

// The anon_vma of a range against a neighbour's: the same record, or one
// of them has none and the neighbour's chain holds exactly one link.
bool anon_compatible(const struct vm_area_struct *neighbour, const struct anon_vma *anon)
{
	if (neighbour->anon_vma == anon)
		return true;
	return (!neighbour->anon_vma || !anon) && anon_chain_is_single(neighbour);
}

bool same_object(const struct vm_area_struct *v, const struct merge_request *req)
{
	return v->vm_flags == req->flags && v->file == req->file;
}

bool can_merge_left(const struct merge_request *req)
{
	const struct vm_area_struct *prev = req->prev;
	return prev && prev->end_addr == req->start && same_object(prev, req) && anon_compatible(prev, req->anon_vma) &&
	       prev->page_offset + vma_pages(prev) == req->page_offset;
}

bool can_merge_right(const struct merge_request *req)
{
	const struct vm_area_struct *next = req->next;
	return next && req->end == next->start_addr && same_object(next, req) && anon_compatible(next, req->anon_vma) &&
	       req->page_offset + ((req->end - req->start) >> PAGE_SHIFT) == next->page_offset;
}

// Both neighbours joining one range must agree on their records.
bool anon_agree(const struct vm_area_struct *a, const struct vm_area_struct *b)
{
	return a->anon_vma == b->anon_vma || !a->anon_vma || !b->anon_vma;
}

// Stores vma over [start, end) of the tree.
int store_range(struct mm_struct *mm, unsigned long start, unsigned long end, void *entry)
{
	MA_STATE(mas, &mm->vma_tree, start, end - 1);
	return mas_store_gfp(&mas, entry, GFP_KERNEL);
}

// Gives dst the anon_vma of src when it has none.
int take_anon(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	if (dst->anon_vma || !src->anon_vma)
		return 0;
	if (anon_vma_clone(dst, src))
		return -ENOMEM;
	dst->anon_vma = src->anon_vma;
	return 0;
}

// A mapping absorbed by a merge: it has no close slot (merges never delete those).
void drop_merged(struct mm_struct *mm, struct vm_area_struct *vma)
{
	vma_unlink_file(vma);
	if (vma->file)
		fput(vma->file);
	unlink_anon_vmas(vma);
	mm->mapping_count--;
	vm_area_free(vma);
}

void account_gathered(unsigned long flags, unsigned long pages, unsigned long *exec, unsigned long *stack,
		      unsigned long *data)
{
	if (is_exec_mapping(flags))
		*exec += pages;
	else if (is_stack_mapping(flags))
		*stack += pages;
	else if (is_data_mapping(flags))
		*data += pages;
}
} // namespace

// ---- Lookups ----

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	WARN_ON_ONCE(!mmap_lock_is_held(mm));
	if (addr >= TASK_SIZE)
		return nullptr;
	unsigned long index = addr;
	return entry_vma(mt_find(&mm->vma_tree, &index, TASK_SIZE - 1));
}

struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	WARN_ON_ONCE(!mmap_lock_is_held(mm));
	if (start >= end || start >= TASK_SIZE)
		return nullptr;
	unsigned long index = start;
	return entry_vma(mt_find(&mm->vma_tree, &index, end - 1));
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (vma && vma->start_addr <= addr)
		*pprev = vma_before(mm, vma->start_addr);
	else
		*pprev = vma_before(mm, addr < TASK_SIZE ? addr : TASK_SIZE);
	return vma;
}

// ---- Counters and entry bits ----

void vm_stat_account(struct mm_struct *mm, unsigned long flags, long pages)
{
	mm->total_pages += pages;
	if (is_exec_mapping(flags))
		mm->exec_pages += pages;
	else if (is_stack_mapping(flags))
		mm->stack_pages += pages;
	else if (is_data_mapping(flags))
		mm->data_pages += pages;
}

namespace {
bool vma_wants_writenotify(const struct vm_area_struct *vma)
{
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
		return false;
	return vma->ops && (vma->ops->page_mkwrite || vma->ops->pfn_mkwrite);
}
} // namespace

void vma_set_page_prot(struct vm_area_struct *vma)
{
	unsigned long flags = vma->vm_flags;
	if (vma_wants_writenotify(vma))
		flags &= ~VM_SHARED;
	const u64 fresh = vm_get_page_prot(flags);
	// Caching and frame bits stay; access bits come from the new value.
	constexpr u64 keep_new = 0x907ULL | (0xfdf00000ULL << 32);
	vma->page_prot = (vma->page_prot & ~keep_new) | (fresh & keep_new) | (fresh & 0x20);
}

// ---- Range changes ----

vma_range_change::vma_range_change(struct vm_area_struct *a, struct vm_area_struct *b) : vmas{a, b}
{
	for (struct vm_area_struct *v : vmas) {
		if (!v)
			continue;
		if (!mapping && v->file && vma_file_linked(v))
			mapping = v->file->f_mapping;
		if (v->anon_vma && !list_empty(&v->anon_chain_head)) {
			struct anon_vma *root = v->anon_vma->root;
			if (roots[0] != root && roots[1] != root)
				roots[roots[0] ? 1 : 0] = root;
		}
	}
	// Two families are locked in address order.
	if (roots[1] && roots[1] < roots[0]) {
		struct anon_vma *t = roots[0];
		roots[0] = roots[1];
		roots[1] = t;
	}
	if (mapping)
		down_write(&mapping->i_mmap_rwsem);
	for (struct anon_vma *root : roots)
		if (root)
			down_write(&root->rwsem);
	for (struct vm_area_struct *v : vmas) {
		if (!v)
			continue;
		if (v->file && vma_file_linked(v)) {
			if (WARN_ON_ONCE(v->file->f_mapping != mapping))
				continue;
			vma_interval_tree_remove(v, &mapping->i_mmap);
		}
		anon_vma_interval_tree_pre_update_vma(v);
	}
}

vma_range_change::~vma_range_change()
{
	for (struct vm_area_struct *v : vmas) {
		if (!v)
			continue;
		if (v->file && vma_file_linked(v) && v->file->f_mapping == mapping)
			vma_interval_tree_insert(v, &mapping->i_mmap);
		anon_vma_interval_tree_post_update_vma(v);
	}
	for (int i = 1; i >= 0; i--)
		if (roots[i])
			up_write(&roots[i]->rwsem);
	if (mapping)
		up_write(&mapping->i_mmap_rwsem);
}

// ---- Splitting ----

int __split_vma(struct ma_state *mas, struct vm_area_struct *vma, unsigned long addr, int keep_below)
{
	struct mm_struct *mm = vma->owner_mm;
	if (WARN_ON(addr <= vma->start_addr || addr >= vma->end_addr))
		return -EINVAL;
	if (vma->ops && vma->ops->may_split) {
		const int err = vma->ops->may_split(vma, addr);
		if (err)
			return err;
	}
	struct vm_area_struct *copy = vm_area_dup(vma);
	if (!copy)
		return -ENOMEM;
	const unsigned long shift = (addr - vma->start_addr) >> PAGE_SHIFT;
	{
		vma_range_change guard(copy);
		if (keep_below) {
			copy->end_addr = addr;
		} else {
			copy->start_addr = addr;
			copy->page_offset += shift;
		}
	}
	if (anon_vma_clone(copy, vma)) {
		vm_area_free(copy);
		return -ENOMEM;
	}
	if (store_range(mm, copy->start_addr, copy->end_addr, copy)) {
		unlink_anon_vmas(copy);
		vm_area_free(copy);
		return -ENOMEM;
	}
	if (copy->file)
		get_file(copy->file);
	if (copy->ops && copy->ops->open)
		copy->ops->open(copy);
	{
		vma_range_change guard(vma);
		if (keep_below) {
			vma->start_addr = addr;
			vma->page_offset += shift;
		} else {
			vma->end_addr = addr;
		}
	}
	mm->mapping_count++;
	if (mas)
		mas_set(mas, vma->start_addr);
	return 0;
}

// ---- Merging ----

int vma_expand(struct merge_request *req)
{
	struct vm_area_struct *vma = req->vma;
	struct vm_area_struct *next = req->next;
	struct mm_struct *mm = vma->owner_mm;
	const bool remove_next = next && next != vma && req->end == next->end_addr;
	bool cloned = false;
	if (remove_next && next->anon_vma && !vma->anon_vma) {
		if (take_anon(vma, next)) {
			req->state = MERGE_NOMEM;
			return -ENOMEM;
		}
		cloned = true;
	}
	if (store_range(mm, req->start, req->end, vma)) {
		if (cloned)
			unlink_anon_vmas(vma);
		req->state = MERGE_NOMEM;
		return -ENOMEM;
	}
	{
		vma_range_change guard(vma);
		vma->start_addr = req->start;
		vma->end_addr = req->end;
		vma->page_offset = req->page_offset;
	}
	if (remove_next)
		drop_merged(mm, next);
	return 0;
}

struct vm_area_struct *vma_merge_new_range(struct merge_request *req)
{
	WARN_ON_ONCE(!mmap_lock_is_written(req->mm));
	const unsigned long start = req->start, end = req->end, pgoff = req->page_offset;
	req->state = MERGE_NOMERGE;
	if ((req->flags & SPECIAL_OR_NONE) || (!req->prev && !req->next))
		return nullptr;
	const bool left = can_merge_left(req);
	const bool right = !req->just_expand && can_merge_right(req) && (!left || anon_agree(req->prev, req->next));
	req->vma = nullptr;
	if (right) {
		req->vma = req->next;
		req->end = req->next->end_addr;
		req->page_offset = req->next->page_offset - ((end - start) >> PAGE_SHIFT);
	}
	if (left) {
		req->vma = req->prev;
		req->start = req->prev->start_addr;
		req->page_offset = req->prev->page_offset;
		if (right && vma_has_close(req->next))
			req->end = end;
	}
	if (req->vma && !vma_expand(req)) {
		req->state = MERGE_SUCCESS;
		return req->vma;
	}
	if (!req->just_expand) {
		req->vma = nullptr;
		req->start = start;
		req->end = end;
		req->page_offset = pgoff;
		if (req->mas)
			mas_set(req->mas, start);
	}
	return nullptr;
}

struct vm_area_struct *vma_modify_flags(struct ma_state *mas, struct vm_area_struct *prev,
					struct vm_area_struct *vma, unsigned long start, unsigned long end,
					unsigned long new_flags)
{
	struct mm_struct *mm = vma->owner_mm;
	WARN_ON_ONCE(!mmap_lock_is_written(mm));
	struct merge_request req = {};
	req.mm = mm;
	req.mas = mas;
	req.prev = prev == vma ? nullptr : prev;
	req.vma = vma;
	req.start = start;
	req.end = end;
	req.flags = new_flags;
	req.file = vma->file;
	req.anon_vma = vma->anon_vma;
	req.page_offset = vma->page_offset + ((start - vma->start_addr) >> PAGE_SHIFT);
	req.state = MERGE_NOMERGE;

	const bool left_side = start == vma->start_addr;
	const bool right_side = end == vma->end_addr;
	const bool whole = left_side && right_side;
	const unsigned long range_pages = (end - start) >> PAGE_SHIFT;
	if (!(new_flags & SPECIAL_OR_NONE) && (left_side || right_side)) {
		if (right_side)
			req.next = vma_at_or_after(mm, vma->end_addr);
		bool left = left_side && can_merge_left(&req);
		bool right = right_side && can_merge_right(&req) && (!left || anon_agree(req.prev, req.next));
		if ((left || right) && !(whole && vma_has_close(vma))) {
			if (left && right && vma_has_close(req.next))
				right = false;
			struct vm_area_struct *merged;
			int err = 0;
			if (left && right) {
				merged = req.prev;
				err = take_anon(merged, req.next->anon_vma ? req.next : vma);
				if (!err)
					err = store_range(mm, merged->start_addr, req.next->end_addr, merged);
				if (!err) {
					{
						vma_range_change guard(merged);
						merged->end_addr = req.next->end_addr;
					}
					drop_merged(mm, req.next);
					drop_merged(mm, vma);
				}
			} else if (left) {
				merged = req.prev;
				err = take_anon(merged, vma);
				if (!err)
					err = store_range(mm, merged->start_addr, end, merged);
				if (!err) {
					vma_range_change guard(merged, whole ? nullptr : vma);
					merged->end_addr = end;
					if (!whole) {
						vma->start_addr = end;
						vma->page_offset += range_pages;
					}
				}
				if (!err && whole)
					drop_merged(mm, vma);
			} else {
				merged = req.next;
				err = take_anon(merged, vma);
				if (!err)
					err = store_range(mm, start, merged->end_addr, merged);
				if (!err) {
					vma_range_change guard(merged, whole ? nullptr : vma);
					merged->start_addr = start;
					merged->page_offset -= range_pages;
					if (!whole)
						vma->end_addr = start;
				}
				if (!err && whole)
					drop_merged(mm, vma);
			}
			if (!err) {
				if (mas)
					mas_set(mas, merged->start_addr);
				return merged;
			}
			req.state = MERGE_NOMEM;
		}
	}
	if (req.state == MERGE_NOMEM)
		return ERR_PTR<struct vm_area_struct>(-ENOMEM);
	if (vma->start_addr < start) {
		if (mm->mapping_count >= sysctl_max_map_count)
			return ERR_PTR<struct vm_area_struct>(-ENOMEM);
		const int err = __split_vma(mas, vma, start, 1);
		if (err)
			return ERR_PTR<struct vm_area_struct>(err);
	}
	if (vma->end_addr > end) {
		if (mm->mapping_count >= sysctl_max_map_count)
			return ERR_PTR<struct vm_area_struct>(-ENOMEM);
		const int err = __split_vma(mas, vma, end, 0);
		if (err)
			return ERR_PTR<struct vm_area_struct>(err);
	}
	return vma;
}

struct vm_area_struct *vma_merge_extend(struct vm_area_struct *vma, unsigned long delta)
{
	struct merge_request req = {};
	req.mm = vma->owner_mm;
	req.prev = vma;
	req.vma = vma;
	req.start = vma->end_addr;
	req.end = vma->end_addr + delta;
	req.flags = vma->vm_flags;
	req.file = vma->file;
	req.anon_vma = vma->anon_vma;
	req.page_offset = vma->page_offset + vma_pages(vma);
	req.just_expand = true;
	return vma_merge_new_range(&req);
}

struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				unsigned long pgoff, bool *need_rmap_locks)
{
	struct vm_area_struct *vma = *vmap;
	struct mm_struct *mm = vma->owner_mm;
	// A fresh anonymous range may go anywhere: it takes the position of
	// the old one so that its pages keep their place in the reverse map.
	if (vma_is_anonymous(vma) && !vma->anon_vma)
		pgoff = addr >> PAGE_SHIFT;
	struct merge_request req = {};
	req.mm = mm;
	req.prev = vma_before(mm, addr);
	req.next = vma_at_or_after(mm, addr);
	if (req.next && req.next->start_addr < addr + len)
		return nullptr;
	req.start = addr;
	req.end = addr + len;
	req.flags = vma->vm_flags;
	req.file = vma->file;
	req.anon_vma = vma->anon_vma;
	req.page_offset = pgoff;
	struct vm_area_struct *new_vma = vma_merge_new_range(&req);
	if (new_vma) {
		// Merged into the source itself (moved back next to where it
		// came from): the source is now the merged mapping.
		if (new_vma->start_addr <= vma->start_addr && vma->start_addr < new_vma->end_addr)
			*vmap = vma = new_vma;
		*need_rmap_locks = new_vma->page_offset <= vma->page_offset;
		return new_vma;
	}
	if (req.state == MERGE_NOMEM)
		return nullptr;
	new_vma = vm_area_dup(vma);
	if (!new_vma)
		return nullptr;
	{
		vma_range_change guard(new_vma);
		new_vma->start_addr = addr;
		new_vma->end_addr = addr + len;
		new_vma->page_offset = pgoff;
	}
	if (anon_vma_clone(new_vma, vma)) {
		vm_area_free(new_vma);
		return nullptr;
	}
	if (vma_link(mm, new_vma)) {
		unlink_anon_vmas(new_vma);
		vm_area_free(new_vma);
		return nullptr;
	}
	if (new_vma->file)
		get_file(new_vma->file);
	if (new_vma->ops && new_vma->ops->open)
		new_vma->ops->open(new_vma);
	*need_rmap_locks = false;
	return new_vma;
}

// ---- Linking and removal ----

int vma_link(struct mm_struct *mm, struct vm_area_struct *vma)
{
	if (store_range(mm, vma->start_addr, vma->end_addr, vma))
		return -ENOMEM;
	mm->mapping_count++;
	return 0;
}

int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	const unsigned long charged = vma_pages(vma);
	if (find_vma_intersection(mm, vma->start_addr, vma->end_addr))
		return -ENOMEM;
	if ((vma->vm_flags & VM_ACCOUNT) && __vm_enough_memory(mm->total_pages, static_cast<long>(charged), true))
		return -ENOMEM;
	if (vma_is_anonymous(vma))
		vma->page_offset = vma->start_addr >> PAGE_SHIFT;
	if (vma_link(mm, vma)) {
		if (vma->vm_flags & VM_ACCOUNT)
			vm_unacct_memory(static_cast<long>(charged));
		return -ENOMEM;
	}
	return 0;
}

void remove_vma(struct vm_area_struct *vma)
{
	if (vma_has_close(vma)) {
		vma->ops->close(vma);
		vma->ops = &dummy_vma_operations;
	}
	if (!list_empty(&vma->anon_chain_head))
		unlink_anon_vmas(vma);
	vma_unlink_file(vma);
	if (vma->file)
		fput(vma->file);
	vm_area_free(vma);
}

// ---- Unmapping in two phases ----

void vms_init(struct unmap_set *vms, struct mm_struct *mm, struct vm_area_struct *vma, unsigned long start,
	      unsigned long end, bool unlock)
{
	*vms = {};
	vms->mm = mm;
	vms->vma = vma;
	vms->start = start;
	vms->end = end;
	vms->unlock = unlock;
	mt_init_flags(&vms->side_tree, MT_FLAGS_LOCK_EXTERN);
}

static struct vm_area_struct *side_at(struct unmap_set *vms, unsigned long i)
{
	return static_cast<struct vm_area_struct *>(mtree_load(&vms->side_tree, i));
}

int vms_gather_munmap_vmas(struct unmap_set *vms)
{
	struct mm_struct *mm = vms->mm;
	struct vm_area_struct *vma = vms->vma;
	int err;
	if (vma->start_addr < vms->start) {
		if (vms->end < vma->end_addr && mm->mapping_count >= sysctl_max_map_count)
			return -ENOMEM;
		err = __split_vma(nullptr, vma, vms->start, 1);
		if (err)
			return err;
	}
	vms->prev = vma_before(mm, vms->start);
	vms->tables_start = vms->prev ? vms->prev->end_addr : 0;
	for (unsigned long cursor = vms->start;; cursor = vma->end_addr) {
		vma = vma_at_or_after(mm, cursor);
		if (!vma || vma->start_addr >= vms->end)
			break;
		if (vma->end_addr > vms->end) {
			err = __split_vma(nullptr, vma, vms->end, 0);
			if (err)
				goto fail;
		}
		const unsigned long key = static_cast<unsigned long>(vms->vma_count);
		MA_STATE(side, &vms->side_tree, key, key);
		err = mas_store_gfp(&side, vma, GFP_KERNEL);
		if (err)
			goto fail;
		vms->vma_count++;
		const unsigned long pages = vma_pages(vma);
		vms->nr_pages += pages;
		if (vma->vm_flags & VM_LOCKED)
			vms->locked_vm += pages;
		if (vma->vm_flags & VM_ACCOUNT)
			vms->nr_accounted += pages;
		account_gathered(vma->vm_flags, pages, &vms->exec_vm, &vms->stack_vm, &vms->data_vm);
	}
	vms->next = vma_at_or_after(mm, vms->end);
	vms->tables_end = vms->next ? vms->next->start_addr : 0;
	vms->clear_ptes = true;
	return 0;
fail:
	__mt_destroy(&vms->side_tree);
	return err;
}

// Clears the entries of the detached mappings and frees the page tables
// nobody else uses.
static void vms_clear_ptes(struct unmap_set *vms)
{
	if (!vms->clear_ptes)
		return;
	struct tlb_gather tlb;
	tlb_gather_mmu(&tlb, vms->mm);
	update_peak_rss(vms->mm);
	MA_STATE(side, &vms->side_tree, 0, 0);
	struct vm_area_struct *first = static_cast<struct vm_area_struct *>(mas_find(&side, ULONG_MAX));
	unmap_vmas(&tlb, &side, first, vms->start, vms->end, ULONG_MAX);
	mas_set(&side, 0);
	first = static_cast<struct vm_area_struct *>(mas_find(&side, ULONG_MAX));
	free_pgtables(&tlb, &side, first, vms->tables_start, vms->tables_end, ULONG_MAX);
	tlb_finish_mmu(&tlb);
	vms->clear_ptes = false;
}

void vms_clean_up_area(struct unmap_set *vms)
{
	if (!vms->nr_pages)
		return;
	vms_clear_ptes(vms);
	for (int i = 0; i < vms->vma_count; i++) {
		struct vm_area_struct *vma = side_at(vms, static_cast<unsigned long>(i));
		if (vma_has_close(vma)) {
			vma->ops->close(vma);
			vma->ops = &dummy_vma_operations;
		}
	}
}

void vms_complete_munmap_vmas(struct unmap_set *vms)
{
	struct mm_struct *mm = vms->mm;
	mm->mapping_count -= vms->vma_count;
	mm->locked_pages -= vms->locked_vm;
	if (vms->unlock)
		mmap_write_downgrade(mm);
	if (vms->nr_pages) {
		vms_clear_ptes(vms);
		if (mm->peak_pages < mm->total_pages)
			mm->peak_pages = mm->total_pages;
		mm->total_pages -= vms->nr_pages;
		mm->exec_pages -= vms->exec_vm;
		mm->stack_pages -= vms->stack_vm;
		mm->data_pages -= vms->data_vm;
		for (int i = 0; i < vms->vma_count; i++)
			remove_vma(side_at(vms, static_cast<unsigned long>(i)));
		vm_unacct_memory(static_cast<long>(vms->nr_accounted));
	}
	if (vms->unlock)
		mmap_read_unlock(mm);
	__mt_destroy(&vms->side_tree);
}

static int do_vmi_align_munmap(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long start, unsigned long end,
			bool unlock)
{
	struct unmap_set vms;
	vms_init(&vms, mm, vma, start, end, unlock);
	int err = vms_gather_munmap_vmas(&vms);
	if (err)
		goto out;
	err = store_range(mm, start, end, nullptr);
	if (err) {
		__mt_destroy(&vms.side_tree);
		goto out;
	}
	vms_complete_munmap_vmas(&vms);
	return 0;
out:
	if (unlock)
		mmap_write_unlock(mm);
	return err;
}

int do_vmi_munmap(struct ma_state *mas, struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf,
		  bool unlock)
{
	WARN_ON_ONCE(!mmap_lock_is_written(mm));
	if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
		return -EINVAL;
	const unsigned long end = start + ((len + PAGE_SIZE - 1) & PAGE_MASK);
	if (end == start)
		return -EINVAL;
	struct vm_area_struct *vma = find_vma_intersection(mm, start, end);
	if (!vma) {
		if (unlock)
			mmap_write_unlock(mm);
		return 0;
	}
	return do_vmi_align_munmap(mm, vma, start, end, unlock);
}

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf)
{
	return do_vmi_munmap(nullptr, mm, start, len, uf, false);
}

// A new mapping replacing old ones failed: the old ones stay if their
// entries were not cleared yet, else the range ends up unmapped.
void vms_abort_munmap_vmas(struct unmap_set *vms)
{
	if (!vms->vma_count)
		return;
	if (vms->clear_ptes) {
		__mt_destroy(&vms->side_tree);
		return;
	}
	store_range(vms->mm, vms->start, vms->end, nullptr);
	vms_complete_munmap_vmas(vms);
}

void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		  struct vm_area_struct *next)
{
	struct tlb_gather tlb;
	tlb_gather_mmu(&tlb, mm);
	MA_STATE(mas, &mm->vma_tree, vma->end_addr, vma->end_addr);
	unmap_vmas(&tlb, &mas, vma, vma->start_addr, vma->end_addr, vma->end_addr);
	mas_set(&mas, vma->end_addr);
	free_pgtables(&tlb, &mas, vma, prev ? prev->end_addr : 0, next ? next->start_addr : 0, vma->end_addr);
	tlb_finish_mmu(&tlb);
}

// ---- Locking every reverse-map lock of an address space ----

namespace {
DEFINE_MUTEX(mm_all_locks_mutex);

// An anonymous record's root carries its "taken" mark in the low bit of
// its tree's root word; nothing walks the tree while the mark is set, as
// every walker needs the root lock that is held meanwhile.
uintptr_t *anon_mark_word(struct anon_vma *anon_vma)
{
	return reinterpret_cast<uintptr_t *>(&anon_vma->root->chain_tree.rb_root.rb_node);
}

void lock_anon_root(struct anon_vma *anon_vma)
{
	uintptr_t *word = anon_mark_word(anon_vma);
	if (*word & 1)
		return;
	down_write(&anon_vma->root->rwsem);
	BUG_ON(__atomic_fetch_or(word, 1, __ATOMIC_SEQ_CST) & 1);
}

void lock_file_mapping(struct address_space *mapping)
{
	if (test_bit(AS_MM_ALL_LOCKS, &mapping->flags))
		return;
	BUG_ON(test_and_set_bit(AS_MM_ALL_LOCKS, &mapping->flags));
	down_write(&mapping->i_mmap_rwsem);
}

struct address_space *vma_file_mapping(struct vm_area_struct *vma)
{
	return vma->file ? vma->file->f_mapping : nullptr;
}
} // namespace

int mm_take_all_locks(struct mm_struct *mm)
{
	WARN_ON_ONCE(!mmap_lock_is_written(mm));
	mutex_lock(&mm_all_locks_mutex);
	// Nothing needs locking before the file mappings, and there are no
	// huge-page files: two passes of the usual four remain.
	for (struct vm_area_struct *vma = find_vma(mm, 0); vma; vma = find_vma(mm, vma->end_addr)) {
		if (signal_pending(get_current()))
			goto out_unlock;
		if (struct address_space *mapping = vma_file_mapping(vma))
			lock_file_mapping(mapping);
	}
	for (struct vm_area_struct *vma = find_vma(mm, 0); vma; vma = find_vma(mm, vma->end_addr)) {
		if (signal_pending(get_current()))
			goto out_unlock;
		if (!vma->anon_vma)
			continue;
		struct anon_vma_chain *avc;
		list_for_each_entry(avc, &vma->anon_chain_head, vma_list_node)
			lock_anon_root(avc->anon_vma);
	}
	return 0;
out_unlock:
	mm_drop_all_locks(mm);
	return -EINTR;
}

void mm_drop_all_locks(struct mm_struct *mm)
{
	for (struct vm_area_struct *vma = find_vma(mm, 0); vma; vma = find_vma(mm, vma->end_addr)) {
		if (vma->anon_vma) {
			struct anon_vma_chain *avc;
			list_for_each_entry(avc, &vma->anon_chain_head, vma_list_node) {
				uintptr_t *word = anon_mark_word(avc->anon_vma);
				if (__atomic_fetch_and(word, ~static_cast<uintptr_t>(1), __ATOMIC_SEQ_CST) & 1)
					up_write(&avc->anon_vma->root->rwsem);
			}
		}
		if (struct address_space *mapping = vma_file_mapping(vma))
			if (test_and_clear_bit(AS_MM_ALL_LOCKS, &mapping->flags))
				up_write(&mapping->i_mmap_rwsem);
	}
	mutex_unlock(&mm_all_locks_mutex);
}
