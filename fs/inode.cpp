// Inode objects and the inode cache: inodes findable by (super block,
// number) while in use or cached, the fill protocol with waiting lookups,
// references, eviction and the per-super-block LRU of unused inodes.
#include <kavro/cdev.h>
#include <kavro/mmzone.h>
#include <kavro/maccess.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/filelock.h>
#include <kavro/fsnotify_backend.h>
#include <kavro/fs.h>
#include <kavro/posix_acl.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/large_hash.h>
#include <kavro/percpu.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/wait_bit.h>

namespace {

struct hlist_head *inode_hashtable;
unsigned int i_hash_shift, i_hash_mask;
unsigned long ihash_entries;
DEFINE_SPINLOCK(inode_hash_lock);
struct kmem_cache *inode_cachep;
atomic_long_t nr_inodes, nr_unused;

int set_ihash_entries(char *str)
{
	if (!str)
		return 0;
	return kstrtoul(str, 0, &ihash_entries) == 0;
}
__setup("ihash_entries=", set_ihash_entries);

const struct inode_operations empty_iops_table = {};

int no_open(struct inode *, struct file *) { return -ENXIO; }

unsigned long hash(struct super_block *sb, unsigned long hashval)
{
	u32 tmp = static_cast<u32>(hashval) * static_cast<u32>(reinterpret_cast<unsigned long>(sb));
	tmp ^= (0x61C88647U + static_cast<u32>(hashval)) >> 7;
	tmp ^= (tmp ^ 0x61C88647U) >> i_hash_shift;
	return tmp & i_hash_mask;
}

void inode_lru_list_del(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	spin_lock(&sb->s_lru_lock);
	if (!list_empty(&inode->i_lru)) {
		list_del_init(&inode->i_lru);
		sb->s_nr_inodes_unused--;
		atomic_long_dec(&nr_unused);
	}
	spin_unlock(&sb->s_lru_lock);
}

// Under the inode's lock: an unused, clean inode of an active super block
// joins the LRU; one already there gets one more pass when rotate asks it.
void __inode_add_lru(struct inode *inode, bool rotate)
{
	struct super_block *sb = inode->i_sb;
	if (inode->i_state & INS_BUSY_MASK)
		return;
	if (atomic_read(&inode->i_count))
		return;
	if (!(sb->s_flags & SBF_ACTIVE))
		return;
	spin_lock(&sb->s_lru_lock);
	if (list_empty(&inode->i_lru)) {
		list_add_tail(&inode->i_lru, &sb->s_inode_lru);
		sb->s_nr_inodes_unused++;
		atomic_long_inc(&nr_unused);
	} else if (rotate) {
		inode->i_state |= INS_REFERENCED;
	}
	spin_unlock(&sb->s_lru_lock);
}

void inode_sb_list_del(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	if (!list_empty(&inode->i_sb_list)) {
		spin_lock(&sb->s_inode_list_lock);
		list_del_init(&inode->i_sb_list);
		spin_unlock(&sb->s_inode_list_lock);
	}
}

void wake_inode_state(struct inode *inode)
{
	smp_mb();
	wake_up_var(&inode->i_state);
}

void i_callback(struct rcu_callback *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);
	if (inode->free_inode)
		inode->free_inode(inode);
	else
		kmem_cache_free(inode_cachep, inode);
}

void destroy_inode(struct inode *inode)
{
	const struct super_block_operations *ops = inode->i_sb->s_op;
	BUG_ON(!list_empty(&inode->i_lru));
	locks_free_lock_context(inode);
	fsnotify_inode_delete(inode);
	if (!inode_nlink(inode) && inode->i_sb) {
		WARN_ON(atomic_long_read(&inode->i_sb->s_remove_count) == 0);
		atomic_long_dec(&inode->i_sb->s_remove_count);
	}
	atomic_long_dec(&nr_inodes);
	if (inode->i_acl && !is_uncached_acl(inode->i_acl))
		posix_acl_release(static_cast<struct posix_acl *>(inode->i_acl));
	if (inode->i_default_acl && !is_uncached_acl(inode->i_default_acl))
		posix_acl_release(static_cast<struct posix_acl *>(inode->i_default_acl));
	if (ops->destroy_inode) {
		ops->destroy_inode(inode);
		if (!ops->free_inode)
			return;
	}
	inode->free_inode = ops->free_inode;
	call_rcu(&inode->i_rcu, i_callback);
}

