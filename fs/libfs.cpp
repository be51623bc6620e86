// The library of simple file systems: name spaces kept whole in the dentry
// cache (every name a positive dentry pinned by one extra reference), and
// the ready-made tables and helpers memory-resident file systems share.
#include <kavro/bug.h>
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/lockref.h>
#include <kavro/rcupdate.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/readdir.h>
#include <kavro/task_struct.h>
#include <kavro/slab.h>
#include <kavro/uaccess.h>
#include "internal.h"

ssize_t generic_read_dir(struct file *, char __user *, size_t, s64 *) { return -EISDIR; }

namespace {

int dcache_dir_open(struct inode *, struct file *file)
{
	file->private_data = d_alloc_cursor(file->f_path.dentry);
	return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *, struct file *file)
{
	struct dentry *cursor = static_cast<struct dentry *>(file->private_data);
	struct dentry *parent = file->f_path.dentry;
	spin_lock(&parent->d_lockref.lock);
	list_del_init(&cursor->d_child); // a listing may have left it among the children
	spin_unlock(&parent->d_lockref.lock);
	dput(cursor);
	return 0;
}

struct dentry *empty_dir_lookup(struct inode *, struct dentry *, unsigned int) { return ERR_PTR<struct dentry>(-ENOENT); }
int empty_dir_setattr(struct mnt_idmap *, struct dentry *, struct attr_change *) { return -EPERM; }
ssize_t empty_dir_listxattr(struct dentry *, char *, size_t) { return -EOPNOTSUPP; }

// An empty directory lists "." and ".." only.
int empty_dir_readdir(struct file *file, struct dir_context *ctx)
{
	dir_emit_dots(file, ctx);
	return 0;
}

const struct file_operations empty_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = empty_dir_readdir,
};
const struct inode_operations empty_dir_inode_operations = {
	.lookup = empty_dir_lookup,
	.permission = generic_permission,
	.setattr = empty_dir_setattr,
	.listxattr = empty_dir_listxattr,
};

// The first positive hashed child of dentry (locked) after link, referenced.
struct dentry *find_next_child(struct dentry *parent, struct list_head *from)
{
	struct dentry *child = nullptr;
	spin_lock(&parent->d_lockref.lock);
	for (struct list_head *p = from ? from->next : parent->d_subdirs.next; p != &parent->d_subdirs; p = p->next) {
		struct dentry *d = list_entry(p, struct dentry, d_child);
		if (d->d_flags & DCF_CURSOR)
			continue;
		if (simple_positive(d)) {
			child = dget(d);
			break;
		}
	}
	spin_unlock(&parent->d_lockref.lock);
	return child;
}

// The count-th positive hashed child from link p on (cursors skipped), referenced; prev is put.
struct dentry *scan_positives(struct dentry *cursor, struct list_head *p, s64 count, struct dentry *last)
{
	struct dentry *dentry = cursor->d_parent, *found = nullptr;
	spin_lock(&dentry->d_lockref.lock);
	while ((p = p->next) != &dentry->d_subdirs) {
		struct dentry *d = list_entry(p, struct dentry, d_child);
		if (d->d_flags & DCF_CURSOR)
			continue;
		if (simple_positive(d) && !--count) {
			spin_lock(&d->d_lockref.lock);
			if (simple_positive(d)) {
				d->d_lockref.count++;
				found = d;
			}
			spin_unlock(&d->d_lockref.lock);
			if (found)
				break;
			count = 1;
		}
		if (need_resched()) {
			list_move(&cursor->d_child, p);
			p = &cursor->d_child;
			spin_unlock(&dentry->d_lockref.lock);
			cond_resched();
			spin_lock(&dentry->d_lockref.lock);
		}
	}
	spin_unlock(&dentry->d_lockref.lock);
	dput(last);
	return found;
}

} // namespace

