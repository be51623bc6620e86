// Services of the address-space code that kernel-side mapping calls.
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/mm_util.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/task_struct.h>