// Frees an inode that lost a race to be inserted: it was never seen.
void destroy_unused_inode(struct inode *inode)
{
	inode->i_state = INS_FREEING | INS_CLEAR;
	destroy_inode(inode);
}

// Tears down an inode marked INS_FREEING and off the LRU.
void evict(struct inode *inode)
{
	const struct super_block_operations *op = inode->i_sb->s_op;
	BUG_ON(!(inode->i_state & INS_FREEING));
	BUG_ON(!list_empty(&inode->i_lru));
	inode_sb_list_del(inode);
	if (op->evict_inode) {
		op->evict_inode(inode);
	} else {
		truncate_inode_pages_final(&inode->i_data);
		clear_inode(inode);
	}
	if (S_ISCHR(inode->i_mode) && inode->i_cdev)
		cd_forget(inode);
	if (!inode_unhashed(inode) && inode->i_hash.pprev != &inode->i_hash.next)
		remove_inode_hash(inode);
	spin_lock(&inode->i_lock);
	BUG_ON(inode->i_state != (INS_FREEING | INS_CLEAR));
	spin_unlock(&inode->i_lock);
	wake_inode_state(inode);
	destroy_inode(inode);
}

void dispose_list(struct list_head *head)
{
	while (!list_empty(head)) {
		struct inode *inode = list_first_entry(head, struct inode, i_lru);
		list_del_init(&inode->i_lru);
		evict(inode);
		cond_resched();
	}
}

// Waits, with the inode's lock held on entry and dropped on return, for a
// freeing inode to be unhashed.
void wait_on_freeing_inode(struct inode *inode, bool hash_locked)
{
	if (inode_unhashed(inode)) {
		spin_unlock(&inode->i_lock);
		return;
	}
	spin_unlock(&inode->i_lock);
	if (hash_locked)
		spin_unlock(&inode_hash_lock);
	wait_var_event(&inode->i_state, inode_unhashed(inode) || (READ_ONCE(inode->i_state) & INS_CLEAR));
	if (hash_locked)
		spin_lock(&inode_hash_lock);
}

void wait_on_new_inode(struct inode *inode)
{
	wait_var_event(&inode->i_state, !(READ_ONCE(inode->i_state) & INS_NEW));
}

// Searches a bucket under the hash lock; a referenced inode, null, or the
// stale marker for an inode being created.
struct inode *const INODE_STALE = reinterpret_cast<struct inode *>(-ESTALE);

// Searches a bucket under the hash lock for an inode of sb that test
// accepts: referenced, null, or the stale marker. Freeing inodes are waited
// for and the search repeated.
struct inode *find_inode(struct super_block *sb, struct hlist_head *head, int (*test)(struct inode *, void *),
			 void *data)
{
repeat:
	for (struct hlist_node *n = head->first; n; n = n->next) {
		struct inode *inode = container_of(n, struct inode, i_hash);
		if (inode->i_sb != sb || !test(inode, data))
			continue;
		spin_lock(&inode->i_lock);
		if (inode->i_state & (INS_FREEING | INS_WILL_FREE)) {
			wait_on_freeing_inode(inode, true);
			goto repeat;
		}
		if (inode->i_state & INS_CREATING) {
			spin_unlock(&inode->i_lock);
			return INODE_STALE;
		}
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		return inode;
	}
	return nullptr;
}

int test_ino(struct inode *inode, void *data) { return inode->i_ino == *static_cast<unsigned long *>(data); }

struct inode *find_inode_fast(struct super_block *sb, struct hlist_head *head, unsigned long ino)
{
	return find_inode(sb, head, test_ino, &ino);
}

