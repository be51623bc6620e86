// Read, write and seek: the checks every transfer passes, the choice of a
// file's plain or iterator slots, positions under the position lock, the
// generic seek routines and the write limits.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fsnotify.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/slab.h>
#include <kavro/task_struct.h>
#include <kavro/uio.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {

constexpr unsigned long USER_LIMIT = 0xc0000000UL;

bool user_range_ok(const void __user *buf, size_t count)
{
	const unsigned long b = reinterpret_cast<unsigned long>(buf);
	return count <= USER_LIMIT && b <= USER_LIMIT - count;
}

bool unsigned_offsets(struct file *file) { return file->f_op && (file->f_op->fop_flags & FOPF_NEGATIVE_POS); }

void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
	*kiocb = {};
	kiocb->ki_filp = filp;
	kiocb->ki_flags = static_cast<int>(filp->f_iocb_flags);
}

ssize_t new_sync_read(struct file *filp, char __user *buf, size_t len, s64 *ppos)
{
	struct kiocb kiocb;
	struct iov_iter iter;
	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = ppos ? *ppos : 0;
	import_ubuf(ITER_DEST, buf, len, &iter);
	const ssize_t ret = filp->f_op->read_iter(&kiocb, &iter);
	if (ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

ssize_t new_sync_write(struct file *filp, const char __user *buf, size_t len, s64 *ppos)
{
	struct kiocb kiocb;
	struct iov_iter iter;
	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = ppos ? *ppos : 0;
	import_ubuf(ITER_SOURCE, const_cast<char __user *>(buf), len, &iter);
	const ssize_t ret = filp->f_op->write_iter(&kiocb, &iter);
	if (ret > 0 && ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

// The position a plain call uses: a copy of the file's, or none for a stream.
s64 *file_ppos(struct file *file, s64 *copy)
{
	if (file->f_mode & FM_STREAM)
		return nullptr;
	*copy = file->f_pos;
	return copy;
}

ssize_t do_iter_readv_writev(struct file *filp, struct iov_iter *iter, s64 *ppos, int type, unsigned int flags)
{
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, filp);
	if (flags) {
		if (flags & ~RWC_VALID)
			return -EOPNOTSUPP;
		if ((flags & RWC_APPEND) && (flags & RWC_NOAPPEND))
			return -EINVAL;
		if ((flags & RWC_NOWAIT) && !(filp->f_mode & FM_NOWAIT))
			return -EOPNOTSUPP;
		if ((flags & RWC_ATOMIC) && (type == ITER_DEST || !(filp->f_mode & FM_ATOMIC_WRITE)))
			return -EOPNOTSUPP;
		kiocb.ki_flags |= static_cast<int>(flags & (RWC_HIPRI | RWC_DSYNC | RWC_SYNC | RWC_NOWAIT | RWC_APPEND |
							    RWC_ATOMIC));
		if (flags & RWC_SYNC)
			kiocb.ki_flags |= KIO_DSYNC;
		if ((flags & RWC_NOAPPEND) && (kiocb.ki_flags & KIO_APPEND)) {
			if (IS_APPEND(file_inode(filp)))
				return -EPERM;
			kiocb.ki_flags &= ~static_cast<int>(KIO_APPEND);
		}
	}
	kiocb.ki_pos = ppos ? *ppos : 0;
	ssize_t ret = type == ITER_DEST ? filp->f_op->read_iter(&kiocb, iter) : filp->f_op->write_iter(&kiocb, iter);
	if (ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

ssize_t do_loop_readv_writev(struct file *filp, struct iov_iter *iter, s64 *ppos, int type, unsigned int flags)
{
	if (flags & ~RWC_HIPRI)
		return -EOPNOTSUPP;
	ssize_t ret = 0;
	while (iov_iter_count(iter)) {
		char __user *base;
		size_t len;
		if (iter_is_ubuf(iter)) {
			base = static_cast<char __user *>(iter->ubuf) + iter->segment_offset;
			len = iov_iter_count(iter);
		} else {
			base = static_cast<char __user *>(iter->iov->iov_base) + iter->segment_offset;
			len = iter->iov->iov_len - iter->segment_offset;
		}
		if (len > iov_iter_count(iter))
			len = iov_iter_count(iter);
		ssize_t nr = type == ITER_DEST ? filp->f_op->read(filp, base, len, ppos)
					       : filp->f_op->write(filp, base, len, ppos);
		if (nr < 0) {
			if (!ret)
				ret = nr;
			break;
		}
		ret += nr;
		if (static_cast<size_t>(nr) != len)
			break;
		iov_iter_advance(iter, static_cast<size_t>(nr));
	}
	return ret;
}

ssize_t vfs_readv_writev(struct file *file, const struct iovec __user *vec, unsigned long vlen, s64 *pos,
			 unsigned int flags, int type)
{
	const bool rd = type == ITER_DEST;
	if (!(file->f_mode & (rd ? FM_READ : FM_WRITE)))
		return -EBADF;
	if (!(file->f_mode & (rd ? FM_CAN_READ : FM_CAN_WRITE)))
		return -EINVAL;
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	ssize_t ret = import_iovec(type, vec, static_cast<unsigned int>(vlen), UIO_FASTIOV, &iov, &iter);
	if (ret < 0)
		return ret;
	const size_t tot_len = iov_iter_count(&iter);
	if (tot_len) {
		ret = rw_verify_area(rd ? READ : WRITE, file, pos, tot_len);
		if (ret >= 0) {
			if (rd ? file->f_op->read_iter != nullptr : file->f_op->write_iter != nullptr)
				ret = do_iter_readv_writev(file, &iter, pos, type, flags);
			else
				ret = do_loop_readv_writev(file, &iter, pos, type, flags);
		}
	}
	if (rd ? ret >= 0 : ret > 0)
		rd ? fsnotify_access(file) : fsnotify_modify(file);
	kfree(iov);
	return ret;
}

long do_readv_writev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, unsigned int flags,
		     int type)
{
	struct fd f = fdget_pos(static_cast<unsigned int>(fd));
	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	s64 pos, *ppos = file_ppos(file, &pos);
	ssize_t ret = vfs_readv_writev(file, vec, vlen, ppos, flags, type);
	if (ret >= 0 && ppos)
		file->f_pos = pos;
	fdput_pos(f);
	return ret;
}

long do_preadv_pwritev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, s64 pos,
		       unsigned int flags, int type)
{
	if (pos < 0)
		return -EINVAL;
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	ssize_t ret = -ESPIPE;
	if (file->f_mode & (type == ITER_DEST ? FM_PREAD : FM_PWRITE))
		ret = vfs_readv_writev(file, vec, vlen, &pos, flags, type);
	fdput(f);
	return ret;
}

s64 pos_from_hilo(unsigned long high, unsigned long low)
{
	return static_cast<s64>((static_cast<u64>(high) << 32) | static_cast<u32>(low));
}

// The checks of a plain read or write, in their order; caps *count.
int user_transfer_checks(int kind, struct file *file, const void __user *buf, const s64 *pos, size_t *count)
{
	if (!(file->f_mode & (kind == READ ? FM_READ : FM_WRITE)))
		return -EBADF;
	if (!(file->f_mode & (kind == READ ? FM_CAN_READ : FM_CAN_WRITE)))
		return -EINVAL;
	if (!user_range_ok(buf, *count))
		return -EFAULT;
	const int ret = rw_verify_area(kind, file, pos, *count);
	if (ret)
		return ret;
	if (*count > MAX_RW_COUNT)
		*count = MAX_RW_COUNT;
	return 0;
}

} // namespace

int rw_verify_area(int read_write, struct file *file, const s64 *ppos, size_t count)
{
	if (static_cast<ssize_t>(count) < 0)
		return -EINVAL;
	if (!ppos)
		return 0;
	const s64 pos = *ppos;
	if (pos < 0) {
		if (!unsigned_offsets(file))
			return -EINVAL;
		if (count >= static_cast<u64>(-pos))
			return -EOVERFLOW;
	} else if (static_cast<s64>(static_cast<u64>(pos) + count) < 0) {
		if (!unsigned_offsets(file))
			return -EINVAL;
	}
	return 0;
}

ssize_t vfs_read(struct file *file, char __user *buf, size_t count, s64 *pos)
{
	ssize_t ret = user_transfer_checks(READ, file, buf, pos, &count);
	if (ret)
		return ret;
	if (file->f_op->read)
		ret = file->f_op->read(file, buf, count, pos);
	else if (file->f_op->read_iter)
		ret = new_sync_read(file, buf, count, pos);
	else
		ret = -EINVAL;
	if (ret > 0)
		fsnotify_access(file);
	return ret;
}

ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, s64 *pos)
{
	ssize_t ret = user_transfer_checks(WRITE, file, buf, pos, &count);
	if (ret)
		return ret;
	if (file->f_op->write)
		ret = file->f_op->write(file, buf, count, pos);
	else if (file->f_op->write_iter)
		ret = new_sync_write(file, buf, count, pos);
	else
		ret = -EINVAL;
	if (ret > 0)
		fsnotify_modify(file);
	return ret;
}

ssize_t __kernel_read(struct file *file, void *buf, size_t count, s64 *pos)
{
	if (WARN_ON_ONCE(!(file->f_mode & FM_READ)))
		return -EINVAL;
	if (!(file->f_mode & FM_CAN_READ))
		return -EINVAL;
	if (!file->f_op->read_iter || file->f_op->read) {
		if (printk_ratelimit())
			pr_warn("kernel %s not supported for file %pD4 (pid: %d comm: %.20s)\n", "read", file,
				current->pid, current->comm);
		return -EINVAL;
	}
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	struct kvec iov = {buf, count};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_DEST, &iov, 1, count);
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = pos ? *pos : 0;
	const ssize_t ret = file->f_op->read_iter(&kiocb, &iter);
	if (ret > 0) {
		if (pos)
			*pos = kiocb.ki_pos;
		fsnotify_access(file);
	}
	return ret;
}

