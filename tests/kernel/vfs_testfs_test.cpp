// A file system that finds its names the way disk file systems do (by
// number, through the inode cache, nothing pinned): lookups are cached,
// unused entries age on the LRUs and are pruned, parallel lookups of one
// name wait for one file-system lookup, and an instance shuts down clean.
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/init_syscalls.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/sched.h>
#include <kavro/shrinker.h>
#include <kavro/string.h>
#include <kavro/timer.h>

namespace {

atomic_t lookups, evictions;
bool slow_lookup; // widen the window of parallel lookups

extern const struct inode_operations testfs_dir_iops;

// Names "f0" to "f99" exist, as inode numbers 10 to 109.
struct dentry *testfs_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	atomic_inc(&lookups);
	if (READ_ONCE(slow_lookup))
		schedule_timeout(2);
	unsigned int n = 0;
	const char *name = reinterpret_cast<const char *>(dentry->d_name.name);
	bool ok = name[0] == 'f' && dentry->d_name.len >= 2 && dentry->d_name.len <= 3;
	for (unsigned int i = 1; ok && i < dentry->d_name.len; i++) {
		ok = name[i] >= '0' && name[i] <= '9';
		n = n * 10 + (name[i] - '0');
	}
	struct inode *inode = nullptr;
	// "dir", "alias" and "loop" all name one directory, number 500.
	if (!ok && (!strcmp(name, "dir") || !strcmp(name, "alias") || !strcmp(name, "loop"))) {
		inode = iget_locked(dir->i_sb, 500);
		if (!inode)
			return ERR_PTR<struct dentry>(-ENOMEM);
		if (inode->i_state & INS_NEW) {
			inode->i_mode = S_IFDIR | 0755;
			inode->i_op = &testfs_dir_iops;
			unlock_new_inode(inode);
		}
		return d_splice_alias(inode, dentry);
	}
	if (ok) {
		inode = iget_locked(dir->i_sb, n + 10);
		if (!inode)
			return ERR_PTR<struct dentry>(-ENOMEM);
		if (inode->i_state & INS_NEW) {
			inode->i_mode = S_IFREG | 0644;
			unlock_new_inode(inode);
		}
	}
	return d_splice_alias(inode, dentry);
}

const struct inode_operations testfs_dir_iops = {.lookup = testfs_lookup};

void testfs_evict(struct inode *inode)
{
	atomic_inc(&evictions);
	clear_inode(inode);
}

const struct super_block_operations testfs_sops = {.evict_inode = testfs_evict};

int testfs_fill(struct super_block *sb, struct fs_context *)
{
	sb->s_op = &testfs_sops;
	sb->s_magic = 0x7e57;
	struct inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_ino = 1;
	root->i_mode = S_IFDIR | 0755;
	root->i_op = &testfs_dir_iops;
	set_nlink(root, 2);
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

int testfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, testfs_fill); }
const struct fs_context_operations testfs_ctx_ops = {.get_tree = testfs_get_tree};
int testfs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &testfs_ctx_ops;
	return 0;
}

struct file_system_type testfs_type = {
	.name = "ktestfs",
	.init_fs_context = testfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

int walk(struct vfsmount *mnt, const char *name, unsigned int flags = 0)
{
	struct path p;
	int err = vfs_path_lookup(mnt->mnt_root, mnt, name, flags, &p);
	if (!err)
		path_put(&p);
	return err;
}

// A fresh instance with the counters reset.
struct vfsmount *mount_testfs()
{
	atomic_set(&lookups, 0);
	atomic_set(&evictions, 0);
	return kern_mount(&testfs_type);
}

struct parallel_walk {
	struct vfsmount *mnt;
	struct completion done;
	atomic_t ok;
};

int parallel_walker(void *arg)
{
	auto *pw = static_cast<struct parallel_walk *>(arg);
	if (walk(pw->mnt, "f7") == 0)
		atomic_inc(&pw->ok);
	complete(&pw->done);
	return 0;
}

} // namespace

