// What the parts of procfs share: entries, procfs inodes, mount data and
// the process-directory helpers.
#pragma once

#include <kavro/completion.h>
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/fs.h>
#include <kavro/list.h>
#include <kavro/proc_fs.h>
#include <kavro/rbtree.h>
#include <kavro/refcount.h>
#include <kavro/spinlock.h>

struct pid;
struct pid_namespace;
struct task_struct;
struct dir_context;
struct kstat;
struct ns_operations;

// Flags of an entry.
constexpr u8 PROC_ENTRY_PERMANENT_FLAG = 1;
constexpr u8 PROC_ENTRY_PROC_READ_ITER = 2;
constexpr u8 PROC_ENTRY_PROC_LSEEK = 8;

// Names up to this length (with the terminator) live inside the entry.
constexpr unsigned int PROC_INLINE_NAME = 24;

// The bias that marks an entry as being removed in its active-callers count.
constexpr int PDE_BIAS = static_cast<int>(0x80000000u);

// One registered name under /proc.
struct proc_dir_entry {
	atomic_t in_use; // callers inside the owner's operations; negative once removal starts
	refcount_t refcnt;
	struct list_head pde_openers;
	spinlock_word pde_unload_lock;
	struct completion *pde_unload_completion;
	const struct inode_operations *proc_iops;
	union {
		const struct proc_file_operations *proc_ops;
		const struct file_operations *proc_dir_ops;
	};
	const struct dentry_operations *proc_dops;
	union {
		const struct seq_file_operations *seq_ops;
		int (*single_show)(struct seq_file *, void *);
	};
	int (*write)(struct file *, char *, size_t);
	void *data;
	unsigned int state_size;
	unsigned int low_ino;
	unsigned int nlink;
	kuid_t uid;
	kgid_t gid;
	s64 size;
	struct proc_dir_entry *parent;
	struct rb_tree subdir;
	struct rb_node subdir_node;
	char *name;
	umode_t mode;
	u8 flags;
	u8 namelen;
	char inline_name[PROC_INLINE_NAME];
};

inline bool pde_is_permanent(const struct proc_dir_entry *pde) { return pde->flags & PROC_ENTRY_PERMANENT_FLAG; }
// Marks an entry that is never removed: its calls are not counted.
inline void pde_make_permanent(struct proc_dir_entry *pde) { pde->flags |= PROC_ENTRY_PERMANENT_FLAG; }
inline struct proc_dir_entry *pde_get(struct proc_dir_entry *pde)
{
	refcount_inc(&pde->refcnt);
	return pde;
}
void pde_put(struct proc_dir_entry *pde);

// Enters and leaves the owner's operations of a removable entry; entering
// fails once removal has started.
inline bool use_pde(struct proc_dir_entry *pde)
{
	int c = atomic_read(&pde->in_use);
	do {
		if (c < 0)
			return false;
	} while (!atomic_try_cmpxchg(&pde->in_use, &c, c + 1));
	return true;
}
inline void unuse_pde(struct proc_dir_entry *pde)
{
	if (unlikely(atomic_dec_return(&pde->in_use) == PDE_BIAS))
		complete(pde->pde_unload_completion);
}

// A file of an entry that is open and whose operations have a release.
struct pde_opener {
	struct list_head lh;
	struct file *file;
	bool closing;
	struct completion *c;
};

// Resolvers of process links and show functions of process reports.
union proc_op {
	int (*proc_get_link)(struct dentry *dentry, struct path *path);
	int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
};

struct sysctl_header;
struct ctl_table;

// A procfs inode: the inode with what procfs keeps beside it.
struct proc_inode {
	struct pid *pid;
	unsigned int fd;
	const struct ns_operations *ns_ops; // the kind of a namespace link
	union proc_op op;
	struct proc_dir_entry *pde;
	struct sysctl_header *sysctl;
	const struct ctl_table *sysctl_entry;
	struct list_head sibling_inodes; // on its sysctl header's list
	struct inode vfs_inode;
};

inline struct proc_inode *PROC_I(const struct inode *inode)
{
	return container_of(const_cast<struct inode *>(inode), struct proc_inode, vfs_inode);
}
inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->pde; }
inline struct pid *proc_pid(const struct inode *inode) { return PROC_I(inode)->pid; }

// hidepid values.
constexpr int HIDEPID_OFF = 0;
constexpr int HIDEPID_NO_ACCESS = 1;
constexpr int HIDEPID_INVISIBLE = 2;
constexpr int HIDEPID_NOT_PTRACEABLE = 4;

// One procfs mount's data.
struct proc_fs_info {
	struct pid_namespace *pid_ns;
	struct dentry *proc_self;
	struct dentry *proc_thread_self;
	kgid_t pid_gid;
	int hide_pid;
	bool subset_pid;
	struct rcu_callback rcu;
};