ssize_t kernel_read(struct file *file, void *buf, size_t count, s64 *pos)
{
	const int ret = rw_verify_area(READ, file, pos, count);
	if (ret)
		return ret;
	return __kernel_read(file, buf, count, pos);
}

ssize_t __kernel_write(struct file *file, const void *buf, size_t count, s64 *pos)
{
	if (WARN_ON_ONCE(!(file->f_mode & FM_WRITE)))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_WRITE))
		return -EINVAL;
	if (!file->f_op->write_iter || file->f_op->write) {
		if (printk_ratelimit())
			pr_warn("kernel %s not supported for file %pD4 (pid: %d comm: %.20s)\n", "write", file,
				current->pid, current->comm);
		return -EINVAL;
	}
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	struct kvec iov = {const_cast<void *>(buf), count};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_SOURCE, &iov, 1, count);
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = pos ? *pos : 0;
	const ssize_t ret = file->f_op->write_iter(&kiocb, &iter);
	if (ret > 0) {
		if (pos)
			*pos = kiocb.ki_pos;
		fsnotify_modify(file);
	}
	return ret;
}

ssize_t kernel_write(struct file *file, const void *buf, size_t count, s64 *pos)
{
	const int ret = rw_verify_area(WRITE, file, pos, count);
	if (ret)
		return ret;
	return __kernel_write(file, buf, count, pos);
}

