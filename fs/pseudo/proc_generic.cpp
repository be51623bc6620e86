// The tree of registered /proc entries: creation, lookup, listing and
// removal that waits for the calls in progress.
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/idr.h>
#include <kavro/namei.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/readdir.h>
#include <kavro/slab.h>
#include <kavro/stat.h>
#include <kavro/string.h>
#include <kavro/nsproxy.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <net/net_namespace.h>
#include <x86/page.h>

#include "proc_internal.h"

DEFINE_RWLOCK(proc_subdir_lock);

namespace {
struct kmem_cache *proc_dir_entry_cache;
DEFINE_IDA(proc_inum_ida);
constexpr unsigned int PROC_DYNAMIC_FIRST = 0xF0000000U;

struct proc_dir_entry *pde_subdir_first(struct proc_dir_entry *dir)
{
	return rb_entry_safe(rb_first(&dir->subdir), struct proc_dir_entry, subdir_node);
}

struct proc_dir_entry *pde_subdir_next(struct proc_dir_entry *dir)
{
	return rb_entry_safe(rb_next(&dir->subdir_node), struct proc_dir_entry, subdir_node);
}

// Shorter names first; names of one length bytewise.
int proc_match(const char *name, struct proc_dir_entry *de, unsigned int len)
{
	if (len < de->namelen)
		return -1;
	if (len > de->namelen)
		return 1;
	return memcmp(name, de->name, len);
}

struct proc_dir_entry *pde_subdir_find(struct proc_dir_entry *dir, const char *name, unsigned int len)
{
	struct rb_node *node = dir->subdir.rb_node;
	while (node) {
		struct proc_dir_entry *de = rb_entry(node, struct proc_dir_entry, subdir_node);
		const int result = proc_match(name, de, len);
		if (result < 0)
			node = node->left;
		else if (result > 0)
			node = node->right;
		else
			return de;
	}
	return nullptr;
}

bool pde_subdir_insert(struct proc_dir_entry *dir, struct proc_dir_entry *de)
{
	struct rb_tree *root = &dir->subdir;
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		struct proc_dir_entry *here = rb_entry(*link, struct proc_dir_entry, subdir_node);
		const int result = proc_match(de->name, here, de->namelen);
		parent = *link;
		if (result < 0)
			link = &(*link)->left;
		else if (result > 0)
			link = &(*link)->right;
		else
			return false;
	}
	rb_link_node(&de->subdir_node, parent, link);
	rb_insert_color(&de->subdir_node, root);
	return true;
}

// Finds the directory that holds the last component of name, starting at
// *ret (the root when null); *residual points at that component. Called
// with the tree lock held.
int __xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	const char *cp = name;
	struct proc_dir_entry *de = *ret ? *ret : &proc_root;
	const char *next;
	while ((next = strchr(cp, '/')) != nullptr) {
		const unsigned int len = static_cast<unsigned int>(next - cp);
		de = pde_subdir_find(de, cp, len);
		if (!de) {
			WARN(1, "name '%s'\n", name);
			return -ENOENT;
		}
		cp += len + 1;
	}
	*residual = cp;
	*ret = de;
	return 0;
}

int xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	read_lock(&proc_subdir_lock);
	const int rv = __xlate_proc_name(name, ret, residual);
	read_unlock(&proc_subdir_lock);
	return rv;
}

void pde_free(struct proc_dir_entry *pde)
{
	if (S_ISLNK(pde->mode))
		kfree(pde->data);
	if (pde->name != pde->inline_name)
		kfree(pde->name);
	kmem_cache_free(proc_dir_entry_cache, pde);
}

// Whether name is a process number in decimal (only those may not be
// registered directly in /proc).
bool is_decimal_pid(const char *name, unsigned int len)
{
	if (!len)
		return false;
	for (unsigned int i = 0; i < len; i++)
		if (!isdigit(static_cast<unsigned char>(name[i])))
			return false;
	return true;
}

