// The mount listings of /proc/<pid>/: mounts, mountinfo and mountstats,
// one record per mount of the namespace as seen from the reader's root.
#include <kavro/errno.h>
#include <kavro/fs_struct.h>
#include <kavro/mount.h>
#include <kavro/mnt_namespace.h>
#include <kavro/namei.h>
#include <kavro/poll.h>
#include <kavro/proc_fs.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/task_struct.h>
#include <x86/page.h>
#include "mount.h"
#include "pseudo/proc_internal.h"

namespace {

// What one open listing holds: the namespace, the reader's root and the kind.
struct proc_mounts {
	struct mnt_namespace *ns;
	struct path root;
	int (*show)(struct seq_file *, struct vfsmount *);
};

const char DEV_ESCAPES[] = " \t\n\\#";
const char PATH_ESCAPES[] = " \t\n\\";

// Writes s with every character of esc as a backslash and three octal digits.
void seq_escape_set(struct seq_file *m, const char *s, const char *esc)
{
	for (; *s; s++) {
		bool special = false;
		for (const char *e = esc; *e; e++)
			special |= *e == *s;
		if (special)
			seq_printf(m, "\\%03o", static_cast<unsigned char>(*s));
		else
			seq_putc(m, *s);
	}
}

// A path name into a page, escaped onto m; 1 when it is not reachable from
// root (the record is skipped), a negative error otherwise.
int seq_path_name(struct seq_file *m, const struct path *path, const struct path *root)
{
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	char *p = root ? __d_path(path, root, page, PAGE_SIZE) : dentry_path_raw(path->dentry, page, PAGE_SIZE);
	int ret = 0;
	if (!p)
		ret = 1;
	else if (IS_ERR(p))
		m->count = m->size; // too long for a page: ask for a larger buffer
	else
		seq_escape_set(m, p, PATH_ESCAPES);
	kfree(page);
	return ret;
}

int show_path(struct seq_file *m, struct vfsmount *mnt)
{
	struct super_block *sb = mnt->mnt_sb;
	if (sb->s_op->show_path)
		return sb->s_op->show_path(m, mnt->mnt_root);
	const struct path path = {mnt, mnt->mnt_root};
	return seq_path_name(m, &path, nullptr);
}

void show_type(struct seq_file *m, struct super_block *sb) { seq_escape_set(m, sb->s_type->name, DEV_ESCAPES); }

int show_devname(struct seq_file *m, struct vfsmount *mnt)
{
	struct super_block *sb = mnt->mnt_sb;
	if (sb->s_op->show_devname)
		return sb->s_op->show_devname(m, mnt->mnt_root);
	const char *name = real_mount(mnt)->mnt_devname;
	seq_escape_set(m, name ? name : "none", DEV_ESCAPES);
	return 0;
}

void show_sb_opts(struct seq_file *m, struct super_block *sb)
{
	static const struct {
		unsigned long flag;
		const char *str;
	} opts[] = {{SBF_SYNCHRONOUS, ",sync"}, {SBF_DIRSYNC, ",dirsync"}, {SBF_MANDLOCK, ",mand"},
		    {SBF_LAZYTIME, ",lazytime"}};
	for (const auto &o : opts)
		if (sb->s_flags & o.flag)
			__seq_puts(m, o.str);
}

void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
	static const struct {
		int flag;
		const char *str;
	} opts[] = {{MNTF_NOSUID, ",nosuid"},        {MNTF_NODEV, ",nodev"},     {MNTF_NOEXEC, ",noexec"},
		    {MNTF_NOATIME, ",noatime"},      {MNTF_NODIRATIME, ",nodiratime"}, {MNTF_RELATIME, ",relatime"},
		    {MNTF_NOSYMFOLLOW, ",nosymfollow"}};
	for (const auto &o : opts)
		if (mnt->mnt_flags & o.flag)
			__seq_puts(m, o.str);
	if (mnt_idmap(mnt) != &nop_mnt_idmap)
		__seq_puts(m, ",idmapped");
}

int show_fs_options(struct seq_file *m, struct vfsmount *mnt)
{
	struct super_block *sb = mnt->mnt_sb;
	return sb->s_op->show_options ? sb->s_op->show_options(m, mnt->mnt_root) : 0;
}

struct proc_mounts *listing_of(struct seq_file *m) { return static_cast<struct proc_mounts *>(m->private_data); }

// The mount of the namespace with the smallest unique id at or above pos.
void *m_start(struct seq_file *m, s64 *pos)
{
	namespace_read_lock();
	struct mount *mnt;
	list_for_each_entry(mnt, &listing_of(m)->ns->list, mnt_list) {
		if (mnt->mnt_id_unique >= static_cast<u64>(*pos)) {
			*pos = static_cast<s64>(mnt->mnt_id_unique);
			return mnt;
		}
	}
	return nullptr;
}

void *m_next(struct seq_file *m, void *v, s64 *pos)
{
	struct mount *mnt = static_cast<struct mount *>(v);
	if (mnt->mnt_list.next == &listing_of(m)->ns->list) {
		*pos = static_cast<s64>(mnt->mnt_id_unique) + 1; // a restart does not repeat the last one
		return nullptr;
	}
	struct mount *next = list_entry(mnt->mnt_list.next, struct mount, mnt_list);
	*pos = static_cast<s64>(next->mnt_id_unique);
	return next;
}

void m_stop(struct seq_file *, void *) { namespace_read_unlock(); }

int m_show(struct seq_file *m, void *v)
{
	return listing_of(m)->show(m, &static_cast<struct mount *>(v)->mnt);
}

const struct seq_file_operations mounts_op = {m_start, m_stop, m_next, m_show};

