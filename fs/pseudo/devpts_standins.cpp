// The devpts file system before it exists: one instance, an index bitmap
// and bare nodes that carry their slave.
#include <kavro/bitops.h>
#include <kavro/compiler.h>
#include <kavro/dcache.h>
#include <kavro/devpts_fs.h>
#include <kavro/errno.h>
#include <kavro/slab.h>

namespace {
constexpr int DEVPTS_STANDIN_PTYS = 256;
unsigned long devpts_standin_used[DEVPTS_STANDIN_PTYS / (8 * sizeof(unsigned long))];
struct dentry *devpts_standin_nodes[DEVPTS_STANDIN_PTYS];
struct pts_fs_info_standin {
	int unused;
} devpts_standin_instance;
} // namespace

// Stand-in until devpts exists: every /dev/ptmx file belongs to one instance.
__weak struct pts_fs_info *devpts_acquire(struct file *filp)
{
	return reinterpret_cast<struct pts_fs_info *>(&devpts_standin_instance);
}

// Stand-in until devpts exists: the one instance is never freed.
__weak void devpts_release(struct pts_fs_info *fsi) {}

// Stand-in until devpts exists: the lowest free index of 256.
__weak int devpts_new_index(struct pts_fs_info *fsi)
{
	for (int i = 0; i < DEVPTS_STANDIN_PTYS; i++)
		if (!test_and_set_bit(i, devpts_standin_used))
			return i;
	return -ENOSPC;
}

// Stand-in until devpts exists: frees the index.
__weak void devpts_kill_index(struct pts_fs_info *fsi, int idx)
{
	if (idx >= 0 && idx < DEVPTS_STANDIN_PTYS)
		clear_bit(idx, devpts_standin_used);
}

// Stand-in until devpts exists: the node is a bare dentry whose data is the slave.
__weak struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv)
{
	auto *dentry = static_cast<struct dentry *>(kzalloc(sizeof(struct dentry), GFP_KERNEL));
	if (!dentry)
		return ERR_PTR<struct dentry>(-ENOMEM);
	dentry->d_fsdata = priv;
	if (index >= 0 && index < DEVPTS_STANDIN_PTYS)
		devpts_standin_nodes[index] = dentry;
	return dentry;
}

// Stand-in until devpts exists: the data of a node made by devpts_pty_new, none for other files.
__weak void *devpts_get_priv(struct dentry *dentry)
{
	for (struct dentry *node : devpts_standin_nodes)
		if (node && node == dentry)
			return dentry->d_fsdata;
	return nullptr;
}

// Stand-in until devpts exists: forgets and frees the bare node.
__weak void devpts_pty_kill(struct dentry *dentry)
{
	for (struct dentry *&node : devpts_standin_nodes)
		if (node == dentry)
			node = nullptr;
	kfree(dentry);
}