KTEST(vfs_testfs, cached_lookups_lru_and_shutdown)
{
	struct vfsmount *mnt = mount_testfs();
	KEXPECT_FALSE(IS_ERR_OR_NULL(mnt));
	if (IS_ERR_OR_NULL(mnt))
		return;
	struct super_block *sb = mnt->mnt_sb;
	// A name is asked of the file system once; then it is cached, and the
	// lock-free walk finds it.
	KEXPECT_EQ(walk(mnt, "f5"), 0);
	KEXPECT_EQ(walk(mnt, "f5"), 0);
	KEXPECT_EQ(walk(mnt, "f5", WF_CACHED), 0);
	KEXPECT_EQ(atomic_read(&lookups), 1);
	// So is a missing name, as a negative entry.
	KEXPECT_EQ(walk(mnt, "nope"), -ENOENT);
	KEXPECT_EQ(walk(mnt, "nope"), -ENOENT);
	KEXPECT_EQ(walk(mnt, "nope", WF_CACHED), -ENOENT);
	KEXPECT_EQ(atomic_read(&lookups), 2);
	// Unused, both wait on the dentry LRU; their inode on no LRU while
	// the dentry pins it.
	KEXPECT_EQ(sb->s_nr_dentry_unused, 2L);
	KEXPECT_EQ(sb->s_nr_inodes_unused, 0L);
	struct shrink_request sc = {};
	sc.gfp = GFP_KERNEL;
	KEXPECT_EQ(super_cache_count(sb->s_shrink, &sc), 2UL);
	// "f5" was taken again since it joined the LRU (the walks end with a
	// reference); "nope" was only seen by lock-free walks, which take none.
	// The first pass frees "nope" and takes the mark of "f5"; the next frees
	// "f5", and then its inode ages on the inode LRU.
	KEXPECT_EQ(prune_dcache_sb(sb, 2), 1L);
	KEXPECT_EQ(sb->s_nr_dentry_unused, 1L);
	KEXPECT_EQ(prune_dcache_sb(sb, 2), 1L);
	KEXPECT_EQ(sb->s_nr_dentry_unused, 0L);
	KEXPECT_EQ(sb->s_nr_inodes_unused, 1L);
	KEXPECT_EQ(atomic_read(&evictions), 0);
	KEXPECT_EQ(super_cache_count(sb->s_shrink, &sc), 1UL);
	sc.scan_target = 8;
	KEXPECT_EQ(super_cache_scan(sb->s_shrink, &sc), 1UL);
	KEXPECT_EQ(atomic_read(&evictions), 1);
	KEXPECT_EQ(super_cache_count(sb->s_shrink, &sc), count_empty);
	// No file-system calls allowed: the scan declines.
	sc.gfp = GFP_KERNEL & ~__GFP_FS;
	KEXPECT_EQ(super_cache_scan(sb->s_shrink, &sc), scan_stop);
	// Pruned names are looked up again.
	KEXPECT_EQ(walk(mnt, "f5", WF_CACHED), -EAGAIN);
	KEXPECT_EQ(walk(mnt, "f5"), 0);
	KEXPECT_EQ(atomic_read(&lookups), 3);
	// Two names of the inode cache's numbers stay distinct.
	struct path a, b;
	KEXPECT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, "f6", 0, &a), 0);
	KEXPECT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, "f60", 0, &b), 0);
	KEXPECT_EQ(a.dentry->d_inode->i_ino, 16UL);
	KEXPECT_EQ(b.dentry->d_inode->i_ino, 70UL);
	path_put(&a);
	path_put(&b);
	// The instance goes with its mount: every inode evicted, nothing busy.
	const int made = 4; // f5 again, f6, f60 and the root
	ktest_log::capture_start();
	kern_unmount(mnt);
	ktest_log::capture_stop();
	KEXPECT_EQ(atomic_read(&evictions), 1 + made);
	KEXPECT_TRUE(strstr(ktest_log::captured, "still in use") == nullptr);
	KEXPECT_TRUE(strstr(ktest_log::captured, "Busy inodes") == nullptr);
}