struct proc_dir_entry *__proc_create(struct proc_dir_entry **parent, const char *name, umode_t mode,
				     unsigned int nlink)
{
	struct proc_dir_entry *ent = nullptr;
	const char *fn;

	if (xlate_proc_name(name, parent, &fn) != 0)
		return nullptr;
	const size_t qlen = strlen(fn);
	if (qlen == 0 || qlen > 255) {
		WARN(1, "name len %u\n", static_cast<unsigned int>(qlen));
		return nullptr;
	}
	if (qlen == 1 && fn[0] == '.') {
		WARN(1, "name '.'\n");
		return nullptr;
	}
	if (qlen == 2 && fn[0] == '.' && fn[1] == '.') {
		WARN(1, "name '..'\n");
		return nullptr;
	}
	if (*parent == &proc_root && is_decimal_pid(fn, static_cast<unsigned int>(qlen))) {
		WARN(1, "create '/proc/%s' by hand\n", fn);
		return nullptr;
	}
	if (S_ISDIR((*parent)->mode) && !(*parent)->proc_iops) {
		WARN(1, "attempt to add to permanently empty directory");
		return nullptr;
	}

	ent = static_cast<struct proc_dir_entry *>(kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL));
	if (!ent)
		return nullptr;
	if (qlen + 1 > PROC_INLINE_NAME) {
		ent->name = static_cast<char *>(kmalloc(qlen + 1, GFP_KERNEL));
		if (!ent->name) {
			kmem_cache_free(proc_dir_entry_cache, ent);
			return nullptr;
		}
	} else {
		ent->name = ent->inline_name;
	}
	memcpy(ent->name, fn, qlen + 1);
	ent->namelen = static_cast<u8>(qlen);
	ent->mode = mode;
	ent->nlink = nlink;
	ent->subdir = RB_ROOT;
	refcount_set(&ent->refcnt, 1);
	spin_lock_init(&ent->pde_unload_lock);
	INIT_LIST_HEAD(&ent->pde_openers);
	ent->uid = (*parent)->uid;
	ent->gid = (*parent)->gid;
	ent->proc_dops = (*parent)->proc_dops;
	return ent;
}

struct proc_dir_entry *proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
	if (proc_alloc_inum(&dp->low_ino))
		goto out_free_entry;

	if (!S_ISDIR(dp->mode) && dp->proc_ops) {
		if (dp->proc_ops->proc_flags & PROC_ENTRY_PERMANENT)
			dp->flags |= PROC_ENTRY_PERMANENT_FLAG;
		if (dp->proc_ops->proc_read_iter)
			dp->flags |= PROC_ENTRY_PROC_READ_ITER;
		if (dp->proc_ops->proc_lseek)
			dp->flags |= PROC_ENTRY_PROC_LSEEK;
	}

	write_lock(&proc_subdir_lock);
	dp->parent = dir;
	if (!pde_subdir_insert(dir, dp)) {
		write_unlock(&proc_subdir_lock);
		WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
		proc_free_inum(dp->low_ino);
		goto out_free_entry;
	}
	if (S_ISDIR(dp->mode))
		dir->nlink++;
	write_unlock(&proc_subdir_lock);
	return dp;

out_free_entry:
	pde_free(dp);
	return nullptr;
}

// The mode of a regular entry: regular file by default, 0444 without bits.
struct proc_dir_entry *proc_create_reg(const char *name, umode_t mode, struct proc_dir_entry **parent, void *data)
{
	if ((mode & S_IFMT) == 0)
		mode |= S_IFREG;
	if ((mode & S_IALLUGO) == 0)
		mode |= 0444;
	if (WARN_ON_ONCE(!S_ISREG(mode)))
		return nullptr;
	struct proc_dir_entry *p = __proc_create(parent, name, mode, 1);
	if (p) {
		p->proc_iops = &proc_file_inode_operations;
		p->data = data;
	}
	return p;
}

int proc_misc_d_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & WF_RCU)
		return -ECHILD;
	if (atomic_read(&PDE(d_inode(dentry))->in_use) < 0)
		return 0; // the entry is being removed
	return 1;
}

int proc_misc_d_delete(const struct dentry *dentry) { return atomic_read(&PDE(d_inode(dentry))->in_use) < 0; }

const struct dentry_operations proc_misc_dentry_ops = {
	.d_revalidate = proc_misc_d_revalidate,
	.d_delete = proc_misc_d_delete,
};

int proc_notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct attr_change *iattr)
{
	struct inode *inode = d_inode(dentry);
	struct proc_dir_entry *de = PDE(inode);
	const int error = setattr_prepare(idmap, dentry, iattr);
	if (error)
		return error;
	setattr_copy(idmap, inode, iattr);
	de->uid = inode->i_uid;
	de->gid = inode->i_gid;
	de->mode = inode->i_mode;
	return 0;
}

