// Services of the process file system that the name-space layer calls
// before /proc exists.
#include <kavro/compiler.h>
#include <kavro/proc_fs.h>

// Stand-in until /proc exists: no inode belongs to a task.
__weak struct task_struct *get_proc_task(const struct inode *) { return nullptr; }