// Waits until a found inode is filled: it, or null when its filling failed
// (then the caller searches again).
struct inode *wait_filled(struct inode *inode)
{
	wait_on_new_inode(inode);
	if (inode_unhashed(inode)) {
		iput(inode);
		return nullptr;
	}
	return inode;
}

} // namespace

const struct inode_operations empty_iops = {};
const struct file_operations no_open_fops = {.open = no_open};
const struct mapping_operations empty_aops = {};

long get_nr_inodes(void)
{
	long n = atomic_long_read(&nr_inodes);
	return n < 0 ? 0 : n;
}
long get_nr_inodes_unused(void)
{
	long n = atomic_long_read(&nr_unused);
	return n < 0 ? 0 : n;
}

void inode_init_once(struct inode *inode)
{
	memset(inode, 0, sizeof(*inode));
	INIT_HLIST_NODE(&inode->i_hash);
	INIT_LIST_HEAD(&inode->i_lru);
	INIT_LIST_HEAD(&inode->i_sb_list);
	address_space_init_once(&inode->i_data);
}

static void init_once(void *p) { inode_init_once(static_cast<struct inode *>(p)); }

int inode_init_always_gfp(struct super_block *sb, struct inode *inode, gfp_t)
{
	inode->i_sb = sb;
	inode->i_blkbits = sb->s_blocksize_bits;
	inode->i_flags = 0;
	inode->i_state = 0;
	atomic_set(&inode->i_count, 1);
	inode->i_op = &empty_iops_table;
	inode->i_fop = &no_open_fops;
	inode->i_ino = 0;
	inode->__i_nlink = 1;
	inode->i_opflags = sb->s_xattr ? IOPF_XATTR : 0;
	inode->i_uid = kuid_t{0};
	inode->i_gid = kgid_t{0};
	inode->i_write_hint = 0;
	atomic_set(&inode->i_writecount, 0);
	atomic_set(&inode->i_readcount, 0);
	inode->i_size = 0;
	inode->i_blocks = 0;
	inode->i_bytes = 0;
	inode->i_generation = 0;
	inode->i_link = nullptr;
	inode->i_rdev = 0;
	inode->i_cdev = nullptr;
	INIT_LIST_HEAD(&inode->i_devices);
	spin_lock_init(&inode->i_lock);
	init_rwsem(&inode->i_rwsem);
	inode->i_acl = inode->i_default_acl = reinterpret_cast<void *>(~0UL);
	inode->i_private = nullptr;
	inode->i_flctx = nullptr;
	inode->i_fsnotify_marks = nullptr;
	inode->i_fsnotify_mask = 0;
	inode->i_dentry.first = nullptr;
	inode->i_version = 0;
	struct address_space *const mapping = &inode->i_data;
	mapping->host = inode;
	mapping->flags = 0;
	mapping->ops = &empty_aops;
	mapping->alloc_mask = GFP_HIGHUSER_MOVABLE;
	mapping->private_data = nullptr;
	mapping->writeback_cursor = 0;
	atomic_set(&mapping->writable_map_count, 0);
	inode->i_mapping = mapping;
	atomic_long_inc(&nr_inodes);
	return 0;
}

struct inode *alloc_inode(struct super_block *sb)
{
	const struct super_block_operations *ops = sb->s_op;
	struct inode *inode;
	if (ops->alloc_inode)
		inode = ops->alloc_inode(sb);
	else
		inode = static_cast<struct inode *>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
	if (!inode)
		return nullptr;
	inode_init_always_gfp(sb, inode, GFP_KERNEL);
	return inode;
}

struct inode *new_inode_pseudo(struct super_block *sb) { return alloc_inode(sb); }

void inode_sb_list_add(struct inode *inode)
{
	spin_lock(&inode->i_sb->s_inode_list_lock);
	list_add(&inode->i_sb_list, &inode->i_sb->s_inodes);
	spin_unlock(&inode->i_sb->s_inode_list_lock);
}

