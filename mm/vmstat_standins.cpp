// Services the VM counters read from other subsystems.
#include <kavro/compiler.h>
#include <kavro/proc_fs.h>
#include <kavro/vmstat.h>

// Stand-in until writeback exists: no page is ever dirtied, so no dirty limit is in force.
__weak void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	*pbackground = 0;
	*pdirty = 0;
}

// Stand-in until the process file system exists: the file is not listed anywhere.
__weak struct proc_dir_entry *proc_create_seq(const char *name, umode_t mode, struct proc_dir_entry *parent,
					      const struct seq_file_operations *ops)
{
	return nullptr;
}
