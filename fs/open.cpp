// Opening and closing files.
#include <kavro/dnotify.h>
#include <kavro/errseq.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/filelock.h>
#include <kavro/fsnotify.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/uaccess.h>
#include <kavro/printk.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

int filp_flush(struct file *filp, void *id)
{
	if (!atomic_long_read(&filp->f_count)) {
		printk(KERN_ERR "VFS: Close: file count is 0 (f_op=%ps)\n", filp->f_op);
		return 0;
	}
	int retval = 0;
	if (filp->f_op && filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	if (!(filp->f_mode & FM_PATH)) {
		dnotify_flush(filp, id);
		locks_remove_posix(filp, id);
	}
	return retval;
}

int filp_close(struct file *filp, void *id)
{
	const int retval = filp_flush(filp, id);
	fput(filp);
	return retval;
}

long __ia32_sys_close(const struct pt_regs *regs)
{
	struct file *file = file_close_fd(static_cast<unsigned int>(regs->bx));
	if (!file)
		return -EBADF;
	int retval = filp_flush(file, current_files());
	__fput_sync(file);
	// The descriptor is gone, so an interrupted flush cannot be restarted.
	if (retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -514 || retval == -516)
		retval = -EINTR;
	return retval;
}

namespace {

// The operation table of location-only files: nothing is supported.
const struct file_operations empty_fops = {};

constexpr unsigned int VALID_OPEN_FLAGS = 0x7fffc3;
constexpr unsigned int LOCATION_FLAGS = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_LOCATION;
constexpr u64 VALID_RESOLVE = 0x3f;
constexpr u64 RES_NO_XDEV = 0x1, RES_NO_MAGICLINKS = 0x2, RES_NO_SYMLINKS = 0x4, RES_BENEATH = 0x8,
	      RES_IN_ROOT = 0x10, RES_CACHED = 0x20;

} // namespace

int do_truncate(struct mnt_idmap *idmap, struct dentry *dentry, s64 length, unsigned int time_attrs,
		struct file *filp)
{
	if (length < 0)
		return -EINVAL;
	struct attr_change newattrs = {};
	newattrs.ia_size = length;
	newattrs.ia_valid = AC_SIZE | time_attrs;
	if (filp) {
		newattrs.ia_file = filp;
		newattrs.ia_valid |= AC_FILE;
	}
	const int kill = dentry_needs_remove_privs(idmap, dentry);
	if (kill < 0)
		return kill;
	if (kill)
		newattrs.ia_valid |= static_cast<unsigned int>(kill) | AC_FORCE;
	struct inode *inode = dentry->d_inode;
	inode_lock(inode);
	const int ret = notify_change(idmap, dentry, &newattrs, nullptr);
	inode_unlock(inode);
	return ret;
}

int generic_file_open(struct inode *inode, struct file *filp)
{
	if (!(filp->f_flags & O_BIGOFFSET) && inode->i_size > 2147483647)
		return -EOVERFLOW;
	return 0;
}

int nonseekable_open(struct inode *, struct file *filp)
{
	filp->f_mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
	return 0;
}

int stream_open(struct inode *, struct file *filp)
{
	filp->f_mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE | FM_POS_LOCKED);
	filp->f_mode |= FM_STREAM;
	return 0;
}