const struct file_operations proc_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_readdir,
};

const struct inode_operations proc_dir_inode_operations = {
	.lookup = proc_lookup,
	.setattr = proc_notify_change,
	.getattr = proc_getattr,
};

const struct seq_file_operations *entry_seq_ops(struct proc_dir_entry *de) { return de->seq_ops; }
} // namespace

const struct inode_operations proc_file_inode_operations = {
	.setattr = proc_notify_change,
};

struct proc_dir_entry proc_root;

int proc_alloc_inum(unsigned int *inum)
{
	const int i = ida_alloc_max(&proc_inum_ida, 0xFFFFFFFFU - PROC_DYNAMIC_FIRST, GFP_KERNEL);
	if (i < 0)
		return i;
	*inum = PROC_DYNAMIC_FIRST + static_cast<unsigned int>(i);
	return 0;
}

void proc_free_inum(unsigned int inum) { ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }

void pde_put(struct proc_dir_entry *pde)
{
	if (refcount_dec_and_test(&pde->refcnt)) {
		proc_free_inum(pde->low_ino);
		pde_free(pde);
	}
}

int proc_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		 unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct proc_dir_entry *de = PDE(inode);
	if (de) {
		const unsigned int nlink = READ_ONCE(de->nlink);
		if (nlink > 0)
			set_nlink(inode, nlink);
	}
	generic_fillattr(idmap, request_mask, inode, stat);
	return 0;
}

struct dentry *proc_lookup_de(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *de)
{
	read_lock(&proc_subdir_lock);
	de = pde_subdir_find(de, reinterpret_cast<const char *>(dentry->d_name.name), dentry->d_name.len);
	if (de) {
		pde_get(de);
		read_unlock(&proc_subdir_lock);
		struct inode *inode = proc_get_inode(dir->i_sb, de);
		if (!inode)
			return ERR_PTR<struct dentry>(-ENOMEM);
		d_set_d_op(dentry, de->proc_dops);
		return d_splice_alias(inode, dentry);
	}
	read_unlock(&proc_subdir_lock);
	return ERR_PTR<struct dentry>(-ENOENT);
}

struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	if (proc_sb_info(dir->i_sb)->subset_pid)
		return ERR_PTR<struct dentry>(-ENOENT);
	return proc_lookup_de(dir, dentry, PDE(dir));
}

int proc_readdir_de(struct file *file, struct dir_context *ctx, struct proc_dir_entry *de)
{
	if (!dir_emit_dots(file, ctx))
		return 0;

	s64 i = ctx->pos - 2;
	read_lock(&proc_subdir_lock);
	de = pde_subdir_first(de);
	for (;;) {
		if (!de) {
			read_unlock(&proc_subdir_lock);
			return 1;
		}
		if (!i)
			break;
		de = pde_subdir_next(de);
		i--;
	}
	do {
		// Keep the entry while the lock is dropped for the emit.
		pde_get(de);
		read_unlock(&proc_subdir_lock);
		if (!dir_emit(ctx, de->name, de->namelen, de->low_ino, de->mode >> 12)) {
			pde_put(de);
			return 0;
		}
		ctx->pos++;
		read_lock(&proc_subdir_lock);
		struct proc_dir_entry *next = pde_subdir_next(de);
		pde_put(de);
		de = next;
	} while (de);
	read_unlock(&proc_subdir_lock);
	return 1;
}

int proc_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	if (proc_sb_info(inode->i_sb)->subset_pid)
		return 1;
	return proc_readdir_de(file, ctx, PDE(inode));
}

void proc_init_entries(void)
{
	proc_dir_entry_cache = kmem_cache_create("proc_dir_entry", sizeof(struct proc_dir_entry), 0, SLAB_PANIC,
						 nullptr);
	proc_root.proc_dops = &proc_misc_dentry_ops;
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					const struct proc_file_operations *proc_ops, void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->proc_ops = proc_ops;
	return proc_register(parent, p);
}

struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct proc_file_operations *proc_ops)
{
	return proc_create_data(name, mode, parent, proc_ops, nullptr);
}

