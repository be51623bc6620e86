// The user-namespace files of a process: uid_map, gid_map, projid_map and
// setgroups. Each file stands for the namespace of the process's
// credentials when it was opened; writes go through the namespace's own
// rules with the opener's credentials.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/user_namespace.h>
#include "proc_internal.h"

namespace {
enum map_kind : int { UID_MAP, GID_MAP, PROJID_MAP };

struct userns_file {
	struct user_namespace *ns;
	// The namespace ids are shown in: the opener's, or the parent when it
	// is the target itself.
	struct user_namespace *seen_from;
	enum map_kind kind;
};

struct uid_gid_map *map_of(struct user_namespace *ns, enum map_kind kind)
{
	return kind == UID_MAP ? &ns->uid_map : kind == GID_MAP ? &ns->gid_map : &ns->projid_map;
}

int map_show(struct seq_file *m, void *)
{
	const auto *uf = static_cast<const struct userns_file *>(m->private_data);
	struct uid_gid_map *map = map_of(uf->ns, uf->kind);
	const u32 nr = __atomic_load_n(&map->nr_extents, __ATOMIC_ACQUIRE);
	const struct uid_gid_extent *ext = nr > UID_GID_MAP_MAX_BASE_EXTENTS ? map->forward : map->extent;
	for (u32 i = 0; i < nr; i++) {
		const u32 lower = map_id_up(map_of(uf->seen_from, uf->kind), ext[i].lower_first);
		seq_printf(m, "%10u %10u %10u\n", ext[i].first, lower, ext[i].count);
	}
	return 0;
}

int setgroups_show(struct seq_file *m, void *)
{
	const auto *uf = static_cast<const struct userns_file *>(m->private_data);
	seq_printf(m, "%s\n", (uf->ns->flags & USERNS_SETGROUPS_ALLOWED) ? "allow" : "deny");
	return 0;
}

int userns_open(struct inode *inode, struct file *file, enum map_kind kind, int (*show)(struct seq_file *, void *))
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	const struct cred *cred = get_task_cred(task);
	put_task_struct(task);
	auto *uf = static_cast<struct userns_file *>(kmalloc(sizeof(struct userns_file), GFP_KERNEL));
	if (!uf) {
		put_cred(cred);
		return -ENOMEM;
	}
	uf->ns = get_user_ns(cred->user_ns);
	put_cred(cred);
	struct user_namespace *seen = file->f_cred->user_ns;
	if (seen == uf->ns && seen->parent)
		seen = seen->parent;
	uf->seen_from = get_user_ns(seen);
	uf->kind = kind;
	const int ret = single_open(file, show, uf);
	if (ret) {
		put_user_ns(uf->seen_from);
		put_user_ns(uf->ns);
		kfree(uf);
	}
	return ret;
}

int userns_release(struct inode *inode, struct file *file)
{
	auto *uf = static_cast<struct userns_file *>(static_cast<struct seq_file *>(file->private_data)->private_data);
	put_user_ns(uf->seen_from);
	put_user_ns(uf->ns);
	kfree(uf);
	return single_release(inode, file);
}

// A write at position 0 of fewer than 4096 bytes (8 for setgroups).
ssize_t userns_write(struct file *file, const char __user *buf, size_t count, s64 *ppos, size_t limit)
{
	const auto *uf = static_cast<const struct userns_file *>(static_cast<struct seq_file *>(file->private_data)->private_data);
	if (*ppos != 0 || count >= limit)
		return -EINVAL;
	char *kbuf = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL));
	if (!kbuf)
		return -ENOMEM;
	long ret = -EFAULT;
	if (!copy_from_user(kbuf, buf, count)) {
		kbuf[count] = 0;
		if (limit == 8)
			ret = proc_setgroups_write(uf->ns, kbuf, count);
		else if (uf->kind == UID_MAP)
			ret = proc_uid_map_write(uf->ns, kbuf, count, file->f_cred);
		else if (uf->kind == GID_MAP)
			ret = proc_gid_map_write(uf->ns, kbuf, count, file->f_cred);
		else
			ret = proc_projid_map_write(uf->ns, kbuf, count, file->f_cred);
	}
	kfree(kbuf);
	if (ret > 0)
		*ppos = ret;
	return ret;
}

ssize_t map_write_op(struct file *file, const char __user *buf, size_t count, s64 *ppos)
{
	return userns_write(file, buf, count, ppos, 4096);
}
ssize_t setgroups_write_op(struct file *file, const char __user *buf, size_t count, s64 *ppos)
{
	return userns_write(file, buf, count, ppos, 8);
}

int uid_map_open(struct inode *inode, struct file *file) { return userns_open(inode, file, UID_MAP, map_show); }
int gid_map_open(struct inode *inode, struct file *file) { return userns_open(inode, file, GID_MAP, map_show); }
int projid_map_open(struct inode *inode, struct file *file) { return userns_open(inode, file, PROJID_MAP, map_show); }
int setgroups_open(struct inode *inode, struct file *file) { return userns_open(inode, file, UID_MAP, setgroups_show); }
} // namespace

const struct file_operations proc_uid_map_operations = {
	.llseek = seq_lseek, .write = map_write_op, .read_iter = seq_read_iter, .open = uid_map_open, .release = userns_release,
};
const struct file_operations proc_gid_map_operations = {
	.llseek = seq_lseek, .write = map_write_op, .read_iter = seq_read_iter, .open = gid_map_open, .release = userns_release,
};
const struct file_operations proc_projid_map_operations = {
	.llseek = seq_lseek, .write = map_write_op, .read_iter = seq_read_iter, .open = projid_map_open, .release = userns_release,
};
const struct file_operations proc_setgroups_operations = {
	.llseek = seq_lseek, .write = setgroups_write_op, .read_iter = seq_read_iter, .open = setgroups_open, .release = userns_release,
};