struct inode *new_inode(struct super_block *sb)
{
	struct inode *inode = alloc_inode(sb);
	if (inode)
		inode_sb_list_add(inode);
	return inode;
}

void inode_init_owner(struct mnt_idmap *idmap, struct inode *inode, const struct inode *dir, umode_t mode)
{
	const struct cred *cred = current_cred();
	inode->i_uid = from_vfsuid(idmap, vfsuid_t{cred->fsuid.val});
	if (dir && (dir->i_mode & S_ISGID)) {
		inode->i_gid = dir->i_gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
	} else {
		inode->i_gid = from_vfsgid(idmap, vfsgid_t{cred->fsgid.val});
	}
	inode->i_mode = mode;
}

void init_special_inode(struct inode *inode, umode_t mode, kdev_t rdev)
{
	inode->i_mode = mode;
	if (S_ISCHR(mode)) {
		inode->i_fop = &def_chr_fops;
		inode->i_rdev = rdev;
	} else if (S_ISBLK(mode)) {
		// There are no block devices yet: such nodes cannot be opened.
		inode->i_fop = &no_open_fops;
		inode->i_rdev = rdev;
	} else if (S_ISFIFO(mode) || S_ISSOCK(mode)) {
		inode->i_fop = &no_open_fops;
	} else {
		pr_debug("init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, inode->i_sb->s_id,
			 inode->i_ino);
	}
}

void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
	struct hlist_head *b = inode_hashtable + hash(inode->i_sb, hashval);
	spin_lock(&inode_hash_lock);
	spin_lock(&inode->i_lock);
	hlist_add_head(&inode->i_hash, b);
	spin_unlock(&inode->i_lock);
	spin_unlock(&inode_hash_lock);
}

void __remove_inode_hash(struct inode *inode)
{
	spin_lock(&inode_hash_lock);
	spin_lock(&inode->i_lock);
	if (!inode_unhashed(inode)) {
		__hlist_del(&inode->i_hash);
		INIT_HLIST_NODE(&inode->i_hash);
	}
	spin_unlock(&inode->i_lock);
	spin_unlock(&inode_hash_lock);
}

struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + hash(sb, ino);
	struct inode *inode;
again:
	spin_lock(&inode_hash_lock);
	inode = find_inode_fast(sb, head, ino);
	spin_unlock(&inode_hash_lock);
	if (inode) {
		if (inode == INODE_STALE)
			return nullptr;
		if ((inode = wait_filled(inode)) == nullptr)
			goto again;
		return inode;
	}
	inode = alloc_inode(sb);
	if (!inode)
		return nullptr;
	spin_lock(&inode_hash_lock);
	struct inode *old = find_inode_fast(sb, head, ino);
	if (!old) {
		inode->i_ino = ino;
		spin_lock(&inode->i_lock);
		inode->i_state = INS_NEW;
		hlist_add_head(&inode->i_hash, head);
		spin_unlock(&inode->i_lock);
		inode_sb_list_add(inode);
		spin_unlock(&inode_hash_lock);
		return inode;
	}
	spin_unlock(&inode_hash_lock);
	destroy_unused_inode(inode);
	if (old == INODE_STALE)
		return nullptr;
	if ((old = wait_filled(old)) == nullptr)
		goto again;
	return old;
}

struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + hash(sb, ino);
	struct inode *inode;
again:
	spin_lock(&inode_hash_lock);
	inode = find_inode_fast(sb, head, ino);
	spin_unlock(&inode_hash_lock);
	if (inode == INODE_STALE)
		return nullptr;
	if (inode && (inode = wait_filled(inode)) == nullptr)
		goto again;
	return inode;
}