KTEST(vfs_testfs, parallel_lookups_share_one_file_system_lookup)
{
	struct vfsmount *mnt = mount_testfs();
	KEXPECT_FALSE(IS_ERR_OR_NULL(mnt));
	if (IS_ERR_OR_NULL(mnt))
		return;
	static struct parallel_walk pw;
	pw.mnt = mnt;
	init_completion(&pw.done);
	atomic_set(&pw.ok, 0);
	WRITE_ONCE(slow_lookup, true);
	int started = 0;
	for (int i = 0; i < 4; i++) {
		struct task_struct *t = kthread_create(parallel_walker, &pw, "ktest_plook%d", i);
		if (IS_ERR_OR_NULL(t))
			continue;
		wake_up_process(t);
		started++;
	}
	KEXPECT_EQ(started, 4);
	for (int i = 0; i < started; i++)
		wait_for_completion(&pw.done);
	WRITE_ONCE(slow_lookup, false);
	KEXPECT_EQ(atomic_read(&pw.ok), started);
	KEXPECT_EQ(atomic_read(&lookups), 1);
	kern_unmount(mnt);
}

namespace {

// Keys of the iget5 family: an inode matches when its private pointer is the key.
int match_key(struct inode *inode, void *data) { return inode->i_private == data; }
int set_key(struct inode *inode, void *data)
{
	inode->i_private = data;
	return 0;
}
int refuse_set(struct inode *, void *) { return 1; }
int nowait_match(struct inode *inode, unsigned long, void *data) { return inode->i_private == data ? 1 : 0; }

} // namespace

KTEST(vfs_testfs, inode_cache_by_key)
{
	struct vfsmount *mnt = mount_testfs();
	KEXPECT_FALSE(IS_ERR_OR_NULL(mnt));
	if (IS_ERR_OR_NULL(mnt))
		return;
	struct super_block *sb = mnt->mnt_sb;
	static int key_a, key_b;
	// Both keys hash alike; the match tells them apart.
	struct inode *a = iget5_locked(sb, 42, match_key, set_key, &key_a);
	KEXPECT_TRUE(a && (a->i_state & INS_NEW) && a->i_private == &key_a);
	KEXPECT_TRUE(iget5_locked(sb, 42, match_key, refuse_set, &key_b) == nullptr); // set failed
	a->i_mode = S_IFREG;
	a->i_ino = 4200;
	unlock_new_inode(a);
	struct inode *again = iget5_locked(sb, 42, match_key, set_key, &key_a);
	KEXPECT_TRUE(again == a);
	iput(again);
	KEXPECT_TRUE(ilookup5(sb, 42, match_key, &key_b) == nullptr);
	struct inode *found = ilookup5(sb, 42, match_key, &key_a);
	KEXPECT_TRUE(found == a);
	iput(found);
	KEXPECT_TRUE(find_inode_nowait(sb, 42, nowait_match, &key_a) == a);
	KEXPECT_TRUE(find_inode_nowait(sb, 42, nowait_match, &key_b) == nullptr);
	rcu_read_lock();
	KEXPECT_TRUE(find_inode_rcu(sb, 42, match_key, &key_a) == a);
	rcu_read_unlock();
	// A second inode for a live key is refused.
	struct inode *dup = new_inode(sb);
	KEXPECT_TRUE(dup != nullptr);
	dup->i_private = &key_a;
	KEXPECT_EQ(insert_inode_locked4(dup, 42, match_key, &key_a), -EBUSY);
	dup->i_private = &key_b;
	KEXPECT_EQ(insert_inode_locked4(dup, 42, match_key, &key_b), 0);
	KEXPECT_TRUE(dup->i_state & INS_NEW);
	dup->i_mode = S_IFREG;
	unlock_new_inode(dup);
	KEXPECT_FALSE(dup->i_state & (INS_NEW | INS_CREATING));
	// Numbers: a live number is refused, a free one is hashed as new.
	struct inode *byno = new_inode(sb);
	byno->i_ino = 4200;
	KEXPECT_EQ(insert_inode_locked(byno), 0); // keys and numbers hash apart: 4200 is free
	byno->i_mode = S_IFREG;
	unlock_new_inode(byno);
	struct inode *clash = new_inode(sb);
	clash->i_ino = 4200;
	KEXPECT_EQ(insert_inode_locked(clash), -EBUSY);
	rcu_read_lock();
	KEXPECT_TRUE(find_inode_by_ino_rcu(sb, 4200) == byno);
	rcu_read_unlock();
	iput(clash); // unhashed: dropped at once
	// A filler that fails: the waiter's search finds nothing afterwards.
	struct inode *bad = iget_locked(sb, 7777);
	KEXPECT_TRUE(bad && (bad->i_state & INS_NEW));
	remove_inode_hash(bad);
	discard_new_inode(bad);
	KEXPECT_TRUE(ilookup(sb, 7777) == nullptr);
	// Hashed inodes with links stay cached when put, until the instance goes.
	const int before = atomic_read(&evictions);
	iput(a);
	iput(dup);
	iput(byno);
	KEXPECT_EQ(atomic_read(&evictions), before);
	KEXPECT_EQ(sb->s_nr_inodes_unused, 3L);
	kern_unmount(mnt);
	KEXPECT_EQ(atomic_read(&evictions), before + 4); // three and the root
}

