// kernfs: the node tree (creation, activation, active references, removal
// that drains running operations, lookups and paths) and its VFS face
// (mounting, inodes and dentries made on demand, directory listing, link
// targets, and open files whose operations run under active references).
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/kernfs.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/readdir.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/stat.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/uio.h>
#include <x86/page.h>

#include "kernfs_internal.h"

namespace {
struct kmem_cache *kernfs_node_cache;
struct kmem_cache *kernfs_iattrs_cache;

DEFINE_SPINLOCK(kernfs_idr_lock);
DEFINE_RWLOCK(kernfs_rename_lock);
DEFINE_MUTEX(kernfs_open_file_mutex);

// Reaching a node's memory from a tree node.
struct kernfs_node *rb_to_kn(struct rb_node *n) { return rb_entry_safe(n, struct kernfs_node, rb); }

int kernfs_name_compare(unsigned int hash, const char *name, const void *ns, const struct kernfs_node *kn)
{
	if (hash < kn->hash)
		return -1;
	if (hash > kn->hash)
		return 1;
	if (reinterpret_cast<unsigned long>(ns) < reinterpret_cast<unsigned long>(kn->ns))
		return -1;
	if (reinterpret_cast<unsigned long>(ns) > reinterpret_cast<unsigned long>(kn->ns))
		return 1;
	return strcmp(name, kn->name);
}

int kernfs_link_sibling(struct kernfs_node *kn)
{
	struct rb_node **node = &kn->parent->dir.children.rb_node;
	struct rb_node *parent = nullptr;
	while (*node) {
		struct kernfs_node *pos = rb_to_kn(*node);
		parent = *node;
		const int result = kernfs_name_compare(kn->hash, kn->name, kn->ns, pos);
		if (result < 0)
			node = &pos->rb.left;
		else if (result > 0)
			node = &pos->rb.right;
		else
			return -EEXIST;
	}
	rb_link_node(&kn->rb, parent, node);
	rb_insert_color(&kn->rb, &kn->parent->dir.children);
	struct kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs++;
	kn->parent->dir.rev++;
	up_write(&root->kernfs_iattr_rwsem);
	return 0;
}

bool kernfs_unlink_sibling(struct kernfs_node *kn)
{
	if (RB_EMPTY_NODE(&kn->rb))
		return false;
	struct kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs--;
	kn->parent->dir.rev++;
	up_write(&root->kernfs_iattr_rwsem);
	rb_erase(&kn->rb, &kn->parent->dir.children);
	RB_CLEAR_NODE(&kn->rb);
	return true;
}

} // namespace

struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	struct rb_node *node = parent->dir.children.rb_node;
	const bool has_ns = kernfs_ns_enabled(parent);
	if (has_ns != static_cast<bool>(ns)) {
		WARN(1, "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid", parent->name, name);
		return nullptr;
	}
	const unsigned int hash = kernfs_name_hash(name, ns);
	while (node) {
		struct kernfs_node *kn = rb_to_kn(node);
		const int result = kernfs_name_compare(hash, name, ns, kn);
		if (result < 0)
			node = node->left;
		else if (result > 0)
			node = node->right;
		else
			return kn;
	}
	return nullptr;
}

namespace {
void kernfs_activate_one(struct kernfs_node *kn)
{
	kn->flags |= KERNFS_ACTIVATED;
	if (kernfs_active(kn) || (kn->flags & (KERNFS_HIDDEN | KERNFS_REMOVING)))
		return;
	WARN_ON_ONCE(kn->parent && RB_EMPTY_NODE(&kn->rb));
	WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
	atomic_sub(KN_DEACTIVATED_BIAS, &kn->active);
}

void kernfs_deactivate(struct kernfs_node *kn)
{
	if (kernfs_active(kn))
		atomic_add(KN_DEACTIVATED_BIAS, &kn->active);
}

// The next node of a post-order walk of root's subtree.
struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
	for (;;) {
		if (kernfs_type(pos) != KERNFS_DIR)
			return pos;
		struct rb_node *rbn = rb_first(&pos->dir.children);
		if (!rbn)
			return pos;
		pos = rb_to_kn(rbn);
	}
}

struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos, struct kernfs_node *root)
{
	if (!pos)
		return kernfs_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	struct rb_node *rbn = rb_next(&pos->rb);
	if (rbn)
		return kernfs_leftmost_descendant(rb_to_kn(rbn));
	return pos->parent;
}

