// The mount listings in /proc/<pid>: mounts, mountinfo and mountstats,
// sequence files over the namespace's mounts in unique-id order, as seen
// from the reader's root.
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_struct.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/string_helpers.h>
#include <kavro/task_struct.h>

#include "internal.h"
#include "pseudo/proc_internal.h"

namespace {
const char DEV_ESC[] = " \t\n\\#";
const char PATH_ESC[] = " \t\n\\";

struct proc_mounts {
	struct path root;
	int (*show)(struct seq_file *, struct vfsmount *);
};

struct proc_mounts *mounts_of(struct seq_file *m) { return static_cast<struct proc_mounts *>(m->private_data); }

void mangle(struct seq_file *m, const char *s, const char *esc)
{
	seq_escape_mem(m, s, strlen(s), ESCAPE_OCTAL, esc);
}

void show_type(struct seq_file *m, struct super_block *sb) { mangle(m, sb->s_type->name, DEV_ESC); }

void show_sb_opts(struct seq_file *m, struct super_block *sb)
{
	static const struct {
		unsigned long flag;
		const char *str;
	} fs_opts[] = {{SBF_SYNCHRONOUS, ",sync"}, {SBF_DIRSYNC, ",dirsync"}, {SBF_MANDLOCK, ",mand"},
		       {SBF_LAZYTIME, ",lazytime"}};
	for (const auto &o : fs_opts)
		if (sb->s_flags & o.flag)
			seq_puts(m, o.str);
}

void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
	static const struct {
		int flag;
		const char *str;
	} mnt_opts[] = {{MNTF_NOSUID, ",nosuid"},	{MNTF_NODEV, ",nodev"},	    {MNTF_NOEXEC, ",noexec"},
			{MNTF_NOATIME, ",noatime"},	{MNTF_NODIRATIME, ",nodiratime"}, {MNTF_RELATIME, ",relatime"},
			{MNTF_NOSYMFOLLOW, ",nosymfollow"}};
	for (const auto &o : mnt_opts)
		if (mnt->mnt_flags & o.flag)
			seq_puts(m, o.str);
}

// The device a mount shows: the file system's own answer, or its name.
int show_devname(struct seq_file *m, struct vfsmount *mnt)
{
	struct super_block *sb = mnt->mnt_sb;
	if (sb->s_op->show_devname)
		return sb->s_op->show_devname(m, mnt->mnt_root);
	const char *name = mnt_devname(mnt);
	mangle(m, name ? name : "none", DEV_ESC);
	return 0;
}

int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = mounts_of(m);
	struct super_block *sb = mnt->mnt_sb;
	struct path mnt_path = {mnt, mnt->mnt_root};
	int err = show_devname(m, mnt);
	if (err)
		return err;
	seq_putc(m, ' ');
	// A mount outside the reader's root is not listed.
	err = seq_path_root(m, &mnt_path, &p->root, PATH_ESC);
	if (err)
		return err;
	seq_putc(m, ' ');
	show_type(m, sb);
	seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
	show_sb_opts(m, sb);
	show_mnt_opts(m, mnt);
	if (sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt->mnt_root);
	seq_puts(m, " 0 0\n");
	return err;
}

int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = mounts_of(m);
	struct super_block *sb = mnt->mnt_sb;
	struct path mnt_path = {mnt, mnt->mnt_root};
	int id;
	u64 unique;
	mnt_ids(mnt, &id, &unique);
	seq_printf(m, "%i %i %u:%u ", id, mnt_parent_id(mnt), MAJOR(sb->s_dev), MINOR(sb->s_dev));
	int err = 0;
	if (sb->s_op->show_path) {
		err = sb->s_op->show_path(m, mnt->mnt_root);
		if (err)
			return err;
	} else {
		seq_dentry(m, mnt->mnt_root, PATH_ESC);
	}
	seq_putc(m, ' ');
	err = seq_path_root(m, &mnt_path, &p->root, PATH_ESC);
	if (err)
		return err;
	seq_puts(m, (mnt->mnt_flags & MNTF_READONLY) ? " ro" : " rw");
	show_mnt_opts(m, mnt);
	seq_puts(m, " - ");
	show_type(m, sb);
	seq_putc(m, ' ');
	err = show_devname(m, mnt);
	if (err)
		return err;
	seq_puts(m, (sb->s_flags & SBF_RDONLY) ? " ro" : " rw");
	show_sb_opts(m, sb);
	if (sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt->mnt_root);
	seq_putc(m, '\n');
	return err;
}

