// The name space on the rootfs: path walks, name-space operations and their
// errors, symlinks, mounts, permissions and path names.
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fork.h>
#include <kavro/fs_struct.h>
#include <kavro/init_syscalls.h>
#include <kavro/ktest.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/sched_signal.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/sysctl.h>
#include "unprivileged.h"

namespace {

int create_file(const char *name) { return do_mknodat(AT_FDCWD, getname_kernel(name), S_IFREG | 0644, 0); }
int rename2(const char *from, const char *to, unsigned int flags)
{
	return do_renameat2(AT_FDCWD, getname_kernel(from), AT_FDCWD, getname_kernel(to), flags);
}

// The inode a name resolves to (following links), or null.
struct inode *inode_of(const char *name, unsigned int flags = WF_FOLLOW)
{
	struct path p;
	if (kern_path(name, flags, &p))
		return nullptr;
	struct inode *inode = p.dentry->d_inode;
	path_put(&p);
	return inode;
}

int lookup_err(const char *name, unsigned int flags)
{
	struct path p;
	int err = kern_path(name, flags, &p);
	if (!err)
		path_put(&p);
	return err;
}

} // namespace

KTEST(vfs, rootfs_is_mounted_and_walkable)
{
	struct path p;
	KEXPECT_EQ(kern_path("/", 0, &p), 0);
	KEXPECT_TRUE(d_is_dir(p.dentry));
	// Without root= or rootfstype= on the command line, a tmpfs.
	KEXPECT_EQ(p.dentry->d_sb->s_magic, 0x01021994UL);
	path_put(&p);
	// Slashes only, dots and ".." above the root all name the root.
	struct inode *root = inode_of("/");
	KEXPECT_TRUE(root != nullptr);
	KEXPECT_TRUE(inode_of("///") == root);
	KEXPECT_TRUE(inode_of("/./..") == root);
	KEXPECT_TRUE(inode_of("/../../.") == root);
}

KTEST(vfs, namespace_operation_errors)
{
	KEXPECT_EQ(init_mkdir("/ops", 0755), 0);
	KEXPECT_EQ(init_mkdir("/ops/d", 0755), 0);
	KEXPECT_EQ(create_file("/ops/d/f"), 0);
	KEXPECT_EQ(create_file("/ops/file"), 0);
	static const struct {
		int got_line;
		int (*op)(void);
		int err;
	} cases[] = {
		{__LINE__, [] { return init_mkdir("/ops/d", 0755); }, -EEXIST},
		{__LINE__, [] { return init_rmdir("/ops/d"); }, -ENOTEMPTY},
		{__LINE__, [] { return init_unlink("/ops/d"); }, -EISDIR},
		{__LINE__, [] { return init_rmdir("/ops/file"); }, -ENOTDIR},
		{__LINE__, [] { return init_rmdir("/ops/d/."); }, -EINVAL},
		{__LINE__, [] { return init_rmdir("/ops/d/.."); }, -ENOTEMPTY},
		{__LINE__, [] { return init_rmdir("/"); }, -EBUSY},
		{__LINE__, [] { return init_unlink("/ops/missing"); }, -ENOENT},
		{__LINE__, [] { return init_unlink("/ops/file/"); }, -ENOTDIR},
		{__LINE__, [] { return init_mkdir("/ops/file/x", 0755); }, -ENOTDIR},
		{__LINE__, [] { return init_mkdir("/ops/nope/x", 0755); }, -ENOENT},
		{__LINE__, [] { return create_file("/ops/new/"); }, -ENOENT},
		{__LINE__, [] { return init_mkdir("/ops/d/.", 0755); }, -EEXIST},
		{__LINE__, [] { return do_mknodat(AT_FDCWD, getname_kernel("/ops/x"), S_IFDIR | 0755, 0); }, -EPERM},
		{__LINE__, [] { return do_mknodat(AT_FDCWD, getname_kernel("/ops/x"), 0170000, 0); }, -EINVAL},
		{__LINE__, [] { return lookup_err("/ops/file/", 0); }, -ENOTDIR},
		{__LINE__, [] { return lookup_err("/ops/file/.", 0); }, -ENOTDIR},
		{__LINE__, [] { return lookup_err("/ops/missing/x", 0); }, -ENOENT},
	};
	for (const auto &c : cases) {
		const int got = c.op();
		if (got != c.err)
			KEXPECT_EQ(c.got_line * 1000 + got, c.got_line * 1000 + c.err);
	}
	// A directory name with a trailing slash is accepted by mkdir.
	KEXPECT_EQ(init_mkdir("/ops/trail/", 0755), 0);
	KEXPECT_EQ(init_rmdir("/ops/trail/"), 0);
	KEXPECT_EQ(init_unlink("/ops/d/f"), 0);
	KEXPECT_EQ(init_rmdir("/ops/d"), 0);
	KEXPECT_EQ(lookup_err("/ops/d", 0), -ENOENT);
}