namespace {
int proc_seq_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	if (de->state_size)
		return seq_open_private(file, entry_seq_ops(de), static_cast<int>(de->state_size));
	return seq_open(file, entry_seq_ops(de));
}

int proc_seq_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	if (de->state_size)
		return seq_release_private(inode, file);
	return seq_release(inode, file);
}

const struct proc_file_operations proc_seq_ops = {
	.proc_flags = 0,
	.proc_open = proc_seq_open,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = proc_seq_release,
};

int proc_single_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	return single_open(file, de->single_show, de->data);
}

const struct proc_file_operations proc_single_ops = {
	.proc_flags = 0,
	.proc_open = proc_single_open,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};
} // namespace

struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       const struct seq_file_operations *ops, unsigned int state_size,
					       void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->proc_ops = &proc_seq_ops;
	p->seq_ops = ops;
	p->state_size = state_size;
	return proc_register(parent, p);
}

struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->proc_ops = &proc_single_ops;
	p->single_show = show;
	return proc_register(parent, p);
}

// Network files: the namespace is the data of the entry's directory.
namespace {
struct net *entry_net(struct inode *inode) { return static_cast<struct net *>(PDE(inode)->parent->data); }

const struct proc_file_operations proc_net_seq_ops = {
	.proc_flags = 0,
	.proc_open = seq_open_net,
	.proc_read_iter = seq_read_iter,
	.proc_write = proc_simple_write,
	.proc_lseek = seq_lseek,
	.proc_release = seq_release_net,
};

const struct proc_file_operations proc_net_single_ops = {
	.proc_flags = 0,
	.proc_open = single_open_net,
	.proc_read_iter = seq_read_iter,
	.proc_write = proc_simple_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release_net,
};
} // namespace

int seq_open_net(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	if ((file->f_mode & FM_WRITE) && !de->write)
		return -EACCES;
	struct net *net = maybe_get_net(entry_net(inode));
	if (!net)
		return -ENXIO;
	auto *p = static_cast<struct seq_net_private *>(
		__seq_open_private(file, de->seq_ops, static_cast<int>(de->state_size)));
	if (!p) {
		put_net(net);
		return -ENOMEM;
	}
	p->net = net;
	return 0;
}

int seq_release_net(struct inode *inode, struct file *file)
{
	put_net(seq_file_net(static_cast<struct seq_file *>(file->private_data)));
	return seq_release_private(inode, file);
}

int single_open_net(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	struct net *net = maybe_get_net(entry_net(inode));
	if (!net)
		return -ENXIO;
	const int err = single_open(file, de->single_show, net);
	if (err)
		put_net(net);
	return err;
}

int single_release_net(struct inode *inode, struct file *file)
{
	put_net(static_cast<struct net *>(static_cast<struct seq_file *>(file->private_data)->private_data));
	return single_release(inode, file);
}

int bpf_iter_init_seq_net(void *priv_data, void *)
{
	struct net *net = nullptr;
	const unsigned long flags = proc_task_lock(current);
	if (current->nsproxy)
		net = maybe_get_net(current->nsproxy->net_ns);
	proc_task_unlock(current, flags);
	static_cast<struct seq_net_private *>(priv_data)->net = net;
	return net ? 0 : -ENXIO;
}

void bpf_iter_fini_seq_net(void *priv_data)
{
	struct net *net = static_cast<struct seq_net_private *>(priv_data)->net;
	if (net)
		put_net(net);
}

struct proc_dir_entry *proc_create_net_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					    const struct seq_file_operations *ops, unsigned int state_size, void *data)
{
	return proc_create_net_data_write(name, mode, parent, ops, nullptr, state_size, data);
}

struct proc_dir_entry *proc_create_net_data_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						  const struct seq_file_operations *ops,
						  int (*write)(struct file *, char *, size_t), unsigned int state_size,
						  void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	WARN_ON_ONCE(state_size < sizeof(struct seq_net_private));
	p->proc_ops = &proc_net_seq_ops;
	p->seq_ops = ops;
	p->state_size = state_size;
	p->write = write;
	return proc_register(parent, p);
}

struct proc_dir_entry *proc_create_net_single(const char *name, umode_t mode, struct proc_dir_entry *parent,
					      int (*show)(struct seq_file *, void *), void *data)
{
	return proc_create_net_single_write(name, mode, parent, show, nullptr, data);
}