s64 dcache_dir_lseek(struct file *file, s64 offset, int whence)
{
	struct dentry *dentry = file->f_path.dentry;
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset >= 0)
			break;
		[[fallthrough]];
	default:
		return -EINVAL;
	}
	if (offset != file->f_pos) {
		struct dentry *cursor = static_cast<struct dentry *>(file->private_data);
		struct dentry *to = nullptr;
		inode_lock_shared(dentry->d_inode);
		if (offset > 2)
			to = scan_positives(cursor, &dentry->d_subdirs, offset - 2, nullptr);
		spin_lock(&dentry->d_lockref.lock);
		if (to)
			list_move(&cursor->d_child, &to->d_child);
		else
			list_del_init(&cursor->d_child);
		spin_unlock(&dentry->d_lockref.lock);
		dput(to);
		file->f_pos = offset;
		inode_unlock_shared(dentry->d_inode);
	}
	return offset;
}

int dcache_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct dentry *cursor = static_cast<struct dentry *>(file->private_data);
	struct list_head *anchor = &dentry->d_subdirs;
	struct dentry *next = nullptr;
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, dentry->d_inode->i_ino, DT_DIR))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, d_parent_ino(dentry), DT_DIR))
			return 0;
		ctx->pos = 2;
	}
	struct list_head *p = anchor;
	if (ctx->pos != 2) {
		if (list_empty(&cursor->d_child))
			return 0; // the last listing reached the end
		p = &cursor->d_child;
	}
	while ((next = scan_positives(cursor, p, 1, next)) != nullptr) {
		if (!dir_emit(ctx, reinterpret_cast<const char *>(next->d_name.name), static_cast<int>(next->d_name.len),
			      next->d_inode->i_ino, fs_umode_to_dtype(next->d_inode->i_mode)))
			break;
		ctx->pos++;
		p = &next->d_child;
	}
	spin_lock(&dentry->d_lockref.lock);
	if (next)
		list_move_tail(&cursor->d_child, &next->d_child);
	else
		list_del_init(&cursor->d_child);
	spin_unlock(&dentry->d_lockref.lock);
	dput(next);
	return 0;
}

const struct file_operations simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.iterate_shared = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = noop_fsync,
};

const struct dentry_operations simple_dentry_operations = {.d_delete = always_delete_dentry};
const struct inode_operations simple_dir_inode_operations = {.lookup = simple_lookup};
const struct inode_operations simple_symlink_inode_operations = {.get_link = simple_get_link};
const struct super_block_operations simple_super_block_operations = {.statfs = simple_statfs};

int always_delete_dentry(const struct dentry *) { return 1; }

int noop_fsync(struct file *, s64, s64, int) { return 0; }

const char *simple_get_link(struct dentry *, struct inode *inode, struct delayed_call *) { return inode->i_link; }

struct dentry *simple_lookup(struct inode *, struct dentry *dentry, unsigned int)
{
	if (dentry->d_name.len > 255)
		return ERR_PTR<struct dentry>(-ENAMETOOLONG);
	if (!dentry->d_sb->s_d_op)
		d_set_d_op(dentry, &simple_dentry_operations);
	d_add(dentry, nullptr);
	return nullptr;
}

int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	struct timespec64 t = inode_set_ctime_current(inode);
	dir->i_ctime = dir->i_mtime = t;
	inc_nlink(inode);
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

int simple_empty(struct dentry *dentry)
{
	int ret = 1;
	spin_lock(&dentry->d_lockref.lock);
	struct dentry *child;
	list_for_each_entry(child, &dentry->d_subdirs, d_child) {
		spin_lock(&child->d_lockref.lock);
		const bool positive = simple_positive(child);
		spin_unlock(&child->d_lockref.lock);
		if (positive) {
			ret = 0;
			break;
		}
	}
	spin_unlock(&dentry->d_lockref.lock);
	return ret;
}

int simple_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	struct timespec64 t = inode_set_ctime_current(inode);
	dir->i_ctime = dir->i_mtime = t;
	drop_nlink(inode);
	dput(dentry);
	return 0;
}

