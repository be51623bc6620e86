// Open-file objects: allocation with the system-wide limit, references, and
// the final release, deferred to task work or to a work item.
#include <kavro/errseq.h>
#include <kavro/eventpoll.h>
#include <kavro/cdev.h>
#include <kavro/capability.h>
#include <kavro/cpu.h>
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/fcntl.h>
#include <kavro/file.h>
#include <kavro/filelock.h>
#include <kavro/fsnotify.h>
#include <kavro/init.h>
#include <kavro/mmzone.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/percpu_counter.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/task_work.h>
#include <kavro/workqueue.h>

struct files_stat_struct files_stat = {0, 0, 8192};

namespace {

struct kmem_cache *filp_cachep;
struct percpu_counter nr_files;
unsigned long last_reported_files;
struct llist_head delayed_fput_list;
struct delayed_work_item delayed_fput_work;

void file_free(struct file *f)
{
	if (!(f->f_mode & FM_NO_ACCOUNT))
		percpu_counter_dec(&nr_files);
	put_cred(f->f_cred);
	file_f_owner_release(f);
	kmem_cache_free(filp_cachep, f);
}

void init_file(struct file *f, unsigned int flags, const struct cred *cred)
{
	f->f_cred = get_cred(cred);
	spin_lock_init(&f->f_lock);
	mutex_init(&f->f_pos_lock);
	f->f_flags = flags;
	f->f_mode = ((flags + 1) & O_ACCMODE) | (flags & O_NO_NOTIFY ? FM_NO_NOTIFY : 0);
	// The count goes last: a lockless reader may only take a reference on a ready file.
	__atomic_store_n(&f->f_count.counter, 1, __ATOMIC_RELEASE);
}

struct file *alloc_raw(unsigned int flags, const struct cred *cred)
{
	if (!filp_cachep)
		return ERR_PTR<struct file>(-ENOMEM);
	auto *f = static_cast<struct file *>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
	if (!f)
		return ERR_PTR<struct file>(-ENOMEM);
	init_file(f, flags, cred);
	return f;
}

// The final release of an opened file, in task context.
void __fput(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct vfsmount *mnt = file->f_path.mnt;
	struct inode *inode = file->f_inode;
	if (file->f_mode & FM_OPENED) {
		fsnotify_close(file);
		if (READ_ONCE(file->f_ep))
			eventpoll_release_file(file);
		locks_remove_file(file);
		if ((file->f_flags & O_ASYNC_NOTIFY) && file->f_op && file->f_op->fasync)
			file->f_op->fasync(-1, file, 0);
		if (file->f_op && file->f_op->release)
			file->f_op->release(inode, file);
		// The character device's reference that the open took.
		if (inode && S_ISCHR(inode->i_mode) && inode->i_cdev && !(file->f_mode & FM_PATH))
			cdev_put(inode->i_cdev);
		if ((file->f_mode & (FM_READ | FM_WRITE)) == FM_READ && !(file->f_mode & FM_PATH))
			i_readcount_dec(inode);
		if (file->f_mode & FM_WRITER) {
			if (inode)
				atomic_dec(&inode->i_writecount);
			if (mnt)
				mnt_drop_write(mnt);
		}
		// A tree copied by open_tree goes with its last descriptor unless it was attached.
		if (mnt && (file->f_mode & FM_NEED_UNMOUNT))
			dissolve_on_fput(mnt);
		if (dentry)
			dput(dentry);
		if (mnt)
			mntput(mnt);
	}
	file_free(file);
}

void ____fput(struct callback_head *work) { __fput(container_of(work, struct file, f_task_work)); }

void delayed_fput(struct work_item *)
{
	struct llist_node *node = llist_del_all(&delayed_fput_list);
	while (node) {
		struct llist_node *next = node->next;
		__fput(container_of(node, struct file, f_llist));
		node = next;
	}
}

// Drops a reference; true when it was the last and the file still needs its release.
bool put_ref(struct file *file)
{
	if (atomic_long_sub_return(1, &file->f_count) != 0)
		return false;
	if (!(file->f_mode & (FM_OPENED | FM_BACKING))) {
		file_free(file);
		return false;
	}
	return true;
}

} // namespace

unsigned int iocb_flags_of(unsigned int open_flags)
{
	unsigned int r = 0;
	if (open_flags & O_APPEND)
		r |= KIO_APPEND;
	if (open_flags & O_DIRECT)
		r |= KIO_DIRECT;
	if (open_flags & O_DSYNC)
		r |= KIO_DSYNC;
	if (open_flags & O_FULL_SYNC)
		r |= KIO_SYNC;
	return r;
}