int insert_inode_locked(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	unsigned long ino = inode->i_ino;
	struct hlist_head *head = inode_hashtable + hash(sb, ino);
	for (;;) {
		struct inode *old = nullptr;
		spin_lock(&inode_hash_lock);
		for (struct hlist_node *n = head->first; n; n = n->next) {
			struct inode *i = container_of(n, struct inode, i_hash);
			if (i->i_ino != ino || i->i_sb != sb)
				continue;
			spin_lock(&i->i_lock);
			if (i->i_state & (INS_FREEING | INS_WILL_FREE)) {
				spin_unlock(&i->i_lock);
				continue;
			}
			old = i;
			break;
		}
		if (!old) {
			spin_lock(&inode->i_lock);
			inode->i_state |= INS_NEW | INS_CREATING;
			hlist_add_head(&inode->i_hash, head);
			spin_unlock(&inode->i_lock);
			spin_unlock(&inode_hash_lock);
			return 0;
		}
		if (old->i_state & INS_CREATING) {
			spin_unlock(&old->i_lock);
			spin_unlock(&inode_hash_lock);
			return -EBUSY;
		}
		atomic_inc(&old->i_count);
		spin_unlock(&old->i_lock);
		spin_unlock(&inode_hash_lock);
		wait_on_new_inode(old);
		if (!inode_unhashed(old)) {
			iput(old);
			return -EBUSY;
		}
		iput(old);
	}
}

struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			      void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);
	spin_lock(&inode_hash_lock);
	struct inode *inode = find_inode(sb, head, test, data);
	spin_unlock(&inode_hash_lock);
	return inode == INODE_STALE ? nullptr : inode;
}

struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *), void *data)
{
	for (;;) {
		struct inode *inode = ilookup5_nowait(sb, hashval, test, data);
		if (!inode || (inode = wait_filled(inode)) != nullptr)
			return inode;
	}
}

struct inode *inode_insert5(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
			    int (*set)(struct inode *, void *), void *data)
{
	struct hlist_head *head = inode_hashtable + hash(inode->i_sb, hashval);
	for (;;) {
		spin_lock(&inode_hash_lock);
		struct inode *old = find_inode(inode->i_sb, head, test, data);
		if (old) {
			spin_unlock(&inode_hash_lock);
			if (old == INODE_STALE)
				return nullptr;
			if ((old = wait_filled(old)) != nullptr)
				return old;
			continue;
		}
		if (set && set(inode, data)) {
			spin_unlock(&inode_hash_lock);
			return nullptr;
		}
		spin_lock(&inode->i_lock);
		inode->i_state |= INS_NEW;
		hlist_add_head(&inode->i_hash, head);
		spin_unlock(&inode->i_lock);
		if (list_empty(&inode->i_sb_list))
			inode_sb_list_add(inode);
		spin_unlock(&inode_hash_lock);
		return inode;
	}
}

struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			   int (*set)(struct inode *, void *), void *data)
{
	struct inode *inode = ilookup5(sb, hashval, test, data);
	if (inode)
		return inode;
	struct inode *new_inode = alloc_inode(sb);
	if (!new_inode)
		return nullptr;
	inode = inode_insert5(new_inode, hashval, test, set, data);
	if (inode != new_inode)
		destroy_unused_inode(new_inode);
	return inode;
}

int insert_inode_locked4(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *), void *data)
{
	inode->i_state |= INS_CREATING;
	struct inode *old = inode_insert5(inode, hashval, test, nullptr, data);
	if (old != inode) {
		iput(old);
		return -EBUSY;
	}
	return 0;
}

struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
				int (*match)(struct inode *, unsigned long, void *), void *data)
{
	struct inode *ret = nullptr;
	spin_lock(&inode_hash_lock);
	for (struct hlist_node *n = inode_hashtable[hash(sb, hashval)].first; n; n = n->next) {
		struct inode *inode = container_of(n, struct inode, i_hash);
		if (inode->i_sb != sb)
			continue;
		const int mval = match(inode, hashval, data);
		if (mval == 0)
			continue;
		if (mval == 1)
			ret = inode;
		break;
	}
	spin_unlock(&inode_hash_lock);
	return ret;
}

struct inode *find_inode_rcu(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			     void *data)
{
	for (struct hlist_node *n = READ_ONCE(inode_hashtable[hash(sb, hashval)].first); n; n = READ_ONCE(n->next)) {
		struct inode *inode = container_of(n, struct inode, i_hash);
		if (inode->i_sb == sb && !(READ_ONCE(inode->i_state) & (INS_FREEING | INS_WILL_FREE)) &&
		    test(inode, data))
			return inode;
	}
	return nullptr;
}

