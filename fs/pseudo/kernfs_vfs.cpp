// The VFS face of kernfs: a super block per tree and tag, inodes and
// dentries made on demand from nodes, directory listings by hash, link
// targets as relative paths, and open files whose every call into the
// owner's operations holds an active reference of the node.
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/kernfs.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/readdir.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/stat.h>
#include <kavro/string.h>
#include <kavro/uio.h>
#include <kavro/wait.h>
#include <x86/page.h>

#include "kernfs_internal.h"

// The record of a node's open files.
struct kernfs_open_node {
	struct rcu_callback rcu;
	atomic_t event;
	struct wait_queue_head poll;
	struct list_head files;
	unsigned int nr_mmapped;
	unsigned int nr_to_release;
};

namespace {
struct kernfs_super_info {
	struct super_block *sb;
	struct kernfs_root *root;
	const void *ns;
	struct list_head node;
};

DEFINE_MUTEX(kernfs_open_file_mutex);

struct kernfs_super_info *kernfs_info(struct super_block *sb)
{
	return static_cast<struct kernfs_super_info *>(sb->s_fs_info);
}

// The tag lookups in dir use on this super block.
const void *dir_ns(struct kernfs_node *dir, struct super_block *sb)
{
	return kernfs_ns_enabled(dir) ? kernfs_info(sb)->ns : nullptr;
}

extern const struct inode_operations kernfs_dir_iops;
extern const struct inode_operations kernfs_file_iops;
extern const struct inode_operations kernfs_symlink_iops;
extern const struct file_operations kernfs_dir_fops;
extern const struct file_operations kernfs_file_fops;

void kernfs_refresh_inode(struct kernfs_node *kn, struct inode *inode)
{
	inode->i_mode = kn->mode;
	if (kn->iattr) {
		inode->i_uid = kn->iattr->ia_uid;
		inode->i_gid = kn->iattr->ia_gid;
		inode->i_atime = kn->iattr->ia_atime;
		inode->i_mtime = kn->iattr->ia_mtime;
		inode->i_ctime = kn->iattr->ia_ctime;
	}
	if (kernfs_type(kn) == KERNFS_DIR)
		set_nlink(inode, static_cast<unsigned int>(kn->dir.subdirs + 2));
}

struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn)
{
	struct inode *inode = iget_locked(sb, static_cast<u32>(kn->id));
	if (!inode || !(inode->i_state & INS_NEW))
		return inode;
	kernfs_get(kn);
	inode->i_private = kn;
	inode->i_op = &kernfs_file_iops;
	inode->i_generation = static_cast<u32>(kn->id >> 32);
	inode->i_mode = kn->mode;
	simple_inode_init_ts(inode);
	kernfs_refresh_inode(kn, inode);
	switch (kernfs_type(kn)) {
	case KERNFS_DIR:
		inode->i_op = &kernfs_dir_iops;
		inode->i_fop = &kernfs_dir_fops;
		if (kn->flags & KERNFS_EMPTY_DIR)
			make_empty_dir_inode(inode);
		break;
	case KERNFS_FILE:
		inode->i_size = kn->attr.size;
		inode->i_fop = &kernfs_file_fops;
		break;
	case KERNFS_LINK:
		inode->i_op = &kernfs_symlink_iops;
		break;
	default:
		BUG();
	}
	unlock_new_inode(inode);
	return inode;
}

void kernfs_evict_inode(struct inode *inode)
{
	struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
	clear_inode(inode);
	kernfs_put(kn);
}

int kernfs_sop_show_options(struct seq_file *, struct dentry *) { return 0; }

const struct super_block_operations kernfs_sops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = kernfs_evict_inode,
	.statfs = simple_statfs,
	.show_options = kernfs_sop_show_options,
};