int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = mounts_of(m);
	struct super_block *sb = mnt->mnt_sb;
	struct path mnt_path = {mnt, mnt->mnt_root};
	int err = 0;
	if (sb->s_op->show_devname) {
		seq_puts(m, "device ");
		err = sb->s_op->show_devname(m, mnt->mnt_root);
	} else if (const char *name = mnt_devname(mnt)) {
		seq_puts(m, "device ");
		mangle(m, name, DEV_ESC);
	} else {
		seq_puts(m, "no device");
	}
	if (err)
		return err;
	seq_puts(m, " mounted on ");
	err = seq_path_root(m, &mnt_path, &p->root, PATH_ESC);
	if (err)
		return err;
	seq_putc(m, ' ');
	seq_puts(m, "with fstype ");
	show_type(m, sb);
	if (sb->s_op->show_stats) {
		seq_putc(m, ' ');
		err = sb->s_op->show_stats(m, mnt->mnt_root);
	}
	seq_putc(m, '\n');
	return err;
}

void *m_start(struct seq_file *m, s64 *pos)
{
	mount_listing_lock();
	u64 id = static_cast<u64>(*pos);
	struct vfsmount *mnt = mount_listing_next(&id);
	if (mnt)
		*pos = static_cast<s64>(id);
	return mnt;
}

void *m_next(struct seq_file *m, void *v, s64 *pos)
{
	u64 id = static_cast<u64>(*pos) + 1;
	struct vfsmount *mnt = mount_listing_next(&id);
	// At the end the position passes the last mount, so a restart does not
	// show it again.
	*pos = static_cast<s64>(mnt ? id : static_cast<u64>(*pos) + 1);
	return mnt;
}

void m_stop(struct seq_file *m, void *) { mount_listing_unlock(); }

int m_show(struct seq_file *m, void *v) { return mounts_of(m)->show(m, static_cast<struct vfsmount *>(v)); }

const struct seq_file_operations mounts_op = {m_start, m_stop, m_next, m_show};

int mounts_open_common(struct inode *inode, struct file *file, int (*show)(struct seq_file *, struct vfsmount *))
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -EINVAL;
	struct path root;
	bool have_root = false;
	const unsigned long flags = proc_task_lock(task);
	if (task->fs) {
		get_fs_root(task->fs, &root);
		have_root = true;
	}
	proc_task_unlock(task, flags);
	put_task_struct(task);
	// A task without a context of its own sees from the first task's root.
	if (!have_root)
		get_fs_root(&init_fs, &root);
	auto *p = static_cast<struct proc_mounts *>(__seq_open_private(file, &mounts_op, sizeof(struct proc_mounts)));
	if (!p) {
		path_put(&root);
		return -ENOMEM;
	}
	p->root = root;
	p->show = show;
	return 0;
}

int mounts_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_vfsmnt); }
int mountinfo_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_mountinfo); }
int mountstats_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_vfsstat); }

int mounts_release(struct inode *inode, struct file *file)
{
	struct proc_mounts *p = mounts_of(static_cast<struct seq_file *>(file->private_data));
	path_put(&p->root);
	return seq_release_private(inode, file);
}
} // namespace

const struct file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = mounts_open,
	.release = mounts_release,
};

const struct file_operations proc_mountinfo_operations = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = mountinfo_open,
	.release = mounts_release,
};

const struct file_operations proc_mountstats_operations = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = mountstats_open,
	.release = mounts_release,
};
