// Reading whole files for the kernel: a module image handed over as a
// descriptor, a firmware blob looked up by path. Writers are kept away while
// the read runs, and sizes are bounded.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/fs_struct.h>
#include <kavro/kernel_read_file.h>
#include <kavro/namei.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/vmalloc.h>

namespace {

constexpr s64 MAX_READ_SIZE = 0x7fffffff;

// Reads through an opened file and drops it.
template <typename Open>
ssize_t read_opened(const char *path, Open open, s64 offset, void **buf, size_t buf_size, size_t *file_size,
		    enum kernel_read_file_id id)
{
	if (!path || !*path)
		return -EINVAL;
	struct file *file = open(path);
	if (IS_ERR(file))
		return PTR_ERR(file);
	const ssize_t ret = kernel_read_file(file, offset, buf, buf_size, file_size, id);
	fput(file);
	return ret;
}

} // namespace

ssize_t kernel_read_file(struct file *file, s64 offset, void **buf, size_t buf_size, size_t *file_size,
			 enum kernel_read_file_id)
{
	if (offset != 0 && (!*buf || !file_size))
		return -EINVAL;
	struct inode *inode = file_inode(file);
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	// New write opens fail with -ETXTBSY until the read is done.
	int ret = deny_write_access(inode);
	if (ret)
		return ret;
	void *allocated = nullptr;
	ssize_t copied = 0;
	s64 pos = offset;
	const s64 size = i_size_read(inode);
	bool whole_file;
	if (size <= 0) {
		ret = -EINVAL;
		goto out;
	}
	if (size > MAX_READ_SIZE || (!file_size && offset == 0 && size > static_cast<s64>(buf_size))) {
		ret = -EFBIG;
		goto out;
	}
	whole_file = offset == 0 && size <= static_cast<s64>(buf_size);
	if (file_size)
		*file_size = static_cast<size_t>(size);
	if (!*buf) {
		allocated = vmalloc(static_cast<size_t>(size));
		if (!allocated) {
			ret = -ENOMEM;
			goto out;
		}
		*buf = allocated;
	}
	while (static_cast<size_t>(copied) < buf_size) {
		const s64 left_in_file = size - pos;
		const size_t want = left_in_file < static_cast<s64>(buf_size - static_cast<size_t>(copied))
					    ? static_cast<size_t>(left_in_file > 0 ? left_in_file : 0)
					    : buf_size - static_cast<size_t>(copied);
		if (!want)
			break;
		const ssize_t n = kernel_read(file, static_cast<char *>(*buf) + copied, want, &pos);
		if (n < 0) {
			ret = static_cast<int>(n);
			goto out;
		}
		if (n == 0)
			break;
		copied += n;
	}
	// The file changed size, or a read came back short.
	if (whole_file && pos != size)
		ret = -EIO;
out:
	if (ret < 0 && allocated) {
		vfree(allocated);
		*buf = nullptr;
	}
	allow_write_access(inode);
	return ret < 0 ? ret : copied;
}

ssize_t kernel_read_file_from_path(const char *path, s64 offset, void **buf, size_t buf_size, size_t *file_size,
				   enum kernel_read_file_id id)
{
	return read_opened(path, [](const char *p) { return filp_open(p, O_RDONLY, 0); }, offset, buf, buf_size,
			   file_size, id);
}

ssize_t kernel_read_file_from_path_initns(const char *path, s64 offset, void **buf, size_t buf_size,
					  size_t *file_size, enum kernel_read_file_id id)
{
	return read_opened(
		path,
		[](const char *p) {
			// The system's root, whatever the caller's root or mount namespace.
			struct task_struct *init = init_task_ptr();
			struct fs_struct *fs = READ_ONCE(init->fs) ? init->fs : &init_fs;
			struct path root;
			get_fs_root(fs, &root);
			struct file *file = file_open_root(&root, p, O_RDONLY, 0);
			path_put(&root);
			return file;
		},
		offset, buf, buf_size, file_size, id);
}

ssize_t kernel_read_file_from_fd(int fd, s64 offset, void **buf, size_t buf_size, size_t *file_size,
				 enum kernel_read_file_id id)
{
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (fd_empty(f))
		return -EBADF;
	ssize_t ret = -EBADF;
	if (fd_file(f)->f_mode & FM_READ)
		ret = kernel_read_file(fd_file(f), offset, buf, buf_size, file_size, id);
	fdput(f);
	return ret;
}