unsigned long get_max_files(void) { return files_stat.max_files; }

long get_nr_files(void) { return filp_cachep ? percpu_counter_read_positive(&nr_files) : 0; }

struct file *alloc_empty_file(unsigned int flags, const struct cred *cred)
{
	const long nr = get_nr_files();
	if (static_cast<unsigned long>(nr) >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
		if (static_cast<unsigned long>(percpu_counter_sum_positive(&nr_files)) >= files_stat.max_files) {
			if (static_cast<unsigned long>(nr) > last_reported_files) {
				pr_info("VFS: file-max limit %lu reached\n", files_stat.max_files);
				last_reported_files = nr;
			}
			return ERR_PTR<struct file>(-ENFILE);
		}
	}
	struct file *f = alloc_raw(flags, cred);
	if (!IS_ERR(f))
		percpu_counter_inc(&nr_files);
	return f;
}

struct file *alloc_empty_file_noaccount(unsigned int flags, const struct cred *cred)
{
	struct file *f = alloc_raw(flags, cred);
	if (!IS_ERR(f))
		f->f_mode |= FM_NO_ACCOUNT;
	return f;
}

void file_init_path(struct file *file, const struct path *path, const struct file_operations *fop)
{
	file->f_path = *path;
	file->f_inode = path->dentry->d_inode;
	file->f_mapping = file->f_inode ? file->f_inode->i_mapping : nullptr;
	if (file->f_mapping)
		file->f_wb_err = errseq_sample(&file->f_mapping->error_seq);
	if (file->f_mapping)
		file_ra_state_init(file_ra(file), file->f_mapping);
	if (fop->llseek)
		file->f_mode |= FM_SEEK;
	if ((file->f_mode & FM_READ) && (fop->read || fop->read_iter))
		file->f_mode |= FM_CAN_READ;
	if ((file->f_mode & FM_WRITE) && (fop->write || fop->write_iter))
		file->f_mode |= FM_CAN_WRITE;
	file->f_op = fop;
	file->f_iocb_flags = iocb_flags_of(file->f_flags);
	file->f_mode |= FM_OPENED;
	if ((file->f_mode & (FM_READ | FM_WRITE)) == FM_READ)
		i_readcount_inc(file->f_inode);
}

struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name, unsigned int flags,
			       const struct file_operations *fops)
{
	struct qstr this_name = QSTR_INIT(name, static_cast<u32>(strlen(name)));
	struct path path;
	path.dentry = d_alloc_pseudo(mnt->mnt_sb, &this_name);
	if (!path.dentry)
		return ERR_PTR<struct file>(-ENOMEM);
	path.mnt = mntget(mnt);
	d_instantiate(path.dentry, inode);
	struct file *file = alloc_empty_file(flags, current_cred());
	if (IS_ERR(file)) {
		ihold(inode);
		path_put(&path);
		return file;
	}
	file_init_path(file, &path, fops);
	return file;
}

struct file *alloc_file_clone(struct file *base, unsigned int flags, const struct file_operations *fops)
{
	struct file *f = alloc_empty_file(flags, current_cred());
	if (IS_ERR(f))
		return f;
	file_init_path(f, &base->f_path, fops);
	path_get(&base->f_path);
	f->f_mapping = base->f_mapping;
	return f;
}

void fput(struct file *file)
{
	if (!put_ref(file))
		return;
	struct task_struct *task = current;
	if (!in_interrupt() && !(task->flags & PF_KTHREAD)) {
		file->f_task_work.func = ____fput;
		if (!task_work_add(task, &file->f_task_work, TWA_RESUME))
			return;
	}
	if (llist_add(&file->f_llist, &delayed_fput_list))
		schedule_delayed_work(&delayed_fput_work, 1);
}

void __fput_sync(struct file *file)
{
	if (put_ref(file))
		__fput(file);
}

void flush_delayed_fput(void) { delayed_fput(nullptr); }

void __init files_init(void)
{
	struct kmem_cache_args args = {};
	args.freeptr_offset = offsetof(struct file, f_llist);
	args.use_freeptr_offset = true;
	filp_cachep = __kmem_cache_create_args("filp", sizeof(struct file), &args,
					       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_TYPESAFE_BY_RCU);
	percpu_counter_init(&nr_files, 0, GFP_KERNEL);
	INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
}

void __init files_maxfiles_init(void)
{
	const unsigned long total = totalram_pages();
	unsigned long reserve = (total - nr_free_pages()) * 3 / 2;
	if (reserve > total - 1)
		reserve = total - 1;
	unsigned long n = (total - reserve) * 4 / 10;
	files_stat.max_files = n > 8192 ? n : 8192;
}