struct proc_dir_entry *proc_create_net_single_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						    int (*show)(struct seq_file *, void *),
						    int (*write)(struct file *, char *, size_t), void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->proc_ops = &proc_net_single_ops;
	p->single_show = show;
	p->write = write;
	return proc_register(parent, p);
}

struct proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data,
				   bool force_lookup)
{
	if (mode == 0)
		mode = 0555;
	struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
	if (!ent)
		return nullptr;
	ent->data = data;
	ent->proc_dir_ops = &proc_dir_operations;
	ent->proc_iops = &proc_dir_inode_operations;
	(void)force_lookup; // every lookup below a network directory is redone once /proc/net exists
	return proc_register(parent, ent);
}

struct proc_dir_entry *proc_create_detached_dir(const char *name, void *data)
{
	struct proc_dir_entry *parent = &proc_root;
	struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | 0555, 2);
	if (!ent)
		return nullptr;
	if (proc_alloc_inum(&ent->low_ino)) {
		pde_free(ent);
		return nullptr;
	}
	ent->parent = &proc_root;
	ent->data = data;
	ent->proc_dir_ops = &proc_dir_operations;
	ent->proc_iops = &proc_dir_inode_operations;
	return ent;
}

struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data)
{
	return _proc_mkdir(name, mode, parent, data, false);
}

struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, mode, parent, nullptr);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, 0, parent, nullptr);
}

struct proc_dir_entry *proc_create_mount_point(const char *name)
{
	struct proc_dir_entry *parent = nullptr;
	struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | 0555, 2);
	if (!ent)
		return nullptr;
	ent->proc_dir_ops = nullptr;
	ent->proc_iops = nullptr;
	return proc_register(parent, ent);
}

namespace {
void proc_put_link(void *p) { unuse_pde(static_cast<struct proc_dir_entry *>(p)); }

const char *proc_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct proc_dir_entry *pde = PDE(inode);
	if (!use_pde(pde))
		return ERR_PTR<const char>(-EINVAL);
	set_delayed_call(done, proc_put_link, pde);
	return static_cast<const char *>(pde->data);
}

const struct inode_operations proc_link_inode_operations = {
	.get_link = proc_get_link,
};
} // namespace

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest)
{
	struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFLNK | 0777, 1);
	if (!ent)
		return nullptr;
	ent->size = static_cast<s64>(strlen(dest));
	ent->data = kstrdup(dest, GFP_KERNEL);
	if (!ent->data) {
		pde_free(ent);
		return nullptr;
	}
	ent->proc_iops = &proc_link_inode_operations;
	return proc_register(parent, ent);
}

void proc_set_size(struct proc_dir_entry *de, s64 size) { de->size = size; }

void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
	de->uid = uid;
	de->gid = gid;
}

void *pde_data(const struct inode *inode) { return PDE(inode)->data; }

void *proc_get_parent_data(const struct inode *inode)
{
	struct proc_dir_entry *de = PDE(inode);
	return de->parent->data;
}

namespace {
// Runs the owner's release for an open file exactly once, whether the
// closer or a remover gets there first. Called with the open-files lock
// held; returns with it held.
void close_pdeo(struct proc_dir_entry *pde, struct pde_opener *pdeo)
{
	if (pdeo->closing) {
		// A remover or another closer is releasing it: wait for that.
		DECLARE_COMPLETION(c);
		pdeo->c = &c;
		spin_unlock(&pde->pde_unload_lock);
		wait_for_completion(&c);
		spin_lock(&pde->pde_unload_lock);
		return;
	}
	pdeo->closing = true;
	spin_unlock(&pde->pde_unload_lock);
	struct file *file = pdeo->file;
	pde->proc_ops->proc_release(file_inode(file), file);
	spin_lock(&pde->pde_unload_lock);
	list_del(&pdeo->lh);
	struct completion *c = pdeo->c;
	spin_unlock(&pde->pde_unload_lock);
	if (unlikely(c))
		complete(c);
	pde_opener_free(pdeo);
	spin_lock(&pde->pde_unload_lock);
}
} // namespace

