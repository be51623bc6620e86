// Debugging files: directories and files under the debugfs root that show
// and tune kernel state. Callers need not check the results: a file whose
// parent could not be made fails with the parent's error.
#pragma once

#include <kavro/dcache.h>
#include <kavro/fs.h>
#include <kavro/types.h>

// Makes the directory name under parent (null: the root); its dentry or an
// error pointer.
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
// Makes the file name under parent (null: the root) with the permission
// bits of mode, served by fops; data is what its opener finds as the file's
// private value. Its dentry or an error pointer.
struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops);

// The architecture's directory ("x86"), made at architecture start-up.
extern struct dentry *arch_debugfs_dir;

// The same with the component's operations in place of the proxy once
// open: they must bracket their work with debugfs_file_get/put.
struct dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, struct dentry *parent, void *data,
					  const struct file_operations *fops);
struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target);
// The entry name under parent (null: the root) with a reference, or null.
struct dentry *debugfs_lookup(const char *name, struct dentry *parent);
// Removes the entry and everything below it, waiting for running calls
// into their operations; null and error pointers are ignored.
void debugfs_remove(struct dentry *dentry);
void debugfs_lookup_and_remove(const char *name, struct dentry *parent);
bool debugfs_initialized(void);
// Counts a use of a file's component operations: 0, or -EIO when the file
// is being removed.
int debugfs_file_get(struct dentry *dentry);
void debugfs_file_put(struct dentry *dentry);
// The component's operations of an open file.
const struct file_operations *debugfs_real_fops(const struct file *filp);