KTEST(vfs_testfs, directory_aliases_move_and_loops_are_refused)
{
	struct vfsmount *mnt = mount_testfs();
	KEXPECT_FALSE(IS_ERR_OR_NULL(mnt));
	if (IS_ERR_OR_NULL(mnt))
		return;
	// A directory has one name: finding it under another moves that one.
	struct path a, b;
	KEXPECT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, "dir", 0, &a), 0);
	KEXPECT_STREQ(reinterpret_cast<const char *>(a.dentry->d_name.name), "dir");
	KEXPECT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, "alias", 0, &b), 0);
	KEXPECT_TRUE(a.dentry == b.dentry);
	KEXPECT_STREQ(reinterpret_cast<const char *>(b.dentry->d_name.name), "alias");
	KEXPECT_FALSE(d_unhashed(b.dentry));
	path_put(&b);
	// Below itself it would make a loop.
	ktest_log::capture_start();
	KEXPECT_EQ(walk(mnt, "alias/loop"), -ELOOP);
	ktest_log::capture_stop();
	KEXPECT_TRUE(strstr(ktest_log::captured, "VFS: Lookup of 'loop' in ktestfs ktestfs would have caused loop") !=
		     nullptr);
	path_put(&a);
	kern_unmount(mnt);
}

namespace {

int pseudo_init(struct fs_context *fc) { return init_pseudo(fc, 0x5053) ? 0 : -ENOMEM; }
struct file_system_type pseudo_type = {
	.name = "ktestpseudo",
	.init_fs_context = pseudo_init,
	.kill_sb = kill_anon_super,
};

const struct simple_file_entry fixed_files[] = {
	{nullptr, nullptr, 0},
	{"one", nullptr, 0644},
	{"two", nullptr, 0644},
	{"three", nullptr, 0400},
	{"", nullptr, 0},
};
int fixed_fill(struct super_block *sb, struct fs_context *) { return simple_fill_super(sb, 0xF1, fixed_files); }
int fixed_get_tree(struct fs_context *fc) { return get_tree_single(fc, fixed_fill); }
const struct fs_context_operations fixed_ops = {.get_tree = fixed_get_tree};
int fixed_init(struct fs_context *fc)
{
	fc->ops = &fixed_ops;
	return 0;
}
struct file_system_type fixed_type = {
	.name = "ktestfixed",
	.init_fs_context = fixed_init,
	.kill_sb = kill_litter_super,
};

} // namespace

