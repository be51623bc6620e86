// Services of the address-space code that kernel-side mapping calls.
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/mm_util.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/task_struct.h>

// Stand-in until open files are released: the count drops and the last reference frees nothing.
__attribute__((weak)) void fput(struct file *file) { atomic_long_sub(1, &file->f_count); }