KTEST(vfs, link_counts_follow_directories)
{
	KEXPECT_EQ(init_mkdir("/lc", 0755), 0);
	struct inode *lc = inode_of("/lc");
	KEXPECT_EQ(inode_nlink(lc), 2U);
	KEXPECT_EQ(init_mkdir("/lc/a", 0755), 0);
	KEXPECT_EQ(init_mkdir("/lc/b", 0755), 0);
	KEXPECT_EQ(inode_nlink(lc), 4U);
	KEXPECT_EQ(create_file("/lc/f"), 0);
	KEXPECT_EQ(init_link("/lc/f", "/lc/g"), 0);
	KEXPECT_EQ(inode_nlink(inode_of("/lc/f")), 2U);
	KEXPECT_TRUE(inode_of("/lc/f") == inode_of("/lc/g"));
	KEXPECT_EQ(inode_nlink(lc), 4U); // files never change it
	KEXPECT_EQ(init_link("/lc/a", "/lc/c"), -EPERM);
	// Moving a directory into another moves one link with it.
	KEXPECT_EQ(rename2("/lc/a", "/lc/b/a", 0), 0);
	KEXPECT_EQ(inode_nlink(lc), 3U);
	KEXPECT_EQ(inode_nlink(inode_of("/lc/b")), 3U);
	KEXPECT_EQ(init_rmdir("/lc/b/a"), 0);
	KEXPECT_EQ(inode_nlink(inode_of("/lc/b")), 2U);
	// Renaming onto another name of the same file changes nothing.
	KEXPECT_EQ(rename2("/lc/f", "/lc/g", 0), 0);
	KEXPECT_TRUE(inode_of("/lc/f") != nullptr && inode_of("/lc/g") != nullptr);
}

KTEST(vfs, rename_rules)
{
	KEXPECT_EQ(init_mkdir("/rn", 0755), 0);
	KEXPECT_EQ(init_mkdir("/rn/a", 0755), 0);
	KEXPECT_EQ(init_mkdir("/rn/a/sub", 0755), 0);
	KEXPECT_EQ(init_mkdir("/rn/full", 0755), 0);
	KEXPECT_EQ(create_file("/rn/full/x"), 0);
	KEXPECT_EQ(create_file("/rn/f1"), 0);
	KEXPECT_EQ(create_file("/rn/f2"), 0);
	KEXPECT_EQ(rename2("/rn/a", "/rn/a/sub/a", 0), -EINVAL);   // into its own subtree
	KEXPECT_EQ(rename2("/rn/a/sub", "/rn/a", 0), -ENOTEMPTY);  // over an ancestor
	KEXPECT_EQ(rename2("/rn/a", "/rn/full", 0), -ENOTEMPTY);  // over a non-empty directory
	KEXPECT_EQ(rename2("/rn/f1", "/rn/f2", RN_NOREPLACE), -EEXIST);
	KEXPECT_EQ(rename2("/rn/f1", "/rn/none", RN_EXCHANGE), -ENOENT);
	KEXPECT_EQ(rename2("/rn/f1", "/rn/f2", RN_EXCHANGE | RN_NOREPLACE), -EINVAL);
	KEXPECT_EQ(rename2("/rn/f1", "/rn/f2", 0x8), -EINVAL);
	KEXPECT_EQ(rename2("/rn/f1", "/rn/a", 0), -EISDIR);
	KEXPECT_EQ(rename2("/rn/a", "/rn/f1", 0), -ENOTDIR);
	KEXPECT_EQ(rename2("/rn/f1/", "/rn/f3", 0), -ENOTDIR);
	// The exchange swaps the two names, across directories too.
	struct inode *f1 = inode_of("/rn/f1"), *sub = inode_of("/rn/a/sub");
	KEXPECT_EQ(rename2("/rn/f1", "/rn/a/sub", RN_EXCHANGE), 0);
	KEXPECT_TRUE(inode_of("/rn/f1") == sub);
	KEXPECT_TRUE(inode_of("/rn/a/sub") == f1);
	KEXPECT_EQ(inode_nlink(inode_of("/rn/a")), 2U);
	KEXPECT_EQ(inode_nlink(inode_of("/rn")), 5U); // f1 is now a directory
	// Renaming over an empty directory replaces it.
	KEXPECT_EQ(init_mkdir("/rn/empty", 0755), 0);
	struct inode *a = inode_of("/rn/a");
	KEXPECT_EQ(rename2("/rn/a", "/rn/empty", 0), 0);
	KEXPECT_TRUE(inode_of("/rn/empty") == a);
	KEXPECT_EQ(lookup_err("/rn/a", 0), -ENOENT);
}

