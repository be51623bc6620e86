// Mount contexts: the request to make or change one file-system instance,
// filled with parameters and then asked for a tree.
#pragma once

#include <kavro/fs.h>
#include <kavro/mutex.h>
#include <kavro/refcount.h>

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

// The messages a context keeps for whoever holds its descriptor: the
// last eight, oldest first; a duplicate of the context shares them.
constexpr unsigned int FC_LOG_SLOTS = 8;
struct fc_log {
	refcount_t usage;
	u8 head, tail;      // slot = counter % FC_LOG_SLOTS
	u8 need_free;       // one bit per slot whose text was allocated
	void *owner; // the file-system type's module
	char *buffer[FC_LOG_SLOTS];
};

// Where a part of the kernel logs: a prefix (or null) and a context's log
// (or null, for the kernel log).
struct p_log {
	const char *prefix;
	struct fc_log *log;
};

// Logs one message at level 'e' (error), 'w' (warning) or 'i'
// (information): into the log as "<level> <prefix>: <message>", or, without
// a log, to the kernel log.
__printf(3, 4) void logfc(struct p_log *log, char level, const char *fmt, ...);
// Logs an error with the context's log and no prefix; the -EINVAL form
// returns -EINVAL.
#define errorfc(fc, fmt, ...) logfc(&(fc)->log_noprefix, 'e', fmt, ##__VA_ARGS__)
#define invalfc(fc, fmt, ...) (errorfc(fc, fmt, ##__VA_ARGS__), -EINVAL)
// A fresh log for fc, used by contexts reached through descriptors: 0 or
// -ENOMEM.
int fc_log_alloc(struct fs_context *fc);
// Takes the oldest message out when it fits in size bytes: its text (to
// be freed with kfree when *must_free), or -ENODATA when there is none and
// -EMSGSIZE when it does not fit (it stays).
const char *fc_log_take(struct fc_log *log, size_t size, bool *must_free);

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
	struct p_log log;          // prefixed by the type's name
	struct p_log log_noprefix; // the same log, for the generic layer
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
