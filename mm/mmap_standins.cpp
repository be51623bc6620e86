// Services of the address-space code that kernel-side mapping calls.
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/mm_util.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/task_struct.h>

int (*access_process_vm_hook)(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);

// Stand-in until another process's pages can be reached: nothing is read.
__attribute__((weak)) int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len,
					   unsigned int gup_flags)
{
	if (access_process_vm_hook)
		return access_process_vm_hook(tsk, addr, buf, len, gup_flags);
	return 0;
}

