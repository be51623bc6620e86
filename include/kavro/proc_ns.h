// Namespace files: every namespace of every kind has one inode on the
// internal file system nsfs, which /proc/<pid>/ns links resolve to and which
// can be opened, passed to setns, bind-mounted and asked with ioctls.
#pragma once

#include <kavro/types.h>

struct dentry;
struct file;
struct inode;
struct path;
struct task_struct;
struct user_namespace;
struct ns_switch;

// The part every namespace embeds: its nsfs dentry while one exists (set
// and cleared only by compare-exchange), its kind and its inode number (a
// /proc inode number; 0 for anonymous namespaces).
struct ns_header {
	struct dentry *fs_stash;
	const struct ns_operations *ops;
	unsigned int inode_number;
};

// What nsfs and setns need of one kind of namespace.
struct ns_operations {
	const char *name;
	// The name shown in links when it differs (pid_for_children shows "pid").
	const char *kind_name;
	// The kind's clone flag.
	int type;
	// The task's namespace of this kind with a reference, or null.
	struct ns_header *(*get)(struct task_struct *task);
	void (*put)(struct ns_header *ns);
	// Makes the setns request in progress enter ns: 0 or an error.
	int (*install)(struct ns_switch *nsset, struct ns_header *ns);
	struct user_namespace *(*owner)(struct ns_header *ns);
	// The parent with a reference, or an error pointer; null slot for
	// kinds without parents.
	struct ns_header *(*parent_of)(struct ns_header *ns);
};

// The inode numbers of the initial namespaces.
constexpr unsigned int PROC_IPC_INIT_INO = 0xEFFFFFFFU;
constexpr unsigned int PROC_UTS_INIT_INO = 0xEFFFFFFEU;
constexpr unsigned int PROC_USER_INIT_INO = 0xEFFFFFFDU;
constexpr unsigned int PROC_PID_INIT_INO = 0xEFFFFFFCU;
constexpr unsigned int PROC_CGROUP_INIT_INO = 0xEFFFFFFBU;
constexpr unsigned int PROC_TIME_INIT_INO = 0xEFFFFFFAU;

// The kinds. Mount, IPC and network namespaces belong to their own
// subsystems.
extern const struct ns_operations netns_operations;
extern const struct ns_operations utsns_operations;
extern const struct ns_operations ipcns_operations;
extern const struct ns_operations pidns_operations;
extern const struct ns_operations pidns_for_children_operations;
extern const struct ns_operations userns_operations;
extern const struct ns_operations mntns_operations;

// A fresh namespace's header: its kind and a new inode number (0 or the
// allocator's error); the number goes back with ns_free_inum.
int ns_alloc_inum(struct ns_header *ns, const struct ns_operations *ops);
void ns_free_inum(struct ns_header *ns);

// Mounts nsfs at start-up.
void nsfs_init(void);
// The path of the task's namespace file of that kind: 0, or -ENOENT when the
// task has none.
int ns_get_path(struct path *path, struct task_struct *task, const struct ns_operations *ns_ops);
// The same for the namespace the callback returns (with a reference; null
// gives -ENOENT).
using ns_get_path_helper_t = struct ns_header *(*)(void *data);
int ns_get_path_cb(struct path *path, ns_get_path_helper_t ns_get_cb, void *data);
// "name:[inode]" of the task's namespace of that kind into buf (the length
// snprintf gives), or -ENOENT.
int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct ns_operations *ns_ops);
// Whether dentry is a namespace file on nsfs.
bool is_nsfs_dentry(const struct dentry *dentry);
// Opens the namespace's file for reading into a new close-on-exec
// descriptor: the descriptor or an error. ns's reference passes to the
// file's inode.
int open_namespace(struct ns_header *ns);
// Whether file is an open namespace file, and the namespace it stands for.
bool proc_ns_file(const struct file *file);
struct ns_header *get_proc_ns(const struct inode *inode);
// A new close-on-exec descriptor of the namespace getter returns for ns
// (with a reference), or the getter's error.
int open_related_ns(struct ns_header *ns, struct ns_header *(*get_ns)(struct ns_header *ns));
// Whether ns has that device and inode number.
bool ns_match(const struct ns_header *ns, u32 dev, u32 ino);

// ioctls on namespace files.
constexpr unsigned int NS_GET_USERNS = 0xB701;
constexpr unsigned int NS_GET_PARENT = 0xB702;
constexpr unsigned int NS_GET_NSTYPE = 0xB703;
constexpr unsigned int NS_GET_OWNER_UID = 0xB704;
constexpr unsigned int NS_GET_MNTNS_ID = 0x8008B705;
constexpr unsigned int NS_GET_PID_FROM_PIDNS = 0x8004B706;
constexpr unsigned int NS_GET_TGID_FROM_PIDNS = 0x8004B707;
constexpr unsigned int NS_GET_PID_IN_PIDNS = 0x8004B708;
constexpr unsigned int NS_GET_TGID_IN_PIDNS = 0x8004B709;