int do_dentry_open(struct file *f, int (*open)(struct inode *, struct file *))
{
	struct inode *inode = f->f_path.dentry->d_inode;
	path_get(&f->f_path);
	f->f_inode = inode;
	f->f_mapping = inode->i_mapping;
	f->f_wb_err = errseq_sample(&f->f_mapping->error_seq);
	file_ra_state_init(file_ra(f), f->f_mapping);
	if (f->f_flags & O_LOCATION) {
		f->f_mode = FM_PATH | FM_OPENED | FM_NO_NOTIFY;
		f->f_op = &empty_fops;
		return 0;
	}
	int error = 0;
	if ((f->f_mode & (FM_READ | FM_WRITE)) == FM_READ) {
		i_readcount_inc(inode);
	} else if (f->f_mode & FM_WRITE) {
		const umode_t t = inode->i_mode & S_IFMT;
		if (t != S_IFCHR && t != S_IFBLK && t != S_IFIFO && t != S_IFSOCK) {
			int c = atomic_read(&inode->i_writecount);
			do {
				if (c < 0) {
					error = -ETXTBSY;
					goto cleanup_all;
				}
			} while (!atomic_try_cmpxchg(&inode->i_writecount, &c, c + 1));
			error = mnt_get_write_access(f->f_path.mnt);
			if (error) {
				atomic_dec(&inode->i_writecount);
				goto cleanup_all;
			}
			f->f_mode |= FM_WRITER;
		}
	}
	if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
		f->f_mode |= FM_POS_LOCKED;
	f->f_op = inode->i_fop;
	if (WARN_ON(!f->f_op)) {
		error = -ENODEV;
		goto cleanup_writer;
	}
	error = break_lease(inode, f->f_flags);
	if (error)
		goto cleanup_writer;
	f->f_mode |= FM_SEEK | FM_PREAD | FM_PWRITE;
	if (!open)
		open = f->f_op->open;
	if (open) {
		error = open(inode, f);
		if (error > 0) {
			WARN_ON(1);
			error = -EINVAL;
		}
		if (error)
			goto cleanup_writer;
	}
	f->f_mode |= FM_OPENED;
	if ((f->f_mode & FM_READ) && (f->f_op->read || f->f_op->read_iter))
		f->f_mode |= FM_CAN_READ;
	if ((f->f_mode & FM_WRITE) && (f->f_op->write || f->f_op->write_iter))
		f->f_mode |= FM_CAN_WRITE;
	if (!f->f_op->llseek)
		f->f_mode &= ~FM_SEEK;
	f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	f->f_iocb_flags = iocb_flags_of(f->f_flags);
	if ((f->f_flags & O_DIRECT) && !(f->f_mode & FM_DIRECT_OK))
		return -EINVAL;
	return 0;

cleanup_writer:
	if ((f->f_mode & (FM_READ | FM_WRITE)) == FM_READ)
		i_readcount_dec(inode);
	if (f->f_mode & FM_WRITER) {
		atomic_dec(&inode->i_writecount);
		mnt_drop_write(f->f_path.mnt);
		f->f_mode &= ~FM_WRITER;
	}
cleanup_all:
	path_put(&f->f_path);
	f->f_path.mnt = nullptr;
	f->f_path.dentry = nullptr;
	f->f_inode = nullptr;
	return error;
}

int vfs_open(const struct path *path, struct file *file)
{
	file->f_path = *path;
	const int ret = do_dentry_open(file, nullptr);
	if (!ret && !(file->f_mode & FM_NO_NOTIFY))
		fsnotify_open(file);
	return ret;
}

struct file *dentry_open(const struct path *path, unsigned int flags, const struct cred *cred)
{
	struct file *f = alloc_empty_file(flags, cred);
	if (IS_ERR(f))
		return f;
	const int error = vfs_open(path, f);
	if (error) {
		fput(f);
		return ERR_PTR<struct file>(error);
	}
	return f;
}

struct open_how build_open_how(unsigned int flags, umode_t mode)
{
	struct open_how how = {};
	if (flags & O_LOCATION) {
		how.flags = flags & LOCATION_FLAGS;
		return how;
	}
	how.flags = flags & VALID_OPEN_FLAGS;
	if (how.flags & (O_CREAT | O_UNNAMED_BIT))
		how.mode = mode & 0xfff;
	return how;
}

int build_open_flags(const struct open_how *how, struct open_request *op)
{
	u64 flags = how->flags;
	flags &= ~static_cast<u64>(O_CLOEXEC | O_NO_NOTIFY);
	if (flags & ~static_cast<u64>(VALID_OPEN_FLAGS))
		return -EINVAL;
	if (how->resolve & ~VALID_RESOLVE)
		return -EINVAL;
	if ((how->resolve & RES_BENEATH) && (how->resolve & RES_IN_ROOT))
		return -EINVAL;
	unsigned int f = static_cast<unsigned int>(flags);
	if (f & (O_CREAT | O_UNNAMED_BIT)) {
		if (how->mode & ~0xfffULL)
			return -EINVAL;
		op->mode = static_cast<umode_t>(how->mode | S_IFREG);
	} else {
		if (how->mode)
			return -EINVAL;
		op->mode = 0;
	}
	if ((f & O_DIRECTORY) && (f & O_CREAT))
		return -EINVAL;
	static const int acc[4] = {ACC_READ, ACC_WRITE, ACC_READ | ACC_WRITE, ACC_READ | ACC_WRITE};
	int acc_mode = acc[f & O_ACCMODE];
	if (f & O_UNNAMED_BIT) {
		if ((f & O_UNNAMED) != O_UNNAMED || !(acc_mode & ACC_WRITE))
			return -EINVAL;
	}
	unsigned int lookup_flags = 0;
	if (f & O_LOCATION) {
		if (f & ~LOCATION_FLAGS)
			return -EINVAL;
		acc_mode = 0;
		op->intent = 0;
	} else {
		if (f & O_FULL_SYNC)
			f |= O_DSYNC;
		if (f & O_TRUNC)
			acc_mode |= ACC_WRITE;
		if (f & O_APPEND)
			acc_mode |= ACC_APPEND;
		op->intent = WF_OPEN;
		if (f & O_CREAT) {
			op->intent |= WF_CREATE;
			if (f & O_EXCL) {
				op->intent |= WF_EXCL;
			}
		}
	}
	op->open_flag = f;
	op->acc_mode = acc_mode;
	if (f & O_DIRECTORY)
		lookup_flags |= WF_DIRECTORY;
	if (!(f & O_NOFOLLOW) && !((f & O_CREAT) && (f & O_EXCL)))
		lookup_flags |= WF_FOLLOW;
	if (how->resolve & RES_NO_XDEV)
		lookup_flags |= WF_NO_XDEV;
	if (how->resolve & RES_NO_MAGICLINKS)
		lookup_flags |= WF_NO_MAGICLINKS;
	if (how->resolve & RES_NO_SYMLINKS)
		lookup_flags |= WF_NO_SYMLINKS;
	if (how->resolve & RES_BENEATH)
		lookup_flags |= WF_BENEATH;
	if (how->resolve & RES_IN_ROOT)
		lookup_flags |= WF_IN_ROOT;
	if (how->resolve & RES_CACHED) {
		if (f & (O_TRUNC | O_CREAT | O_UNNAMED_BIT))
			return -EAGAIN;
		lookup_flags |= WF_CACHED;
	}
	op->lookup_flags = lookup_flags;
	return 0;
}

