// Super blocks and file-system types: the registry of types, finding or
// making instances, and shutting them down.
#include <kavro/bug.h>
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/idr.h>
#include <kavro/math.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/shrinker.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/wait_bit.h>
#include "internal.h"

namespace {

LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);
struct file_system_type *file_systems;
DEFINE_RWLOCK(file_systems_lock);
DEFINE_IDA(unnamed_dev_ida);

const struct super_block_operations default_op = {};

struct file_system_type **find_filesystem(const char *name, unsigned len)
{
	struct file_system_type **p;
	for (p = &file_systems; *p; p = &(*p)->next)
		if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
			break;
	return p;
}

void destroy_super_rcu(struct rcu_callback *head) { kfree(container_of(head, struct super_block, s_rcu)); }

struct super_block *alloc_super(struct file_system_type *type, unsigned long flags)
{
	struct super_block *s = static_cast<struct super_block *>(kzalloc(sizeof(struct super_block), GFP_KERNEL));
	if (!s)
		return nullptr;
	INIT_LIST_HEAD(&s->s_mounts);
	init_rwsem(&s->s_umount);
	down_write(&s->s_umount);
	s->s_flags = flags;
	INIT_HLIST_NODE(&s->s_instances);
	INIT_LIST_HEAD(&s->s_inodes);
	spin_lock_init(&s->s_inode_list_lock);
	spin_lock_init(&s->s_lru_lock);
	INIT_LIST_HEAD(&s->s_dentry_lru);
	INIT_LIST_HEAD(&s->s_inode_lru);
	s->s_count = 1;
	atomic_set(&s->s_active, 1);
	mutex_init(&s->s_vfs_rename_mutex);
	s->s_maxbytes = 0x7FFFFFFF;
	s->s_op = &default_op;
	s->s_time_gran = 1000000000;
	s->s_time_min = S64_MIN;
	s->s_time_max = S64_MAX;
	s->s_type = type;
	INIT_LIST_HEAD(&s->s_list);
	s->s_shrink = shrinker_alloc(0, "sb-%s", type->name);
	if (!s->s_shrink) {
		up_write(&s->s_umount);
		kfree(s);
		return nullptr;
	}
	s->s_shrink->count_fn = super_cache_count;
	s->s_shrink->scan_fn = super_cache_scan;
	s->s_shrink->batch_size = 1024;
	s->s_shrink->owner_data = s;
	return s;
}

void destroy_unused_super(struct super_block *s)
{
	if (!s)
		return;
	up_write(&s->s_umount);
	shrinker_free(s->s_shrink);
	kfree(s);
}

void __put_super(struct super_block *s)
{
	if (!--s->s_count) {
		list_del_init(&s->s_list);
		WARN_ON(!list_empty(&s->s_mounts));
		WARN_ON(!list_empty(&s->s_dentry_lru) || !list_empty(&s->s_inode_lru));
		if (!hlist_unhashed(&s->s_instances))
			__hlist_del(&s->s_instances);
		call_rcu(&s->s_rcu, destroy_super_rcu);
	}
}

void set_sb_flag_and_wake(struct super_block *sb, unsigned long flag)
{
	__atomic_fetch_or(&sb->s_flags, flag, __ATOMIC_SEQ_CST);
	smp_mb();
	wake_up_var(&sb->s_flags);
}

// Waits until the super block is born or dying; with its umount lock when
// it is alive (true).
bool super_lock(struct super_block *sb, bool excl)
{
	wait_var_event(&sb->s_flags, READ_ONCE(sb->s_flags) & (SBF_BORN | SBF_DYING));
	if (READ_ONCE(sb->s_flags) & SBF_DYING)
		return false;
	if (excl)
		down_write(&sb->s_umount);
	else
		down_read(&sb->s_umount);
	if (READ_ONCE(sb->s_flags) & SBF_DYING) {
		if (excl)
			up_write(&sb->s_umount);
		else
			up_read(&sb->s_umount);
		return false;
	}
	return true;
}

