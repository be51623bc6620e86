// Mount contexts: the request to make or change one file-system instance,
// filled with parameters and then asked for a tree.
#pragma once

#include <kavro/fs.h>
#include <kavro/mutex.h>

// What a context is for.
enum fs_context_purpose {
	FS_CONTEXT_FOR_MOUNT,
	FS_CONTEXT_FOR_SUBMOUNT,
	FS_CONTEXT_FOR_RECONFIGURE,
};

// Where a context made through the descriptor calls stands.
enum fs_context_phase {
	FS_CONTEXT_CREATE_PARAMS,  // collecting creation parameters
	FS_CONTEXT_CREATING,       // making the super block
	FS_CONTEXT_AWAITING_MOUNT, // super block made, awaiting fsmount
	FS_CONTEXT_AWAITING_RECONF, // cleaned, awaiting reconfiguration
	FS_CONTEXT_RECONF_PARAMS,  // collecting reconfiguration parameters
	FS_CONTEXT_RECONFIGURING,  // reconfiguring the super block
	FS_CONTEXT_FAILED,         // a failed creation or reconfiguration
};

// One parameter: a key and, for a string value, the text.
struct fs_parameter {
	const char *key;
	const char *string; // null for a flag
	size_t size;
};

// A parser's answer for a parameter it does not handle.
constexpr int ENOPARAM = 519;

struct fs_context_operations {
	void (*free)(struct fs_context *fc);
	int (*dup)(struct fs_context *fc, struct fs_context *src_fc);
	int (*parse_param)(struct fs_context *fc, struct fs_parameter *param);
	int (*parse_monolithic)(struct fs_context *fc, void *data);
	int (*get_tree)(struct fs_context *fc);
	int (*reconfigure)(struct fs_context *fc);
};

struct fs_context {
	const struct fs_context_operations *ops;
	struct file_system_type *fs_type;
	void *fs_private;    // the file system's parse state
	void *s_fs_info;     // proposed private data of the super block
	struct dentry *root; // the root once the tree is made
	const char *source;
	unsigned int sb_flags;
	unsigned int sb_flags_mask;
	unsigned int s_iflags;
	enum fs_context_purpose purpose;
	bool global;    // made in the initial user namespace
	bool exclusive; // a new super block is required
	enum fs_context_phase phase;
	struct mutex uapi_mutex; // held by the descriptor calls
};

struct fs_context *fs_context_for_mount(struct file_system_type *fs_type, unsigned int sb_flags);
// A context that changes the mounted super block of dentry: the flags in
// sb_flags_mask become those of sb_flags. Takes an active reference.
struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
					      unsigned int sb_flags_mask);
// Applies a reconfiguration context to its super block, whose umount lock
// the caller holds for writing: -EBUSY for read-only while files are open
// for writing through one of its mounts, or the file system's error.
int reconfigure_super(struct fs_context *fc);
void put_fs_context(struct fs_context *fc);
int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param);
int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value, size_t v_size);
int vfs_parse_fs_param_source(struct fs_context *fc, struct fs_parameter *param);
// Hands a comma-separated option string to the parser, one key=value at a time.
int generic_parse_monolithic(struct fs_context *fc, void *data);
