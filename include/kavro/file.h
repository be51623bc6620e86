// Open-file objects: allocation, references and the final release.
#pragma once

#include <kavro/fs.h>

// Open flags (the flags word of a file and of the open calls).
constexpr unsigned int O_ACCMODE = 3;
constexpr unsigned int O_RDONLY = 0;
constexpr unsigned int O_WRONLY = 1;
constexpr unsigned int O_RDWR = 2;
constexpr unsigned int O_EXEC_OPEN = 0x20;
constexpr unsigned int O_CREAT = 0x40;
constexpr unsigned int O_EXCL = 0x80;
// O_NOCTTY (0x100) and O_NONBLOCK (0x800) are in <kavro/fs.h>.
constexpr unsigned int O_TRUNC = 0x200;
constexpr unsigned int O_APPEND = 0x400;
constexpr unsigned int O_DSYNC = 0x1000;
constexpr unsigned int O_ASYNC_NOTIFY = 0x2000;
constexpr unsigned int O_DIRECT = 0x4000;
constexpr unsigned int O_BIGOFFSET = 0x8000;
constexpr unsigned int O_DIRECTORY = 0x10000;
constexpr unsigned int O_NOFOLLOW = 0x20000;
constexpr unsigned int O_KEEP_ATIME = 0x40000;
constexpr unsigned int O_CLOEXEC = 0x80000;
constexpr unsigned int O_FULL_SYNC = 0x100000;
constexpr unsigned int O_SYNC = O_FULL_SYNC | O_DSYNC;
constexpr unsigned int O_LOCATION = 0x200000;
constexpr unsigned int O_UNNAMED_BIT = 0x400000;
constexpr unsigned int O_UNNAMED = O_UNNAMED_BIT | O_DIRECTORY;
constexpr unsigned int O_NO_NOTIFY = 0x2000000;

// Per-I/O flags of a kiocb, derived from the open flags.
constexpr unsigned int KIO_HIPRI = 0x1;
constexpr unsigned int KIO_DSYNC = 0x2;
constexpr unsigned int KIO_SYNC = 0x4;
constexpr unsigned int KIO_NOWAIT = 0x8;
constexpr unsigned int KIO_APPEND = 0x10;
constexpr unsigned int KIO_ATOMIC = 0x40;
constexpr unsigned int KIO_DIRECT = 0x20000;
unsigned int iocb_flags_of(unsigned int open_flags);

// The sysctls fs.file-max and fs.file-nr.
struct files_stat_struct {
	unsigned long nr_files;
	unsigned long nr_free_files;
	unsigned long max_files;
};
extern struct files_stat_struct files_stat;
unsigned long get_max_files(void);
// The approximate number of counted open files.
long get_nr_files(void);

struct file *alloc_empty_file(unsigned int flags, const struct cred *cred);
struct file *alloc_empty_file_noaccount(unsigned int flags, const struct cred *cred);
struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name, unsigned int flags,
			       const struct file_operations *fops);
struct file *alloc_file_clone(struct file *base, unsigned int flags, const struct file_operations *fops);
void file_init_path(struct file *file, const struct path *path, const struct file_operations *fop);
// Drops a reference; the last one releases the file before returning.
void __fput_sync(struct file *file);
// Runs the deferred final releases now.
void flush_delayed_fput(void);
void files_init(void);
void files_maxfiles_init(void);

// Closing: the flush of one descriptor's close, then the reference.
int filp_flush(struct file *filp, void *id);
int filp_close(struct file *filp, void *id);

// The openat2 request as user space passes it (version 0, 24 bytes).
struct open_how {
	u64 flags;
	u64 mode;
	u64 resolve;
};
struct open_request;
struct pathname_buffer;
struct open_how build_open_how(unsigned int flags, umode_t mode);
int build_open_flags(const struct open_how *how, struct open_request *op);
long do_sys_openat2(int dfd, const char __user *filename, const struct open_how *how);
long do_sys_open(int dfd, const char __user *filename, unsigned int flags, umode_t mode);
struct file *file_open_name(struct pathname_buffer *name, unsigned int flags, umode_t mode);
struct file *filp_open(const char *filename, unsigned int flags, umode_t mode);
// Opens a kernel name resolved below root (which it cannot leave).
struct file *file_open_root(const struct path *root, const char *filename, unsigned int flags, umode_t mode);
struct file *dentry_open(const struct path *path, unsigned int flags, const struct cred *cred);
int vfs_open(const struct path *path, struct file *file);
int do_dentry_open(struct file *f, int (*open)(struct inode *, struct file *));
int do_truncate(struct mnt_idmap *idmap, struct dentry *dentry, s64 length, unsigned int time_attrs,
		struct file *filp);
// Truncation by path and through an open file (small: the 32-bit call's limit).
int vfs_truncate(const struct path *path, s64 length);
long do_ftruncate(struct file *file, s64 length, int small);
// access/faccessat: may the caller (by its real ids unless AT_EACCESS) use the name so.
long do_faccessat(int dfd, const char __user *filename, int mode, int flags);
// Mode and owner changes (user or group (u32)-1: unchanged).
int chmod_common(const struct path *path, umode_t mode);
int vfs_fchmod(struct file *file, umode_t mode);
int chown_common(const struct path *path, u32 user, u32 group);
int do_fchownat(int dfd, const char __user *filename, u32 user, u32 group, int flag);
int vfs_fchown(struct file *file, u32 user, u32 group);
int ksys_fchown(unsigned int fd, u32 user, u32 group);
int generic_file_open(struct inode *inode, struct file *filp);
int nonseekable_open(struct inode *inode, struct file *filp);
int stream_open(struct inode *inode, struct file *filp);

// The system-call wrappers are declared in <x86/syscall_wrappers.h>.