// With sb_lock held: true with the umount lock and an active reference.
bool grab_super(struct super_block *s)
{
	s->s_count++;
	spin_unlock(&sb_lock);
	bool locked = super_lock(s, true);
	if (locked) {
		if (atomic_inc_not_zero(&s->s_active)) {
			spin_lock(&sb_lock);
			__put_super(s);
			spin_unlock(&sb_lock);
			return true;
		}
		up_write(&s->s_umount);
	}
	wait_var_event(&s->s_flags, READ_ONCE(s->s_flags) & SBF_DEAD);
	spin_lock(&sb_lock);
	__put_super(s);
	spin_unlock(&sb_lock);
	return false;
}

} // namespace

int register_filesystem(struct file_system_type *fs)
{
	BUG_ON(strchr(fs->name, '.'));
	if (fs->next)
		return -EBUSY;
	write_lock(&file_systems_lock);
	struct file_system_type **p = find_filesystem(fs->name, strlen(fs->name));
	int res = 0;
	if (*p)
		res = -EBUSY;
	else
		*p = fs;
	write_unlock(&file_systems_lock);
	return res;
}

int list_bdev_fs_names(char *buf, size_t size)
{
	int count = 0;
	read_lock(&file_systems_lock);
	for (struct file_system_type *p = file_systems; p; p = p->next) {
		if (!(p->fs_flags & FSTF_REQUIRES_DEV))
			continue;
		const size_t len = strlen(p->name) + 1;
		if (len > size) {
			pr_warn("%s: truncating file system list\n", __func__);
			break;
		}
		memcpy(buf, p->name, len);
		buf += len;
		size -= len;
		count++;
	}
	read_unlock(&file_systems_lock);
	return count;
}

int unregister_filesystem(struct file_system_type *fs)
{
	write_lock(&file_systems_lock);
	for (struct file_system_type **tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
		if (fs == *tmp) {
			*tmp = fs->next;
			fs->next = nullptr;
			write_unlock(&file_systems_lock);
			synchronize_rcu();
			return 0;
		}
	}
	write_unlock(&file_systems_lock);
	return -EINVAL;
}

struct file_system_type *get_fs_type(const char *name)
{
	const char *dot = strchr(name, '.');
	const unsigned len = dot ? static_cast<unsigned>(dot - name) : static_cast<unsigned>(strlen(name));
	read_lock(&file_systems_lock);
	struct file_system_type *fs = *find_filesystem(name, len);
	read_unlock(&file_systems_lock);
	if (fs && dot && !(fs->fs_flags & FSTF_HAS_SUBTYPE))
		return nullptr;
	return fs;
}

void put_filesystem(struct file_system_type *) {}

int filesystems_text(char *buf, int size)
{
	int len = 0;
	read_lock(&file_systems_lock);
	for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next)
		len += scnprintf(buf + len, size - len, "%s\t%s\n",
				 (tmp->fs_flags & FSTF_REQUIRES_DEV) ? "" : "nodev", tmp->name);
	read_unlock(&file_systems_lock);
	return len;
}

int get_anon_bdev(kdev_t *p)
{
	int dev = ida_alloc_range(&unnamed_dev_ida, 1, (1 << MINORBITS) - 1, GFP_ATOMIC);
	if (dev == -ENOSPC)
		dev = -EMFILE;
	if (dev < 0)
		return dev;
	*p = MKDEV(0, dev);
	return 0;
}

void free_anon_bdev(kdev_t dev) { ida_free(&unnamed_dev_ida, MINOR(dev)); }

int set_anon_super_fc(struct super_block *sb, struct fs_context *) { return get_anon_bdev(&sb->s_dev); }

static int test_single_super(struct super_block *, struct fs_context *) { return 1; }

