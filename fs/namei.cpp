// The path walk: a path name into a {mount, dentry} pair or into its
// parent and last component, over the dentry cache and the mount tree.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/fs_struct.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/wait.h>
#include <kavro/fdtable.h>
#include "internal.h"

struct kmem_cache *names_cachep;

namespace {

constexpr unsigned int WS_ROOT_PRESET = 0x1;
constexpr unsigned int WS_ROOT_GRABBED = 0x2;
constexpr unsigned int WS_JUMPED = 0x4;
constexpr unsigned int STEP_TRAILING = 0x1;
constexpr unsigned int STEP_MORE = 0x2;
constexpr unsigned int STEP_NOFOLLOW = 0x4;
constexpr int EMBEDDED_LEVELS = 2;

struct saved_link {
	struct path link;
	struct delayed_call done;
	const char *name;
};

constexpr size_t EMBEDDED_NAME_MAX = PATH_MAX - offsetof(struct pathname_buffer, iname);

} // namespace

struct path_walk_state {
	struct path path;
	struct qstr last;
	struct path root;
	struct inode *inode;
	unsigned int flags, state;
	int last_type;
	unsigned int depth;
	int total_link_count;
	struct saved_link *stack;
	struct saved_link internal[EMBEDDED_LEVELS];
	struct pathname_buffer *name;
	struct path_walk_state *saved;
	int dfd;
	vfsuid_t dir_vfsuid;
	umode_t dir_mode;
	// RCU mode: the sequences that validate what was read without locks.
	unsigned int pos_seq, root_seq, m_seq, r_seq;
};