// Waits until no operation runs on kn; the tree lock is dropped meanwhile.
void kernfs_drain(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root_of(kn);
	WARN_ON_ONCE(kernfs_active(kn));
	if (atomic_read(&kn->active) == KN_DEACTIVATED_BIAS && !kernfs_should_drain_open_files(kn))
		return;
	up_write(&root->kernfs_rwsem);
	wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
	if (kernfs_should_drain_open_files(kn))
		kernfs_drain_open_files(kn);
	down_write(&root->kernfs_rwsem);
}

void __kernfs_remove(struct kernfs_node *kn)
{
	if (!kn)
		return;
	// Already removed.
	if (kn->parent && RB_EMPTY_NODE(&kn->rb))
		return;
	// Nothing new starts anywhere in the subtree.
	struct kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn))) {
		pos->flags |= KERNFS_REMOVING;
		kernfs_deactivate(pos);
	}
	// Children go before their parents, each drained first.
	do {
		pos = kernfs_leftmost_descendant(kn);
		kernfs_get(pos);
		kernfs_drain(pos);
		struct kernfs_node *parent = pos->parent;
		if (!parent || kernfs_unlink_sibling(pos)) {
			if (parent && parent->iattr) {
				struct kernfs_root *root = kernfs_root_of(parent);
				down_write(&root->kernfs_iattr_rwsem);
				ktime_get_real_ts64(&parent->iattr->ia_ctime);
				parent->iattr->ia_mtime = parent->iattr->ia_ctime;
				up_write(&root->kernfs_iattr_rwsem);
			}
			kernfs_put(pos);
		}
		kernfs_put(pos);
	} while (pos != kn);
}

void kernfs_free_rcu(struct rcu_callback *rcu)
{
	struct kernfs_node *kn = container_of(rcu, struct kernfs_node, rcu);
	kfree_const(kn->name);
	if (kn->iattr)
		kmem_cache_free(kernfs_iattrs_cache, kn->iattr);
	kmem_cache_free(kernfs_node_cache, kn);
}

void kernfs_root_free_rcu(struct rcu_callback *rcu) { kfree(container_of(rcu, struct kernfs_root, rcu)); }

} // namespace

struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn)
{
	if (kn->iattr)
		return kn->iattr;
	auto *attrs = static_cast<struct kernfs_iattrs *>(kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL));
	if (!attrs)
		return nullptr;
	ktime_get_real_ts64(&attrs->ia_atime);
	attrs->ia_mtime = attrs->ia_atime;
	attrs->ia_ctime = attrs->ia_atime;
	kn->iattr = attrs;
	return attrs;
}

namespace {
struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, struct kernfs_node *parent, const char *name,
				      umode_t mode, kuid_t uid, kgid_t gid, unsigned int flags)
{
	const char *dup = kstrdup_const(name, GFP_KERNEL);
	if (!dup)
		return nullptr;
	auto *kn = static_cast<struct kernfs_node *>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
	if (!kn)
		goto err_out1;
	{
		spin_lock(&kernfs_idr_lock);
		const int ret = ida_alloc_min(&root->ino_ida, 1, GFP_ATOMIC);
		spin_unlock(&kernfs_idr_lock);
		if (ret < 0)
			goto err_out2;
		kn->id = (static_cast<u64>(root->id_highbits) << 32) | static_cast<u32>(ret);
	}
	atomic_set(&kn->count, 1);
	atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
	RB_CLEAR_NODE(&kn->rb);
	kn->name = dup;
	kn->mode = mode;
	kn->flags = static_cast<u16>(flags);
	if (uid.val || gid.val) {
		struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
		if (!attrs)
			goto err_out3;
		attrs->ia_uid = uid;
		attrs->ia_gid = gid;
	}
	(void)parent;
	return kn;
err_out3:
	spin_lock(&kernfs_idr_lock);
	ida_free(&root->ino_ida, static_cast<unsigned int>(kn->id));
	spin_unlock(&kernfs_idr_lock);
err_out2:
	kmem_cache_free(kernfs_node_cache, kn);
err_out1:
	kfree_const(dup);
	return nullptr;
}

struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
				    kgid_t gid, unsigned int flags)
{
	// A set-group-id directory hands its group down.
	if (parent->mode & S_ISGID) {
		if (parent->iattr)
			gid = parent->iattr->ia_gid;
		if (flags & KERNFS_DIR)
			mode |= S_ISGID;
	}
	struct kernfs_node *kn = __kernfs_new_node(kernfs_root_of(parent), parent, name, mode, uid, gid, flags);
	if (kn) {
		kernfs_get(parent);
		kn->parent = parent;
	}
	return kn;
}