inline struct proc_fs_info *proc_sb_info(struct super_block *sb)
{
	return static_cast<struct proc_fs_info *>(sb->s_fs_info);
}

// The root entry and the entry tree's lock.
extern struct proc_dir_entry proc_root;
extern rwlock_t proc_subdir_lock;

// Entries (proc_generic.cpp).
struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
struct dentry *proc_lookup_de(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *de);
int proc_readdir(struct file *file, struct dir_context *ctx);
int proc_readdir_de(struct file *file, struct dir_context *ctx, struct proc_dir_entry *de);
int proc_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		 unsigned int query_flags);
// Blocks new callers, waits for the running ones and releases the files
// still open.
void proc_entry_rundown(struct proc_dir_entry *de);

// Runs the owner's release of an open file unless a remover did (once).
void proc_reg_close(struct proc_dir_entry *pde, struct file *file);
void pde_opener_free(struct pde_opener *pdeo);
void proc_init_entries(void);
// A directory entry in no directory (a namespace's, reached through tasks),
// with a reference and an inode number, or null.
struct proc_dir_entry *proc_create_detached_dir(const char *name, void *data);

extern const struct inode_operations proc_file_inode_operations;

// Inodes (proc_inode.cpp).
struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de);
void proc_init_kmemcache(void);
extern const struct super_block_operations proc_sops;
int proc_show_options(struct seq_file *seq, struct dentry *root);

// Process directories (proc_base.cpp).
constexpr s64 FIRST_PROCESS_ENTRY = 256;
using instantiate_t = struct dentry *(*)(struct dentry *, struct task_struct *, const void *);
// Emits one listing entry, making (and caching) its dentry with instantiate.
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, unsigned int len,
		     instantiate_t instantiate, struct task_struct *task, const void *ptr);
struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode);
void pid_update_inode(struct task_struct *task, struct inode *inode);
void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
bool has_pid_permissions(struct proc_fs_info *fs_info, struct task_struct *task, int hide_pid_min);
int proc_nochmod_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct attr_change *attr);
extern const struct dentry_operations pid_dentry_operations;
// Once the process is gone its entries are not kept.
int pid_delete_dentry(const struct dentry *dentry);
extern const struct inode_operations proc_pid_link_inode_operations;
// The task's attach lock: its file-system context, descriptor table and
// address space are detached under it.
unsigned long proc_task_lock(struct task_struct *task);
void proc_task_unlock(struct task_struct *task, unsigned long flags);

int pid_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		unsigned int query_flags);

// Namespace links (proc_namespaces.cpp).
extern const struct inode_operations proc_ns_dir_inode_operations;
extern const struct file_operations proc_ns_dir_operations;

// Descriptor directories (proc_fd.cpp).
int proc_fd_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
extern const struct inode_operations proc_fd_inode_operations;
extern const struct file_operations proc_fd_operations;
extern const struct inode_operations proc_fdinfo_inode_operations;
extern const struct file_operations proc_fdinfo_operations;

// Process texts (proc_array.cpp).
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_limits(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_wchan(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_personality(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_oom_score(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_schedstat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
extern const struct file_operations proc_pid_set_comm_operations;
// The user-namespace files (proc_userns.cpp).
extern const struct file_operations proc_uid_map_operations;
extern const struct file_operations proc_gid_map_operations;
extern const struct file_operations proc_projid_map_operations;
extern const struct file_operations proc_setgroups_operations;
extern const struct file_operations proc_pid_cmdline_ops;
extern const struct file_operations proc_environ_operations;
extern const struct file_operations proc_auxv_operations;
extern const struct file_operations proc_mem_operations;
extern const struct file_operations proc_oom_adj_operations;
extern const struct file_operations proc_oom_score_adj_operations;

// Memory maps (proc_task_mmu.cpp).
extern const struct file_operations proc_pid_maps_operations;

struct dentry *proc_pid_lookup(struct dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, struct dir_context *ctx);
void set_proc_pid_nlink(void);
int proc_setup_self(struct super_block *sb);
int proc_setup_thread_self(struct super_block *sb);
void proc_self_init(void);
void proc_thread_self_init(void);
unsigned int name_to_int(const struct qstr *qstr);
struct task_struct *get_proc_task(const struct inode *inode);

// /proc/sys (proc_sysctl.cpp).
void proc_sys_init(void);
void proc_sys_evict_inode(struct inode *inode, struct sysctl_header *head);

// /proc/<pid>/net and the network namespaces' directories (proc_net.cpp).
extern const struct inode_operations proc_net_inode_operations;
extern const struct file_operations proc_net_operations;
void proc_net_init(void);

// System-wide files registered at start-up (proc_misc.cpp).
void proc_misc_init(void);
