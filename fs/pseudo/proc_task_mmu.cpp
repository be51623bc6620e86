// /proc/<pid>/maps: one line per mapping of the process's address space.
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/ptrace.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/seq_file.h>
#include <kavro/task_struct.h>

#include "proc_internal.h"

namespace {
// The index of the walk past the last mapping, and at the end of the file.
constexpr s64 MAPS_AFTER_LAST = 0xfffffffe;
constexpr s64 MAPS_EOF = 0xffffffff;

struct proc_maps_private {
	struct inode *inode;
	struct task_struct *task;
	struct mm_struct *mm;
};

struct proc_maps_private *priv_of(struct seq_file *m) { return static_cast<struct proc_maps_private *>(m->private_data); }

// The first mapping ending above addr, with the index set to its start.
struct vm_area_struct *proc_get_vma(struct proc_maps_private *priv, s64 *ppos, unsigned long addr)
{
	struct vm_area_struct *vma = find_vma(priv->mm, addr);
	*ppos = vma ? static_cast<s64>(vma->start_addr) : MAPS_AFTER_LAST;
	return vma;
}

void *m_start(struct seq_file *m, s64 *ppos)
{
	struct proc_maps_private *priv = priv_of(m);
	const s64 last_addr = *ppos;
	if (last_addr == MAPS_EOF)
		return nullptr;
	priv->task = get_proc_task(priv->inode);
	if (!priv->task)
		return ERR_PTR<void>(-ESRCH);
	struct mm_struct *mm = priv->mm;
	if (!mm || !atomic_inc_not_zero(&mm->user_count)) {
		put_task_struct(priv->task);
		priv->task = nullptr;
		return nullptr;
	}
	if (mmap_read_lock_killable(mm)) {
		mmput(mm);
		put_task_struct(priv->task);
		priv->task = nullptr;
		return ERR_PTR<void>(-EINTR);
	}
	if (last_addr == MAPS_AFTER_LAST)
		return nullptr;
	return proc_get_vma(priv, ppos, static_cast<unsigned long>(last_addr));
}

void *m_next(struct seq_file *m, void *v, s64 *ppos)
{
	if (*ppos == MAPS_AFTER_LAST) {
		*ppos = MAPS_EOF;
		return nullptr;
	}
	struct vm_area_struct *vma = static_cast<struct vm_area_struct *>(v);
	return proc_get_vma(priv_of(m), ppos, vma->end_addr);
}

void m_stop(struct seq_file *m, void *)
{
	struct proc_maps_private *priv = priv_of(m);
	if (!priv->task)
		return;
	mmap_read_unlock(priv->mm);
	mmput(priv->mm);
	put_task_struct(priv->task);
	priv->task = nullptr;
}

// The name of a mapping without a file, or null.
const char *special_name(struct vm_area_struct *vma)
{
	if (vma->ops && vma->ops->name) {
		const char *name = vma->ops->name(vma);
		if (name)
			return name;
	}
	struct mm_struct *mm = vma->owner_mm;
	if (!mm)
		return "[vdso]";
	if (vma->start_addr <= mm->brk_end && vma->end_addr >= mm->brk_start)
		return "[heap]";
	if (vma->start_addr <= mm->stack_start && vma->end_addr >= mm->stack_start)
		return "[stack]";
	return nullptr;
}

int show_map(struct seq_file *m, void *v)
{
	struct vm_area_struct *vma = static_cast<struct vm_area_struct *>(v);
	const unsigned long flags = vma->vm_flags;
	struct file *file = vma->file;
	unsigned long ino = 0;
	u64 pgoff = 0;
	kdev_t dev = 0;
	if (file) {
		struct inode *inode = file_inode(file);
		dev = inode->i_sb->s_dev;
		ino = inode->i_ino;
		pgoff = static_cast<u64>(vma->page_offset) << PAGE_SHIFT;
	}
	seq_setwidth(m, 25 + sizeof(void *) * 6 - 1);
	seq_put_hex_ll(m, nullptr, vma->start_addr, 8);
	seq_put_hex_ll(m, "-", vma->end_addr, 8);
	seq_putc(m, ' ');
	seq_putc(m, flags & VM_READ ? 'r' : '-');
	seq_putc(m, flags & VM_WRITE ? 'w' : '-');
	seq_putc(m, flags & VM_EXEC ? 'x' : '-');
	seq_putc(m, flags & VM_MAYSHARE ? 's' : 'p');
	seq_put_hex_ll(m, " ", pgoff, 8);
	seq_put_hex_ll(m, " ", MAJOR(dev), 2);
	seq_put_hex_ll(m, ":", MINOR(dev), 2);
	seq_put_decimal_ull(m, " ", ino);
	seq_putc(m, ' ');
	if (file) {
		seq_pad(m, ' ');
		seq_file_path(m, file, "\n");
	} else if (const char *name = special_name(vma)) {
		seq_pad(m, ' ');
		seq_puts(m, name);
	}
	seq_putc(m, '\n');
	return 0;
}

const struct seq_file_operations proc_pid_maps_op = {m_start, m_stop, m_next, show_map};

int pid_maps_open(struct inode *inode, struct file *file)
{
	auto *priv = static_cast<struct proc_maps_private *>(
		__seq_open_private(file, &proc_pid_maps_op, sizeof(struct proc_maps_private)));
	if (!priv)
		return -ENOMEM;
	priv->inode = inode;
	// The address space, for callers allowed to read the process.
	struct task_struct *task = get_proc_task(inode);
	int err = 0;
	if (task) {
		struct mm_struct *mm = get_task_mm(task);
		if (mm && !ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
			mmput(mm);
			err = -EACCES;
		} else if (mm) {
			mmgrab(mm);
			mmput(mm);
			priv->mm = mm;
		}
		put_task_struct(task);
	}
	if (err) {
		seq_release_private(inode, file);
		return err;
	}
	return 0;
}

int proc_map_release(struct inode *inode, struct file *file)
{
	struct proc_maps_private *priv = priv_of(static_cast<struct seq_file *>(file->private_data));
	if (priv->mm)
		mmdrop(priv->mm);
	return seq_release_private(inode, file);
}
} // namespace

const struct file_operations proc_pid_maps_operations = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = pid_maps_open,
	.release = proc_map_release,
};