int kernfs_add_one(struct kernfs_node *kn)
{
	struct kernfs_node *parent = kn->parent;
	struct kernfs_root *root = kernfs_root_of(parent);
	int ret;
	down_write(&root->kernfs_rwsem);
	ret = -EINVAL;
	const bool has_ns = kernfs_ns_enabled(parent);
	if (WARN(has_ns != static_cast<bool>(kn->ns), "kernfs: ns %s in '%s' for '%s'\n",
		 has_ns ? "required" : "invalid", parent->name, kn->name))
		goto out_unlock;
	if (kernfs_type(parent) != KERNFS_DIR)
		goto out_unlock;
	ret = -ENOENT;
	if (parent->flags & (KERNFS_REMOVING | KERNFS_EMPTY_DIR))
		goto out_unlock;
	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	ret = kernfs_link_sibling(kn);
	if (ret)
		goto out_unlock;
	if (parent->iattr) {
		down_write(&root->kernfs_iattr_rwsem);
		ktime_get_real_ts64(&parent->iattr->ia_ctime);
		parent->iattr->ia_mtime = parent->iattr->ia_ctime;
		up_write(&root->kernfs_iattr_rwsem);
	}
	up_write(&root->kernfs_rwsem);
	// Nodes appear active unless their tree wants them activated later.
	if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return 0;
out_unlock:
	up_write(&root->kernfs_rwsem);
	return ret;
}

// Adds a new node or drops it.
struct kernfs_node *kernfs_add_or_put(struct kernfs_node *kn)
{
	const int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return ERR_PTR<struct kernfs_node>(rc);
}
} // namespace

unsigned int kernfs_name_hash(const char *name, const void *ns)
{
	unsigned long hash = reinterpret_cast<unsigned long>(ns);
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
		hash = (hash + (static_cast<unsigned long>(*p) << 4) + (*p >> 4)) * 11;
	hash = static_cast<u32>(hash * 0x61C88647u);
	hash &= 0x7fffffffU;
	// Reserve 0, 1 and the end mark for directory listings.
	if (hash < 2)
		hash += 2;
	if (hash >= 0x7fffffffU)
		hash = 0x7ffffffeU;
	return static_cast<unsigned int>(hash);
}

void kernfs_get(struct kernfs_node *kn)
{
	if (kn) {
		WARN_ON(!atomic_read(&kn->count));
		atomic_inc(&kn->count);
	}
}

void kernfs_put(struct kernfs_node *kn)
{
	if (!kn || !atomic_dec_and_test(&kn->count))
		return;
	struct kernfs_root *root = kernfs_root_of(kn);
	for (;;) {
		struct kernfs_node *parent = kn->parent;
		WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
			  "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "",
			  kn->name, atomic_read(&kn->active));
		if (kernfs_type(kn) == KERNFS_LINK)
			kernfs_put(kn->symlink.target_kn);
		spin_lock(&kernfs_idr_lock);
		ida_free(&root->ino_ida, static_cast<u32>(kn->id));
		spin_unlock(&kernfs_idr_lock);
		call_rcu(&kn->rcu, kernfs_free_rcu);
		kn = parent;
		if (!kn) {
			// The top node: the tree goes with it.
			ida_destroy(&root->ino_ida);
			call_rcu(&root->rcu, kernfs_root_free_rcu);
			return;
		}
		if (!atomic_dec_and_test(&kn->count))
			return;
	}
}

struct kernfs_node *kernfs_get_active(struct kernfs_node *kn)
{
	if (unlikely(!kn))
		return nullptr;
	int c = atomic_read(&kn->active);
	do {
		if (c < 0)
			return nullptr;
	} while (!atomic_try_cmpxchg(&kn->active, &c, c + 1));
	return kn;
}

void kernfs_put_active(struct kernfs_node *kn)
{
	if (unlikely(!kn))
		return;
	const int v = atomic_fetch_sub(1, &kn->active);
	if (likely(v != KN_DEACTIVATED_BIAS + 1))
		return;
	wake_up_all(&kernfs_root_of(kn)->deactivate_waitq);
}

void kernfs_break_active_protection(struct kernfs_node *kn) { kernfs_put_active(kn); }
void kernfs_unbreak_active_protection(struct kernfs_node *kn) { atomic_inc(&kn->active); }

