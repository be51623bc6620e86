// kernfs: trees of named nodes (directories, files, links) that pseudo
// file systems such as sysfs show, safe against their owners removing
// nodes while files are open.
#pragma once

#include <kavro/atomic.h>
#include <kavro/cred.h>
#include <kavro/idr.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/rbtree.h>
#include <kavro/rcupdate.h>
#include <kavro/rwsem.h>
#include <kavro/time64.h>
#include <kavro/types.h>
#include <kavro/wait.h>

struct kernfs_root;
struct kernfs_open_node;
struct kernfs_open_file;
struct kernfs_file_operations;
struct seq_file;
struct fs_context;
struct super_block;
struct poll_table_struct;
struct vm_area_struct;
struct dentry;
struct file;

// Kinds and states of a node.
constexpr u16 KERNFS_DIR = 0x0001;
constexpr u16 KERNFS_FILE = 0x0002;
constexpr u16 KERNFS_LINK = 0x0004;
constexpr u16 KERNFS_TYPE_MASK = 0x000f;
constexpr u16 KERNFS_ACTIVATED = 0x0010;
constexpr u16 KERNFS_NS = 0x0020;
constexpr u16 KERNFS_HAS_SEQ_SHOW = 0x0040;
constexpr u16 KERNFS_HAS_MMAP = 0x0080;
constexpr u16 KERNFS_HIDDEN = 0x0200;
constexpr u16 KERNFS_SUICIDAL = 0x0400;
constexpr u16 KERNFS_SUICIDED = 0x0800;
constexpr u16 KERNFS_EMPTY_DIR = 0x1000;
constexpr u16 KERNFS_HAS_RELEASE = 0x2000;
constexpr u16 KERNFS_REMOVING = 0x4000;

// Root flags.
constexpr unsigned int KERNFS_ROOT_CREATE_DEACTIVATED = 0x1;
constexpr unsigned int KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x2;

// Owner, group and times of a node, made when first needed.
struct kernfs_iattrs {
	kuid_t ia_uid;
	kgid_t ia_gid;
	struct timespec64 ia_atime, ia_mtime, ia_ctime;
};

struct kernfs_elem_dir {
	unsigned long subdirs;
	struct rb_tree children;
	struct kernfs_root *root;
	unsigned long rev;
};

struct kernfs_elem_symlink {
	struct kernfs_node *target_kn;
};

struct kernfs_elem_attr {
	const struct kernfs_file_operations *ops;
	struct kernfs_open_node *open;
	s64 size;
	struct kernfs_node *notify_next;
};

struct kernfs_node {
	atomic_t count;
	atomic_t active;
	struct kernfs_node *parent;
	const char *name;
	struct rb_node rb;
	const void *ns;
	unsigned int hash;
	u16 flags;
	umode_t mode;
	union {
		struct kernfs_elem_dir dir;
		struct kernfs_elem_symlink symlink;
		struct kernfs_elem_attr attr;
	};
	u64 id;
	void *priv;
	struct kernfs_iattrs *iattr;
	struct rcu_callback rcu;
};

// A tree.
struct kernfs_root {
	struct kernfs_node *kn;
	unsigned int flags;
	struct ida ino_ida; // the low 32 bits of node ids (inode numbers)
	u32 id_highbits;    // the generation
	struct list_head supers;
	struct wait_queue_head deactivate_waitq;
	struct rw_semaphore kernfs_rwsem;
	struct rw_semaphore kernfs_iattr_rwsem;
	struct rw_semaphore kernfs_supers_rwsem;
	struct rcu_callback rcu;
};

// One open file of a kernfs file node.
struct kernfs_open_file {
	struct kernfs_node *kn;
	struct file *file;
	struct seq_file *seq_file;
	void *priv;
	struct mutex mutex;
	struct mutex prealloc_mutex;
	int event;
	struct list_head list;
	char *prealloc_buf;
	size_t atomic_write_len;
	bool mmapped : 1;
	bool released : 1;
};

// What a kind of kernfs file does.
struct kernfs_file_operations {
	int (*open)(struct kernfs_open_file *of);
	void (*release)(struct kernfs_open_file *of);
	int (*seq_show)(struct seq_file *sf, void *v);
	void *(*seq_start)(struct seq_file *sf, s64 *ppos);
	void *(*seq_next)(struct seq_file *sf, void *v, s64 *ppos);
	void (*seq_stop)(struct seq_file *sf, void *v);
	ssize_t (*read)(struct kernfs_open_file *of, char *buf, size_t bytes, s64 off);
	size_t atomic_write_len;
	bool prealloc;
	ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t bytes, s64 off);
	unsigned int (*poll)(struct kernfs_open_file *of, struct poll_table_struct *pt);
	int (*mmap)(struct kernfs_open_file *of, struct vm_area_struct *vma);
	s64 (*llseek)(struct kernfs_open_file *of, s64 offset, int whence);
};

// The mount request of a file system built on kernfs.
struct kernfs_fs_context {
	struct kernfs_root *root;
	void *ns_tag;
	unsigned long magic;
	bool new_sb_created;
};

inline unsigned int kernfs_type(const struct kernfs_node *kn) { return kn->flags & KERNFS_TYPE_MASK; }
inline struct kernfs_root *kernfs_root_of(const struct kernfs_node *kn)
{
	return kernfs_type(kn) == KERNFS_DIR ? kn->dir.root : kn->parent->dir.root;
}
inline bool kernfs_ns_enabled(const struct kernfs_node *kn) { return kn->flags & KERNFS_NS; }
inline void kernfs_enable_ns(struct kernfs_node *kn) { kn->flags |= KERNFS_NS; }

void kernfs_init(void);

// Trees and nodes.
struct kernfs_root *kernfs_create_root(const void *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(struct kernfs_root *root);
struct kernfs_node *kernfs_root_to_node(struct kernfs_root *root);
struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
					 kgid_t gid, void *priv, const void *ns);
struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name);
struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
					 kgid_t gid, s64 size, const struct kernfs_file_operations *ops, void *priv,
					 const void *ns, void *key);
struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target);
void kernfs_activate(struct kernfs_node *kn);
void kernfs_show(struct kernfs_node *kn, bool show);
struct kernfs_node *kernfs_get_active(struct kernfs_node *kn);
void kernfs_put_active(struct kernfs_node *kn);
void kernfs_break_active_protection(struct kernfs_node *kn);
void kernfs_unbreak_active_protection(struct kernfs_node *kn);
void kernfs_remove(struct kernfs_node *kn);
int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns);
bool kernfs_remove_self(struct kernfs_node *kn);
struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns);
struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path, const void *ns);
void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen);
int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen);
unsigned int kernfs_name_hash(const char *name, const void *ns);

// Mounting.
int kernfs_get_tree(struct fs_context *fc);
void kernfs_free_fs_context(struct fs_context *fc);
void kernfs_kill_sb(struct super_block *sb);
struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry);
void kernfs_notify(struct kernfs_node *kn);
