// Host versions of the page-table side of the address-space code.
#include <kavro/compiler.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/memfd.h>
#include <kavro/shmem_fs.h>
#include <kavro/mm.h>
#include <kavro/mm_util.h>
#include <kavro/mmu_notifier.h>
#include <kavro/rwsem.h>
#include <kavro/slab.h>

#include "vm_services.h"

namespace {
long committed;
bool refuse_commit;
int zaps;
unsigned long zapped;

struct vm_area_struct *entry_vma(void *entry)
{
	if (!entry || entry == COPY_STOP_MARKER || mt_is_zero(entry))
		return nullptr;
	return static_cast<struct vm_area_struct *>(entry);
}
} // namespace

namespace host::vm {
long committed_pages() { return committed; }
void set_refuse_commit(bool refuse) { refuse_commit = refuse; }
int zap_calls() { return zaps; }
unsigned long zapped_pages() { return zapped; }
void reset_counts() { zaps = 0, zapped = 0; }
} // namespace host::vm

__weak int sysctl_overcommit_memory;
extern const struct vma_operations dummy_vma_operations __attribute__((weak)) = {};

__weak int __vm_enough_memory(unsigned long mm_total_pages, long pages, bool cap_sys_admin)
{
	if (refuse_commit)
		return -ENOMEM;
	committed += pages;
	return 0;
}
__weak void vm_unacct_memory(long pages) { committed -= pages; }

__weak struct vm_area_struct *vm_area_alloc(struct mm_struct *mm)
{
	auto *vma = static_cast<struct vm_area_struct *>(kzalloc(sizeof(struct vm_area_struct), GFP_KERNEL));
	if (!vma)
		return nullptr;
	vma->owner_mm = mm;
	INIT_LIST_HEAD(&vma->anon_chain_head);
	vma->ops = &dummy_vma_operations;
	return vma;
}
__weak struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig)
{
	auto *vma = static_cast<struct vm_area_struct *>(kmalloc(sizeof(struct vm_area_struct), GFP_KERNEL));
	if (!vma)
		return nullptr;
	*vma = *orig;
	INIT_LIST_HEAD(&vma->anon_chain_head);
	vma->file_tree_node = {};
	return vma;
}
__weak void vm_area_free(struct vm_area_struct *vma) { kfree(vma); }
__weak void fput(struct file *file) { atomic_long_sub(1, &file->f_count); }
// No file's list of mappings is kept: the tests map no files.
__weak void vma_link_file(struct vm_area_struct *vma) {}
__weak void vma_unlink_file(struct vm_area_struct *vma) {}
__weak struct file *fget(unsigned int fd) { return nullptr; }
__weak int shmem_zero_setup(struct vm_area_struct *vma) { return -ENOMEM; }
__weak int memfd_check_seals_mmap(struct file *file, unsigned long *vm_flags) { return 0; }

// No page tables: zaps are counted, table freeing unlinks the chains.
__weak void tlb_gather_mmu(struct tlb_gather *tlb, struct mm_struct *mm) { tlb->mm = mm; }
__weak void tlb_gather_mmu_fullmm(struct tlb_gather *tlb, struct mm_struct *mm) { tlb->mm = mm; }
__weak void tlb_finish_mmu(struct tlb_gather *tlb) {}
__weak void unmap_vmas(struct tlb_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma, unsigned long start,
		       unsigned long end, unsigned long tree_max)
{
	for (; vma && vma->start_addr < end; vma = entry_vma(mas_find(mas, tree_max))) {
		const unsigned long s = vma->start_addr > start ? vma->start_addr : start;
		const unsigned long e = vma->end_addr < end ? vma->end_addr : end;
		if (s < e) {
			zaps++;
			zapped += (e - s) >> PAGE_SHIFT;
		}
	}
}
__weak void free_pgtables(struct tlb_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma,
			  unsigned long floor, unsigned long ceiling, unsigned long tree_max)
{
	for (; vma; vma = entry_vma(mas_find(mas, tree_max)))
		unlink_anon_vmas(vma);
}
__weak vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
				  struct pt_regs *regs)
{
	return 0;
}
__weak u64 read_user_pte(struct mm_struct *mm, unsigned long addr) { return 0; }
__weak unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
				   unsigned long flag, unsigned long pgoff)
{
	return static_cast<unsigned long>(-ENOMEM);
}

// The rest of the reader-writer lock, with the host lock's count (-1 for
// the writer, n for n readers).
__weak int down_write_killable(struct rw_semaphore *sem)
{
	down_write(sem);
	return 0;
}
__weak int down_read_killable(struct rw_semaphore *sem)
{
	down_read(sem);
	return 0;
}
__weak int down_read_trylock(struct rw_semaphore *sem)
{
	long c = atomic_long_read(&sem->count);
	return c >= 0 && atomic_long_try_cmpxchg(&sem->count, &c, c + 1);
}
__weak void downgrade_write(struct rw_semaphore *sem) { atomic_long_set(&sem->count, 1); }

// Host address spaces never have secondary page-table users.
__weak void __mmu_notifier_release(struct mm_struct *) {}