struct inode *find_inode_by_ino_rcu(struct super_block *sb, unsigned long ino)
{
	return find_inode_rcu(sb, ino, test_ino, &ino);
}

// The caller holds the inode's lock (page-cache removal and the shadow
// shrinker do, when the inode's cache has emptied).
void inode_add_lru(struct inode *inode) { __inode_add_lru(inode, false); }

bool inode_needs_sync(struct inode *inode)
{
	if ((inode->i_sb->s_flags & SBF_SYNCHRONOUS) || (inode->i_flags & INF_SYNC))
		return true;
	return S_ISDIR(inode->i_mode) && ((inode->i_flags & INF_DIRSYNC) || (inode->i_sb->s_flags & SBF_DIRSYNC));
}

long get_nr_dirty_inodes(void)
{
	long n = get_nr_inodes() - get_nr_inodes_unused();
	return n > 0 ? n : 0;
}

void unlock_new_inode(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	WARN_ON(!(inode->i_state & INS_NEW));
	inode->i_state &= ~(INS_NEW | INS_CREATING);
	spin_unlock(&inode->i_lock);
	wake_inode_state(inode);
}

void discard_new_inode(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	WARN_ON(!(inode->i_state & INS_NEW));
	inode->i_state &= ~INS_NEW;
	spin_unlock(&inode->i_lock);
	wake_inode_state(inode);
	iput(inode);
}

void iget_failed(struct inode *inode)
{
	make_bad_inode(inode);
	unlock_new_inode(inode);
	iput(inode);
}

static DEFINE_PER_CPU(unsigned int, last_ino);
static atomic_t shared_last_ino;

unsigned int get_next_ino(void)
{
	preempt_disable();
	unsigned int *p = this_cpu_ptr(&last_ino);
	unsigned int res = *p;
	if ((res & 1023) == 0)
		res = static_cast<unsigned int>(atomic_fetch_add(1024, &shared_last_ino));
	res++;
	if (!res)
		res++;
	*p = res;
	preempt_enable();
	return res;
}

unsigned long iunique(struct super_block *sb, unsigned long max_reserved)
{
	static DEFINE_SPINLOCK(iunique_lock);
	static unsigned long counter;
	unsigned long res;
	spin_lock(&iunique_lock);
	for (;;) {
		if (counter <= max_reserved)
			counter = max_reserved + 1;
		res = counter++;
		bool used = false;
		spin_lock(&inode_hash_lock);
		for (struct hlist_node *n = inode_hashtable[hash(sb, res)].first; n; n = n->next) {
			struct inode *i = container_of(n, struct inode, i_hash);
			if (i->i_ino == res && i->i_sb == sb) {
				used = true;
				break;
			}
		}
		spin_unlock(&inode_hash_lock);
		if (!used)
			break;
	}
	spin_unlock(&iunique_lock);
	return res;
}

void ihold(struct inode *inode) { WARN_ON(atomic_inc_return(&inode->i_count) < 2); }

struct inode *igrab(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	if (!(inode->i_state & (INS_FREEING | INS_WILL_FREE))) {
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		return inode;
	}
	spin_unlock(&inode->i_lock);
	return nullptr;
}

int generic_delete_inode(struct inode *) { return 1; }

// The last reference of an inode is gone; its lock is held.
static void iput_final(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	const struct super_block_operations *op = sb->s_op;
	int drop;
	WARN_ON(inode->i_state & INS_NEW);
	if (op->drop_inode)
		drop = op->drop_inode(inode);
	else
		drop = !inode_nlink(inode) || inode_unhashed(inode);
	if (!drop && !(inode->i_state & INS_DONTCACHE) && (sb->s_flags & SBF_ACTIVE)) {
		__inode_add_lru(inode, true);
		spin_unlock(&inode->i_lock);
		return;
	}
	inode->i_state |= INS_FREEING;
	spin_unlock(&inode->i_lock);
	inode_lru_list_del(inode);
	evict(inode);
}