int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & WF_RCU)
		return -ECHILD;
	struct kernfs_node *parent = kernfs_node_from_dentry(dentry->d_parent);
	// A negative entry holds while its directory's children stay the same.
	if (d_really_is_negative(dentry)) {
		if (parent) {
			const unsigned long rev = reinterpret_cast<unsigned long>(dentry->d_fsdata);
			if (parent->dir.rev != rev)
				return 0;
		}
		return 1;
	}
	struct kernfs_node *kn = kernfs_node_from_dentry(dentry);
	struct kernfs_root *root = kernfs_root_of(kn);
	down_read(&root->kernfs_rwsem);
	bool valid = kernfs_active(kn) && kn->parent == parent &&
		     !strcmp(reinterpret_cast<const char *>(dentry->d_name.name), kn->name) &&
		     !(kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_info(dentry->d_sb)->ns != kn->ns);
	up_read(&root->kernfs_rwsem);
	return valid;
}

const struct dentry_operations kernfs_dops = {.d_revalidate = kernfs_dop_revalidate};

struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct kernfs_node *parent = static_cast<struct kernfs_node *>(dir->i_private);
	struct kernfs_root *root = kernfs_root_of(parent);
	struct inode *inode = nullptr;
	down_read(&root->kernfs_rwsem);
	const void *ns = dir_ns(parent, dir->i_sb);
	struct kernfs_node *kn = kernfs_find_ns(parent, reinterpret_cast<const char *>(dentry->d_name.name), ns);
	if (kn) {
		// An inactive node stays invisible and is not cached as absent.
		if (!kernfs_active(kn)) {
			up_read(&root->kernfs_rwsem);
			return nullptr;
		}
		inode = kernfs_get_inode(dir->i_sb, kn);
		if (!inode) {
			up_read(&root->kernfs_rwsem);
			return ERR_PTR<struct dentry>(-ENOMEM);
		}
	}
	if (!kn)
		dentry->d_fsdata = reinterpret_cast<void *>(parent->dir.rev);
	up_read(&root->kernfs_rwsem);
	return d_splice_alias(inode, dentry);
}

int kernfs_iop_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		       unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
	struct kernfs_root *root = kernfs_root_of(kn);
	down_read(&root->kernfs_iattr_rwsem);
	kernfs_refresh_inode(kn, inode);
	generic_fillattr(idmap, request_mask, inode, stat);
	up_read(&root->kernfs_iattr_rwsem);
	return 0;
}

int kernfs_iop_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	if (mask & ACC_NOT_BLOCK)
		return -ECHILD;
	struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
	struct kernfs_root *root = kernfs_root_of(kn);
	down_read(&root->kernfs_iattr_rwsem);
	kernfs_refresh_inode(kn, inode);
	const int ret = generic_permission(idmap, inode, mask);
	up_read(&root->kernfs_iattr_rwsem);
	return ret;
}

int kernfs_iop_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct attr_change *iattr)
{
	struct inode *inode = d_inode(dentry);
	struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
	if (!kn)
		return -EINVAL;
	struct kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	int error = setattr_prepare(idmap, dentry, iattr);
	if (!error) {
		struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
		if (!attrs) {
			error = -ENOMEM;
		} else {
			setattr_copy(idmap, inode, iattr);
			attrs->ia_uid = inode->i_uid;
			attrs->ia_gid = inode->i_gid;
			attrs->ia_atime = inode->i_atime;
			attrs->ia_mtime = inode->i_mtime;
			attrs->ia_ctime = inode->i_ctime;
			if (iattr->ia_valid & AC_MODE)
				kn->mode = inode->i_mode;
		}
	}
	up_write(&root->kernfs_iattr_rwsem);
	return error;
}

// The relative path from the link's directory to its target.
int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path)
{
	char *s = path;
	int len = 0;
	struct kernfs_node *base = parent;
	// Up to the first ancestor shared with the target.
	while (base->parent) {
		struct kernfs_node *kn = target->parent;
		while (kn->parent && base != kn)
			kn = kn->parent;
		if (base == kn)
			break;
		if ((s - path) + 3 >= static_cast<int>(PAGE_SIZE))
			return -ENAMETOOLONG;
		strcpy(s, "../");
		s += 3;
		base = base->parent;
	}
	// Then down to the target, names filled in from the end.
	for (struct kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent)
		len += static_cast<int>(strlen(kn->name)) + 1;
	if (len < 2)
		return -EINVAL;
	len--;
	if ((s - path) + len >= static_cast<int>(PAGE_SIZE))
		return -ENAMETOOLONG;
	for (struct kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent) {
		const int slen = static_cast<int>(strlen(kn->name));
		len -= slen;
		memcpy(s + len, kn->name, static_cast<size_t>(slen));
		if (len)
			s[--len] = '/';
	}
	return 0;
}