int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(dentry->d_inode);
	simple_unlink(dir, dentry);
	drop_nlink(dir);
	return 0;
}

void simple_rename_timestamp(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			     struct dentry *new_dentry)
{
	struct timespec64 t = inode_set_ctime_current(old_dir);
	old_dir->i_mtime = t;
	if (new_dir != old_dir) {
		t = inode_set_ctime_current(new_dir);
		new_dir->i_mtime = t;
	}
	inode_set_ctime_current(old_dentry->d_inode);
	if (new_dentry->d_inode)
		inode_set_ctime_current(new_dentry->d_inode);
}

int simple_rename_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			   struct dentry *new_dentry)
{
	const bool old_is_dir = d_is_dir(old_dentry);
	const bool new_is_dir = d_is_dir(new_dentry);
	if (old_dir != new_dir && old_is_dir != new_is_dir) {
		if (old_is_dir) {
			drop_nlink(old_dir);
			inc_nlink(new_dir);
		} else {
			drop_nlink(new_dir);
			inc_nlink(old_dir);
		}
	}
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	return 0;
}

int simple_rename(struct mnt_idmap *, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		  struct dentry *new_dentry, unsigned int flags)
{
	if (flags & ~(RN_NOREPLACE | RN_EXCHANGE))
		return -EINVAL;
	if (flags & RN_EXCHANGE)
		return simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	const bool they_are_dirs = d_is_dir(old_dentry);
	if (d_really_is_positive(new_dentry)) {
		simple_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(new_dentry->d_inode);
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	return 0;
}

int simple_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct attr_change *attr)
{
	struct inode *inode = dentry->d_inode;
	int error = setattr_prepare(idmap, dentry, attr);
	if (error)
		return error;
	if ((attr->ia_valid & AC_SIZE) && attr->ia_size != inode->i_size)
		truncate_setsize(inode, attr->ia_size);
	setattr_copy(idmap, inode, attr);
	__mark_inode_dirty(inode, INS_DIRTY_ALL);
	return 0;
}

int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	const kdev_t dev = dentry->d_sb->s_dev;
	buf->f_type = static_cast<u32>(dentry->d_sb->s_magic);
	buf->f_bsize = 4096;
	buf->f_namelen = 255;
	buf->f_fsid[0] = (MINOR(dev) & 0xFF) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xFFu) << 12);
	buf->f_fsid[1] = 0;
	return 0;
}

struct inode *alloc_anon_inode(struct super_block *s)
{
	struct inode *inode = new_inode_pseudo(s);
	if (!inode)
		return ERR_PTR<struct inode>(-ENOMEM);
	inode->i_ino = get_next_ino();
	inode->i_state = INS_DIRTY_ALL;
	inode->i_mode = 0600;
	inode->i_uid = current_cred()->fsuid;
	inode->i_gid = current_cred()->fsgid;
	inode->i_flags |= INF_PRIVATE;
	simple_inode_init_ts(inode);
	return inode;
}

void make_empty_dir_inode(struct inode *inode)
{
	set_nlink(inode, 2);
	inode->i_mode = S_IFDIR | 0555;
	inode->i_blkbits = 12;
	inode->i_opflags &= ~IOPF_XATTR;
	inode->i_uid = kuid_t{0};
	inode->i_gid = kgid_t{0};
	inode->i_rdev = 0;
	inode->i_size = 0;
	inode->i_blocks = 0;
	inode->i_op = &empty_dir_inode_operations;
	inode->i_fop = &empty_dir_operations;
}

bool is_empty_dir_inode(struct inode *inode)
{
	return inode->i_fop == &empty_dir_operations && inode->i_op == &empty_dir_inode_operations;
}

