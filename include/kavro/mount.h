// Mounts: one super block seen from one of its dentries, attached in the tree.
#pragma once

#include <kavro/dcache.h>
#include <kavro/fs.h>

// Mount flags.
constexpr int MNTF_NOSUID = 0x1;
constexpr int MNTF_NODEV = 0x2;
constexpr int MNTF_NOEXEC = 0x4;
constexpr int MNTF_NOATIME = 0x8;
constexpr int MNTF_NODIRATIME = 0x10;
constexpr int MNTF_RELATIME = 0x20;
constexpr int MNTF_READONLY = 0x40;
constexpr int MNTF_NOSYMFOLLOW = 0x80;
constexpr int MNTF_SHRINKABLE = 0x100;
constexpr int MNTF_WRITE_HOLD = 0x200;
constexpr int MNTF_SHARED = 0x1000;
constexpr int MNTF_UNBINDABLE = 0x2000;
constexpr int MNTF_INTERNAL = 0x4000;
// What a less privileged namespace may not undo on a mount it inherited.
constexpr int MNTF_LOCK_ATIME = 0x40000;
constexpr int MNTF_LOCK_NOEXEC = 0x80000;
constexpr int MNTF_LOCK_NOSUID = 0x100000;
constexpr int MNTF_LOCK_NODEV = 0x200000;
constexpr int MNTF_LOCK_READONLY = 0x400000;
constexpr int MNTF_LOCKED = 0x800000;
constexpr int MNTF_DOOMED = 0x1000000;
constexpr int MNTF_SYNC_UMOUNT = 0x2000000;
constexpr int MNTF_MARKED = 0x4000000;
constexpr int MNTF_UMOUNT = 0x8000000;

// The visible part of a mount.
struct vfsmount {
	struct dentry *mnt_root;
	struct super_block *mnt_sb;
	int mnt_flags;
	struct mnt_idmap *mnt_idmap;
};

struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
void mnt_make_shortterm(struct vfsmount *mnt);
void kern_unmount(struct vfsmount *mnt);
bool __mnt_is_readonly(struct vfsmount *mnt);
int mnt_get_write_access(struct vfsmount *mnt);
void mnt_put_write_access(struct vfsmount *mnt);
int mnt_want_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
struct vfsmount *lookup_mnt(const struct path *path);
// Whether the caller's root is not its mount namespace's root.
bool current_chrooted(void);
struct vfsmount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
bool path_is_mountpoint(const struct path *path);
bool path_is_under(const struct path *path1, const struct path *path2);
bool __is_local_mountpoint(struct dentry *dentry);
struct vfsmount *vfs_create_mount(struct fs_context *fc);
struct vfsmount *fc_mount(struct fs_context *fc);
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data);
struct vfsmount *kern_mount(struct file_system_type *type);
// Attaches mnt on the place path names, in the caller's tree; takes over
// the caller's reference on mnt.
int do_add_mount_path(struct vfsmount *mnt, const struct path *path);
// Detaches the mounts sitting on a removed dentry.
void __detach_mounts(struct dentry *dentry);
inline struct mnt_idmap *mnt_idmap(const struct vfsmount *mnt) { return mnt->mnt_idmap; }

// mount(2) request flags.
constexpr unsigned long MR_RDONLY = 0x1;
constexpr unsigned long MR_NOSUID = 0x2;
constexpr unsigned long MR_NODEV = 0x4;
constexpr unsigned long MR_NOEXEC = 0x8;
constexpr unsigned long MR_SYNCHRONOUS = 0x10;
constexpr unsigned long MR_REMOUNT = 0x20;
constexpr unsigned long MR_MANDLOCK = 0x40;
constexpr unsigned long MR_DIRSYNC = 0x80;
constexpr unsigned long MR_NOSYMFOLLOW = 0x100;
constexpr unsigned long MR_NOATIME = 0x400;
constexpr unsigned long MR_NODIRATIME = 0x800;
constexpr unsigned long MR_BIND = 0x1000;
constexpr unsigned long MR_MOVE = 0x2000;
constexpr unsigned long MR_REC = 0x4000;
constexpr unsigned long MR_SILENT = 0x8000;
constexpr unsigned long MR_POSIXACL = 0x10000;
constexpr unsigned long MR_UNBINDABLE = 0x20000;
constexpr unsigned long MR_PRIVATE = 0x40000;
constexpr unsigned long MR_SLAVE = 0x80000;
constexpr unsigned long MR_SHARED = 0x100000;
constexpr unsigned long MR_RELATIME = 0x200000;
constexpr unsigned long MR_I_VERSION = 0x800000;
constexpr unsigned long MR_STRICTATIME = 0x1000000;
constexpr unsigned long MR_LAZYTIME = 0x2000000;
constexpr unsigned long MR_NOUSER = 0x80000000;
// umount2 flags.
constexpr int UMOUNT_FORCE = 0x1;
constexpr int UMOUNT_DETACH = 0x2;
constexpr int UMOUNT_EXPIRE = 0x4;
constexpr int UMOUNT_NOFOLLOW = 0x8;

// mount(2) on a looked-up mount point (data: a page or null).
int path_mount(const char *dev_name, const struct path *path, const char *type_page, unsigned long flags,
	       void *data_page);
// mount(2) on a kernel directory name, followed.
int do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags, void *data_page);
// Unmounts the mount whose root path names; drops the path's references.
int path_umount(struct path *path, int flags);
// The last descriptor of a tree made by open_tree went: the tree goes too,
// unless it was attached meanwhile.
void dissolve_on_fput(struct vfsmount *mnt);
void mnt_init(void);

// The mount listings of /proc/<pid>/ (mounts, mountinfo, mountstats): one
// record per mount of the namespace, as seen from the reader's root.
struct seq_file;
struct task_struct;
struct poll_table_struct;
int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt);
int show_mountinfo(struct seq_file *m, struct vfsmount *mnt);
int show_vfsstat(struct seq_file *m, struct vfsmount *mnt);
// Opens a listing of task's namespace from task's root on file.
int mounts_open_task(struct task_struct *task, struct file *file, int (*show)(struct seq_file *, struct vfsmount *));
int mounts_open_common(struct inode *inode, struct file *file, int (*show)(struct seq_file *, struct vfsmount *));
int mounts_release(struct inode *inode, struct file *file);
// Readable always; also POLLERR and POLLPRI once after each change of the namespace.
unsigned int mounts_poll(struct file *file, struct poll_table_struct *wait);
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;

// Emergency actions on every file system (SysRq): queued, they return at once.
// Writes back every file system.
void emergency_sync();
// Remounts every file system read-only.
void emergency_remount();
// Thaws every frozen file system.
void emergency_thaw_all();