long ksys_read(unsigned int fd, char __user *buf, size_t count)
{
	struct fd f = fdget_pos(fd);
	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	s64 pos, *ppos = file_ppos(file, &pos);
	const ssize_t ret = vfs_read(file, buf, count, ppos);
	if (ret >= 0 && ppos)
		file->f_pos = pos;
	fdput_pos(f);
	return ret;
}

long ksys_write(unsigned int fd, const char __user *buf, size_t count)
{
	struct fd f = fdget_pos(fd);
	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	s64 pos, *ppos = file_ppos(file, &pos);
	const ssize_t ret = vfs_write(file, buf, count, ppos);
	if (ret >= 0 && ppos)
		file->f_pos = pos;
	fdput_pos(f);
	return ret;
}

long ksys_pread64(unsigned int fd, char *buf, size_t count, s64 pos)
{
	if (pos < 0)
		return -EINVAL;
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	ssize_t ret = -ESPIPE;
	if (fd_file(f)->f_mode & FM_PREAD)
		ret = vfs_read(fd_file(f), buf, count, &pos);
	fdput(f);
	return ret;
}

long ksys_pwrite64(unsigned int fd, const char *buf, size_t count, s64 pos)
{
	if (pos < 0)
		return -EINVAL;
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	ssize_t ret = -ESPIPE;
	if (fd_file(f)->f_mode & FM_PWRITE)
		ret = vfs_write(fd_file(f), buf, count, &pos);
	fdput(f);
	return ret;
}

s64 vfs_setpos(struct file *file, s64 offset, s64 maxsize)
{
	if (offset < 0 && !unsigned_offsets(file))
		return -EINVAL;
	if (offset > maxsize)
		return -EINVAL;
	if (offset != file->f_pos)
		file->f_pos = offset;
	return offset;
}