void simple_recursive_removal(struct dentry *dentry, void (*callback)(struct dentry *))
{
	struct dentry *this_d = dget(dentry);
	for (;;) {
		struct inode *inode = this_d->d_inode;
		inode_lock(inode);
		if (d_is_dir(this_d))
			inode->i_flags |= INF_DEAD_DIR;
		// Removed children are unhashed, so the search starts over each time.
		struct dentry *child = find_next_child(this_d, nullptr);
		if (child) {
			inode_unlock(inode);
			this_d = child;
			continue;
		}
		clear_nlink(inode);
		inode_set_ctime_current(inode);
		inode_unlock(inode);
		struct dentry *victim = this_d;
		this_d = victim->d_parent;
		inode = this_d->d_inode;
		inode_lock(inode);
		if (simple_positive(victim)) {
			d_invalidate(victim);
			if (callback)
				callback(victim);
			dput(victim); // the pin
		}
		if (victim == dentry) {
			struct timespec64 t = inode_set_ctime_current(inode);
			inode->i_mtime = t;
			if (d_is_dir(dentry))
				drop_nlink(inode);
			inode_unlock(inode);
			dput(dentry);
			return;
		}
		inode_unlock(inode);
		dput(victim);
	}
}

// Super blocks of fixed trees and internal pseudo file systems.

// The root, number 1, fresh times; a listable directory when asked.
static struct dentry *make_root(struct super_block *s, umode_t mode, bool simple_dir)
{
	struct inode *inode = new_inode(s);
	if (!inode)
		return nullptr;
	inode->i_ino = 1;
	inode->i_mode = mode;
	simple_inode_init_ts(inode);
	if (simple_dir) {
		inode->i_op = &simple_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		set_nlink(inode, 2);
	}
	s->s_root = d_make_root(inode);
	return s->s_root;
}

int simple_fill_super(struct super_block *s, unsigned long magic, const struct simple_file_entry *files)
{
	s->s_blocksize = 4096;
	s->s_blocksize_bits = 12;
	s->s_magic = magic;
	s->s_op = &simple_super_block_operations;
	s->s_time_gran = 1;
	if (!make_root(s, S_IFDIR | 0755, true))
		return -ENOMEM;
	struct inode *inode;
	for (int i = 0; !files->name || files->name[0]; i++, files++) {
		if (!files->name)
			continue;
		if (i == 1)
			printk(KERN_WARNING "%s: %s passed in a files array"
					    "with an index of 1!\n",
			       __func__, s->s_type->name);
		struct dentry *dentry = d_alloc_name(s->s_root, files->name);
		if (!dentry)
			return -ENOMEM;
		inode = new_inode(s);
		if (!inode) {
			dput(dentry);
			return -ENOMEM;
		}
		inode->i_mode = S_IFREG | static_cast<umode_t>(files->mode & 0xFFFF & ~S_IFMT);
		simple_inode_init_ts(inode);
		inode->i_fop = files->ops;
		inode->i_ino = static_cast<unsigned long>(i);
		d_add(dentry, inode);
	}
	return 0;
}

namespace {

int pseudo_fs_fill_super(struct super_block *s, struct fs_context *fc)
{
	struct pseudo_mount_context *ctx = static_cast<struct pseudo_mount_context *>(fc->fs_private);
	s->s_maxbytes = 0xFFFFFFFF000LL;
	s->s_blocksize_bits = 12;
	s->s_blocksize = 4096;
	s->s_magic = ctx->magic;
	s->s_op = ctx->ops ? ctx->ops : &simple_super_block_operations;
	s->s_xattr = ctx->xattr;
	s->s_time_gran = 1;
	if (!make_root(s, S_IFDIR | 0600, false))
		return -ENOMEM;
	s->s_d_op = ctx->dops;
	return 0;
}

int pseudo_fs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, pseudo_fs_fill_super); }
void pseudo_fs_free(struct fs_context *fc) { kfree(fc->fs_private); }

const struct fs_context_operations pseudo_mount_context_operations = {
	.free = pseudo_fs_free,
	.get_tree = pseudo_fs_get_tree,
};

DEFINE_SPINLOCK(pin_fs_lock);

} // namespace