struct super_block *sget_fc(struct fs_context *fc, int (*test)(struct super_block *, struct fs_context *),
			    int (*set)(struct super_block *, struct fs_context *))
{
	struct super_block *s = nullptr;
	int err;
retry:
	spin_lock(&sb_lock);
	if (test) {
		for (struct hlist_node *n = fc->fs_type->fs_supers.first; n; n = n->next) {
			struct super_block *old = hlist_entry(n, struct super_block, s_instances);
			if (old->s_flags & SBF_DEAD)
				continue;
			if (!test(old, fc))
				continue;
			if (fc->exclusive) {
				spin_unlock(&sb_lock);
				destroy_unused_super(s);
				return ERR_PTR<struct super_block>(-EBUSY);
			}
			if (!grab_super(old))
				goto retry;
			destroy_unused_super(s);
			return old;
		}
	}
	if (!s) {
		spin_unlock(&sb_lock);
		s = alloc_super(fc->fs_type, fc->sb_flags);
		if (!s)
			return ERR_PTR<struct super_block>(-ENOMEM);
		goto retry;
	}
	s->s_fs_info = fc->s_fs_info;
	err = set(s, fc);
	if (err) {
		s->s_fs_info = nullptr;
		spin_unlock(&sb_lock);
		destroy_unused_super(s);
		return ERR_PTR<struct super_block>(err);
	}
	fc->s_fs_info = nullptr;
	s->s_iflags |= fc->s_iflags;
	strscpy(s->s_id, s->s_type->name);
	list_add_tail(&s->s_list, &super_blocks);
	hlist_add_head(&s->s_instances, &s->s_type->fs_supers);
	spin_unlock(&sb_lock);
	shrinker_register(s->s_shrink);
	return s;
}

static int vfs_get_super(struct fs_context *fc, int (*test)(struct super_block *, struct fs_context *),
			 int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
	struct super_block *sb = sget_fc(fc, test, set_anon_super_fc);
	if (IS_ERR(sb))
		return static_cast<int>(PTR_ERR(sb));
	if (!sb->s_root) {
		int err = fill_super(sb, fc);
		if (err) {
			deactivate_locked_super(sb);
			return err;
		}
		sb->s_flags |= SBF_ACTIVE;
	}
	fc->root = dget(sb->s_root);
	return 0;
}

int get_tree_nodev(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
	return vfs_get_super(fc, nullptr, fill_super);
}

int get_tree_single(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
	return vfs_get_super(fc, test_single_super, fill_super);
}

int vfs_get_tree(struct fs_context *fc)
{
	if (fc->root)
		return -EBUSY;
	int error = fc->ops->get_tree(fc);
	if (error < 0)
		return error;
	if (!fc->root) {
		pr_err("Filesystem %s get_tree() didn't set fc->root, returned %i\n", fc->fs_type->name, error);
		BUG();
	}
	struct super_block *sb = fc->root->d_sb;
	set_sb_flag_and_wake(sb, SBF_BORN);
	WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", fc->fs_type->name,
	     sb->s_maxbytes);
	return 0;
}

void generic_shutdown_super(struct super_block *sb)
{
	const struct super_block_operations *sop = sb->s_op;
	if (sb->s_root) {
		shrink_dcache_for_umount(sb);
		sb->s_flags &= ~SBF_ACTIVE;
		evict_inodes(sb);
		if (sop->put_super)
			sop->put_super(sb);
		if (!list_empty(&sb->s_inodes))
			pr_err("VFS: Busy inodes after unmount of %s (%s)\n", sb->s_id, sb->s_type->name);
	}
	set_sb_flag_and_wake(sb, SBF_DYING);
	up_write(&sb->s_umount);
}

void kill_anon_super(struct super_block *sb)
{
	kdev_t dev = sb->s_dev;
	generic_shutdown_super(sb);
	set_sb_flag_and_wake(sb, SBF_DEAD);
	free_anon_bdev(dev);
}

void kill_litter_super(struct super_block *sb)
{
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_anon_super(sb);
}

void put_super(struct super_block *sb)
{
	spin_lock(&sb_lock);
	__put_super(sb);
	spin_unlock(&sb_lock);
}

void deactivate_locked_super(struct super_block *s)
{
	if (atomic_dec_and_test(&s->s_active)) {
		shrinker_free(s->s_shrink);
		s->s_shrink = nullptr;
		s->s_type->kill_sb(s);
		set_sb_flag_and_wake(s, SBF_DEAD);
		put_super(s);
	} else {
		up_write(&s->s_umount);
	}
}