struct kernfs_root *kernfs_create_root(const void *scops, unsigned int flags, void *priv)
{
	auto *root = static_cast<struct kernfs_root *>(kzalloc(sizeof(struct kernfs_root), GFP_KERNEL));
	if (!root)
		return ERR_PTR<struct kernfs_root>(-ENOMEM);
	ida_init(&root->ino_ida);
	root->id_highbits = 1;
	init_rwsem(&root->kernfs_rwsem);
	init_rwsem(&root->kernfs_iattr_rwsem);
	init_rwsem(&root->kernfs_supers_rwsem);
	INIT_LIST_HEAD(&root->supers);
	init_waitqueue_head(&root->deactivate_waitq);
	root->flags = flags;
	struct kernfs_node *kn =
		__kernfs_new_node(root, nullptr, "", S_IFDIR | 0555, GLOBAL_ROOT_UID, kgid_t{0}, KERNFS_DIR);
	if (!kn) {
		ida_destroy(&root->ino_ida);
		kfree(root);
		return ERR_PTR<struct kernfs_root>(-ENOMEM);
	}
	kn->priv = priv;
	kn->dir.root = root;
	root->kn = kn;
	if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	(void)scops;
	return root;
}

void kernfs_destroy_root(struct kernfs_root *root)
{
	struct kernfs_node *kn = root->kn;
	kernfs_get(kn);
	kernfs_remove(kn);
	kernfs_put(kn);
}

struct kernfs_node *kernfs_root_to_node(struct kernfs_root *root) { return root->kn; }

struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
					 kgid_t gid, void *priv, const void *ns)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, mode | S_IFDIR, uid, gid, KERNFS_DIR);
	if (!kn)
		return ERR_PTR<struct kernfs_node>(-ENOMEM);
	kn->dir.root = parent->dir.root;
	kn->ns = ns;
	kn->priv = priv;
	return kernfs_add_or_put(kn);
}

struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFDIR | 0555, GLOBAL_ROOT_UID, kgid_t{0}, KERNFS_DIR);
	if (!kn)
		return ERR_PTR<struct kernfs_node>(-ENOMEM);
	kn->flags |= KERNFS_EMPTY_DIR;
	kn->dir.root = parent->dir.root;
	return kernfs_add_or_put(kn);
}

struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
					 kgid_t gid, s64 size, const struct kernfs_file_operations *ops, void *priv,
					 const void *ns, void *)
{
	const unsigned int flags = KERNFS_FILE;
	struct kernfs_node *kn = kernfs_new_node(parent, name, (mode & S_IALLUGO) | S_IFREG, uid, gid, flags);
	if (!kn)
		return ERR_PTR<struct kernfs_node>(-ENOMEM);
	kn->attr.ops = ops;
	kn->attr.size = size;
	kn->ns = ns;
	kn->priv = priv;
	if (ops->seq_show)
		kn->flags |= KERNFS_HAS_SEQ_SHOW;
	if (ops->mmap)
		kn->flags |= KERNFS_HAS_MMAP;
	if (ops->release)
		kn->flags |= KERNFS_HAS_RELEASE;
	return kernfs_add_or_put(kn);
}

struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target)
{
	kuid_t uid = GLOBAL_ROOT_UID;
	kgid_t gid = {0};
	if (target->iattr) {
		uid = target->iattr->ia_uid;
		gid = target->iattr->ia_gid;
	}
	struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | 0777, uid, gid, KERNFS_LINK);
	if (!kn)
		return ERR_PTR<struct kernfs_node>(-ENOMEM);
	if (kernfs_ns_enabled(parent))
		kn->ns = target->ns;
	kn->symlink.target_kn = target;
	kernfs_get(target);
	return kernfs_add_or_put(kn);
}

void kernfs_activate(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_rwsem);
	struct kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn)))
		kernfs_activate_one(pos);
	up_write(&root->kernfs_rwsem);
}

void kernfs_show(struct kernfs_node *kn, bool show)
{
	if (WARN_ON_ONCE(kernfs_type(kn) == KERNFS_DIR))
		return;
	struct kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_rwsem);
	if (show) {
		kn->flags &= ~KERNFS_HIDDEN;
		if (kn->flags & KERNFS_ACTIVATED)
			kernfs_activate_one(kn);
	} else {
		kn->flags |= KERNFS_HIDDEN;
		if (kernfs_active(kn))
			atomic_add(KN_DEACTIVATED_BIAS, &kn->active);
		kernfs_drain(kn);
	}
	up_write(&root->kernfs_rwsem);
}

void kernfs_remove(struct kernfs_node *kn)
{
	if (!kn)
		return;
	struct kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_rwsem);
	__kernfs_remove(kn);
	up_write(&root->kernfs_rwsem);
}