struct file *file_open_name(struct pathname_buffer *name, unsigned int flags, umode_t mode)
{
	struct open_request op;
	const struct open_how how = build_open_how(flags, mode);
	const int err = build_open_flags(&how, &op);
	if (err)
		return ERR_PTR<struct file>(err);
	return do_filp_open(AT_FDCWD, name, &op);
}

struct file *file_open_root(const struct path *root, const char *filename, unsigned int flags, umode_t mode)
{
	struct open_request op;
	const struct open_how how = build_open_how(flags, mode);
	const int err = build_open_flags(&how, &op);
	if (err)
		return ERR_PTR<struct file>(err);
	return do_file_open_root(root, filename, &op);
}

struct file *filp_open(const char *filename, unsigned int flags, umode_t mode)
{
	struct pathname_buffer *name = getname_kernel(filename);
	if (IS_ERR(name))
		return ERR_PTR<struct file>(PTR_ERR(name));
	struct file *file = file_open_name(name, flags, mode);
	putname(name);
	return file;
}

long do_sys_openat2(int dfd, const char __user *filename, const struct open_how *how)
{
	struct open_request op;
	int fd = build_open_flags(how, &op);
	if (fd)
		return fd;
	struct pathname_buffer *tmp = getname(filename);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	fd = get_unused_fd_flags(static_cast<unsigned int>(how->flags));
	if (fd >= 0) {
		struct file *f = do_filp_open(dfd, tmp, &op);
		if (IS_ERR(f)) {
			put_unused_fd(static_cast<unsigned int>(fd));
			fd = static_cast<int>(PTR_ERR(f));
		} else {
			fd_install(static_cast<unsigned int>(fd), f);
		}
	}
	putname(tmp);
	return fd;
}

long do_sys_open(int dfd, const char __user *filename, unsigned int flags, umode_t mode)
{
	const struct open_how how = build_open_how(flags, mode);
	return do_sys_openat2(dfd, filename, &how);
}

long __ia32_sys_open(const struct pt_regs *regs)
{
	return do_sys_open(AT_FDCWD, reinterpret_cast<const char __user *>(regs->bx),
			   static_cast<unsigned int>(regs->cx), static_cast<umode_t>(regs->dx));
}

long __ia32_sys_openat(const struct pt_regs *regs)
{
	return do_sys_open(static_cast<int>(regs->bx), reinterpret_cast<const char __user *>(regs->cx),
			   static_cast<unsigned int>(regs->dx), static_cast<umode_t>(regs->si));
}

long __ia32_sys_creat(const struct pt_regs *regs)
{
	return do_sys_open(AT_FDCWD, reinterpret_cast<const char __user *>(regs->bx), O_CREAT | O_WRONLY | O_TRUNC,
			   static_cast<umode_t>(regs->cx & 0xfff));
}

long __ia32_sys_openat2(const struct pt_regs *regs)
{
	const size_t usize = regs->si;
	if (usize < sizeof(struct open_how))
		return -EINVAL;
	if (usize > 4096)
		return -E2BIG;
	const char __user *uhow = reinterpret_cast<const char __user *>(regs->dx);
	if (usize > sizeof(struct open_how)) {
		const int zeroed = check_zeroed_user(uhow + sizeof(struct open_how), usize - sizeof(struct open_how));
		if (zeroed < 0)
			return zeroed;
		if (!zeroed)
			return -E2BIG;
	}
	struct open_how how;
	if (copy_from_user(&how, uhow, sizeof(how)))
		return -EFAULT;
	return do_sys_openat2(static_cast<int>(regs->bx), reinterpret_cast<const char __user *>(regs->cx), &how);
}
