// procfs inodes, and the file operations through which every open file of
// a registered entry reaches its owner, counted so that removal can wait.
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/pid.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/slab.h>
#include <kavro/task_struct.h>

#include "proc_internal.h"

namespace {
struct kmem_cache *proc_inode_cachep;
struct kmem_cache *pde_opener_cache;

struct inode *proc_alloc_inode(struct super_block *sb)
{
	auto *ei = static_cast<struct proc_inode *>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
	if (!ei)
		return nullptr;
	ei->pid = nullptr;
	ei->fd = 0;
	ei->op.proc_get_link = nullptr;
	ei->pde = nullptr;
	ei->sysctl = nullptr;
	ei->sysctl_entry = nullptr;
	INIT_LIST_HEAD(&ei->sibling_inodes);
	return &ei->vfs_inode;
}

void proc_free_inode(struct inode *inode)
{
	struct proc_inode *ei = PROC_I(inode);
	if (ei->pid)
		put_pid(ei->pid);
	// A registered entry's inode held a reference on the entry.
	if (ei->pde)
		pde_put(ei->pde);
	kmem_cache_free(proc_inode_cachep, ei);
}

void proc_evict_inode(struct inode *inode)
{
	clear_inode(inode);
	struct sysctl_header *head = PROC_I(inode)->sysctl;
	if (head) {
		PROC_I(inode)->sysctl = nullptr;
		proc_sys_evict_inode(inode, head);
	}
}

void init_once(void *foo)
{
	struct proc_inode *ei = static_cast<struct proc_inode *>(foo);
	inode_init_once(&ei->vfs_inode);
}

// The wrappers: for a permanent entry they call the owner directly, for
// others only while the entry is not being removed.
template <typename R, typename Call> R pde_call(struct proc_dir_entry *pde, R gone, Call call)
{
	if (pde_is_permanent(pde))
		return call();
	if (!use_pde(pde))
		return gone;
	const R rv = call();
	unuse_pde(pde);
	return rv;
}

s64 proc_reg_llseek(struct file *file, s64 offset, int whence)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	return pde_call<s64>(pde, -EINVAL, [&]() -> s64 {
		if (pde->proc_ops->proc_lseek)
			return pde->proc_ops->proc_lseek(file, offset, whence);
		return default_llseek(file, offset, whence);
	});
}

ssize_t proc_reg_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct proc_dir_entry *pde = PDE(file_inode(iocb->ki_filp));
	return pde_call<ssize_t>(pde, -EIO, [&]() { return pde->proc_ops->proc_read_iter(iocb, iter); });
}

ssize_t proc_reg_read(struct file *file, char __user *buf, size_t count, s64 *ppos)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	return pde_call<ssize_t>(pde, -EIO, [&]() -> ssize_t {
		if (pde->proc_ops->proc_read)
			return pde->proc_ops->proc_read(file, buf, count, ppos);
		return -EIO;
	});
}

ssize_t proc_reg_write(struct file *file, const char __user *buf, size_t count, s64 *ppos)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	return pde_call<ssize_t>(pde, -EIO, [&]() -> ssize_t {
		if (pde->proc_ops->proc_write)
			return pde->proc_ops->proc_write(file, buf, count, ppos);
		return -EIO;
	});
}

// Readable and writable, normal data both ways.
constexpr unsigned int DEFAULT_POLLMASK = 0x145;

unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	return pde_call<unsigned int>(pde, DEFAULT_POLLMASK, [&]() -> unsigned int {
		if (pde->proc_ops->proc_poll)
			return pde->proc_ops->proc_poll(file, pts);
		return DEFAULT_POLLMASK;
	});
}

long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	return pde_call<long>(pde, -ENOTTY, [&]() -> long {
		if (pde->proc_ops->proc_ioctl)
			return pde->proc_ops->proc_ioctl(file, cmd, arg);
		return -ENOTTY;
	});
}

int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	return pde_call<int>(pde, -EIO, [&]() -> int {
		if (pde->proc_ops->proc_mmap)
			return pde->proc_ops->proc_mmap(file, vma);
		return -EIO;
	});
}