KTEST(vfs, symlinks_and_the_link_limit)
{
	char from[32], to[32];
	KEXPECT_EQ(init_mkdir("/sl", 0755), 0);
	KEXPECT_EQ(create_file("/sl/target"), 0);
	// l0 -> target, l1 -> l0, ..., l40 -> l39
	KEXPECT_EQ(init_symlink("target", "/sl/l0"), 0);
	for (int i = 1; i <= 40; i++) {
		snprintf(from, sizeof(from), "l%d", i - 1);
		snprintf(to, sizeof(to), "/sl/l%d", i);
		KEXPECT_EQ(init_symlink(from, to), 0);
	}
	struct inode *target = inode_of("/sl/target");
	KEXPECT_TRUE(inode_of("/sl/l39") == target); // 40 links
	KEXPECT_EQ(lookup_err("/sl/l40", WF_FOLLOW), -ELOOP); // 41
	KEXPECT_EQ(lookup_err("/sl/l40", 0), 0);               // not followed
	KEXPECT_EQ(lookup_err("/sl/l0", WF_FOLLOW | WF_NO_SYMLINKS), -ELOOP);
	// Links inside a path, absolute bodies, and a trailing slash.
	KEXPECT_EQ(init_mkdir("/sl/dir", 0755), 0);
	KEXPECT_EQ(create_file("/sl/dir/in"), 0);
	KEXPECT_EQ(init_symlink("/sl/dir", "/sl/abs"), 0);
	KEXPECT_EQ(init_symlink("../sl/dir/", "/sl/rel"), 0);
	struct inode *in = inode_of("/sl/dir/in");
	KEXPECT_TRUE(inode_of("/sl/abs/in") == in);
	KEXPECT_TRUE(inode_of("/sl/rel/in") == in);
	KEXPECT_EQ(lookup_err("/sl/abs/", 0), 0);
	KEXPECT_EQ(lookup_err("/sl/l0/", 0), -ENOTDIR);
	KEXPECT_EQ(init_symlink("", "/sl/empty"), -ENOENT);
	// The body comes back through readlink's source.
	struct path p;
	KEXPECT_EQ(kern_path("/sl/abs", 0, &p), 0);
	struct delayed_call done = {};
	const char *body = vfs_get_link(p.dentry, &done);
	KEXPECT_STREQ(body, "/sl/dir");
	do_delayed_call(&done);
	path_put(&p);
}

KTEST(vfs, path_length_limits)
{
	// "/" then "./" repeated, then "." : 4095 bytes in all.
	char *name = static_cast<char *>(kmalloc(4100, GFP_KERNEL));
	KEXPECT_TRUE(name != nullptr);
	name[0] = '/';
	for (int i = 1; i < 4094; i += 2) {
		name[i] = '.';
		name[i + 1] = '/';
	}
	name[4094] = '.';
	name[4095] = 0;
	KEXPECT_EQ(lookup_err(name, 0), 0);
	name[4095] = '/';
	name[4096] = 0;
	KEXPECT_EQ(lookup_err(name, 0), -ENAMETOOLONG);
	kfree(name);
	// A component of 255 bytes is accepted by ramfs, 256 is not.
	char comp[300];
	memset(comp, 'x', sizeof(comp));
	comp[0] = '/';
	comp[256] = 0;
	KEXPECT_EQ(lookup_err(comp, 0), -ENOENT);
	comp[256] = 'x';
	comp[257] = 0;
	KEXPECT_EQ(lookup_err(comp, 0), -ENAMETOOLONG);
}

