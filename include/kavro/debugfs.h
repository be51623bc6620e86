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

// An entry of the table that keeps the debugfs files until debugfs exists;
// fops is null for a directory.
struct debugfs_standin_entry {
	struct dentry dentry;
	char name[32];
	umode_t mode;
	void *data;
	const struct file_operations *fops;
};

// The entry at path ("dir/file", from the root), or null.
const struct debugfs_standin_entry *debugfs_standin_lookup(const char *path);