struct pseudo_mount_context *init_pseudo(struct fs_context *fc, unsigned long magic)
{
	struct pseudo_mount_context *ctx =
		static_cast<struct pseudo_mount_context *>(kzalloc(sizeof(struct pseudo_mount_context), GFP_KERNEL));
	if (ctx) {
		ctx->magic = magic;
		fc->fs_private = ctx;
		fc->ops = &pseudo_mount_context_operations;
		fc->sb_flags |= SBF_NOUSER;
		fc->global = true;
	}
	return ctx;
}

int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt = nullptr;
	spin_lock(&pin_fs_lock);
	if (!*mount) {
		spin_unlock(&pin_fs_lock);
		mnt = vfs_kern_mount(type, SBF_KERNMOUNT, type->name, nullptr);
		if (IS_ERR(mnt))
			return static_cast<int>(PTR_ERR(mnt));
		spin_lock(&pin_fs_lock);
		if (!*mount)
			*mount = mnt;
	}
	mntget(*mount);
	++*count;
	spin_unlock(&pin_fs_lock);
	if (mnt != *mount)
		mntput(mnt); // another caller's mount won the race
	return 0;
}

void simple_release_fs(struct vfsmount **mount, int *count)
{
	spin_lock(&pin_fs_lock);
	struct vfsmount *mnt = *mount;
	if (!--*count)
		*mount = nullptr;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
}

namespace {
// Clamps a transfer at *pos to a buffer of available bytes and runs copy
// (which returns the bytes it missed) over it.
template <typename Copy> ssize_t buffer_transfer(size_t count, s64 *pos, size_t available, Copy copy)
{
	const s64 p = *pos;
	if (p < 0)
		return -EINVAL;
	if (p >= static_cast<s64>(available) || !count)
		return 0;
	const size_t left = available - static_cast<size_t>(p);
	if (count > left)
		count = left;
	const unsigned long missed = copy(static_cast<size_t>(p), count);
	if (missed == count)
		return -EFAULT;
	count -= missed;
	*pos = p + static_cast<s64>(count);
	return static_cast<ssize_t>(count);
}
} // namespace

ssize_t simple_read_from_buffer(void __user *to, size_t count, s64 *pos, const void *from, size_t available)
{
	return buffer_transfer(count, pos, available, [&](size_t off, size_t n) {
		return copy_to_user(to, static_cast<const char *>(from) + off, n);
	});
}

ssize_t simple_write_to_buffer(void *to, size_t available, s64 *pos, const void __user *from, size_t count)
{
	return buffer_transfer(count, pos, available, [&](size_t off, size_t n) {
		return copy_from_user(static_cast<char *>(to) + off, from, n);
	});
}
// ---- In-memory file data ----

int simple_read_folio(struct file *file, struct folio *folio)
{
	// A page never written reads as zeros.
	folio_zero_range(folio, 0, folio_size(folio));
	folio_mark_uptodate(folio);
	folio_unlock(folio);
	return 0;
}

int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		       struct folio **foliop, void **fsdata)
{
	struct folio *folio = __filemap_get_folio(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT), FGP_WRITEBEGIN,
						  mapping_gfp_mask(mapping));
	if (IS_ERR(folio))
		return static_cast<int>(PTR_ERR(folio));
	*foliop = folio;
	if (!folio_test_uptodate(folio) && len != folio_size(folio)) {
		const size_t from = static_cast<size_t>(pos & static_cast<loff_t>(folio_size(folio) - 1));
		folio_zero_range(folio, 0, from);
		folio_zero_range(folio, from + len, folio_size(folio));
	}
	return 0;
}

int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		     unsigned int copied, struct folio *folio, void *fsdata)
{
	struct inode *inode = folio_mapping_of(folio)->host;
	const loff_t last_pos = pos + copied;
	if (!folio_test_uptodate(folio)) {
		if (copied < len) {
			const size_t from = static_cast<size_t>(pos & static_cast<loff_t>(folio_size(folio) - 1));
			folio_zero_range(folio, from + copied, from + len);
		}
		folio_mark_uptodate(folio);
	}
	// No need for the size lock: the inode lock is held.
	if (last_pos > inode->i_size)
		i_size_write(inode, last_pos);
	folio_mark_dirty(folio);
	folio_unlock(folio);
	folio_put(folio);
	return static_cast<int>(copied);
}