unsigned long proc_reg_get_unmapped_area(struct file *file, unsigned long orig_addr, unsigned long len,
					 unsigned long pgoff, unsigned long flags)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	return pde_call<unsigned long>(pde, static_cast<unsigned long>(-EIO), [&]() -> unsigned long {
		if (pde->proc_ops->proc_get_unmapped_area)
			return pde->proc_ops->proc_get_unmapped_area(file, orig_addr, len, pgoff, flags);
		return mm_get_unmapped_area(current->mm, file, orig_addr, len, pgoff, flags, 0);
	});
}

int proc_reg_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	int rv = 0;

	// Without a seek of their own, files are not seekable.
	if (!pde->proc_ops->proc_lseek)
		file->f_mode &= ~FM_SEEK;

	if (pde_is_permanent(pde))
		return pde->proc_ops->proc_open ? pde->proc_ops->proc_open(inode, file) : 0;

	if (!use_pde(pde))
		return -ENOENT;

	// Remember the file so that removal can release it while it is open.
	struct pde_opener *pdeo = nullptr;
	if (pde->proc_ops->proc_release) {
		pdeo = static_cast<struct pde_opener *>(kmem_cache_alloc(pde_opener_cache, GFP_KERNEL));
		if (!pdeo) {
			rv = -ENOMEM;
			goto out_unuse;
		}
	}
	if (pde->proc_ops->proc_open)
		rv = pde->proc_ops->proc_open(inode, file);
	if (pdeo) {
		if (rv == 0) {
			pdeo->file = file;
			pdeo->closing = false;
			pdeo->c = nullptr;
			spin_lock(&pde->pde_unload_lock);
			list_add(&pdeo->lh, &pde->pde_openers);
			spin_unlock(&pde->pde_unload_lock);
		} else {
			kmem_cache_free(pde_opener_cache, pdeo);
		}
	}
out_unuse:
	unuse_pde(pde);
	return rv;
}

int proc_reg_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	if (pde_is_permanent(pde))
		return pde->proc_ops->proc_release ? pde->proc_ops->proc_release(inode, file) : 0;
	if (pde->proc_ops->proc_release)
		proc_reg_close(pde, file);
	return 0;
}

const struct file_operations proc_reg_file_ops = {
	.llseek = proc_reg_llseek,
	.write = proc_reg_write,
	.read_iter = proc_reg_read_iter,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.get_unmapped_area = proc_reg_get_unmapped_area,
};

const struct file_operations proc_iter_file_ops_read = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.get_unmapped_area = proc_reg_get_unmapped_area,
};
} // namespace

const struct super_block_operations proc_sops = {
	.alloc_inode = proc_alloc_inode,
	.free_inode = proc_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = proc_evict_inode,
	.statfs = simple_statfs,
	.show_options = proc_show_options,
};

void pde_opener_free(struct pde_opener *pdeo) { kmem_cache_free(pde_opener_cache, pdeo); }

void proc_init_kmemcache(void)
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
					      SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, init_once);
	pde_opener_cache = kmem_cache_create("pde_opener", sizeof(struct pde_opener), 0, SLAB_PANIC, nullptr);
	proc_init_entries();
}

struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de)
{
	struct inode *inode = new_inode(sb);
	if (!inode) {
		pde_put(de);
		return nullptr;
	}
	inode->i_private = de->data;
	inode->i_ino = de->low_ino;
	simple_inode_init_ts(inode);
	PROC_I(inode)->pde = de;
	if (S_ISDIR(de->mode) && !de->proc_iops) {
		// A permanently empty directory: only a mount point.
		inode->i_mode = de->mode;
		make_empty_dir_inode(inode);
		return inode;
	}
	if (de->mode) {
		inode->i_mode = de->mode;
		inode->i_uid = de->uid;
		inode->i_gid = de->gid;
	}
	if (de->size)
		inode->i_size = de->size;
	if (de->nlink)
		set_nlink(inode, de->nlink);

	if (S_ISREG(inode->i_mode)) {
		inode->i_op = de->proc_iops;
		inode->i_fop = (de->flags & PROC_ENTRY_PROC_READ_ITER) ? &proc_reg_file_ops : &proc_iter_file_ops_read;
	} else if (S_ISDIR(inode->i_mode)) {
		inode->i_op = de->proc_iops;
		inode->i_fop = de->proc_dir_ops;
	} else if (S_ISLNK(inode->i_mode)) {
		inode->i_op = de->proc_iops;
		inode->i_fop = nullptr;
	} else {
		BUG();
	}
	return inode;
}