void iput(struct inode *inode)
{
	if (!inode)
		return;
	BUG_ON(inode->i_state & INS_CLEAR);
	for (;;) {
		// Decrement; only the drop to zero takes the lock.
		int c = atomic_read(&inode->i_count);
		if (c > 1) {
			if (atomic_try_cmpxchg(&inode->i_count, &c, c - 1))
				return;
			continue;
		}
		spin_lock(&inode->i_lock);
		if (!atomic_dec_and_test(&inode->i_count)) {
			spin_unlock(&inode->i_lock);
			return;
		}
		if (inode_nlink(inode) && (inode->i_state & INS_DIRTY_TIME)) {
			atomic_inc(&inode->i_count);
			spin_unlock(&inode->i_lock);
			__mark_inode_dirty(inode, INS_DIRTY_SYNC);
			continue;
		}
		iput_final(inode);
		return;
	}
}

void clear_inode(struct inode *inode)
{
	// Every page must have left the cache by now (truncate_inode_pages_final).
	BUG_ON(inode->i_data.nr_pages);
	BUG_ON(!(inode->i_state & INS_FREEING));
	BUG_ON(inode->i_state & INS_CLEAR);
	inode->i_state = INS_FREEING | INS_CLEAR;
}

static void collect_unused(struct super_block *sb, bool check_count_unlocked)
{
	LIST_HEAD(dispose);
again:
	spin_lock(&sb->s_inode_list_lock);
	struct inode *inode;
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		if (check_count_unlocked && atomic_read(&inode->i_count))
			continue;
		spin_lock(&inode->i_lock);
		if (atomic_read(&inode->i_count) || (inode->i_state & (INS_NEW | INS_FREEING | INS_WILL_FREE))) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		inode->i_state |= INS_FREEING;
		spin_unlock(&inode->i_lock);
		inode_lru_list_del(inode);
		list_add(&inode->i_lru, &dispose);
		if (need_resched()) {
			spin_unlock(&sb->s_inode_list_lock);
			cond_resched();
			dispose_list(&dispose);
			goto again;
		}
	}
	spin_unlock(&sb->s_inode_list_lock);
	dispose_list(&dispose);
}

void evict_inodes(struct super_block *sb) { collect_unused(sb, true); }
void invalidate_inodes(struct super_block *sb) { collect_unused(sb, false); }

long prune_icache_sb(struct super_block *sb, unsigned long nr)
{
	LIST_HEAD(dispose);
	long freed = 0;
	spin_lock(&sb->s_lru_lock);
	while (nr-- && !list_empty(&sb->s_inode_lru)) {
		struct inode *inode = list_first_entry(&sb->s_inode_lru, struct inode, i_lru);
		if (!spin_trylock(&inode->i_lock)) {
			list_move_tail(&inode->i_lru, &sb->s_inode_lru);
			continue;
		}
		if (atomic_read(&inode->i_count) || (inode->i_state & ~INS_REFERENCED)) {
			list_del_init(&inode->i_lru);
			sb->s_nr_inodes_unused--;
			atomic_long_dec(&nr_unused);
			spin_unlock(&inode->i_lock);
			continue;
		}
		if (inode->i_state & INS_REFERENCED) {
			inode->i_state &= ~INS_REFERENCED;
			list_move_tail(&inode->i_lru, &sb->s_inode_lru);
			spin_unlock(&inode->i_lock);
			continue;
		}
		inode->i_state |= INS_FREEING;
		list_move(&inode->i_lru, &dispose);
		sb->s_nr_inodes_unused--;
		atomic_long_dec(&nr_unused);
		spin_unlock(&inode->i_lock);
		freed++;
	}
	spin_unlock(&sb->s_lru_lock);
	dispose_list(&dispose);
	return freed;
}