void proc_entry_rundown(struct proc_dir_entry *de)
{
	DECLARE_COMPLETION(c);
	de->pde_unload_completion = &c;
	// Block new callers; wait for the running ones to leave.
	if (atomic_add_return(PDE_BIAS, &de->in_use) != PDE_BIAS)
		wait_for_completion(&c);

	spin_lock(&de->pde_unload_lock);
	while (!list_empty(&de->pde_openers)) {
		struct pde_opener *p = list_first_entry(&de->pde_openers, struct pde_opener, lh);
		close_pdeo(de, p);
	}
	spin_unlock(&de->pde_unload_lock);
}

void proc_reg_close(struct proc_dir_entry *pde, struct file *file)
{
	spin_lock(&pde->pde_unload_lock);
	struct pde_opener *pdeo;
	list_for_each_entry(pdeo, &pde->pde_openers, lh) {
		if (pdeo->file == file) {
			close_pdeo(pde, pdeo);
			break;
		}
	}
	spin_unlock(&pde->pde_unload_lock);
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *de = nullptr;
	const char *fn = name;

	write_lock(&proc_subdir_lock);
	if (__xlate_proc_name(name, &parent, &fn) != 0) {
		write_unlock(&proc_subdir_lock);
		return;
	}
	const unsigned int len = static_cast<unsigned int>(strlen(fn));
	de = pde_subdir_find(parent, fn, len);
	if (de) {
		if (unlikely(pde_is_permanent(de))) {
			WARN(1, "removing permanent /proc entry '%s'", de->name);
			de = nullptr;
		} else {
			rb_erase(&de->subdir_node, &parent->subdir);
			if (S_ISDIR(de->mode))
				parent->nlink--;
		}
	}
	write_unlock(&proc_subdir_lock);
	if (!de) {
		WARN(1, "name '%s'\n", name);
		return;
	}

	proc_entry_rundown(de);
	WARN(pde_subdir_first(de), "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", __func__,
	     de->parent->name, de->name, pde_subdir_first(de)->name);
	pde_put(de);
}

int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *root = nullptr, *de, *next;
	const char *fn = name;

	write_lock(&proc_subdir_lock);
	if (__xlate_proc_name(name, &parent, &fn) != 0) {
		write_unlock(&proc_subdir_lock);
		return -ENOENT;
	}
	const unsigned int len = static_cast<unsigned int>(strlen(fn));
	root = pde_subdir_find(parent, fn, len);
	if (!root) {
		write_unlock(&proc_subdir_lock);
		return -ENOENT;
	}
	if (unlikely(pde_is_permanent(root))) {
		write_unlock(&proc_subdir_lock);
		WARN(1, "removing permanent /proc entry '%s/%s'", root->parent->name, root->name);
		return -EINVAL;
	}
	rb_erase(&root->subdir_node, &parent->subdir);

	de = root;
	for (;;) {
		next = pde_subdir_first(de);
		if (next) {
			if (unlikely(pde_is_permanent(next))) {
				write_unlock(&proc_subdir_lock);
				WARN(1, "removing permanent /proc entry '%s/%s'", next->parent->name, next->name);
				return -EINVAL;
			}
			rb_erase(&next->subdir_node, &de->subdir);
			de = next;
			continue;
		}
		next = de->parent;
		if (S_ISDIR(de->mode))
			next->nlink--;
		write_unlock(&proc_subdir_lock);

		proc_entry_rundown(de);
		if (de == root)
			break;
		pde_put(de);

		write_lock(&proc_subdir_lock);
		de = next;
	}
	pde_put(root);
	return 0;
}

void proc_remove(struct proc_dir_entry *de)
{
	if (de)
		remove_proc_subtree(de->name, de->parent);
}

ssize_t proc_simple_write(struct file *f, const char __user *ubuf, size_t size, s64 *)
{
	struct proc_dir_entry *pde = PDE(file_inode(f));
	if (!pde->write)
		return -EACCES;
	if (size == 0 || size > PAGE_SIZE - 1)
		return -EINVAL;
	char *buf = static_cast<char *>(kmalloc(size + 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int ret = 0;
	if (copy_from_user(buf, ubuf, size))
		ret = -EFAULT;
	else {
		buf[size] = '\0';
		ret = pde->write(f, buf, size);
	}
	kfree(buf);
	return ret == 0 ? static_cast<ssize_t>(size) : ret;
}
