// Directory reading: the iteration around a file system's iterate_shared
// and the record formats of getdents and getdents64.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fsnotify.h>
#include <kavro/readdir.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {

constexpr unsigned long USER_LIMIT = 0xc0000000UL;

// The state of one getdents or getdents64 call around its context.
struct getdents_callback {
	struct dir_context ctx;
	char __user *current_dir;
	char __user *prev; // the previous record, or null before the first
	int count;
	int error;
};

// The user range [from, from + len) lies below the user limit.
bool user_range_ok(const char __user *from, unsigned long len)
{
	const unsigned long a = reinterpret_cast<unsigned long>(from);
	return len <= USER_LIMIT && a <= USER_LIMIT - len;
}

// The checks before a record, in their order: name, room, inode number
// (for the 32-bit record), signals once a record was written, and the user
// range from the previous record to the end of this one. False (with the
// error stored) stops the walk.
bool claim_record(struct getdents_callback *buf, const char *name, int namlen, int reclen, bool ino_too_big)
{
	buf->error = verify_dirent_name(name, namlen);
	if (buf->error)
		return false;
	buf->error = -EINVAL;
	if (reclen > buf->count)
		return false;
	if (ino_too_big) {
		buf->error = -EOVERFLOW;
		return false;
	}
	if (buf->prev && signal_pending(current))
		return false;
	char __user *start = buf->prev ? buf->prev : buf->current_dir;
	if (!user_range_ok(start, static_cast<unsigned long>(buf->current_dir + reclen - start))) {
		buf->error = -EFAULT;
		return false;
	}
	return true;
}

bool filldir64(struct dir_context *ctx, const char *name, int namlen, s64 offset, u64 ino, unsigned int d_type)
{
	auto *buf = container_of(ctx, struct getdents_callback, ctx);
	const int reclen = (19 + namlen + 1 + 7) & ~7;
	if (!claim_record(buf, name, namlen, reclen, false))
		return false;
	char __user *dirent = buf->current_dir;
	char __user *start = buf->prev ? buf->prev : dirent;
	u8 rec[19];
	memcpy(rec, &ino, 8);
	const u64 zero = 0;
	memcpy(rec + 8, &zero, 8);
	const u16 rl = static_cast<u16>(reclen);
	memcpy(rec + 16, &rl, 2);
	rec[18] = static_cast<u8>(d_type);
	const char nul = 0;
	if (copy_to_user(start + 8, &offset, 8) || copy_to_user(dirent, rec, 8) || copy_to_user(dirent + 16, rec + 16, 3) ||
	    copy_to_user(dirent + 19, name, static_cast<unsigned long>(namlen)) || copy_to_user(dirent + 19 + namlen, &nul, 1)) {
		buf->error = -EFAULT;
		return false;
	}
	buf->error = 0;
	buf->prev = dirent;
	buf->current_dir = dirent + reclen;
	buf->count -= reclen;
	return true;
}

bool filldir(struct dir_context *ctx, const char *name, int namlen, s64 offset, u64 ino, unsigned int d_type)
{
	auto *buf = container_of(ctx, struct getdents_callback, ctx);
	const int reclen = (10 + namlen + 2 + 3) & ~3;
	if (!claim_record(buf, name, namlen, reclen, ino > 0xffffffffULL))
		return false;
	char __user *dirent = buf->current_dir;
	char __user *start = buf->prev ? buf->prev : dirent;
	const u32 off32 = static_cast<u32>(offset), ino32 = static_cast<u32>(ino);
	const u16 rl = static_cast<u16>(reclen);
	const char nul = 0;
	const u8 type = static_cast<u8>(d_type);
	if (copy_to_user(start + 4, &off32, 4) || copy_to_user(dirent, &ino32, 4) || copy_to_user(dirent + 8, &rl, 2) ||
	    copy_to_user(dirent + 10, name, static_cast<unsigned long>(namlen)) || copy_to_user(dirent + 10 + namlen, &nul, 1) ||
	    copy_to_user(dirent + reclen - 1, &type, 1)) {
		buf->error = -EFAULT;
		return false;
	}
	buf->error = 0;
	buf->prev = dirent;
	buf->current_dir = dirent + reclen;
	buf->count -= reclen;
	return true;
}

long do_getdents(unsigned long fd, char __user *dirent, unsigned long count, filldir_t fill, unsigned int pos_at,
		 unsigned int pos_width)
{
	struct fd f = fdget_pos(static_cast<unsigned int>(fd));
	if (fd_empty(f))
		return -EBADF;
	struct getdents_callback buf = {};
	buf.ctx.actor = fill;
	buf.current_dir = dirent;
	buf.count = count > 0x7fffffffUL ? 0x7fffffff : static_cast<int>(count);
	long error = iterate_dir(fd_file(f), &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (buf.prev) {
		const s64 d_off = buf.ctx.pos;
		if (copy_to_user(buf.prev + pos_at, &d_off, pos_width))
			error = -EFAULT;
		else
			error = buf.current_dir - dirent;
	}
	fdput_pos(f);
	return error;
}

} // namespace

int verify_dirent_name(const char *name, int len)
{
	if (len <= 0 || len >= 4096)
		return -EIO;
	if (memchr(name, '/', static_cast<size_t>(len)))
		return -EIO;
	return 0;
}

int iterate_dir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	if (!file->f_op->iterate_shared)
		return -ENOTDIR;
	inode_lock_shared(inode);
	int res = -ENOENT;
	if (!IS_DEADDIR(inode)) {
		ctx->pos = file->f_pos;
		res = file->f_op->iterate_shared(file, ctx);
		file->f_pos = ctx->pos;
		if (!(file->f_mode & FM_NO_NOTIFY))
			fsnotify_access(file);
	}
	inode_unlock_shared(inode);
	return res;
}

long __ia32_sys_getdents64(const struct pt_regs *regs)
{
	return do_getdents(regs->bx, reinterpret_cast<char __user *>(regs->cx), regs->dx, filldir64, 8, 8);
}

long __ia32_sys_getdents(const struct pt_regs *regs)
{
	return do_getdents(regs->bx, reinterpret_cast<char __user *>(regs->cx), regs->dx, filldir, 4, 4);
}