namespace {

void set_nameidata(struct path_walk_state *p, int dfd, struct pathname_buffer *name, const struct path *root)
{
	struct path_walk_state *old = current->nameidata;
	p->stack = p->internal;
	p->depth = 0;
	p->dfd = dfd;
	p->name = name;
	p->path.mnt = nullptr;
	p->path.dentry = nullptr;
	p->total_link_count = old ? old->total_link_count : 0;
	p->saved = old;
	p->state = 0;
	p->root.mnt = nullptr;
	p->root.dentry = nullptr;
	if (root) {
		p->root = *root;
		p->state = WS_ROOT_PRESET;
	}
	current->nameidata = p;
}

void restore_nameidata(void)
{
	struct path_walk_state *now = current->nameidata, *old = now->saved;
	current->nameidata = old;
	if (old)
		old->total_link_count = now->total_link_count;
	if (now->stack != now->internal)
		kfree(now->stack);
}

int nd_alloc_stack(struct path_walk_state *nd)
{
	struct saved_link *p =
		static_cast<struct saved_link *>(kmalloc(MAXSYMLINKS * sizeof(struct saved_link), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	memcpy(p, nd->internal, sizeof(nd->internal));
	nd->stack = p;
	return 0;
}

void drop_links(struct path_walk_state *nd)
{
	int i = static_cast<int>(nd->depth);
	while (i--) {
		struct saved_link *last = nd->stack + i;
		do_delayed_call(&last->done);
		last->done.fn = nullptr;
	}
}

void leave_rcu(struct path_walk_state *nd)
{
	nd->flags &= ~WF_RCU;
	nd->pos_seq = 0;
	rcu_read_unlock();
}

void terminate_walk(struct path_walk_state *nd)
{
	drop_links(nd);
	if (!(nd->flags & WF_RCU)) {
		for (unsigned int i = 0; i < nd->depth; i++)
			path_put(&nd->stack[i].link);
		if (nd->state & WS_ROOT_GRABBED) {
			path_put(&nd->root);
			nd->state &= ~WS_ROOT_GRABBED;
		}
		if (nd->path.mnt || nd->path.dentry)
			path_put(&nd->path);
	} else {
		leave_rcu(nd);
	}
	nd->depth = 0;
	nd->path.mnt = nullptr;
	nd->path.dentry = nullptr;
}

// Takes references on a path seen in RCU mode; false when it changed. On
// failure the path keeps exactly the references taken, for terminate_walk.
bool legitimize_path(struct path_walk_state *nd, struct path *path, unsigned int seq)
{
	int res = __legitimize_mnt(path->mnt, nd->m_seq);
	if (res) {
		if (res > 0)
			path->mnt = nullptr;
		path->dentry = nullptr;
		return false;
	}
	if (!lockref_get_not_dead(&path->dentry->d_lockref)) {
		path->dentry = nullptr;
		return false;
	}
	return !read_seqcount_retry(&path->dentry->d_seq, seq);
}

bool legitimize_root(struct path_walk_state *nd)
{
	if (!nd->root.mnt || (nd->state & WS_ROOT_PRESET))
		return true;
	nd->state |= WS_ROOT_GRABBED;
	return legitimize_path(nd, &nd->root, nd->root_seq);
}

// Converts an RCU walk into a reference walk in place; false (the walk is
// then in reference mode with what could be had) when something moved.
bool try_to_unlazy(struct path_walk_state *nd)
{
	bool ok = !(nd->flags & WF_CACHED) && !nd->depth;
	if (ok)
		ok = legitimize_path(nd, &nd->path, nd->pos_seq) && legitimize_root(nd);
	else
		nd->path.mnt = nullptr, nd->path.dentry = nullptr;
	if (!ok && !(nd->state & WS_ROOT_GRABBED) && !(nd->state & WS_ROOT_PRESET))
		nd->root.mnt = nullptr, nd->root.dentry = nullptr;
	leave_rcu(nd);
	return ok;
}

// The same while stepping into dentry (sequence seq), which gets a reference.
bool try_to_unlazy_next(struct path_walk_state *nd, struct dentry *dentry, unsigned int seq)
{
	if (!try_to_unlazy(nd))
		return false;
	if (!lockref_get_not_dead(&dentry->d_lockref))
		return false;
	if (read_seqcount_retry(&dentry->d_seq, seq)) {
		dput(dentry);
		return false;
	}
	return true;
}

int set_root(struct path_walk_state *nd)
{
	if (WARN_ON(nd->flags & WF_SCOPED))
		return -ENOTRECOVERABLE;
	struct fs_struct *fs = current_fs();
	if (nd->flags & WF_RCU) {
		unsigned int seq;
		do {
			seq = read_seqcount_begin(&fs->seq);
			nd->root = fs->root;
			nd->root_seq = read_seqcount_begin(&nd->root.dentry->d_seq);
		} while (read_seqcount_retry(&fs->seq, seq));
		return 0;
	}
	get_fs_root(fs, &nd->root);
	nd->state |= WS_ROOT_GRABBED;
	return 0;
}

int nd_jump_root(struct path_walk_state *nd)
{
	if (nd->flags & WF_BENEATH)
		return -EXDEV;
	if (nd->flags & WF_NO_XDEV) {
		if (nd->path.mnt && nd->path.mnt != nd->root.mnt)
			return -EXDEV;
	}
	if (!nd->root.mnt) {
		int error = set_root(nd);
		if (error)
			return error;
	}
	if (nd->flags & WF_RCU) {
		struct dentry *d = nd->root.dentry;
		nd->path = nd->root;
		nd->inode = READ_ONCE(d->d_inode);
		nd->pos_seq = nd->root_seq;
		if (read_seqcount_retry(&d->d_seq, nd->pos_seq))
			return -ECHILD;
	} else {
		if (nd->path.mnt || nd->path.dentry)
			path_put(&nd->path);
		nd->path = nd->root;
		path_get(&nd->path);
		nd->inode = nd->path.dentry->d_inode;
	}
	nd->state |= WS_JUMPED;
	return 0;
}

// Search permission on the current directory; a refusal seen in RCU mode
// is decided again in reference mode.
int may_lookup(struct path_walk_state *nd)
{
	struct mnt_idmap *idmap = mnt_idmap(nd->path.mnt);
	if (nd->flags & WF_RCU) {
		int err = inode_permission(idmap, nd->inode, ACC_EXEC | ACC_NOT_BLOCK);
		if (!err)
			return 0;
		if (!try_to_unlazy(nd))
			return -ECHILD;
		if (err != -ECHILD)
			return err;
	}
	return inode_permission(idmap, nd->inode, ACC_EXEC);
}

const char *path_init(struct path_walk_state *nd, unsigned flags)
{
	const char *s = nd->name->name;
	if ((flags & (WF_RCU | WF_CACHED)) == WF_CACHED)
		return ERR_PTR<const char>(-EAGAIN);
	if (!*s)
		flags &= ~WF_RCU;
	if (flags & WF_RCU)
		rcu_read_lock();
	nd->flags = flags;
	nd->state |= WS_JUMPED;
	nd->m_seq = mount_seq_begin();
	nd->r_seq = read_seqcount_begin(&rename_lock.seq);
	if (nd->state & WS_ROOT_PRESET) {
		struct dentry *root = nd->root.dentry;
		struct inode *inode = root->d_inode;
		if (*s && !d_can_lookup(root))
			return ERR_PTR<const char>(-ENOTDIR);
		nd->path = nd->root;
		nd->inode = inode;
		if (flags & WF_RCU)
			nd->root_seq = nd->pos_seq = read_seqcount_begin(&root->d_seq);
		else
			path_get(&nd->path);
		return s;
	}
	nd->root.mnt = nullptr;
	nd->root.dentry = nullptr;
	if (*s == '/' && !(flags & WF_IN_ROOT)) {
		int error = nd_jump_root(nd);
		if (error)
			return ERR_PTR<const char>(error);
		return s;
	}
	if (nd->dfd != AT_FDCWD) {
		// Relative to an open directory (or, with an empty name, the file itself).
		struct fd f = fdget_raw(static_cast<unsigned int>(nd->dfd));
		if (fd_empty(f))
			return ERR_PTR<const char>(-EBADF);
		if (*s && !d_can_lookup(fd_file(f)->f_path.dentry)) {
			fdput(f);
			return ERR_PTR<const char>(-ENOTDIR);
		}
		nd->path = fd_file(f)->f_path;
		nd->inode = nd->path.dentry->d_inode;
		if (flags & WF_RCU)
			nd->pos_seq = read_seqcount_begin(&nd->path.dentry->d_seq);
		else
			path_get(&nd->path);
		fdput(f);
	} else {
		struct fs_struct *fs = current_fs();
		if (flags & WF_RCU) {
			unsigned int seq;
			do {
				seq = read_seqcount_begin(&fs->seq);
				nd->path = fs->pwd;
				nd->inode = nd->path.dentry->d_inode;
				nd->pos_seq = read_seqcount_begin(&nd->path.dentry->d_seq);
			} while (read_seqcount_retry(&fs->seq, seq));
		} else {
			get_fs_pwd(fs, &nd->path);
			nd->inode = nd->path.dentry->d_inode;
		}
	}
	if (flags & WF_SCOPED) {
		nd->root = nd->path;
		if (flags & WF_RCU) {
			nd->root_seq = nd->pos_seq;
		} else {
			path_get(&nd->root);
			nd->state |= WS_ROOT_GRABBED;
		}
	}
	return s;
}

// Steps onto whatever is mounted on path; flags of the walk.
int traverse_mounts(struct path *path, bool *jumped, int *count, unsigned lookup_flags)
{
	struct vfsmount *mnt = path->mnt;
	bool need_mntput = false;
	int ret = 0;
	for (;;) {
		unsigned flags = READ_ONCE(path->dentry->d_flags);
		if (flags & DCF_MANAGE_TRANSIT) {
			if (lookup_flags & WF_NO_XDEV) {
				ret = -EXDEV;
				break;
			}
			ret = path->dentry->d_op->d_manage(path, false);
			flags = READ_ONCE(path->dentry->d_flags);
			if (ret < 0)
				break;
		}
		if (flags & DCF_MOUNTED) {
			struct vfsmount *mounted = lookup_mnt(path);
			if (mounted) {
				dput(path->dentry);
				if (need_mntput)
					mntput(path->mnt);
				path->mnt = mounted;
				path->dentry = dget(mounted->mnt_root);
				need_mntput = true;
				continue;
			}
		}
		if (!(flags & DCF_NEED_AUTOMOUNT))
			break;
		// Automount points: no file system here provides them yet.
		if (!(lookup_flags & (WF_PARENT | WF_DIRECTORY | WF_OPEN | WF_CREATE | WF_AUTOMOUNT)) &&
		    path->dentry->d_inode) {
			ret = -EISDIR;
			break;
		}
		if (count && (*count)++ >= MAXSYMLINKS) {
			ret = -ELOOP;
			break;
		}
		// No file system here provides automounts yet: use the dentry as is.
		ret = -EISDIR;
		break;
	}
	if (ret == -EISDIR)
		ret = 0;
	if (need_mntput) {
		if (path->mnt == mnt)
			mntput(mnt);
		else if (lookup_flags & WF_NO_XDEV)
			ret = -EXDEV;
		else
			*jumped = true;
	}
	if (!ret && !path->dentry->d_inode)
		ret = -ENOENT;
	if (ret) {
		dput(path->dentry);
		if (path->mnt != mnt)
			mntput(path->mnt);
	}
	return ret;
}

int d_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (dentry->d_flags & DCF_OP_REVALIDATE)
		return dentry->d_op->d_revalidate(dentry, flags);
	return 1;
}

// Revalidates a cached dentry (referenced): it, null when it was invalid
// (then dropped), or the error.
struct dentry *revalidate_cached(struct dentry *dentry, unsigned int flags)
{
	int status = d_revalidate(dentry, flags);
	if (status > 0)
		return dentry;
	if (!status)
		d_invalidate(dentry);
	dput(dentry);
	return status ? ERR_PTR<struct dentry>(status) : nullptr;
}

struct dentry *__lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct inode *inode = dir->d_inode;
	struct wait_queue_head wq;
	init_waitqueue_head(&wq);
	if (IS_DEADDIR(inode))
		return ERR_PTR<struct dentry>(-ENOENT);
again:
	struct dentry *dentry = d_alloc_parallel(dir, name, &wq);
	if (IS_ERR(dentry))
		return dentry;
	if (!d_in_lookup(dentry)) {
		int error = d_revalidate(dentry, flags);
		if (error <= 0) {
			if (!error) {
				d_invalidate(dentry);
				dput(dentry);
				goto again;
			}
			dput(dentry);
			dentry = ERR_PTR<struct dentry>(error);
		}
	} else {
		struct dentry *old = inode->i_op->lookup(inode, dentry, flags);
		d_lookup_done(dentry);
		if (old) {
			dput(dentry);
			dentry = old;
		}
	}
	return dentry;
}

struct dentry *lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct inode *inode = dir->d_inode;
	inode_lock_shared(inode);
	struct dentry *res = __lookup_slow(name, dir, flags);
	inode_unlock_shared(inode);
	return res;
}