void kfree_link_buf(void *p) { kfree(p); }

const char *kernfs_iop_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	if (!dentry)
		return ERR_PTR<const char>(-ECHILD);
	char *body = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!body)
		return ERR_PTR<const char>(-ENOMEM);
	struct kernfs_node *kn = kernfs_node_from_dentry(dentry);
	struct kernfs_root *root = kernfs_root_of(kn);
	down_read(&root->kernfs_rwsem);
	const int error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, body);
	up_read(&root->kernfs_rwsem);
	if (error < 0) {
		kfree(body);
		return ERR_PTR<const char>(error);
	}
	set_delayed_call(done, kfree_link_buf, body);
	return body;
}

// Directory listing: the position is the hash of the next child to show.
struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent, s64 hash, struct kernfs_node *pos)
{
	if (pos) {
		const bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
		kernfs_put(pos);
		if (!valid)
			pos = nullptr;
	}
	if (!pos && hash > 1 && hash < 0x7fffffff) {
		struct rb_node *node = parent->dir.children.rb_node;
		while (node) {
			pos = rb_entry(node, struct kernfs_node, rb);
			if (static_cast<unsigned int>(hash) < pos->hash)
				node = node->left;
			else if (static_cast<unsigned int>(hash) > pos->hash)
				node = node->right;
			else
				break;
		}
	}
	// Skip inactive nodes and those of another tag.
	while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
		struct rb_node *node = rb_next(&pos->rb);
		pos = node ? rb_entry(node, struct kernfs_node, rb) : nullptr;
	}
	return pos;
}

struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent, s64 hash,
					struct kernfs_node *pos)
{
	pos = kernfs_dir_pos(ns, parent, hash, pos);
	if (pos) {
		do {
			struct rb_node *node = rb_next(&pos->rb);
			pos = node ? rb_entry(node, struct kernfs_node, rb) : nullptr;
		} while (pos && (!kernfs_active(pos) || pos->ns != ns));
	}
	return pos;
}

int kernfs_fop_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct kernfs_node *parent = kernfs_node_from_dentry(dentry);
	struct kernfs_node *pos = static_cast<struct kernfs_node *>(file->private_data);
	struct kernfs_root *root = kernfs_root_of(parent);
	if (!dir_emit_dots(file, ctx))
		return 0;
	down_read(&root->kernfs_rwsem);
	const void *ns = dir_ns(parent, dentry->d_sb);
	for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos); pos;
	     pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
		const char *name = pos->name;
		const unsigned int type = pos->mode >> 12;
		const int len = static_cast<int>(strlen(name));
		const u64 ino = static_cast<u32>(pos->id);
		ctx->pos = pos->hash;
		file->private_data = pos;
		kernfs_get(pos);
		up_read(&root->kernfs_rwsem);
		if (!dir_emit(ctx, name, len, ino, type))
			return 0;
		down_read(&root->kernfs_rwsem);
	}
	up_read(&root->kernfs_rwsem);
	file->private_data = nullptr;
	ctx->pos = 0x7fffffff; // the end
	return 0;
}

int kernfs_dir_fop_release(struct inode *, struct file *filp)
{
	kernfs_put(static_cast<struct kernfs_node *>(filp->private_data));
	return 0;
}

const struct inode_operations kernfs_dir_iops = {
	.lookup = kernfs_iop_lookup,
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
};

const struct inode_operations kernfs_file_iops = {
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
};

const struct inode_operations kernfs_symlink_iops = {
	.get_link = kernfs_iop_get_link,
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
};

const struct file_operations kernfs_dir_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = kernfs_fop_readdir,
	.release = kernfs_dir_fop_release,
};

