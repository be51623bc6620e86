// Services of the address-space code that kernel-side mapping calls.
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/mm_util.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/task_struct.h>

unsigned long (*do_mmap_hook)(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate,
			      struct list_head *uf);
int (*mm_populate_hook)(unsigned long start, unsigned long len, int ignore_errors);

// Stand-in until user mappings exist: no mapping can be made, so none is.
__attribute__((weak)) unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len,
					    unsigned long prot, unsigned long flags, unsigned long vm_flags,
					    unsigned long pgoff, unsigned long *populate, struct list_head *uf)
{
	*populate = 0;
	if (do_mmap_hook)
		return do_mmap_hook(file, addr, len, prot, flags, vm_flags, pgoff, populate, uf);
	return static_cast<unsigned long>(-ENOMEM);
}

// Stand-in until user mappings exist: there are no pages to fault in.
__attribute__((weak)) int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
	if (mm_populate_hook)
		return mm_populate_hook(start, len, ignore_errors);
	return 0;
}

int (*access_process_vm_hook)(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);

// Stand-in until address spaces are counted: the task's own, unless it is a kernel thread.
__attribute__((weak)) struct mm_struct *get_task_mm(struct task_struct *task)
{
	return (task->flags & PF_KTHREAD) ? nullptr : task->mm;
}

// Stand-in until address spaces are counted: no reference to drop.
__attribute__((weak)) void mmput(struct mm_struct *mm) {}

// Stand-in until another process's pages can be reached: nothing is read.
__attribute__((weak)) int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len,
					   unsigned int gup_flags)
{
	if (access_process_vm_hook)
		return access_process_vm_hook(tsk, addr, buf, len, gup_flags);
	return 0;
}

// Stand-in until open files are released: the count drops and the last reference frees nothing.
__attribute__((weak)) void fput(struct file *file) { atomic_long_sub(1, &file->f_count); }