void put_link(struct path_walk_state *nd);

// With protected_symlinks set, a trailing link in a sticky world-writable
// directory is followed only when the caller or the directory's owner owns it.
int may_follow_link(struct path_walk_state *nd, const struct inode *inode)
{
	if (!sysctl_protected_symlinks)
		return 0;
	struct mnt_idmap *idmap = mnt_idmap(nd->path.mnt);
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
	if (vfsuid_eq_kuid(vfsuid, current_cred()->fsuid))
		return 0;
	if ((nd->dir_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
		return 0;
	if (vfsuid_valid(nd->dir_vfsuid) && vfsuid_eq(nd->dir_vfsuid, vfsuid))
		return 0;
	return -EACCES;
}

const char *pick_link(struct path_walk_state *nd, struct path *link, bool trailing)
{
	if (nd->total_link_count++ >= MAXSYMLINKS) {
		path_put(link);
		return ERR_PTR<const char>(-ELOOP);
	}
	if (nd->depth == EMBEDDED_LEVELS && nd->stack == nd->internal) {
		int error = nd_alloc_stack(nd);
		if (error) {
			path_put(link);
			return ERR_PTR<const char>(error);
		}
	}
	struct saved_link *last = nd->stack + nd->depth++;
	last->link = *link;
	last->done.fn = nullptr;
	last->name = nullptr;
	struct inode *inode = link->dentry->d_inode;
	if (trailing) {
		int error = may_follow_link(nd, inode);
		if (error)
			return ERR_PTR<const char>(error);
	}
	if ((nd->flags & WF_NO_SYMLINKS) || (link->mnt->mnt_flags & MNTF_NOSYMFOLLOW))
		return ERR_PTR<const char>(-ELOOP);
	touch_atime(&last->link);
	cond_resched();
	const char *res = inode->i_link;
	if (!res) {
		res = inode->i_op->get_link(link->dentry, inode, &last->done);
		if (IS_ERR_OR_NULL(res))
			return res;
	}
	if (*res == '/') {
		int error = nd_jump_root(nd);
		if (error)
			return ERR_PTR<const char>(error);
		while (*++res == '/')
			;
	}
	if (*res)
		return res;
	put_link(nd); // an empty body, or a jump done by get_link
	return nullptr;
}

void put_link(struct path_walk_state *nd)
{
	struct saved_link *last = nd->stack + --nd->depth;
	do_delayed_call(&last->done);
	path_put(&last->link);
}

const char *step_into(struct path_walk_state *nd, int flags, struct dentry *dentry)
{
	struct path path = {nd->path.mnt, dentry};
	bool jumped = false;
	int err = traverse_mounts(&path, &jumped, &nd->total_link_count, nd->flags);
	if (err < 0)
		return ERR_PTR<const char>(err);
	if (jumped)
		nd->state |= WS_JUMPED;
	struct inode *inode = path.dentry->d_inode;
	if (!(flags & STEP_NOFOLLOW) && !(nd->flags & WF_REVAL) && path.mnt == nd->path.mnt &&
	    (path.dentry->d_flags & DCF_CANT_MOUNT) && d_unhashed(path.dentry) && !IS_ROOT(path.dentry)) {
		dput(path.dentry);
		if (path.mnt != nd->path.mnt)
			mntput(path.mnt);
		return ERR_PTR<const char>(-ESTALE);
	}
	if (!d_is_symlink(path.dentry) || (flags & STEP_NOFOLLOW) ||
	    ((flags & STEP_TRAILING) && !(nd->flags & WF_FOLLOW))) {
		dput(nd->path.dentry);
		if (nd->path.mnt != path.mnt)
			mntput(nd->path.mnt);
		nd->path = path;
		nd->inode = inode;
		return nullptr;
	}
	if (path.mnt == nd->path.mnt)
		mntget(path.mnt);
	return pick_link(nd, &path, flags & STEP_TRAILING);
}

const char *handle_dots(struct path_walk_state *nd, int type)
{
	if (type != COMP_DOTDOT)
		return nullptr;
	if (!nd->root.mnt) {
		int error = set_root(nd);
		if (error)
			return ERR_PTR<const char>(error);
	}
	struct dentry *parent;
	if (path_equal(&nd->path, &nd->root)) {
		if (nd->flags & WF_BENEATH)
			return ERR_PTR<const char>(-EXDEV);
		parent = dget(nd->path.dentry); // ".." of the root is the root
		return step_into(nd, STEP_NOFOLLOW, parent);
	}
	if (nd->path.dentry == nd->path.mnt->mnt_root) {
		// At the root of a mount: climb to the place it is mounted on.
		struct path p = nd->path;
		path_get(&p);
		while (p.dentry == p.mnt->mnt_root) {
			if (path_equal(&p, &nd->root) || !follow_up(&p)) {
				path_put(&p);
				return step_into(nd, STEP_NOFOLLOW, dget(nd->path.dentry));
			}
		}
		if (path_equal(&p, &nd->root)) {
			path_put(&p);
			return step_into(nd, STEP_NOFOLLOW, dget(nd->path.dentry));
		}
		if (nd->flags & WF_NO_XDEV) {
			path_put(&p);
			return ERR_PTR<const char>(-EXDEV);
		}
		path_put(&nd->path);
		nd->path = p;
		nd->inode = p.dentry->d_inode;
		nd->state |= WS_JUMPED;
	}
	parent = dget_parent(nd->path.dentry);
	if (nd->path.mnt->mnt_root != nd->path.mnt->mnt_sb->s_root && !is_subdir(parent, nd->path.mnt->mnt_root)) {
		dput(parent);
		return ERR_PTR<const char>(-ENOENT);
	}
	return step_into(nd, STEP_NOFOLLOW, parent);
}

// The RCU-mode step: stays lock-free for a cached child that needs no
// revalidation, mount crossing or link following; otherwise converts the
// walk, handing back the child referenced (or null for a miss).
const char *walk_component_rcu(struct path_walk_state *nd, int flags, struct dentry **child)
{
	struct dentry *parent = nd->path.dentry;
	unsigned int seq;
	*child = nullptr;
	struct dentry *dentry = __d_lookup_rcu(parent, &nd->last, &seq);
	if (!dentry) {
		if (!try_to_unlazy(nd))
			return ERR_PTR<const char>(-ECHILD);
		return nullptr;
	}
	if (read_seqcount_retry(&parent->d_seq, nd->pos_seq))
		return ERR_PTR<const char>(-ECHILD);
	const unsigned int dflags = READ_ONCE(dentry->d_flags);
	const bool follow = (dflags & DCF_TYPE_MASK) == DCF_SYMLINK_TYPE && !(flags & STEP_NOFOLLOW) &&
			    (!(flags & STEP_TRAILING) || (nd->flags & WF_FOLLOW));
	if (!(dflags & (DCF_OP_REVALIDATE | DCF_MANAGED)) && !follow) {
		struct inode *inode = READ_ONCE(dentry->d_inode);
		if (read_seqcount_retry(&dentry->d_seq, seq))
			return ERR_PTR<const char>(-ECHILD);
		if (!inode)
			return ERR_PTR<const char>(-ENOENT);
		nd->path.dentry = dentry;
		nd->inode = inode;
		nd->pos_seq = seq;
		return nullptr;
	}
	if (!try_to_unlazy_next(nd, dentry, seq))
		return ERR_PTR<const char>(-ECHILD);
	dentry = revalidate_cached(dentry, nd->flags);
	if (IS_ERR(dentry))
		return reinterpret_cast<const char *>(dentry);
	*child = dentry;
	return nullptr;
}

const char *walk_component(struct path_walk_state *nd, int flags)
{
	if (nd->last_type != COMP_NORMAL) {
		// "." stays where it is; ".." is walked with references.
		if ((nd->flags & WF_RCU) && nd->last_type == COMP_DOTDOT && !try_to_unlazy(nd))
			return ERR_PTR<const char>(-ECHILD);
		if (!(flags & STEP_MORE) && nd->depth)
			put_link(nd);
		return handle_dots(nd, nd->last_type);
	}
	struct dentry *dentry;
	if (nd->flags & WF_RCU) {
		const char *res = walk_component_rcu(nd, flags, &dentry);
		if (res || (nd->flags & WF_RCU))
			return res; // an error, or a lock-free step done
	} else {
		dentry = lookup_dcache(&nd->last, nd->path.dentry, nd->flags);
		if (IS_ERR(dentry))
			return reinterpret_cast<const char *>(dentry);
	}
	if (!dentry) {
		if (nd->flags & WF_CACHED)
			return ERR_PTR<const char>(-EAGAIN);
		dentry = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
		if (IS_ERR(dentry))
			return reinterpret_cast<const char *>(dentry);
	}
	if (!(flags & STEP_MORE) && nd->depth)
		put_link(nd);
	return step_into(nd, flags, dentry);
}

// Hashes the component at name, ending at '/' or NUL.
u64 hash_name(const void *salt, const char *name)
{
	unsigned int len = 0;
	while (name[len] && name[len] != '/')
		len++;
	return (static_cast<u64>(len) << 32) | full_name_hash(salt, name, len);
}

int link_path_walk(const char *name, struct path_walk_state *nd)
{
	int depth = 0;
	nd->last_type = COMP_ROOT;
	nd->flags |= WF_PARENT;
	if (IS_ERR(name))
		return static_cast<int>(PTR_ERR(name));
	while (*name == '/')
		name++;
	if (!*name) {
		nd->dir_mode = 0;
		return 0;
	}
	for (;;) {
		int err = may_lookup(nd);
		if (err)
			return err;
		const u64 hash_len = hash_name(nd->path.dentry, name);
		const unsigned int len = static_cast<unsigned int>(hash_len >> 32);
		int type = COMP_NORMAL;
		if (name[0] == '.') {
			if (len == 2 && name[1] == '.') {
				type = COMP_DOTDOT;
				nd->state |= WS_JUMPED;
			} else if (len == 1) {
				type = COMP_DOT;
			}
		}
		nd->last.hash = static_cast<u32>(hash_len);
		nd->last.len = len;
		nd->last.name = reinterpret_cast<const unsigned char *>(name);
		nd->last_type = type;
		if (type == COMP_NORMAL) {
			nd->state &= ~WS_JUMPED;
			struct dentry *parent = nd->path.dentry;
			if (parent->d_flags & DCF_OP_HASH) {
				err = parent->d_op->d_hash(parent, &nd->last);
				if (err < 0)
					return err;
			}
		}
		name += len;
		const char *link;
		if (!*name)
			goto OK;
		do {
			name++;
		} while (*name == '/');
		if (!*name) {
		OK:
			if (!depth) {
				nd->dir_vfsuid = i_uid_into_vfsuid(mnt_idmap(nd->path.mnt), nd->inode);
				nd->dir_mode = nd->inode->i_mode;
				nd->flags &= ~WF_PARENT;
				return 0;
			}
			name = nd->stack[nd->depth - 1].name;
			depth--;
			link = walk_component(nd, 0);
		} else {
			link = walk_component(nd, STEP_MORE);
		}
		if (link) {
			if (IS_ERR(link))
				return static_cast<int>(PTR_ERR(link));
			nd->stack[nd->depth - 1].name = name;
			name = link;
			depth++;
			continue;
		}
		if (!d_can_lookup(nd->path.dentry)) {
			if ((nd->flags & WF_RCU) && !try_to_unlazy(nd))
				return -ECHILD;
			return -ENOTDIR;
		}
	}
}

const char *lookup_last(struct path_walk_state *nd)
{
	if (nd->last_type == COMP_NORMAL && nd->last.name[nd->last.len])
		nd->flags |= WF_FOLLOW | WF_DIRECTORY;
	return walk_component(nd, STEP_TRAILING);
}

int complete_walk(struct path_walk_state *nd)
{
	if (nd->flags & WF_RCU) {
		if (!(nd->state & WS_ROOT_PRESET) && !(nd->flags & WF_SCOPED))
			nd->root.mnt = nullptr, nd->root.dentry = nullptr;
		nd->flags &= ~WF_CACHED;
		if (!try_to_unlazy(nd))
			return -ECHILD;
	}
	if (nd->flags & WF_SCOPED) {
		if (!path_is_under(&nd->path, &nd->root))
			return -EXDEV;
	}
	if (!(nd->state & WS_JUMPED))
		return 0;
	struct dentry *dentry = nd->path.dentry;
	if (!(dentry->d_flags & DCF_OP_WEAK_REVALIDATE))
		return 0;
	int status = dentry->d_op->d_weak_revalidate(dentry, nd->flags);
	if (status > 0)
		return 0;
	return status ? status : -ESTALE;
}

// Steps down onto whatever is mounted on the current position.
int step_down_here(struct path_walk_state *nd)
{
	if ((nd->flags & WF_RCU) && !try_to_unlazy(nd))
		return -ECHILD;
	const char *r = step_into(nd, STEP_NOFOLLOW, dget(nd->path.dentry));
	return IS_ERR(r) ? static_cast<int>(PTR_ERR(r)) : 0;
}

int path_lookupat(struct path_walk_state *nd, unsigned flags, struct path *path)
{
	const char *s = path_init(nd, flags);
	int err;
	if ((flags & WF_DOWN) && !IS_ERR(s)) {
		err = step_down_here(nd);
		if (err)
			s = ERR_PTR<const char>(err);
	}
	while (!(err = link_path_walk(s, nd)) && (s = lookup_last(nd)) != nullptr)
		;
	if (!err && (nd->flags & WF_MOUNTPOINT)) {
		err = step_down_here(nd);
		nd->state &= ~WS_JUMPED;
	}
	if (!err)
		err = complete_walk(nd);
	if (!err && (nd->flags & WF_DIRECTORY))
		if (!d_can_lookup(nd->path.dentry))
			err = -ENOTDIR;
	if (!err) {
		*path = nd->path;
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
	}
	terminate_walk(nd);
	return err;
}

int path_parentat(struct path_walk_state *nd, unsigned flags, struct path *parent)
{
	const char *s = path_init(nd, flags);
	int err = link_path_walk(s, nd);
	if (!err)
		err = complete_walk(nd);
	if (!err) {
		*parent = nd->path;
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
	}
	terminate_walk(nd);
	return err;
}

} // namespace

int nd_jump_link(struct path *path)
{
	struct path_walk_state *nd = current->nameidata;
	int error = -ELOOP;
	if (unlikely(nd->flags & WF_NO_MAGICLINKS))
		goto err;
	error = -EXDEV;
	if (unlikely(nd->flags & WF_NO_XDEV) && nd->path.mnt != path->mnt)
		goto err;
	if (unlikely(nd->flags & WF_SCOPED))
		goto err;
	path_put(&nd->path);
	nd->path = *path;
	nd->inode = nd->path.dentry->d_inode;
	nd->state |= WS_JUMPED;
	return 0;
err:
	path_put(path);
	return error;
}

void path_get(const struct path *path)
{
	mntget(path->mnt);
	dget(path->dentry);
}

void path_put(const struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}

// Name buffers.

struct pathname_buffer *getname_flags(const char __user *filename, int flags)
{
	struct pathname_buffer *result = static_cast<struct pathname_buffer *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
	if (!result)
		return ERR_PTR<struct pathname_buffer>(-ENOMEM);
	char *kname = result->iname;
	result->name = kname;
	long len = strncpy_from_user(kname, filename, static_cast<long>(EMBEDDED_NAME_MAX));
	if (len < 0) {
		kmem_cache_free(names_cachep, result);
		return ERR_PTR<struct pathname_buffer>(len);
	}
	if (static_cast<size_t>(len) == EMBEDDED_NAME_MAX) {
		// Too long for the inline area: the whole object becomes the bytes.
		struct pathname_buffer *tmp = static_cast<struct pathname_buffer *>(
			kzalloc(offsetof(struct pathname_buffer, iname) + 1, GFP_KERNEL));
		if (!tmp) {
			kmem_cache_free(names_cachep, result);
			return ERR_PTR<struct pathname_buffer>(-ENOMEM);
		}
		kname = reinterpret_cast<char *>(result);
		tmp->name = kname;
		result = tmp;
		len = strncpy_from_user(kname, filename, PATH_MAX);
		if (len < 0) {
			kmem_cache_free(names_cachep, kname);
			kfree(result);
			return ERR_PTR<struct pathname_buffer>(len);
		}
		if (len == PATH_MAX) {
			kmem_cache_free(names_cachep, kname);
			kfree(result);
			return ERR_PTR<struct pathname_buffer>(-ENAMETOOLONG);
		}
	}
	atomic_set(&result->refcnt, 1);
	if (!len && !(flags & WF_EMPTY)) {
		putname(result);
		return ERR_PTR<struct pathname_buffer>(-ENOENT);
	}
	result->uptr = filename;
	return result;
}

struct pathname_buffer *getname(const char __user *filename) { return getname_flags(filename, 0); }

struct pathname_buffer *getname_uflags(const char __user *filename, int uflags)
{
	return getname_flags(filename, (uflags & AT_FD_ITSELF) ? WF_EMPTY : 0);
}

struct pathname_buffer *getname_kernel(const char *filename)
{
	const size_t len = strlen(filename) + 1;
	struct pathname_buffer *result = static_cast<struct pathname_buffer *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
	if (!result)
		return ERR_PTR<struct pathname_buffer>(-ENOMEM);
	if (len <= EMBEDDED_NAME_MAX) {
		result->name = result->iname;
	} else if (len <= PATH_MAX) {
		struct pathname_buffer *tmp = static_cast<struct pathname_buffer *>(
			kmalloc(offsetof(struct pathname_buffer, iname) + 1, GFP_KERNEL));
		if (!tmp) {
			kmem_cache_free(names_cachep, result);
			return ERR_PTR<struct pathname_buffer>(-ENOMEM);
		}
		tmp->name = reinterpret_cast<char *>(result);
		result = tmp;
	} else {
		kmem_cache_free(names_cachep, result);
		return ERR_PTR<struct pathname_buffer>(-ENAMETOOLONG);
	}
	memcpy(const_cast<char *>(result->name), filename, len);
	result->uptr = nullptr;
	atomic_set(&result->refcnt, 1);
	return result;
}

void putname(struct pathname_buffer *name)
{
	if (IS_ERR_OR_NULL(name))
		return;
	if (WARN_ON_ONCE(!atomic_read(&name->refcnt)))
		return;
	if (!atomic_dec_and_test(&name->refcnt))
		return;
	if (name->name != name->iname) {
		kmem_cache_free(names_cachep, const_cast<char *>(name->name));
		kfree(name);
	} else {
		kmem_cache_free(names_cachep, name);
	}
}

int filename_lookup(int dfd, struct pathname_buffer *name, unsigned flags, struct path *path, const struct path *root)
{
	if (IS_ERR(name))
		return static_cast<int>(PTR_ERR(name));
	struct path_walk_state nd;
	set_nameidata(&nd, dfd, name, root);
	int retval = path_lookupat(&nd, flags | WF_RCU, path);
	if (retval == -ECHILD)
		retval = path_lookupat(&nd, flags, path);
	if (retval == -ESTALE)
		retval = path_lookupat(&nd, flags | WF_REVAL, path);
	restore_nameidata();
	return retval;
}

int __filename_parentat(int dfd, struct pathname_buffer *name, unsigned int flags, struct path *parent,
			struct qstr *last, int *type, const struct path *root)
{
	if (IS_ERR(name))
		return static_cast<int>(PTR_ERR(name));
	struct path_walk_state nd;
	set_nameidata(&nd, dfd, name, root);
	int retval = path_parentat(&nd, flags | WF_RCU, parent);
	if (retval == -ECHILD)
		retval = path_parentat(&nd, flags, parent);
	if (retval == -ESTALE)
		retval = path_parentat(&nd, flags | WF_REVAL, parent);
	if (!retval) {
		*last = nd.last;
		*type = nd.last_type;
	}
	restore_nameidata();
	return retval;
}

int kern_path(const char *name, unsigned int flags, struct path *path)
{
	struct pathname_buffer *filename = getname_kernel(name);
	int ret = filename_lookup(AT_FDCWD, filename, flags, path, nullptr);
	putname(filename);
	return ret;
}

int user_path_at(int dfd, const char __user *name, unsigned flags, struct path *path)
{
	struct pathname_buffer *filename = getname_flags(name, static_cast<int>(flags));
	int ret = filename_lookup(dfd, filename, flags, path, nullptr);
	putname(filename);
	return ret;
}

int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
		    struct path *path)
{
	struct path root = {mnt, dentry};
	struct pathname_buffer *filename = getname_kernel(name);
	int ret = filename_lookup(AT_FDCWD, filename, flags, path, &root);
	putname(filename);
	return ret;
}