// Open files.
struct kernfs_open_file *kernfs_of(struct file *file)
{
	return static_cast<struct kernfs_open_file *>(static_cast<struct seq_file *>(file->private_data)->private_data);
}

const struct kernfs_file_operations *kernfs_ops(struct kernfs_node *kn) { return kn->attr.ops; }

// An active reference for an open file: none once it was released.
bool kernfs_get_active_of(struct kernfs_open_file *of)
{
	if (unlikely(of->released) || !kernfs_get_active(of->kn))
		return false;
	return true;
}

void *kernfs_seq_start(struct seq_file *sf, s64 *ppos)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_data);
	mutex_lock(&of->mutex);
	if (!kernfs_get_active_of(of))
		return ERR_PTR<void>(-ENODEV);
	const struct kernfs_file_operations *ops = kernfs_ops(of->kn);
	if (ops->seq_start) {
		void *next = ops->seq_start(sf, ppos);
		if (next == ERR_PTR<void>(-ENODEV))
			kernfs_put_active(of->kn);
		return next;
	}
	return *ppos ? nullptr : SEQ_START_TOKEN;
}

void *kernfs_seq_next(struct seq_file *sf, void *v, s64 *ppos)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_data);
	const struct kernfs_file_operations *ops = kernfs_ops(of->kn);
	if (ops->seq_next) {
		void *next = ops->seq_next(sf, v, ppos);
		if (next == ERR_PTR<void>(-ENODEV))
			kernfs_put_active(of->kn);
		return next;
	}
	++*ppos;
	return nullptr;
}

void kernfs_seq_stop(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_data);
	if (v != ERR_PTR<void>(-ENODEV)) {
		const struct kernfs_file_operations *ops = kernfs_ops(of->kn);
		if (ops->seq_stop)
			ops->seq_stop(sf, v);
		kernfs_put_active(of->kn);
	}
	mutex_unlock(&of->mutex);
}

int kernfs_seq_show(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_data);
	if (of->kn->attr.open)
		of->event = atomic_read(&of->kn->attr.open->event);
	return kernfs_ops(of->kn)->seq_show(sf, v);
}

const struct seq_file_operations kernfs_seq_ops = {kernfs_seq_start, kernfs_seq_stop, kernfs_seq_next,
						   kernfs_seq_show};
const struct seq_file_operations kernfs_no_seq_ops = {nullptr, nullptr, nullptr, nullptr};

ssize_t kernfs_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct kernfs_open_file *of = kernfs_of(iocb->ki_filp);
	ssize_t len = static_cast<ssize_t>(iov_iter_count(iter) < PAGE_SIZE ? iov_iter_count(iter) : PAGE_SIZE);
	char *buf;
	if (of->prealloc_buf) {
		mutex_lock(&of->prealloc_mutex);
		buf = of->prealloc_buf;
	} else {
		buf = static_cast<char *>(kmalloc(static_cast<size_t>(len), GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
	}
	mutex_lock(&of->mutex);
	if (!kernfs_get_active_of(of)) {
		len = -ENODEV;
		mutex_unlock(&of->mutex);
		goto out_free;
	}
	if (of->kn->attr.open)
		of->event = atomic_read(&of->kn->attr.open->event);
	{
		const struct kernfs_file_operations *ops = kernfs_ops(of->kn);
		len = ops->read ? ops->read(of, buf, static_cast<size_t>(len), iocb->ki_pos) : -EINVAL;
	}
	kernfs_put_active(of->kn);
	mutex_unlock(&of->mutex);
	if (len < 0)
		goto out_free;
	if (_copy_to_iter(buf, static_cast<size_t>(len), iter) != static_cast<size_t>(len)) {
		len = -EFAULT;
		goto out_free;
	}
	iocb->ki_pos += len;
out_free:
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->prealloc_mutex);
	else
		kfree(buf);
	return len;
}

ssize_t kernfs_fop_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	if (kernfs_of(iocb->ki_filp)->kn->flags & KERNFS_HAS_SEQ_SHOW)
		return seq_read_iter(iocb, iter);
	return kernfs_file_read_iter(iocb, iter);
}

