// devpts instances: options, the "ptmx" node, slave nodes and the index
// limits of an instance and of the system.
#include <kavro/devpts_fs.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init_syscalls.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>

namespace {
// Mounts a devpts instance on dir with the given options.
int mount_devpts(const char *dir, const char *options)
{
	init_mkdir(dir, 0755);
	char opts[64];
	strscpy(opts, options, sizeof(opts));
	return init_mount("devpts", dir, "devpts", 0, opts);
}

// The instance of the devpts mounted on dir, through its ptmx node.
struct pts_fs_info *acquire(const char *dir, struct path *ptmx)
{
	char path[64];
	strscpy(path, dir, sizeof(path));
	strcat(path, "/ptmx");
	if (kern_path(path, 0, ptmx))
		return ERR_PTR<struct pts_fs_info>(-ENOENT);
	struct file f = {};
	f.f_path = *ptmx;
	return devpts_acquire(&f);
}

void show_options(const char *dir, char *text, size_t size)
{
	struct path p = {};
	text[0] = '\0';
	if (kern_path(dir, WF_FOLLOW, &p))
		return;
	struct seq_file m = {};
	m.buf = text;
	m.size = static_cast<u32>(size - 1);
	p.mnt->mnt_sb->s_op->show_options(&m, p.mnt->mnt_root);
	text[m.count] = '\0';
	path_put(&p);
}
} // namespace

KTEST(devpts, instance_nodes_and_options)
{
	KEXPECT_EQ(mount_devpts("/kt_pts", "newinstance"), 0);
	char text[96];
	show_options("/kt_pts", text, sizeof(text));
	KEXPECT_STREQ(text, ",mode=600,ptmxmode=000");

	struct path ptmx = {};
	struct pts_fs_info *fsi = acquire("/kt_pts", &ptmx);
	KEXPECT_FALSE(IS_ERR(fsi));
	if (IS_ERR(fsi))
		return;
	KEXPECT_EQ(ptmx.dentry->d_inode->i_ino, 2UL);
	KEXPECT_EQ(ptmx.dentry->d_inode->i_mode, S_IFCHR | 0);
	KEXPECT_EQ(ptmx.dentry->d_inode->i_rdev, MKDEV(5, 2));

	// Slave 0: inode 3, named "0", device 136:0, holding its data.
	int marker;
	const int index = devpts_new_index(fsi);
	KEXPECT_EQ(index, 0);
	struct dentry *node = devpts_pty_new(fsi, index, &marker);
	KEXPECT_FALSE(IS_ERR(node));
	if (!IS_ERR(node)) {
		KEXPECT_EQ(node->d_inode->i_ino, 3UL);
		KEXPECT_EQ(node->d_inode->i_rdev, MKDEV(136, 0));
		KEXPECT_EQ(node->d_inode->i_mode, S_IFCHR | 0600);
		KEXPECT_STREQ(reinterpret_cast<const char *>(node->d_name.name), "0");
		KEXPECT_EQ(devpts_get_priv(node), &marker);
		struct path p;
		KEXPECT_EQ(kern_path("/kt_pts/0", 0, &p), 0);
		path_put(&p);
		devpts_pty_kill(node);
		KEXPECT_EQ(kern_path("/kt_pts/0", 0, &p), -ENOENT);
	}
	devpts_kill_index(fsi, index);
	// The index is free again.
	KEXPECT_EQ(devpts_new_index(fsi), 0);
	devpts_kill_index(fsi, 0);
	devpts_release(fsi);
	path_put(&ptmx);

	// Options: uid, gid, modes and max show as given.
	KEXPECT_EQ(mount_devpts("/kt_pts2", "uid=5,gid=6,mode=620,ptmxmode=0666,max=3"), 0);
	show_options("/kt_pts2", text, sizeof(text));
	KEXPECT_STREQ(text, ",uid=5,gid=6,mode=620,ptmxmode=666,max=3");
	fsi = acquire("/kt_pts2", &ptmx);
	KEXPECT_FALSE(IS_ERR(fsi));
	if (!IS_ERR(fsi)) {
		KEXPECT_EQ(ptmx.dentry->d_inode->i_mode, S_IFCHR | 0666);
		// max=3: indexes 0, 1, 2 and then no more.
		for (int i = 0; i < 3; i++)
			KEXPECT_EQ(devpts_new_index(fsi), i);
		KEXPECT_EQ(devpts_new_index(fsi), -ENOSPC);
		struct dentry *n = devpts_pty_new(fsi, 1, nullptr);
		KEXPECT_FALSE(IS_ERR(n));
		if (!IS_ERR(n)) {
			KEXPECT_EQ(n->d_inode->i_uid.val, 5u);
			KEXPECT_EQ(n->d_inode->i_gid.val, 6u);
			KEXPECT_EQ(n->d_inode->i_mode, S_IFCHR | 0620);
			devpts_pty_kill(n);
		}
		for (int i = 0; i < 3; i++)
			devpts_kill_index(fsi, i);
		devpts_release(fsi);
		path_put(&ptmx);
	}

	// max=0 allows nothing; bad options fail the mount.
	KEXPECT_EQ(mount_devpts("/kt_pts3", "max=0"), 0);
	fsi = acquire("/kt_pts3", &ptmx);
	KEXPECT_FALSE(IS_ERR(fsi));
	if (!IS_ERR(fsi)) {
		KEXPECT_EQ(devpts_new_index(fsi), -ENOSPC);
		devpts_release(fsi);
		path_put(&ptmx);
	}
	static const char *const bad[] = {"max=1048577", "max=-1", "mode=9", "bogus", "uid=x"};
	for (const char *b : bad) {
		ktest_log::capture_start();
		KEXPECT_EQ(mount_devpts("/kt_pts4", b), -EINVAL);
		ktest_log::capture_stop();
	}

	// A ptmx outside devpts finds the instance on "pts" beside it, or none.
	init_mkdir("/kt_dev", 0755);
	init_mkdir("/kt_dev/ptmx", 0755);
	struct file f = {};
	KEXPECT_EQ(kern_path("/kt_dev/ptmx", 0, &f.f_path), 0);
	fsi = devpts_acquire(&f);
	KEXPECT_EQ(PTR_ERR(fsi), -ENOENT);
	init_mkdir("/kt_dev/pts", 0755);
	fsi = devpts_acquire(&f);
	KEXPECT_EQ(PTR_ERR(fsi), -ENODEV); // a plain directory is no devpts
	KEXPECT_EQ(mount_devpts("/kt_dev/pts", ""), 0);
	fsi = devpts_acquire(&f);
	KEXPECT_FALSE(IS_ERR(fsi));
	if (!IS_ERR(fsi)) {
		// The node of a file outside devpts carries no slave.
		KEXPECT_TRUE(devpts_get_priv(f.f_path.dentry) == nullptr);
		devpts_release(fsi);
	}
	path_put(&f.f_path);
}