int mounts_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_vfsmnt); }
int mountinfo_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_mountinfo);
}
int mountstats_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_vfsstat);
}

} // namespace

int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = listing_of(m);
	int err = show_devname(m, mnt);
	if (err)
		return err;
	seq_putc(m, ' ');
	const struct path mnt_path = {mnt, mnt->mnt_root};
	err = seq_path_name(m, &mnt_path, &p->root);
	if (err)
		return err;
	seq_putc(m, ' ');
	show_type(m, mnt->mnt_sb);
	__seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
	show_sb_opts(m, mnt->mnt_sb);
	show_mnt_opts(m, mnt);
	err = show_fs_options(m, mnt);
	if (err)
		return err;
	__seq_puts(m, " 0 0\n");
	return 0;
}

int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = listing_of(m);
	struct mount *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;
	seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
	int err = show_path(m, mnt);
	if (err)
		return err;
	seq_putc(m, ' ');
	const struct path mnt_path = {mnt, mnt->mnt_root};
	err = seq_path_name(m, &mnt_path, &p->root);
	if (err)
		return err;
	__seq_puts(m, (mnt->mnt_flags & MNTF_READONLY) ? " ro" : " rw");
	show_mnt_opts(m, mnt);
	if (mnt->mnt_flags & MNTF_SHARED)
		seq_printf(m, " shared:%i", r->mnt_group_id);
	if (r->mnt_master) {
		const int master = r->mnt_master->mnt_group_id;
		const int dom = get_dominating_id(r, &p->root);
		seq_printf(m, " master:%i", master);
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%i", dom);
	}
	if (mnt->mnt_flags & MNTF_UNBINDABLE)
		__seq_puts(m, " unbindable");
	__seq_puts(m, " - ");
	show_type(m, sb);
	seq_putc(m, ' ');
	err = show_devname(m, mnt);
	if (err)
		return err;
	__seq_puts(m, (sb->s_flags & SBF_RDONLY) ? " ro" : " rw");
	show_sb_opts(m, sb);
	err = show_fs_options(m, mnt);
	if (err)
		return err;
	seq_putc(m, '\n');
	return 0;
}

int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = listing_of(m);
	struct super_block *sb = mnt->mnt_sb;
	int err = 0;
	if (sb->s_op->show_devname) {
		__seq_puts(m, "device ");
		err = sb->s_op->show_devname(m, mnt->mnt_root);
		if (err)
			return err;
	} else if (real_mount(mnt)->mnt_devname) {
		__seq_puts(m, "device ");
		seq_escape_set(m, real_mount(mnt)->mnt_devname, DEV_ESCAPES);
	} else {
		__seq_puts(m, "no device");
	}
	__seq_puts(m, " mounted on ");
	const struct path mnt_path = {mnt, mnt->mnt_root};
	err = seq_path_name(m, &mnt_path, &p->root);
	if (err)
		return err;
	seq_putc(m, ' ');
	__seq_puts(m, "with fstype ");
	show_type(m, sb);
	if (sb->s_op->show_stats) {
		seq_putc(m, ' ');
		err = sb->s_op->show_stats(m, mnt->mnt_root);
	}
	seq_putc(m, '\n');
	return err;
}

int mounts_open_task(struct task_struct *task, struct file *file, int (*show)(struct seq_file *, struct vfsmount *))
{
	if (!task)
		return -EINVAL;
	// The listing holds the task's namespace for as long as it is open.
	struct mnt_namespace *ns = mntns_get(task);
	if (!ns)
		return -ENOENT;
	// A task without its own context (a kernel thread, process 1 before
	// its program) uses the first task's; one that has exited has none.
	struct fs_struct *fs = READ_ONCE(task->fs);
	if (!fs) {
		if (task->flags & PF_EXITING) {
			put_mnt_ns(ns);
			return -ENOENT;
		}
		fs = &init_fs;
	}
	struct proc_mounts *p = static_cast<struct proc_mounts *>(kzalloc(sizeof(*p), GFP_KERNEL));
	if (!p) {
		put_mnt_ns(ns);
		return -ENOMEM;
	}
	get_fs_root(fs, &p->root);
	p->ns = ns;
	p->show = show;
	const int ret = seq_open(file, &mounts_op);
	if (ret) {
		path_put(&p->root);
		put_mnt_ns(ns);
		kfree(p);
		return ret;
	}
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	m->private_data = p;
	m->poll_event = static_cast<int>(READ_ONCE(ns->event));
	return 0;
}

int mounts_open_common(struct inode *inode, struct file *file, int (*show)(struct seq_file *, struct vfsmount *))
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -EINVAL;
	const int ret = mounts_open_task(task, file, show);
	put_task_struct(task);
	return ret;
}

int mounts_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	struct proc_mounts *p = listing_of(m);
	path_put(&p->root);
	put_mnt_ns(p->ns);
	kfree(p);
	return seq_release(inode, file);
}

unsigned int mounts_poll(struct file *file, poll_table *wait)
{
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	struct mnt_namespace *ns = listing_of(m)->ns;
	poll_register_queue(file, &ns->poll, wait);
	const int event = static_cast<int>(READ_ONCE(ns->event));
	if (m->poll_event == event)
		return POLLIN | POLLRDNORM;
	m->poll_event = event;
	return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
}

const struct file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.poll = mounts_poll,
	.open = mounts_open,
	.release = mounts_release,
};

const struct file_operations proc_mountinfo_operations = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.poll = mounts_poll,
	.open = mountinfo_open,
	.release = mounts_release,
};

const struct file_operations proc_mountstats_operations = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = mountstats_open,
	.release = mounts_release,
};