ssize_t kernfs_fop_write_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct kernfs_open_file *of = kernfs_of(iocb->ki_filp);
	ssize_t len = static_cast<ssize_t>(iov_iter_count(iter));
	if (of->atomic_write_len) {
		if (static_cast<size_t>(len) > of->atomic_write_len)
			return -E2BIG;
	} else if (len > static_cast<ssize_t>(PAGE_SIZE)) {
		len = PAGE_SIZE;
	}
	char *buf;
	if (of->prealloc_buf) {
		mutex_lock(&of->prealloc_mutex);
		buf = of->prealloc_buf;
	} else {
		buf = static_cast<char *>(kmalloc(static_cast<size_t>(len) + 1, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
	}
	if (_copy_from_iter(buf, static_cast<size_t>(len), iter) != static_cast<size_t>(len)) {
		len = -EFAULT;
		goto out_free;
	}
	buf[len] = '\0';
	mutex_lock(&of->mutex);
	if (!kernfs_get_active_of(of)) {
		mutex_unlock(&of->mutex);
		len = -ENODEV;
		goto out_free;
	}
	{
		const struct kernfs_file_operations *ops = kernfs_ops(of->kn);
		len = ops->write ? ops->write(of, buf, static_cast<size_t>(len), iocb->ki_pos) : -EINVAL;
	}
	kernfs_put_active(of->kn);
	mutex_unlock(&of->mutex);
	if (len > 0)
		iocb->ki_pos += len;
out_free:
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->prealloc_mutex);
	else
		kfree(buf);
	return len;
}

s64 kernfs_fop_llseek(struct file *file, s64 offset, int whence)
{
	struct kernfs_open_file *of = kernfs_of(file);
	mutex_lock(&of->mutex);
	s64 ret;
	if (!kernfs_get_active_of(of)) {
		ret = -ENODEV;
	} else {
		const struct kernfs_file_operations *ops = kernfs_ops(of->kn);
		ret = ops->llseek ? ops->llseek(of, offset, whence) : generic_file_llseek(file, offset, whence);
		kernfs_put_active(of->kn);
	}
	mutex_unlock(&of->mutex);
	return ret;
}

unsigned int kernfs_fop_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct kernfs_open_file *of = kernfs_of(filp);
	struct kernfs_node *kn = of->kn;
	if (!kernfs_get_active_of(of))
		return 0x14f; // readable, writable, error and priority
	unsigned int ret;
	const struct kernfs_file_operations *ops = kernfs_ops(kn);
	if (ops->poll) {
		ret = ops->poll(of, wait);
	} else {
		struct kernfs_open_node *on = kn->attr.open;
		poll_wait(filp, &on->poll, wait);
		ret = of->event != atomic_read(&on->event) ? 0x14f : 0x145;
	}
	kernfs_put_active(kn);
	return ret;
}

// Links the open file into its node's open-node record.
int kernfs_get_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	mutex_lock(&kernfs_open_file_mutex);
	struct kernfs_open_node *on = kn->attr.open;
	if (!on) {
		on = static_cast<struct kernfs_open_node *>(kzalloc(sizeof(*on), GFP_KERNEL));
		if (!on) {
			mutex_unlock(&kernfs_open_file_mutex);
			return -ENOMEM;
		}
		atomic_set(&on->event, 1);
		init_waitqueue_head(&on->poll);
		INIT_LIST_HEAD(&on->files);
		kn->attr.open = on;
	}
	list_add_tail(&of->list, &on->files);
	if (kn->flags & KERNFS_HAS_RELEASE)
		on->nr_to_release++;
	mutex_unlock(&kernfs_open_file_mutex);
	return 0;
}

void kernfs_free_open_node(struct rcu_callback *rcu) { kfree(container_of(rcu, struct kernfs_open_node, rcu)); }