KTEST(vfs_testfs, pseudo_and_fixed_trees)
{
	struct vfsmount *m = kern_mount(&pseudo_type);
	KEXPECT_FALSE(IS_ERR_OR_NULL(m));
	if (IS_ERR_OR_NULL(m))
		return;
	KEXPECT_EQ(m->mnt_sb->s_magic, 0x5053UL);
	KEXPECT_EQ(m->mnt_root->d_inode->i_mode, S_IFDIR | 0600);
	KEXPECT_TRUE(m->mnt_sb->s_flags & SBF_NOUSER);
	// Such a file system can never be attached to the tree.
	KEXPECT_EQ(register_filesystem(&pseudo_type), 0);
	KEXPECT_EQ(register_filesystem(&pseudo_type), -EBUSY);
	KEXPECT_EQ(init_mkdir("/pseudo", 0755), 0);
	KEXPECT_EQ(init_mount("none", "/pseudo", "ktestpseudo", 0, nullptr), -EINVAL);
	KEXPECT_EQ(unregister_filesystem(&pseudo_type), 0);
	KEXPECT_EQ(unregister_filesystem(&pseudo_type), -EINVAL);
	KEXPECT_EQ(init_mount("none", "/pseudo", "ktestpseudo", 0, nullptr), -ENODEV);
	kern_unmount(m);
	// Pinned internal mounts are shared and counted.
	static struct vfsmount *pinned;
	static int pins;
	KEXPECT_EQ(simple_pin_fs(&pseudo_type, &pinned, &pins), 0);
	struct vfsmount *first = pinned;
	KEXPECT_EQ(simple_pin_fs(&pseudo_type, &pinned, &pins), 0);
	KEXPECT_TRUE(pinned == first);
	KEXPECT_EQ(pins, 2);
	simple_release_fs(&pinned, &pins);
	KEXPECT_TRUE(pinned == first);
	simple_release_fs(&pinned, &pins);
	KEXPECT_TRUE(pinned == nullptr);
	KEXPECT_EQ(pins, 0);
	// A fixed tree: each file's index is its number; index 1 is warned about.
	ktest_log::capture_start();
	struct vfsmount *f = kern_mount(&fixed_type);
	ktest_log::capture_stop();
	KEXPECT_FALSE(IS_ERR_OR_NULL(f));
	if (IS_ERR_OR_NULL(f))
		return;
	KEXPECT_TRUE(strstr(ktest_log::captured,
			    "simple_fill_super: ktestfixed passed in a files arraywith an index of 1!") != nullptr);
	static const struct {
		const char *name;
		unsigned long ino;
		umode_t mode;
	} files[] = {{"one", 1, S_IFREG | 0644}, {"two", 2, S_IFREG | 0644}, {"three", 3, S_IFREG | 0400}};
	for (const auto &e : files) {
		struct path p;
		KEXPECT_EQ(vfs_path_lookup(f->mnt_root, f, e.name, 0, &p), 0);
		KEXPECT_EQ(p.dentry->d_inode->i_ino, e.ino);
		KEXPECT_EQ(p.dentry->d_inode->i_mode, e.mode);
		path_put(&p);
	}
	KEXPECT_EQ(f->mnt_root->d_inode->i_ino, 1UL);
	// One instance for the type: a second mount shares it.
	struct vfsmount *g = kern_mount(&fixed_type);
	KEXPECT_FALSE(IS_ERR_OR_NULL(g));
	if (!IS_ERR_OR_NULL(g)) {
		KEXPECT_TRUE(g->mnt_sb == f->mnt_sb);
		kern_unmount(g);
	}
	kern_unmount(f);
}
