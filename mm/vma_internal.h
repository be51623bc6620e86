// The two phases of an unmap, shared by munmap and by mmap over existing
// mappings.
#pragma once

#include <kavro/mm.h>

// A mapping's bounds and page offset key it in its file's tree of mappings
// and in the trees of its anon_vma links: a range change takes the mappings
// out of those trees under their locks (the file's i_mmap_rwsem, then the
// anon_vma root's) and puts them back once the new range is set. Mappings
// changed together (a merge, a split) share their file.
struct vma_range_change {
	explicit vma_range_change(struct vm_area_struct *a, struct vm_area_struct *b = nullptr);
	~vma_range_change();
	vma_range_change(const vma_range_change &) = delete;
	vma_range_change &operator=(const vma_range_change &) = delete;

	struct vm_area_struct *vmas[2];
	struct address_space *mapping = nullptr;
	struct anon_vma *roots[2] = {};
};

struct unmap_set {
	struct mm_struct *mm;
	struct vm_area_struct *vma; // first in the range
	struct vm_area_struct *prev, *next;
	unsigned long start, end;
	// The span whose page tables may be freed (0 as the end: the top).
	unsigned long tables_start, tables_end;
	int vma_count;   // detached mappings
	bool unlock;     // release mmap_lock once they are detached
	bool clear_ptes; // entries still to be cleared
	unsigned long nr_pages, locked_vm, nr_accounted, exec_vm, stack_vm, data_vm;
	// The detached mappings keyed 0, 1, 2 ... in address order.
	struct maple_tree side_tree;
};

void vms_init(struct unmap_set *vms, struct mm_struct *mm, struct vm_area_struct *vma, unsigned long start,
	      unsigned long end, bool unlock);
int vms_gather_munmap_vmas(struct unmap_set *vms);
void vms_clean_up_area(struct unmap_set *vms);
void vms_complete_munmap_vmas(struct unmap_set *vms);
void vms_abort_munmap_vmas(struct unmap_set *vms);
void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		  struct vm_area_struct *next);
