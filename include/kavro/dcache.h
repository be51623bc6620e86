// The name cache.
#pragma once

#include <kavro/types.h>

struct vfsmount;

// A name as the name cache keeps it.
struct qstr {
	u32 hash;
	u32 len;
	const unsigned char *name;
};

// A name-cache entry: only what the formatters read so far. The root of a
// tree is its own parent. Both fields may change under a rename; readers
// without locks take each with one load.
struct dentry {
	struct dentry *d_parent;
	struct qstr d_name;
};

// A place in the tree: a mount and a dentry below it.
struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};

// Builds the absolute name of path at the end of buf; its start, or an error
// pointer when it does not fit.
char *d_path(const struct path *path, char *buf, int buflen);