s64 generic_file_llseek_size(struct file *file, s64 offset, int whence, s64 maxsize, s64 eof)
{
	switch (whence) {
	case SEEK_END:
		offset += eof;
		break;
	case SEEK_CUR:
		if (offset == 0)
			return file->f_pos;
		spin_lock(&file->f_lock);
		offset = vfs_setpos(file, file->f_pos + offset, maxsize);
		spin_unlock(&file->f_lock);
		return offset;
	case SEEK_DATA:
		if (offset < 0 || offset >= eof)
			return -ENXIO;
		break;
	case SEEK_HOLE:
		if (offset < 0 || offset >= eof)
			return -ENXIO;
		offset = eof;
		break;
	}
	return vfs_setpos(file, offset, maxsize);
}

s64 generic_file_llseek(struct file *file, s64 offset, int whence)
{
	struct inode *inode = file_inode(file);
	return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, READ_ONCE(inode->i_size));
}

s64 fixed_size_llseek(struct file *file, s64 offset, int whence, s64 size)
{
	if (whence > SEEK_END)
		return -EINVAL;
	return generic_file_llseek_size(file, offset, whence, size, size);
}

s64 no_seek_end_llseek(struct file *file, s64 offset, int whence)
{
	if (whence > SEEK_CUR)
		return -EINVAL;
	return generic_file_llseek_size(file, offset, whence, 0x7fffffffffffffffLL, 0);
}

s64 no_seek_end_llseek_size(struct file *file, s64 offset, int whence, s64 size)
{
	if (whence > SEEK_CUR)
		return -EINVAL;
	return generic_file_llseek_size(file, offset, whence, size, 0);
}

s64 noop_llseek(struct file *file, s64, int) { return file->f_pos; }

s64 default_llseek(struct file *file, s64 offset, int whence)
{
	struct inode *inode = file_inode(file);
	s64 retval;
	inode_lock(inode);
	switch (whence) {
	case SEEK_END:
		offset += inode->i_size;
		break;
	case SEEK_CUR:
		if (offset == 0) {
			retval = file->f_pos;
			goto out;
		}
		offset += file->f_pos;
		break;
	case SEEK_DATA:
		if (offset >= inode->i_size) {
			retval = -ENXIO;
			goto out;
		}
		break;
	case SEEK_HOLE:
		if (offset >= inode->i_size) {
			retval = -ENXIO;
			goto out;
		}
		offset = inode->i_size;
		break;
	}
	retval = -EINVAL;
	if (offset >= 0 || unsigned_offsets(file)) {
		if (offset != file->f_pos)
			file->f_pos = offset;
		retval = offset;
	}
out:
	inode_unlock(inode);
	return retval;
}

s64 vfs_llseek(struct file *file, s64 offset, int whence)
{
	if (!(file->f_mode & FM_SEEK))
		return -ESPIPE;
	return file->f_op->llseek(file, offset, whence);
}

int generic_write_check_limits(struct file *file, s64 pos, s64 *count)
{
	const unsigned long limit = task_rlimit(current, RLIMIT_FSIZE);
	if (limit != RLIM_INFINITY) {
		if (pos >= static_cast<s64>(limit)) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if (*count > static_cast<s64>(limit) - pos)
			*count = static_cast<s64>(limit) - pos;
	}
	const s64 max_size = (file->f_flags & O_BIGOFFSET) ? file_inode(file)->i_sb->s_maxbytes : 2147483647;
	if (pos >= max_size)
		return -EFBIG;
	if (*count > max_size - pos)
		*count = max_size - pos;
	return 0;
}

int generic_file_rw_checks(struct file *file_in, struct file *file_out)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);
	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;
	if (!(file_in->f_mode & FM_READ) || !(file_out->f_mode & FM_WRITE) || (file_out->f_flags & O_APPEND))
		return -EBADF;
	return 0;
}

int generic_write_checks_count(struct kiocb *iocb, s64 *count)
{
	struct file *file = iocb->ki_filp;
	if (!*count)
		return 0;
	if (iocb->ki_flags & KIO_APPEND)
		iocb->ki_pos = file_inode(file)->i_size;
	if ((iocb->ki_flags & KIO_NOWAIT) && !(iocb->ki_flags & KIO_DIRECT) &&
	    !(file->f_op->fop_flags & FOPF_NOWAIT_BUFFERED_WRITE))
		return -EINVAL;
	return generic_write_check_limits(file, iocb->ki_pos, count);
}

ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
	s64 count = static_cast<s64>(iov_iter_count(from));
	const int ret = generic_write_checks_count(iocb, &count);
	if (ret)
		return ret;
	iov_iter_truncate(from, static_cast<size_t>(count));
	return static_cast<ssize_t>(iov_iter_count(from));
}