struct dentry *lookup_dcache(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct dentry *dentry = d_lookup(dir, name);
	return dentry ? revalidate_cached(dentry, flags) : nullptr;
}

struct dentry *lookup_one_qstr_excl(const struct qstr *name, struct dentry *base, unsigned int flags)
{
	struct dentry *dentry = lookup_dcache(name, base, flags);
	if (dentry)
		return dentry;
	struct inode *dir = base->d_inode;
	if (IS_DEADDIR(dir))
		return ERR_PTR<struct dentry>(-ENOENT);
	dentry = d_alloc(base, name);
	if (!dentry)
		return ERR_PTR<struct dentry>(-ENOMEM);
	struct dentry *old = dir->i_op->lookup(dir, dentry, flags);
	if (old) {
		dput(dentry);
		dentry = old;
	}
	return dentry;
}

static int lookup_one_common(const char *name, struct dentry *base, int len, struct qstr *this_name)
{
	this_name->name = reinterpret_cast<const unsigned char *>(name);
	this_name->len = static_cast<u32>(len);
	this_name->hash = full_name_hash(base, name, static_cast<unsigned int>(len));
	if (!len)
		return -EACCES;
	if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.')))
		return -EACCES;
	for (int i = 0; i < len; i++)
		if (name[i] == '/' || name[i] == 0)
			return -EACCES;
	if (base->d_flags & DCF_OP_HASH) {
		int err = base->d_op->d_hash(base, this_name);
		if (err < 0)
			return err;
	}
	return inode_permission(&nop_mnt_idmap, base->d_inode, ACC_EXEC);
}

struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len)
{
	struct qstr this_name;
	WARN_ON_ONCE(!inode_is_locked(base->d_inode));
	int err = lookup_one_common(name, base, len, &this_name);
	if (err)
		return ERR_PTR<struct dentry>(err);
	return lookup_dcache(&this_name, base, 0);
}

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
	struct qstr this_name;
	WARN_ON_ONCE(!inode_is_locked(base->d_inode));
	int err = lookup_one_common(name, base, len, &this_name);
	if (err)
		return ERR_PTR<struct dentry>(err);
	struct dentry *dentry = lookup_dcache(&this_name, base, 0);
	return dentry ? dentry : __lookup_slow(&this_name, base, 0);
}

struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len)
{
	struct qstr this_name;
	int err = lookup_one_common(name, base, len, &this_name);
	if (err)
		return ERR_PTR<struct dentry>(err);
	struct dentry *ret = lookup_dcache(&this_name, base, 0);
	if (!ret)
		ret = lookup_slow(&this_name, base, 0);
	return ret;
}

struct dentry *lookup_positive_unlocked(const char *name, struct dentry *base, int len)
{
	struct dentry *ret = lookup_one_len_unlocked(name, base, len);
	if (!IS_ERR(ret) && d_is_negative(ret)) {
		dput(ret);
		ret = ERR_PTR<struct dentry>(-ENOENT);
	}
	return ret;
}