void lock_two_nondirectories(struct inode *a, struct inode *b)
{
	if (a)
		WARN_ON_ONCE(S_ISDIR(a->i_mode));
	if (b)
		WARN_ON_ONCE(S_ISDIR(b->i_mode));
	if (a > b) {
		struct inode *t = a;
		a = b;
		b = t;
	}
	if (a)
		inode_lock(a);
	if (b && b != a)
		inode_lock(b);
}

void unlock_two_nondirectories(struct inode *a, struct inode *b)
{
	if (a)
		inode_unlock(a);
	if (b && b != a)
		inode_unlock(b);
}

void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask)
{
	WARN_ON_ONCE(flags & ~mask);
	unsigned int old = READ_ONCE(inode->i_flags);
	while (!__atomic_compare_exchange_n(&inode->i_flags, &old, (old & ~mask) | flags, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_RELAXED)) {
	}
}

void __init inode_init_early(void)
{
	inode_hashtable = static_cast<struct hlist_head *>(
		alloc_large_system_hash("Inode-cache", sizeof(struct hlist_head), ihash_entries, 14,
					LARGE_HASH_EARLY | LARGE_HASH_ZERO, &i_hash_shift, &i_hash_mask, 0, 0));
}

void __init inode_init(void)
{
	inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, init_once);
}

int get_write_access(struct inode *inode)
{
	int c = atomic_read(&inode->i_writecount);
	do {
		if (c < 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&inode->i_writecount, &c, c + 1));
	return 0;
}

void put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }

int deny_write_access(struct inode *inode)
{
	int c = atomic_read(&inode->i_writecount);
	do {
		if (c > 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&inode->i_writecount, &c, c - 1));
	return 0;
}

void allow_write_access(struct inode *inode) { atomic_inc(&inode->i_writecount); }

int exe_file_deny_write(struct file *exe_file)
{
	struct inode *inode = exe_file->f_path.dentry ? exe_file->f_path.dentry->d_inode : nullptr;
	return inode ? deny_write_access(inode) : 0;
}

void exe_file_allow_write(struct file *exe_file)
{
	struct inode *inode = exe_file->f_path.dentry ? exe_file->f_path.dentry->d_inode : nullptr;
	if (inode)
		allow_write_access(inode);
}

void dump_mapping(const struct address_space *mapping)
{
	// Every pointer is read with a fault-tolerant copy: the mapping may be
	// anything a corrupted page descriptor points at.
	struct inode *host;
	const struct mapping_operations *a_ops;
	if (copy_from_kernel_nofault(&host, &mapping->host, sizeof(host)) ||
	    copy_from_kernel_nofault(&a_ops, &mapping->ops, sizeof(a_ops))) {
		pr_warn("invalid mapping:%px\n", mapping);
		return;
	}
	if (!host) {
		pr_warn("aops:%ps\n", a_ops);
		return;
	}
	unsigned long ino;
	struct hlist_node *first;
	if (copy_from_kernel_nofault(&ino, &host->i_ino, sizeof(ino)) ||
	    copy_from_kernel_nofault(&first, &host->i_dentry.first, sizeof(first))) {
		pr_warn("aops:%ps invalid inode:%px\n", a_ops, host);
		return;
	}
	if (!first) {
		pr_warn("aops:%ps ino:%lx\n", a_ops, ino);
		return;
	}
	struct dentry *dentry_ptr = container_of(first, struct dentry, d_alias);
	struct dentry dentry;
	if (copy_from_kernel_nofault(&dentry, dentry_ptr, sizeof(dentry))) {
		pr_warn("aops:%ps ino:%lx invalid dentry:%px\n", a_ops, ino, dentry_ptr);
		return;
	}
	char fname[64] = {};
	const size_t len = dentry.d_name.len < sizeof(fname) - 1 ? dentry.d_name.len : sizeof(fname) - 1;
	if (copy_from_kernel_nofault(fname, dentry.d_name.name, len))
		strscpy(fname, "<invalid>", sizeof(fname));
	pr_warn("aops:%ps ino:%lx dentry name(?):\"%s\"\n", a_ops, ino, fname);
}
