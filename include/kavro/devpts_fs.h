// The devpts file system: the nodes of pseudo-terminal slaves.
#pragma once

struct dentry;
struct file;
struct pts_fs_info;

// The devpts instance a /dev/ptmx file belongs to (with a reference).
struct pts_fs_info *devpts_acquire(struct file *filp);
void devpts_release(struct pts_fs_info *fsi);
// A free index of the instance, or a negative error; freeing it again.
int devpts_new_index(struct pts_fs_info *fsi);
void devpts_kill_index(struct pts_fs_info *fsi, int idx);
// Makes the node of slave index with priv (the slave tty) as its data.
struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv);
// The data of a devpts node, or none for another file.
void *devpts_get_priv(struct dentry *dentry);
// Removes the node.
void devpts_pty_kill(struct dentry *dentry);
