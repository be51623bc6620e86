// debugfs: entries made through the API and seen through a mount,
// duplicates refused, removal of open files and of subtrees, options.
#include <kavro/debugfs.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/read_write.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>

#include "proc_files.h"

namespace {
int value_show(struct seq_file *m, void *) { seq_printf(m, "%d\n", *static_cast<int *>(m->private_data)); return 0; }
int value_open(struct inode *inode, struct file *file) { return single_open(file, value_show, inode->i_private); }
int releases;
int value_release(struct inode *inode, struct file *file)
{
	releases++;
	return single_release(inode, file);
}
const struct file_operations value_fops = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = value_open,
	.release = value_release,
};

const char *captured()
{
	const unsigned n = ktest_log::captured_len;
	ktest_log::captured[n < sizeof(ktest_log::captured) ? n : sizeof(ktest_log::captured) - 1] = '\0';
	return ktest_log::captured;
}
} // namespace

KTEST(debugfs, entries_duplicates_and_removal)
{
	KEXPECT_TRUE(debugfs_initialized());
	int value = 41;
	struct dentry *dir = debugfs_create_dir("kt_dir", nullptr);
	KEXPECT_FALSE(IS_ERR(dir));
	struct dentry *file = debugfs_create_file("value", 0444, dir, &value, &value_fops);
	KEXPECT_FALSE(IS_ERR(file));
	KEXPECT_FALSE(IS_ERR(debugfs_create_symlink("link", dir, "value")));
	// A file made without operations reads nothing and takes every write.
	KEXPECT_FALSE(IS_ERR(debugfs_create_file("noop", 0644, dir, nullptr, nullptr)));

	ktest_log::capture_start();
	KEXPECT_EQ(PTR_ERR(debugfs_create_file("value", 0444, dir, &value, &value_fops)), -EEXIST);
	KEXPECT_EQ(PTR_ERR(debugfs_create_dir("kt_dir", nullptr)), -EEXIST);
	ktest_log::capture_stop();
	KEXPECT_TRUE(strstr(captured(), "debugfs: File 'value' in directory 'kt_dir' already present!") != nullptr);
	KEXPECT_TRUE(strstr(captured(), "debugfs: Directory 'kt_dir' with parent '/' already present!") != nullptr);
	// A failed parent passes its error on.
	KEXPECT_EQ(PTR_ERR(debugfs_create_dir("x", ERR_PTR<struct dentry>(-ENOMEM))), -ENOMEM);

	char buf[32];
	struct file *f = debugfs_test_open("kt_dir/link", O_RDONLY);
	KEXPECT_FALSE(IS_ERR(f));
	if (IS_ERR(f))
		return;
	s64 pos = 0;
	KEXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 3);
	KEXPECT_EQ(strncmp(buf, "41\n", 3), 0);
	struct dentry *found = debugfs_lookup("value", dir);
	KEXPECT_TRUE(found == file);
	dput(found);

	// Removing the directory with the file open: later calls fail, the
	// close still releases once.
	releases = 0;
	debugfs_remove(dir);
	KEXPECT_TRUE(debugfs_lookup("kt_dir", nullptr) == nullptr);
	pos = 0;
	KEXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -EIO);
	__fput_sync(f);
	KEXPECT_EQ(releases, 1);
	KEXPECT_EQ(PTR_ERR(debugfs_test_open("kt_dir/value", O_RDONLY)), -ENOENT);
	debugfs_remove(nullptr);
	debugfs_remove(ERR_PTR<struct dentry>(-EINVAL));

	// The mount's options: mode 0700 by default, shown only when changed.
	f = debugfs_test_open("", O_RDONLY | O_DIRECTORY);
	KEXPECT_FALSE(IS_ERR(f));
	if (!IS_ERR(f)) {
		KEXPECT_EQ(file_inode(f)->i_mode, S_IFDIR | 0700);
		char text[32] = {};
		struct seq_file m = {};
		m.buf = text;
		m.size = sizeof(text) - 1;
		f->f_path.mnt->mnt_sb->s_op->show_options(&m, f->f_path.mnt->mnt_root);
		KEXPECT_STREQ(text, "");
		fput(f);
	}
}