void kernfs_unlink_open_file(struct kernfs_node *kn, struct kernfs_open_file *of, bool open_failed)
{
	mutex_lock(&kernfs_open_file_mutex);
	struct kernfs_open_node *on = kn->attr.open;
	if (on) {
		if ((kn->flags & KERNFS_HAS_RELEASE) && open_failed)
			on->nr_to_release--;
		if (of->mmapped)
			on->nr_mmapped--;
		list_del(&of->list);
		if (list_empty(&on->files)) {
			kn->attr.open = nullptr;
			call_rcu(&on->rcu, kernfs_free_open_node);
		}
	}
	mutex_unlock(&kernfs_open_file_mutex);
}

int kernfs_fop_open(struct inode *inode, struct file *file)
{
	struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
	struct kernfs_root *root = kernfs_root_of(kn);
	if (!kernfs_get_active(kn))
		return -ENODEV;
	const struct kernfs_file_operations *ops = kernfs_ops(kn);
	int error = -EACCES;
	struct kernfs_open_file *of = nullptr;
	const bool has_read = ops->seq_show || ops->read || ops->mmap;
	const bool has_write = ops->write || ops->mmap;
	if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
		if ((file->f_mode & FM_WRITE) && (!(inode->i_mode & 0222) || !has_write))
			goto err_out;
		if ((file->f_mode & FM_READ) && (!(inode->i_mode & 0444) || !has_read))
			goto err_out;
	}
	error = -ENOMEM;
	of = static_cast<struct kernfs_open_file *>(kzalloc(sizeof(*of), GFP_KERNEL));
	if (!of)
		goto err_out;
	mutex_init(&of->mutex);
	of->kn = kn;
	of->file = file;
	of->atomic_write_len = ops->atomic_write_len;
	error = -EINVAL;
	if (ops->prealloc && ops->seq_show)
		goto err_free;
	if (ops->prealloc) {
		const size_t len = of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE;
		of->prealloc_buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		error = -ENOMEM;
		if (!of->prealloc_buf)
			goto err_free;
		mutex_init(&of->prealloc_mutex);
	}
	error = seq_open(file, ops->seq_show ? &kernfs_seq_ops : &kernfs_no_seq_ops);
	if (error)
		goto err_free;
	of->seq_file = static_cast<struct seq_file *>(file->private_data);
	of->seq_file->private_data = of;
	if (file->f_mode & FM_WRITE)
		file->f_mode |= FM_PWRITE;
	error = kernfs_get_open_node(kn, of);
	if (error)
		goto err_seq_release;
	if (ops->open) {
		error = ops->open(of);
		if (error) {
			kernfs_unlink_open_file(kn, of, true);
			goto err_seq_release;
		}
	}
	kernfs_put_active(kn);
	return 0;
err_seq_release:
	seq_release(inode, file);
err_free:
	kfree(of->prealloc_buf);
	kfree(of);
err_out:
	kernfs_put_active(kn);
	return error;
}

// Calls the owner's release once for an open file; the open-file mutex is held.
void kernfs_release_file(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	if (!of->released) {
		kn->attr.ops->release(of);
		of->released = true;
		kn->attr.open->nr_to_release--;
	}
}

int kernfs_fop_release(struct inode *inode, struct file *filp)
{
	struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
	struct kernfs_open_file *of = kernfs_of(filp);
	if (kn->flags & KERNFS_HAS_RELEASE) {
		mutex_lock(&kernfs_open_file_mutex);
		kernfs_release_file(kn, of);
		mutex_unlock(&kernfs_open_file_mutex);
	}
	kernfs_unlink_open_file(kn, of, false);
	seq_release(inode, filp);
	kfree(of->prealloc_buf);
	kfree(of);
	return 0;
}

const struct file_operations kernfs_file_fops = {
	.llseek = kernfs_fop_llseek,
	.read_iter = kernfs_fop_read_iter,
	.write_iter = kernfs_fop_write_iter,
	.poll = kernfs_fop_poll,
	.open = kernfs_fop_open,
	.release = kernfs_fop_release,
	.fsync = noop_fsync,
};

int kernfs_test_super(struct super_block *sb, struct fs_context *fc)
{
	struct kernfs_super_info *sb_info = kernfs_info(sb);
	struct kernfs_super_info *info = static_cast<struct kernfs_super_info *>(fc->s_fs_info);
	return sb_info->root == info->root && sb_info->ns == info->ns;
}