int follow_up(struct path *path)
{
	struct vfsmount *parent;
	struct dentry *mountpoint = mount_parent_of(path->mnt, &parent);
	if (!mountpoint)
		return 0;
	dput(path->dentry);
	path->dentry = mountpoint;
	mntput(path->mnt);
	path->mnt = parent;
	return 1;
}

int follow_down_one(struct path *path)
{
	struct vfsmount *mounted = lookup_mnt(path);
	if (!mounted)
		return 0;
	path_put(path);
	path->mnt = mounted;
	path->dentry = dget(mounted->mnt_root);
	return 1;
}

int follow_down(struct path *path, unsigned int flags)
{
	struct vfsmount *mnt = path->mnt;
	bool jumped = false;
	int ret = traverse_mounts(path, &jumped, nullptr, flags);
	if (path->mnt != mnt)
		mntput(mnt);
	return ret;
}

const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done)
{
	struct inode *inode = dentry->d_inode;
	if (!d_is_symlink(dentry))
		return ERR_PTR<const char>(-EINVAL);
	const char *res = inode->i_link;
	if (!res)
		res = inode->i_op->get_link(dentry, inode, done);
	return res;
}

int readlink_copy(char __user *buffer, int buflen, const char *link)
{
	if (IS_ERR(link))
		return static_cast<int>(PTR_ERR(link));
	int len = static_cast<int>(strlen(link));
	if (len > buflen)
		len = buflen;
	if (copy_to_user(buffer, link, len))
		len = -EFAULT;
	return len;
}