KTEST(vfs, names_long_and_inline)
{
	char name[64];
	KEXPECT_EQ(init_mkdir("/nm", 0755), 0);
	// 35 bytes fit in the dentry; 36 need an external name; a rename shares it.
	static const int lens[] = {35, 36, 50};
	for (int len : lens) {
		memcpy(name, "/nm/", 4);
		memset(name + 4, 'a' + len % 26, len);
		name[4 + len] = 0;
		KEXPECT_EQ(create_file(name), 0);
		struct path p;
		KEXPECT_EQ(kern_path(name, 0, &p), 0);
		KEXPECT_EQ(p.dentry->d_name.len, static_cast<u32>(len));
		KEXPECT_EQ(p.dentry->d_name.name == p.dentry->d_iname, len <= 35);
		path_put(&p);
	}
	KEXPECT_EQ(rename2("/nm/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "/nm/y", 0), -ENOENT);
}

KTEST(vfs, permissions_from_the_mode)
{
	unprivileged_scope unprivileged;
	KEXPECT_EQ(init_mkdir("/perm", 0755), 0);
	KEXPECT_EQ(create_file("/perm/f"), 0);
	struct inode *inode = inode_of("/perm/f");
	const kuid_t me = current_cred()->fsuid;
	const kgid_t grp = current_cred()->fsgid;
	static const struct {
		u32 uid_delta, gid_delta;
		umode_t mode;
		int mask;
		int err;
	} cases[] = {
		{0, 0, 0077, ACC_READ, -EACCES},          // the owner bits alone decide for the owner
		{0, 0, 0400, ACC_READ, 0},
		{0, 0, 0400, ACC_WRITE, -EACCES},
		{1, 0, 0070, ACC_READ, 0},                // the caller's group
		{1, 0, 0007, ACC_READ, -EACCES},          // others' bits do not help the group
		{1, 1, 0007, ACC_READ | ACC_EXEC, 0},     // others
		{1, 1, 0700, ACC_EXEC, -EACCES},          // a mode-700 object of another user
	};
	for (const auto &c : cases) {
		inode->i_uid = kuid_t{me.val + c.uid_delta};
		inode->i_gid = kgid_t{grp.val + c.gid_delta};
		inode->i_mode = S_IFREG | c.mode;
		KEXPECT_EQ(generic_permission(&nop_mnt_idmap, inode, c.mask), c.err);
	}
	inode->i_uid = me;
	inode->i_gid = grp;
	inode->i_mode = S_IFREG | 0644;
	// Search permission on a directory in the middle wins over a missing name.
	struct inode *dir = inode_of("/perm");
	dir->i_uid = kuid_t{me.val + 1};
	dir->i_gid = kgid_t{grp.val + 1};
	dir->i_mode = S_IFDIR | 0700;
	KEXPECT_EQ(lookup_err("/perm/missing", 0), -EACCES);
	KEXPECT_EQ(create_file("/perm/new"), -EACCES);
	dir->i_uid = me;
	dir->i_gid = grp;
	dir->i_mode = S_IFDIR | 0755;
	KEXPECT_EQ(lookup_err("/perm/missing", 0), -ENOENT);
	// chmod through the wrapper, and of the immutable.
	KEXPECT_EQ(init_chmod("/perm/f", 0600), 0);
	KEXPECT_EQ(inode->i_mode, S_IFREG | 0600);
	inode->i_flags |= INF_IMMUTABLE;
	KEXPECT_EQ(init_chmod("/perm/f", 0644), -EPERM);
	KEXPECT_EQ(inode_permission(&nop_mnt_idmap, inode, ACC_WRITE), -EPERM);
	inode->i_flags &= ~INF_IMMUTABLE;
}

KTEST(vfs, umask_and_modes_of_new_names)
{
	struct fs_struct *fs = current_fs();
	const int saved = fs->umask;
	fs->umask = 027;
	KEXPECT_EQ(init_mkdir("/um", 0777), 0);
	KEXPECT_EQ(inode_of("/um")->i_mode, S_IFDIR | 0750);
	KEXPECT_EQ(create_file("/um/f"), 0);
	KEXPECT_EQ(inode_of("/um/f")->i_mode, S_IFREG | 0640);
	fs->umask = saved;
}

KTEST(vfs, unlinked_names_and_paths)
{
	char buf[64];
	KEXPECT_EQ(init_mkdir("/dp", 0755), 0);
	KEXPECT_EQ(create_file("/dp/file"), 0);
	struct path p;
	KEXPECT_EQ(kern_path("/dp/file", 0, &p), 0);
	KEXPECT_STREQ(d_path(&p, buf, sizeof(buf)), "/dp/file");
	KEXPECT_TRUE(IS_ERR(d_path(&p, buf, 8)));
	KEXPECT_EQ(PTR_ERR(d_path(&p, buf, 8)), -ENAMETOOLONG);
	KEXPECT_STREQ(dentry_path_raw(p.dentry, buf, sizeof(buf)), "/dp/file");
	// An unlinked file held by a path stays, with no links.
	struct inode *inode = p.dentry->d_inode;
	KEXPECT_EQ(init_unlink("/dp/file"), 0);
	KEXPECT_EQ(inode_nlink(inode), 0U);
	KEXPECT_EQ(lookup_err("/dp/file", 0), -ENOENT);
	KEXPECT_STREQ(d_path(&p, buf, sizeof(buf)), "/dp/file (deleted)");
	KEXPECT_STREQ(dentry_path(p.dentry, buf, sizeof(buf)), "/dp/file//deleted");
	path_put(&p);
	// A new file of the same name is a new inode.
	KEXPECT_EQ(create_file("/dp/file"), 0);
	KEXPECT_EQ(inode_nlink(inode_of("/dp/file")), 1U);
}

KTEST(vfs, mounts_and_crossing)
{
	char buf[64];
	KEXPECT_EQ(init_mkdir("/mnt", 0755), 0);
	KEXPECT_EQ(create_file("/mnt/under"), 0);
	struct inode *root = inode_of("/");
	KEXPECT_EQ(init_mount("none", "/mnt", "ramfs", 0, nullptr), 0);
	KEXPECT_EQ(init_mount("none", "/mnt", "nosuchfs", 0, nullptr), -ENODEV);
	// The mount covers what was there.
	KEXPECT_EQ(lookup_err("/mnt/under", 0), -ENOENT);
	KEXPECT_EQ(init_mkdir("/mnt/inside", 0700), 0);
	struct path p;
	KEXPECT_EQ(kern_path("/mnt/inside", 0, &p), 0);
	KEXPECT_TRUE(p.dentry->d_sb != root->i_sb);
	KEXPECT_STREQ(d_path(&p, buf, sizeof(buf)), "/mnt/inside");
	path_put(&p);
	// ".." from the mounted root climbs to the mount point's parent.
	KEXPECT_TRUE(inode_of("/mnt/inside/../..") == root);
	KEXPECT_TRUE(inode_of("/mnt/..") == root);
	// Links cannot cross mounts; renames cannot either.
	KEXPECT_EQ(create_file("/mnt/f"), 0);
	KEXPECT_EQ(init_link("/mnt/f", "/mntlink"), -EXDEV);
	KEXPECT_EQ(rename2("/mnt/f", "/mntf", 0), -EXDEV);
	// The mount point cannot be removed while mounted on.
	KEXPECT_EQ(init_rmdir("/mnt"), -EBUSY);
	// chdir into the mount makes relative names start there.
	struct path saved;
	get_fs_pwd(current_fs(), &saved);
	KEXPECT_EQ(init_chdir("/mnt/inside"), 0);
	KEXPECT_EQ(init_mkdir("rel", 0755), 0);
	KEXPECT_EQ(lookup_err("/mnt/inside/rel", 0), 0);
	KEXPECT_TRUE(inode_of("..") == inode_of("/mnt"));
	KEXPECT_EQ(init_chdir("/mnt/f"), -ENOTDIR);
	set_fs_pwd(current_fs(), &saved);
	path_put(&saved);
}

KTEST(vfs, inode_numbers_and_cache)
{
	unsigned int prev = get_next_ino();
	for (int i = 0; i < 3000; i++) {
		unsigned int n = get_next_ino();
		KEXPECT_NE(n, 0U);
		if (n == prev)
			KEXPECT_NE(n, prev);
		prev = n;
	}
	// iget_locked finds a hashed inode again until it is evicted.
	struct inode *root = inode_of("/");
	struct super_block *sb = root->i_sb;
	struct inode *a = iget_locked(sb, 0x7FFF0001);
	KEXPECT_TRUE(a != nullptr);
	KEXPECT_TRUE(a->i_state & INS_NEW);
	a->i_mode = S_IFREG;
	unlock_new_inode(a);
	struct inode *b = iget_locked(sb, 0x7FFF0001);
	KEXPECT_TRUE(a == b);
	KEXPECT_FALSE(b->i_state & INS_NEW);
	iput(b);
	clear_nlink(a); // no links: evicted at the last put
	iput(a);
	KEXPECT_TRUE(ilookup(sb, 0x7FFF0001) == nullptr);
}

KTEST(vfs, lock_free_walk_of_cached_names)
{
	// A cached-only walk succeeds only when the lock-free walk went through
	// from start to end; anything that needs locks fails it with -EAGAIN.
	KEXPECT_EQ(init_mkdir("/rcu", 0755), 0);
	KEXPECT_EQ(init_mkdir("/rcu/a", 0755), 0);
	KEXPECT_EQ(create_file("/rcu/a/f"), 0);
	KEXPECT_EQ(init_symlink("a", "/rcu/l"), 0);
	static const struct {
		const char *name;
		unsigned int flags;
		int err;
	} cases[] = {
		{"/rcu/a/f", 0, 0},
		{"/rcu//a/./f", 0, 0},
		{"/rcu/a/missing", 0, -EAGAIN},   // not cached: the file system would be asked
		{"/rcu/a/../a/f", 0, -EAGAIN},    // ".." is walked with references
		{"/rcu/l/f", WF_FOLLOW, -EAGAIN}, // so are links
		{"/rcu/l", 0, 0},                 // a trailing link not followed
		{"/rcu/a/f/", 0, -ENOTDIR},
	};
	// Warm the cache: the first walks look the names up.
	for (const auto &c : cases)
		lookup_err(c.name, c.flags);
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++)
		KEXPECT_EQ(i * 1000 + lookup_err(cases[i].name, cases[i].flags | WF_CACHED), i * 1000 + cases[i].err);
	// ramfs keeps no negative entries: a missing name is never cached.
	KEXPECT_EQ(lookup_err("/rcu/a/missing", WF_CACHED), -EAGAIN);
	// Renaming the directory invalidates the old names.
	KEXPECT_EQ(rename2("/rcu/a", "/rcu/b", 0), 0);
	KEXPECT_EQ(lookup_err("/rcu/b/f", WF_CACHED), 0);
	KEXPECT_EQ(lookup_err("/rcu/a/f", 0), -ENOENT);
}

KTEST(vfs, rename_replaces_and_stamps)
{
	KEXPECT_EQ(init_mkdir("/rs", 0755), 0);
	KEXPECT_EQ(init_mkdir("/rs/d1", 0755), 0);
	KEXPECT_EQ(init_mkdir("/rs/d2", 0755), 0);
	KEXPECT_EQ(create_file("/rs/x"), 0);
	KEXPECT_EQ(create_file("/rs/y"), 0);
	struct inode *rs = inode_of("/rs");
	// A replaced file loses its link; it stays while held.
	struct path held;
	KEXPECT_EQ(kern_path("/rs/y", 0, &held), 0);
	rs->i_mtime = rs->i_ctime = timespec64{0, 0};
	KEXPECT_EQ(rename2("/rs/x", "/rs/y", 0), 0);
	KEXPECT_EQ(inode_nlink(held.dentry->d_inode), 0U);
	KEXPECT_NE(rs->i_mtime.tv_sec, 0);
	KEXPECT_NE(rs->i_ctime.tv_sec, 0);
	path_put(&held);
	// A replaced empty directory loses both its links, and its parent the
	// one of its "..".
	KEXPECT_EQ(inode_nlink(rs), 4U);
	KEXPECT_EQ(kern_path("/rs/d2", 0, &held), 0);
	KEXPECT_EQ(rename2("/rs/d1", "/rs/d2", 0), 0);
	KEXPECT_EQ(inode_nlink(held.dentry->d_inode), 0U);
	KEXPECT_TRUE(held.dentry->d_inode->i_flags & INF_DEAD_DIR);
	KEXPECT_EQ(inode_nlink(rs), 3U);
	// Nothing can be made in the removed directory.
	struct inode *dead = held.dentry->d_inode;
	KEXPECT_TRUE(IS_DEADDIR(dead));
	path_put(&held);
}

namespace {

int fs_sysctl(const char *name, int write, char *buf, size_t len)
{
	loff_t pos = 0;
	for (size_t i = 0; i < nr_fs_vfs_sysctls; i++) {
		const struct ctl_table *t = &fs_vfs_sysctls[i];
		if (strcmp(t->procname, name))
			continue;
		int err = t->proc_handler(t, write, buf, &len, &pos);
		if (!write && !err)
			buf[len] = 0;
		return err;
	}
	return -ENOENT;
}

int fs_sysctl_set(const char *name, const char *value)
{
	char buf[16];
	strscpy(buf, value);
	return fs_sysctl(name, 1, buf, strlen(buf));
}

} // namespace

KTEST(vfs, sysctls_of_the_name_space)
{
	char buf[128];
	unsigned long v[6];
	KEXPECT_EQ(fs_sysctl("dentry-state", 0, buf, sizeof(buf) - 1), 0);
	KEXPECT_EQ(sscanf(buf, "%lu\t%lu\t%lu\t%lu\t%lu\t%lu\n", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 6);
	KEXPECT_GT(v[0], 0UL);
	KEXPECT_EQ(v[2], 45UL);
	KEXPECT_EQ(v[3], 0UL);
	KEXPECT_EQ(fs_sysctl("inode-nr", 0, buf, sizeof(buf) - 1), 0);
	KEXPECT_EQ(sscanf(buf, "%lu\t%lu\n", &v[0], &v[1]), 2);
	KEXPECT_GT(v[0], 0UL);
	KEXPECT_TRUE(strchr(buf, '\t') == strrchr(buf, '\t')); // two numbers
	KEXPECT_EQ(fs_sysctl("inode-state", 0, buf, sizeof(buf) - 1), 0);
	KEXPECT_TRUE(strstr(buf, "\t0\t0\t0\t0\t0\n") != nullptr);
	KEXPECT_EQ(fs_sysctl_set("protected_symlinks", "2"), -EINVAL);
	KEXPECT_EQ(fs_sysctl_set("protected_fifos", "2"), 0);
	KEXPECT_EQ(fs_sysctl_set("protected_fifos", "0"), 0);
}

KTEST(vfs, protected_links_in_shared_directories)
{
	unprivileged_scope unprivileged;
	KEXPECT_EQ(init_mkdir("/ps", 0755), 0);
	KEXPECT_EQ(init_chmod("/ps", 01777), 0);
	KEXPECT_EQ(create_file("/ps/t"), 0);
	KEXPECT_EQ(init_mkdir("/ps/dir", 0755), 0);
	KEXPECT_EQ(init_symlink("t", "/ps/l"), 0);
	KEXPECT_EQ(init_symlink("dir", "/ps/ld"), 0);
	const kuid_t me = current_cred()->fsuid;
	inode_of("/ps/l", 0)->i_uid = kuid_t{me.val + 1000};
	inode_of("/ps/ld", 0)->i_uid = kuid_t{me.val + 1000};
	// Another user's link in a sticky world-writable directory.
	KEXPECT_EQ(lookup_err("/ps/l", WF_FOLLOW), 0);
	KEXPECT_EQ(fs_sysctl_set("protected_symlinks", "1"), 0);
	KEXPECT_EQ(lookup_err("/ps/l", WF_FOLLOW), -EACCES);
	KEXPECT_EQ(lookup_err("/ps/ld/", 0), -EACCES);  // a trailing slash follows it as the last one
	KEXPECT_EQ(lookup_err("/ps/ld/.", 0), 0);       // not the last component: allowed
	KEXPECT_EQ(lookup_err("/ps/l", 0), 0);          // not followed
	inode_of("/ps/ld", 0)->i_uid = me;
	KEXPECT_EQ(lookup_err("/ps/ld/", 0), 0);        // the caller's own link
	KEXPECT_EQ(init_chmod("/ps", 01775), 0);
	KEXPECT_EQ(lookup_err("/ps/l", WF_FOLLOW), 0); // not world-writable
	KEXPECT_EQ(fs_sysctl_set("protected_symlinks", "0"), 0);
	// Hard links to another user's file the caller could not write.
	KEXPECT_EQ(create_file("/ps/h"), 0);
	struct inode *h = inode_of("/ps/h");
	h->i_uid = kuid_t{me.val + 1000};
	h->i_gid = kgid_t{current_cred()->fsgid.val + 1000};
	h->i_mode = S_IFREG | 0600;
	KEXPECT_EQ(fs_sysctl_set("protected_hardlinks", "1"), 0);
	KEXPECT_EQ(init_link("/ps/h", "/ps/h2"), -EPERM);
	h->i_mode = S_IFREG | 0666;
	KEXPECT_EQ(init_link("/ps/h", "/ps/h2"), 0);
	h->i_mode = S_IFREG | 04666;
	KEXPECT_EQ(init_link("/ps/h", "/ps/h3"), -EPERM); // set-user-id is never safe
	KEXPECT_EQ(fs_sysctl_set("protected_hardlinks", "0"), 0);
	KEXPECT_EQ(init_link("/ps/h", "/ps/h3"), 0);
	h->i_uid = me;
	h->i_gid = current_cred()->fsgid;
}

KTEST(vfs, read_only_mounts_refuse_changes_last)
{
	KEXPECT_EQ(init_mkdir("/ro", 0755), 0);
	KEXPECT_EQ(init_mount("none", "/ro", "ramfs", SBF_RDONLY, nullptr), 0);
	struct inode *root = inode_of("/ro");
	KEXPECT_TRUE(root->i_sb->s_flags & SBF_RDONLY);
	// A missing name: the mount's refusal.
	KEXPECT_EQ(init_mkdir("/ro/x", 0755), -EROFS);
	KEXPECT_EQ(create_file("/ro/x"), -EROFS);
	KEXPECT_EQ(init_symlink("t", "/ro/x"), -EROFS);
	// An existing name, or a file name with a trailing slash, fails first.
	KEXPECT_EQ(init_mkdir("/ro/.", 0755), -EEXIST);
	KEXPECT_EQ(create_file("/ro/x/"), -ENOENT);
	KEXPECT_EQ(init_rmdir("/ro/x"), -EROFS);
	// Writing is refused for directories and files, not checked here for devices.
	KEXPECT_EQ(inode_permission(&nop_mnt_idmap, root, ACC_WRITE), -EROFS);
	KEXPECT_EQ(inode_permission(&nop_mnt_idmap, root, ACC_READ), 0);
	root->i_mode = S_IFCHR | 0666;
	KEXPECT_EQ(inode_permission(&nop_mnt_idmap, root, ACC_WRITE), 0);
	root->i_mode = S_IFDIR | 0755;
}

KTEST(vfs, access_times_and_relatime)
{
	KEXPECT_EQ(init_mkdir("/at", 0755), 0);
	KEXPECT_EQ(init_mount("none", "/at", "ramfs", 0, nullptr), 0);
	KEXPECT_EQ(create_file("/at/f"), 0);
	struct path p;
	KEXPECT_EQ(kern_path("/at/f", 0, &p), 0);
	struct inode *inode = p.dentry->d_inode;
	const struct timespec64 now = current_time(inode);
	static const struct {
		int mnt_flags;
		time64_t atime, mtime; // seconds before now
		bool needed;
	} cases[] = {
		{MNTF_RELATIME, 3600, 7200, false},  // read since the last change, less than a day ago
		{MNTF_RELATIME, 7200, 3600, true},   // changed since the last read
		{MNTF_RELATIME, 2 * 86400, 3 * 86400, true}, // a day has passed
		{0, 3600, 7200, true},               // without relatime every read counts
		{MNTF_NOATIME, 7200, 3600, false},
	};
	const int saved_flags = p.mnt->mnt_flags;
	for (const auto &c : cases) {
		p.mnt->mnt_flags = (saved_flags & ~(MNTF_RELATIME | MNTF_NOATIME)) | c.mnt_flags;
		inode->i_atime = timespec64{now.tv_sec - c.atime, 0};
		inode->i_mtime = inode->i_ctime = timespec64{now.tv_sec - c.mtime, 0};
		KEXPECT_EQ(atime_needs_update(&p, inode), c.needed);
	}
	// touch_atime brings the access time to now when needed.
	p.mnt->mnt_flags = saved_flags & ~(MNTF_RELATIME | MNTF_NOATIME);
	inode->i_atime = timespec64{now.tv_sec - 3600, 0};
	touch_atime(&p);
	KEXPECT_GE(inode->i_atime.tv_sec, now.tv_sec);
	inode->i_flags |= INF_NOATIME;
	inode->i_atime = timespec64{now.tv_sec - 3600, 0};
	touch_atime(&p);
	KEXPECT_EQ(inode->i_atime.tv_sec, now.tv_sec - 3600);
	inode->i_flags &= ~INF_NOATIME;
	// Changes stamp modification and change times; nothing when no-cmtime.
	inode->i_mtime = inode->i_ctime = timespec64{now.tv_sec - 60, 0};
	KEXPECT_EQ(inode_needs_update_time(inode), S_MTIME | S_CTIME);
	KEXPECT_EQ(generic_update_time(inode, S_MTIME | S_CTIME) & (S_MTIME | S_CTIME), S_MTIME | S_CTIME);
	KEXPECT_GE(inode->i_mtime.tv_sec, now.tv_sec);
	inode->i_flags |= INF_NOCMTIME;
	KEXPECT_EQ(inode_needs_update_time(inode), 0);
	inode->i_flags &= ~INF_NOCMTIME;
	p.mnt->mnt_flags = saved_flags;
	path_put(&p);
	// Time stamps are kept to the super block's range and granularity.
	struct inode *root = inode_of("/at");
	struct super_block *sb = root->i_sb;
	const u32 gran = sb->s_time_gran;
	const s64 tmax = sb->s_time_max;
	sb->s_time_gran = 1000000000;
	KEXPECT_EQ(timestamp_truncate(timespec64{100, 999}, root).tv_nsec, 0L);
	sb->s_time_gran = 1000;
	KEXPECT_EQ(timestamp_truncate(timespec64{100, 123456789}, root).tv_nsec, 123456000L);
	sb->s_time_max = 1000;
	const struct timespec64 capped = timestamp_truncate(timespec64{5000, 7}, root);
	KEXPECT_EQ(capped.tv_sec, 1000);
	KEXPECT_EQ(capped.tv_nsec, 0L);
	sb->s_time_gran = gran;
	sb->s_time_max = tmax;
}

KTEST(vfs, writers_and_executed_files_exclude_each_other)
{
	KEXPECT_EQ(create_file("/prog"), 0);
	struct file exe = {};
	KEXPECT_EQ(kern_path("/prog", 0, &exe.f_path), 0);
	struct inode *inode = exe.f_path.dentry->d_inode;
	KEXPECT_EQ(exe_file_deny_write(&exe), 0);
	KEXPECT_EQ(exe_file_deny_write(&exe), 0); // two programs run from it
	KEXPECT_EQ(get_write_access(inode), -ETXTBSY);
	exe_file_allow_write(&exe);
	KEXPECT_EQ(get_write_access(inode), -ETXTBSY);
	exe_file_allow_write(&exe);
	KEXPECT_EQ(get_write_access(inode), 0);
	KEXPECT_EQ(exe_file_deny_write(&exe), -ETXTBSY); // open for writing
	put_write_access(inode);
	KEXPECT_EQ(atomic_read(&inode->i_writecount), 0);
	path_put(&exe.f_path);
}

KTEST(vfs, parent_lookups_and_unnamed_files)
{
	KEXPECT_EQ(init_mkdir("/pl", 0755), 0);
	KEXPECT_EQ(create_file("/pl/x"), 0);
	struct path parent;
	struct dentry *child = kern_path_parent("/pl/x", &parent);
	KEXPECT_FALSE(IS_ERR(child));
	if (!IS_ERR(child)) {
		KEXPECT_TRUE(child->d_inode == inode_of("/pl/x"));
		KEXPECT_TRUE(parent.dentry->d_inode == inode_of("/pl"));
		dput(child);
		path_put(&parent);
	}
	child = kern_path_parent("/pl/nothing", &parent);
	KEXPECT_FALSE(IS_ERR(child));
	if (!IS_ERR(child)) {
		KEXPECT_TRUE(d_is_negative(child));
		dput(child);
		path_put(&parent);
	}
	struct qstr last;
	struct pathname_buffer *name = getname_kernel("/pl/..");
	KEXPECT_EQ(vfs_path_parent_lookup(name, 0, &parent, &last, nullptr), -EINVAL);
	putname(name);
	// An unnamed file gets the name "#" and its number, stays unhashed and
	// has no link.
	struct path dir;
	KEXPECT_EQ(kern_path("/pl", 0, &dir), 0);
	static const struct qstr slash = QSTR_INIT("/", 1);
	struct dentry *d = d_alloc(dir.dentry, &slash);
	KEXPECT_TRUE(d != nullptr);
	struct inode *inode = ramfs_get_inode(dir.dentry->d_sb, dir.dentry->d_inode, S_IFREG | 0600, 0);
	KEXPECT_TRUE(inode != nullptr);
	struct file f = {};
	f.f_path.mnt = dir.mnt;
	f.f_path.dentry = d;
	d_tmpfile(&f, inode);
	char expect[24];
	snprintf(expect, sizeof(expect), "#%lu", inode->i_ino);
	KEXPECT_STREQ(reinterpret_cast<const char *>(d->d_name.name), expect);
	KEXPECT_EQ(d->d_name.len, static_cast<u32>(strlen(expect)));
	KEXPECT_TRUE(d_unhashed(d));
	KEXPECT_TRUE(d->d_inode == inode);
	KEXPECT_EQ(inode_nlink(inode), 0U);
	dput(d);
	path_put(&dir);
}

namespace {
struct fs_view {
	struct fs_struct *fs;
	int umask;
};

int look_at_fs(void *arg)
{
	auto *view = static_cast<struct fs_view *>(arg);
	view->fs = current->fs;
	view->umask = current_umask();
	do_exit(0);
}
} // namespace

// A new process copies its parent's root, directory and umask, or shares
// them when asked; its exit gives them back.
KTEST(vfs, process_creation_copies_or_shares_the_fs_context)
{
	struct fs_struct *mine = copy_fs_struct(current_fs());
	KEXPECT_TRUE(mine != nullptr);
	if (!mine)
		return;
	mine->umask = 0027;
	struct fs_struct *saved = current->fs;
	current->fs = mine;
	const struct {
		unsigned long flags;
		bool shared;
	} cases[] = {{SIGCHLD, false}, {SIGCHLD | CL_SHARE_FS, true}};
	for (const auto &c : cases) {
		struct fs_view view = {};
		int status = -1;
		const int pid = kernel_thread(look_at_fs, &view, "fs-child", c.flags);
		KEXPECT_GT(pid, 0);
		KEXPECT_EQ(kernel_wait(pid, &status), pid);
		KEXPECT_TRUE(view.fs != nullptr);
		KEXPECT_EQ(view.fs == mine, c.shared);
		KEXPECT_EQ(view.umask, 0027);
		KEXPECT_EQ(mine->users, 1);
	}
	// While an exec replaces the context, sharing it is refused.
	mine->in_exec = 1;
	struct fs_view view = {};
	KEXPECT_EQ(kernel_thread(look_at_fs, &view, "fs-child", SIGCHLD | CL_SHARE_FS), -EAGAIN);
	mine->in_exec = 0;
	current->fs = saved;
	free_fs_struct(mine);
}