void deactivate_super(struct super_block *s)
{
	if (atomic_add_unless(&s->s_active, -1, 1))
		return;
	down_write(&s->s_umount);
	deactivate_locked_super(s);
}

void iterate_supers(void (*f)(struct super_block *, void *), void *arg)
{
	struct super_block *p = nullptr;
	spin_lock(&sb_lock);
	struct super_block *sb;
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (sb->s_flags & SBF_DYING)
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);
		if (super_lock(sb, false)) {
			f(sb, arg);
			up_read(&sb->s_umount);
		}
		spin_lock(&sb_lock);
		if (p)
			__put_super(p);
		p = sb;
	}
	if (p)
		__put_super(p);
	spin_unlock(&sb_lock);
}

// Tries the umount lock shared; kept only for a live, filled super block.
static bool super_trylock_shared(struct super_block *sb)
{
	if (down_read_trylock(&sb->s_umount)) {
		if (!(sb->s_flags & SBF_DYING) && sb->s_root && (sb->s_flags & SBF_BORN))
			return true;
		up_read(&sb->s_umount);
	}
	return false;
}

// The cache-pressure percentage applied to the counts (vm.vfs_cache_pressure).
int sysctl_vfs_cache_pressure = 100;

unsigned long super_cache_count(struct shrinker *shrink, struct shrink_request *)
{
	struct super_block *sb = static_cast<struct super_block *>(shrink->owner_data);
	if (!(READ_ONCE(sb->s_flags) & SBF_BORN))
		return 0;
	smp_rmb();
	unsigned long total = READ_ONCE(sb->s_nr_dentry_unused) + READ_ONCE(sb->s_nr_inodes_unused);
	if (!total)
		return count_empty;
	const unsigned long p = static_cast<unsigned long>(sysctl_vfs_cache_pressure);
	return (total / 100) * p + (total % 100) * p / 100;
}

unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_request *sc)
{
	struct super_block *sb = static_cast<struct super_block *>(shrink->owner_data);
	if (!(sc->gfp & __GFP_FS))
		return scan_stop;
	if (!super_trylock_shared(sb))
		return scan_stop;
	const unsigned long dentries = READ_ONCE(sb->s_nr_dentry_unused);
	const unsigned long inodes = READ_ONCE(sb->s_nr_inodes_unused);
	const unsigned long total = dentries + inodes + 1;
	const unsigned long n = sc->scan_target;
	const unsigned long d_share = (n / total) * dentries + ((n % total) * dentries) / total;
	const unsigned long i_share = (n / total) * inodes + ((n % total) * inodes) / total;
	// Dentries first: they pin inodes.
	unsigned long freed = static_cast<unsigned long>(prune_dcache_sb(sb, static_cast<long>(d_share + 1)));
	freed += static_cast<unsigned long>(prune_icache_sb(sb, i_share + 1));
	up_read(&sb->s_umount);
	return freed;
}

struct super_block *user_get_super(kdev_t dev, bool excl)
{
	spin_lock(&sb_lock);
	struct super_block *sb;
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (sb->s_dev != dev)
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);
		if (super_lock(sb, excl)) {
			if (sb->s_root)
				return sb;
			if (excl)
				up_write(&sb->s_umount);
			else
				up_read(&sb->s_umount);
		}
		put_super(sb);
		return nullptr;
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

void drop_super(struct super_block *sb)
{
	up_read(&sb->s_umount);
	put_super(sb);
}

void drop_super_exclusive(struct super_block *sb)
{
	up_write(&sb->s_umount);
	put_super(sb);
}

int reconfigure_super(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	if (fc->sb_flags_mask & SBF_RDONLY) {
		const bool to_ro = (fc->sb_flags & SBF_RDONLY) && !(sb->s_flags & SBF_RDONLY);
		if (to_ro) {
			const int err = sb_prepare_remount_readonly(sb);
			if (err)
				return err;
		}
	}
	if (fc->ops && fc->ops->reconfigure) {
		const int err = fc->ops->reconfigure(fc);
		if (err)
			return err;
	}
	sb->s_flags = (sb->s_flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask);
	return 0;
}
