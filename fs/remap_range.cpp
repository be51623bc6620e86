// Sharing ranges between files of one super block: the generic checks
// around a file system's remap_file_range, for cloning and for
// deduplication.
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/fsnotify.h>
#include <kavro/mount.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/remap_range.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>

namespace {

// Deduplication acts on at most 1 GiB per request.
constexpr u64 MAX_DEDUPE_LEN = 0x40000000;

// Whether the caller may share storage into dst: an administrator, a
// writer, the owner, or one with write permission.
bool may_dedupe_file(struct file *file)
{
	struct mnt_idmap *idmap = mnt_idmap(file->f_path.mnt);
	struct inode *inode = file_inode(file);
	if (capable(CAP_SYS_ADMIN))
		return true;
	if (file->f_mode & FM_WRITE)
		return true;
	if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), current_cred()->fsuid))
		return true;
	return !inode_permission(idmap, inode, ACC_WRITE);
}

} // namespace

int remap_verify_area(struct file *, s64 pos, s64 len, bool)
{
	s64 end;
	if (pos < 0 || len < 0 || __builtin_add_overflow(pos, len, &end))
		return -EINVAL;
	return 0;
}

s64 vfs_clone_file_range(struct file *file_in, s64 pos_in, struct file *file_out, s64 pos_out, s64 len,
			 unsigned int remap_flags)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);
	WARN_ON_ONCE(remap_flags & REMAP_FILE_DEDUP);
	if (inode_in->i_sb != inode_out->i_sb)
		return -EXDEV;
	int ret = generic_file_rw_checks(file_in, file_out);
	if (ret < 0)
		return ret;
	if (!file_in->f_op->remap_file_range)
		return -EOPNOTSUPP;
	ret = remap_verify_area(file_in, pos_in, len, false);
	if (ret)
		return ret;
	ret = remap_verify_area(file_out, pos_out, len, true);
	if (ret)
		return ret;
	// Freezing does not exist yet: the super block's write section is always open.
	const s64 cloned = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out, len, remap_flags);
	if (cloned >= 0) {
		fsnotify_access(file_in);
		fsnotify_modify(file_out);
	}
	return cloned;
}

s64 vfs_dedupe_file_range_one(struct file *src_file, s64 src_pos, struct file *dst_file, s64 dst_pos, s64 len,
			      unsigned int remap_flags)
{
	WARN_ON_ONCE(remap_flags & ~(REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN));
	s64 ret = remap_verify_area(src_file, src_pos, len, false);
	if (ret)
		return ret;
	ret = remap_verify_area(dst_file, dst_pos, len, true);
	if (ret)
		return ret;
	ret = mnt_want_write(dst_file->f_path.mnt);
	if (ret)
		return ret;
	if (!may_dedupe_file(dst_file))
		ret = -EPERM;
	else if (file_inode(src_file)->i_sb != file_inode(dst_file)->i_sb)
		ret = -EXDEV;
	else if (S_ISDIR(file_inode(dst_file)->i_mode))
		ret = -EISDIR;
	else if (!dst_file->f_op->remap_file_range)
		ret = -EINVAL;
	else if (len)
		ret = dst_file->f_op->remap_file_range(src_file, src_pos, dst_file, dst_pos, len,
						       remap_flags | REMAP_FILE_DEDUP);
	mnt_drop_write(dst_file->f_path.mnt);
	return ret;
}

int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same)
{
	struct inode *src = file_inode(file);
	const u16 count = same->dest_count;
	if (!(file->f_mode & FM_READ))
		return -EINVAL;
	if (same->reserved1 || same->reserved2)
		return -EINVAL;
	if (S_ISDIR(src->i_mode))
		return -EISDIR;
	if (!S_ISREG(src->i_mode))
		return -EINVAL;
	if (!file->f_op->remap_file_range)
		return -EOPNOTSUPP;
	const s64 off = static_cast<s64>(same->src_offset);
	u64 len = same->src_length;
	int ret = remap_verify_area(file, off, static_cast<s64>(len), false);
	if (ret < 0)
		return ret;
	if (off + static_cast<s64>(len) > i_size_read(src))
		return -EINVAL;
	if (len > MAX_DEDUPE_LEN)
		len = MAX_DEDUPE_LEN;
	for (u16 i = 0; i < count; i++) {
		same->info[i].bytes_deduped = 0;
		same->info[i].status = FILE_DEDUPE_RANGE_SAME;
	}
	for (u16 i = 0; i < count; i++) {
		struct file_dedupe_range_info *info = &same->info[i];
		struct fd dst = fdget(static_cast<unsigned int>(info->dest_fd));
		if (fd_empty(dst)) {
			info->status = -EBADF;
		} else if (info->reserved) {
			info->status = -EINVAL;
		} else {
			const s64 deduped = vfs_dedupe_file_range_one(file, off, fd_file(dst), static_cast<s64>(info->dest_offset),
								      static_cast<s64>(len), REMAP_FILE_CAN_SHORTEN);
			if (deduped == -EBADE)
				info->status = FILE_DEDUPE_RANGE_DIFFERS;
			else if (deduped < 0)
				info->status = static_cast<s32>(deduped);
			else
				info->bytes_deduped = len;
		}
		if (!fd_empty(dst))
			fdput(dst);
		if (fatal_signal_pending(current))
			break;
	}
	return 0;
}