int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct inode *inode = dentry->d_inode;
	struct delayed_call done = {};
	if (!(inode->i_opflags & IOPF_GENERIC_READLINK)) {
		if (inode->i_op->readlink)
			return inode->i_op->readlink(dentry, buffer, buflen);
		if (!d_is_symlink(dentry))
			return -EINVAL;
		spin_lock(&inode->i_lock);
		inode->i_opflags |= IOPF_GENERIC_READLINK;
		spin_unlock(&inode->i_lock);
	}
	const char *link = inode->i_link;
	if (!link) {
		link = inode->i_op->get_link(dentry, inode, &done);
		if (IS_ERR(link))
			return static_cast<int>(PTR_ERR(link));
	}
	int res = readlink_copy(buffer, buflen, link);
	do_delayed_call(&done);
	return res;
}

int may_linkat(struct mnt_idmap *idmap, const struct path *link)
{
	struct inode *inode = link->dentry->d_inode;
	if (!vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
		return -EOVERFLOW;
	if (!sysctl_protected_hardlinks)
		return 0;
	// A safe source: a regular file, not set-id, that the caller may read and write.
	const umode_t mode = inode->i_mode;
	const bool safe = S_ISREG(mode) && !(mode & S_ISUID) && (mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP) &&
			  !inode_permission(idmap, inode, ACC_READ | ACC_WRITE);
	if (safe || inode_owner_or_capable(idmap, inode))
		return 0;
	return -EPERM;
}

int vfs_path_parent_lookup(struct pathname_buffer *filename, unsigned int flags, struct path *parent,
			   struct qstr *last, const struct path *root)
{
	int type;
	int error = __filename_parentat(AT_FDCWD, filename, flags, parent, last, &type, root);
	if (error)
		return error;
	if (type != COMP_NORMAL) {
		path_put(parent);
		return -EINVAL;
	}
	return 0;
}

struct dentry *kern_path_parent(const char *name, struct path *path)
{
	struct pathname_buffer *filename = getname_kernel(name);
	struct qstr last;
	struct dentry *d;
	int error = vfs_path_parent_lookup(filename, 0, path, &last, nullptr);
	if (error) {
		d = ERR_PTR<struct dentry>(error);
	} else {
		d = lookup_one_len_unlocked(reinterpret_cast<const char *>(last.name), path->dentry,
					    static_cast<int>(last.len));
		if (IS_ERR(d))
			path_put(path);
	}
	putname(filename);
	return d;
}