int kernfs_set_super(struct super_block *sb, struct fs_context *fc)
{
	struct kernfs_fs_context *kfc = static_cast<struct kernfs_fs_context *>(fc->fs_private);
	kfc->ns_tag = nullptr;
	return set_anon_super_fc(sb, fc);
}

int kernfs_fill_super(struct super_block *sb, struct kernfs_fs_context *kfc)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	kfc->new_sb_created = true;
	info->sb = sb;
	sb->s_iflags |= SBIF_NODEV | 0x2; // no devices, no programs
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = kfc->magic;
	sb->s_op = &kernfs_sops;
	sb->s_time_gran = 1;
	down_read(&info->root->kernfs_rwsem);
	struct inode *inode = kernfs_get_inode(sb, info->root->kn);
	up_read(&info->root->kernfs_rwsem);
	if (!inode)
		return -ENOMEM;
	struct dentry *root = d_make_root(inode);
	if (!root)
		return -ENOMEM;
	sb->s_root = root;
	sb->s_d_op = &kernfs_dops;
	return 0;
}
} // namespace

struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry)
{
	if (dentry->d_sb->s_op == &kernfs_sops && d_really_is_positive(dentry))
		return static_cast<struct kernfs_node *>(d_inode(dentry)->i_private);
	return nullptr;
}

bool kernfs_should_drain_open_files(struct kernfs_node *kn)
{
	if (kernfs_type(kn) != KERNFS_FILE)
		return false;
	struct kernfs_open_node *on = READ_ONCE(kn->attr.open);
	return on && (on->nr_mmapped || on->nr_to_release);
}

void kernfs_drain_open_files(struct kernfs_node *kn)
{
	mutex_lock(&kernfs_open_file_mutex);
	struct kernfs_open_node *on = kn->attr.open;
	if (on) {
		struct kernfs_open_file *of;
		list_for_each_entry(of, &on->files, list) {
			if (kn->flags & KERNFS_HAS_RELEASE)
				kernfs_release_file(kn, of);
		}
		WARN_ON_ONCE(on->nr_to_release);
	}
	mutex_unlock(&kernfs_open_file_mutex);
}

void kernfs_notify(struct kernfs_node *kn)
{
	if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
		return;
	rcu_read_lock();
	struct kernfs_open_node *on = rcu_dereference(kn->attr.open);
	if (on) {
		atomic_inc(&on->event);
		wake_up_interruptible(&on->poll);
	}
	rcu_read_unlock();
}

int kernfs_get_tree(struct fs_context *fc)
{
	struct kernfs_fs_context *kfc = static_cast<struct kernfs_fs_context *>(fc->fs_private);
	auto *info = static_cast<struct kernfs_super_info *>(kzalloc(sizeof(struct kernfs_super_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	info->root = kfc->root;
	info->ns = kfc->ns_tag;
	INIT_LIST_HEAD(&info->node);
	fc->s_fs_info = info;
	struct super_block *sb = sget_fc(fc, kernfs_test_super, kernfs_set_super);
	if (IS_ERR(sb))
		return static_cast<int>(PTR_ERR(sb));
	if (!sb->s_root) {
		const int error = kernfs_fill_super(sb, kfc);
		if (error) {
			deactivate_locked_super(sb);
			return error;
		}
		sb->s_flags |= SBF_ACTIVE;
		struct kernfs_root *root = kfc->root;
		down_write(&root->kernfs_supers_rwsem);
		list_add(&kernfs_info(sb)->node, &root->supers);
		up_write(&root->kernfs_supers_rwsem);
	}
	fc->root = dget(sb->s_root);
	return 0;
}

void kernfs_free_fs_context(struct fs_context *fc)
{
	kfree(fc->s_fs_info);
	fc->s_fs_info = nullptr;
}

void kernfs_kill_sb(struct super_block *sb)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	struct kernfs_root *root = info->root;
	down_write(&root->kernfs_supers_rwsem);
	list_del(&info->node);
	up_write(&root->kernfs_supers_rwsem);
	kill_anon_super(sb);
	kfree(info);
}