long __ia32_sys_read(const struct pt_regs *regs)
{
	return ksys_read(static_cast<unsigned int>(regs->bx), reinterpret_cast<char __user *>(regs->cx), regs->dx);
}

long __ia32_sys_write(const struct pt_regs *regs)
{
	return ksys_write(static_cast<unsigned int>(regs->bx), reinterpret_cast<const char __user *>(regs->cx),
			  regs->dx);
}

long __ia32_sys_lseek(const struct pt_regs *regs)
{
	const unsigned int whence = static_cast<unsigned int>(regs->dx);
	struct fd f = fdget_pos(static_cast<unsigned int>(regs->bx));
	if (fd_empty(f))
		return -EBADF;
	s64 retval = -EINVAL;
	if (whence <= SEEK_MAX) {
		const s64 res = vfs_llseek(fd_file(f), static_cast<s32>(regs->cx), static_cast<int>(whence));
		retval = res;
		if (res != static_cast<s32>(res))
			retval = -EOVERFLOW;
	}
	fdput_pos(f);
	return static_cast<long>(retval);
}

long __ia32_sys_llseek(const struct pt_regs *regs)
{
	const unsigned int whence = static_cast<unsigned int>(regs->di);
	struct fd f = fdget_pos(static_cast<unsigned int>(regs->bx));
	if (fd_empty(f))
		return -EBADF;
	long retval = -EINVAL;
	if (whence <= SEEK_MAX) {
		const s64 offset = pos_from_hilo(regs->cx, regs->dx);
		const s64 res = vfs_llseek(fd_file(f), offset, static_cast<int>(whence));
		retval = static_cast<long>(res);
		if (res >= 0) {
			retval = 0;
			if (copy_to_user(reinterpret_cast<s64 __user *>(regs->si), &res, sizeof(res)))
				retval = -EFAULT;
		}
	}
	fdput_pos(f);
	return retval;
}

long __ia32_sys_readv(const struct pt_regs *regs)
{
	return do_readv_writev(regs->bx, reinterpret_cast<const struct iovec __user *>(regs->cx), regs->dx, 0,
			       ITER_DEST);
}

long __ia32_sys_writev(const struct pt_regs *regs)
{
	return do_readv_writev(regs->bx, reinterpret_cast<const struct iovec __user *>(regs->cx), regs->dx, 0,
			       ITER_SOURCE);
}

long __ia32_sys_preadv(const struct pt_regs *regs)
{
	return do_preadv_pwritev(regs->bx, reinterpret_cast<const struct iovec __user *>(regs->cx), regs->dx,
				 pos_from_hilo(regs->di, regs->si), 0, ITER_DEST);
}

long __ia32_sys_pwritev(const struct pt_regs *regs)
{
	return do_preadv_pwritev(regs->bx, reinterpret_cast<const struct iovec __user *>(regs->cx), regs->dx,
				 pos_from_hilo(regs->di, regs->si), 0, ITER_SOURCE);
}

long __ia32_sys_preadv2(const struct pt_regs *regs)
{
	const s64 pos = pos_from_hilo(regs->di, regs->si);
	const unsigned int flags = static_cast<unsigned int>(regs->bp);
	const auto *vec = reinterpret_cast<const struct iovec __user *>(regs->cx);
	if (pos == -1)
		return do_readv_writev(regs->bx, vec, regs->dx, flags, ITER_DEST);
	return do_preadv_pwritev(regs->bx, vec, regs->dx, pos, flags, ITER_DEST);
}

long __ia32_sys_pwritev2(const struct pt_regs *regs)
{
	const s64 pos = pos_from_hilo(regs->di, regs->si);
	const unsigned int flags = static_cast<unsigned int>(regs->bp);
	const auto *vec = reinterpret_cast<const struct iovec __user *>(regs->cx);
	if (pos == -1)
		return do_readv_writev(regs->bx, vec, regs->dx, flags, ITER_SOURCE);
	return do_preadv_pwritev(regs->bx, vec, regs->dx, pos, flags, ITER_SOURCE);
}