const struct mapping_operations ram_aops = {
	.read_folio = simple_read_folio,
	.dirty_folio = noop_dirty_folio,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

// ---- Stashed dentries ----

namespace {
// A live reference on the stashed dentry, or null when there is none or it
// is dying.
struct dentry *get_stashed_dentry(struct dentry **stashed)
{
	rcu_read_lock();
	struct dentry *dentry = READ_ONCE(*stashed);
	if (dentry && !lockref_get_not_dead(&dentry->d_lockref))
		dentry = nullptr;
	rcu_read_unlock();
	return dentry;
}

struct dentry *prepare_anon_dentry(struct dentry **stashed, struct super_block *sb, void *data)
{
	const struct stash_operations *sops = static_cast<const struct stash_operations *>(sb->s_fs_info);
	struct inode *inode = new_inode_pseudo(sb);
	if (!inode) {
		sops->put_data(data);
		return ERR_PTR<struct dentry>(-ENOMEM);
	}
	inode->i_flags |= INF_IMMUTABLE;
	inode->i_mode = S_IFREG;
	simple_inode_init_ts(inode);
	const int ret = sops->init_inode(inode, data);
	if (ret < 0) {
		iput(inode);
		return ERR_PTR<struct dentry>(ret);
	}
	WARN_ON_ONCE(!S_ISREG(inode->i_mode) || !IS_IMMUTABLE(inode));
	struct dentry *dentry = d_alloc_anon(sb);
	if (!dentry) {
		iput(inode);
		return ERR_PTR<struct dentry>(-ENOMEM);
	}
	dentry->d_fsdata = stashed;
	d_instantiate(dentry, inode);
	return dentry;
}

// Installs dentry in the stash unless another live one is there already,
// which is then returned (and dentry put).
struct dentry *stash_dentry(struct dentry **stashed, struct dentry *dentry)
{
	for (;;) {
		struct dentry *old = nullptr;
		if (try_cmpxchg(stashed, &old, dentry))
			return dentry;
		// Someone was first: use theirs if it still lives.
		for (;;) {
			if (lockref_get_not_dead(&old->d_lockref)) {
				dput(dentry);
				return old;
			}
			// A dying one: replace it.
			struct dentry *dead = old;
			if (try_cmpxchg(stashed, &dead, dentry))
				return dentry;
			old = dead;
			if (!old)
				break;
		}
	}
}
} // namespace

int path_from_stashed(struct dentry **stashed, struct vfsmount *mnt, void *data, struct path *path)
{
	const struct stash_operations *sops = static_cast<const struct stash_operations *>(mnt->mnt_sb->s_fs_info);
	struct dentry *dentry = get_stashed_dentry(stashed);
	if (dentry) {
		// The object is already referenced by the dentry's inode.
		sops->put_data(data);
	} else {
		dentry = prepare_anon_dentry(stashed, mnt->mnt_sb, data);
		if (IS_ERR(dentry))
			return static_cast<int>(PTR_ERR(dentry));
		dentry = stash_dentry(stashed, dentry);
	}
	WARN_ON_ONCE(dentry->d_fsdata != stashed || d_inode(dentry)->i_private != data);
	path->dentry = dentry;
	path->mnt = mntget(mnt);
	return 0;
}

void stashed_dentry_prune(struct dentry *dentry)
{
	struct dentry **stashed = static_cast<struct dentry **>(dentry->d_fsdata);
	if (WARN_ON_ONCE(!stashed))
		return;
	if (!dentry->d_inode)
		return;
	// A stash that holds a newer dentry keeps it.
	struct dentry *expected = dentry;
	try_cmpxchg(stashed, &expected, static_cast<struct dentry *>(nullptr));
}
