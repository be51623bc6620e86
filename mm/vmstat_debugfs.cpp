// The fragmentation tables as the files "unusable_index" and
// "extfrag_index" of the debugfs directory "extfrag".
#include <kavro/debugfs.h>
#include <kavro/init.h>
#include <kavro/seq_file.h>
#include <kavro/vmstat.h>

namespace {
int unusable_open(struct inode *inode, struct file *file) { return seq_open(file, &unusable_sops); }
int extfrag_open(struct inode *inode, struct file *file) { return seq_open(file, &extfrag_sops); }

const struct file_operations unusable_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = unusable_open, .release = seq_release};
const struct file_operations extfrag_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = extfrag_open, .release = seq_release};

int __init extfrag_debug_init()
{
	struct dentry *extfrag_debug_root = debugfs_create_dir("extfrag", nullptr);
	debugfs_create_file("unusable_index", 0444, extfrag_debug_root, nullptr, &unusable_fops);
	debugfs_create_file("extfrag_index", 0444, extfrag_debug_root, nullptr, &extfrag_fops);
	return 0;
}
} // namespace
device_initcall(extfrag_debug_init);