bool kernfs_remove_self(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root_of(kn);
	bool ret;
	down_write(&root->kernfs_rwsem);
	kernfs_break_active_protection(kn);
	if (!(kn->flags & KERNFS_SUICIDAL)) {
		kn->flags |= KERNFS_SUICIDAL;
		__kernfs_remove(kn);
		kn->flags |= KERNFS_SUICIDED;
		ret = true;
	} else {
		// Another caller removes it: wait until that is done and drained.
		while (!((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS)) {
			up_write(&root->kernfs_rwsem);
			wait_event(root->deactivate_waitq,
				   (kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
			down_write(&root->kernfs_rwsem);
		}
		WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
		ret = false;
	}
	kernfs_unbreak_active_protection(kn);
	up_write(&root->kernfs_rwsem);
	return ret;
}

int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	if (!parent) {
		WARN(1, "kernfs: can not remove '%s', no directory\n", name);
		return -ENOENT;
	}
	struct kernfs_root *root = kernfs_root_of(parent);
	down_write(&root->kernfs_rwsem);
	struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
	if (kn) {
		kernfs_get(kn);
		__kernfs_remove(kn);
		kernfs_put(kn);
	}
	up_write(&root->kernfs_rwsem);
	return kn ? 0 : -ENOENT;
}

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	struct kernfs_root *root = kernfs_root_of(parent);
	down_read(&root->kernfs_rwsem);
	struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
	kernfs_get(kn);
	up_read(&root->kernfs_rwsem);
	return kn;
}

struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path, const void *ns)
{
	const size_t len = strlen(path);
	if (len >= PAGE_SIZE)
		return nullptr;
	char *buf = kstrdup(path, GFP_KERNEL);
	if (!buf)
		return nullptr;
	struct kernfs_root *root = kernfs_root_of(parent);
	down_read(&root->kernfs_rwsem);
	char *p = buf, *name;
	while ((name = strsep(&p, "/")) && parent) {
		if (*name == '\0')
			continue;
		parent = kernfs_type(parent) == KERNFS_DIR ? kernfs_find_ns(parent, name, ns) : nullptr;
	}
	kernfs_get(parent);
	up_read(&root->kernfs_rwsem);
	kfree(buf);
	return parent;
}

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen)
{
	unsigned long flags;
	read_lock_irqsave(&kernfs_rename_lock, flags);
	const char *name = !kn ? "(null)" : (kn->parent ? kn->name : "/");
	const ssize_t ret = strscpy(buf, name, buflen);
	read_unlock_irqrestore(&kernfs_rename_lock, flags);
	return static_cast<int>(ret);
}

int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen)
{
	if (!to)
		return static_cast<int>(strscpy(buf, "(null)", buflen));
	if (!from)
		from = kernfs_root_of(to)->kn;
	if (to == from)
		return static_cast<int>(strscpy(buf, "/", buflen));
	if (kernfs_root_of(to) != kernfs_root_of(from)) {
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	auto depth = [](struct kernfs_node *kn) {
		int d = 0;
		for (; kn->parent; kn = kn->parent)
			d++;
		return d;
	};
	struct kernfs_node *a = from, *b = to;
	int da = depth(a), db = depth(b);
	while (da > db) {
		a = a->parent;
		da--;
	}
	while (db > da) {
		b = b->parent;
		db--;
	}
	while (a != b) {
		a = a->parent;
		b = b->parent;
	}
	struct kernfs_node *common = a;
	size_t len = 0;
	buf[0] = '\0';
	for (struct kernfs_node *kn = from; kn != common; kn = kn->parent) {
		if (strlcat(buf, "/..", buflen) >= buflen)
			return -E2BIG;
		len += 3;
	}
	// The names from the common ancestor down to the target.
	int levels = depth(to) - depth(common);
	for (int i = levels - 1; i >= 0; i--) {
		struct kernfs_node *kn = to;
		for (int j = 0; j < i; j++)
			kn = kn->parent;
		len += static_cast<size_t>(snprintf(buf + (len < buflen ? len : buflen), len < buflen ? buflen - len : 0,
						    "/%s", kn->name));
	}
	return static_cast<int>(len);
}

void kernfs_init(void)
{
	kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0, SLAB_PANIC, nullptr);
	kernfs_iattrs_cache =
		kmem_cache_create("kernfs_iattrs_cache", sizeof(struct kernfs_iattrs), 0, SLAB_PANIC, nullptr);
}
