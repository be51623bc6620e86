// Pipes: anonymous pipes on the internal file system pipefs, their reads
// and writes through a ring of page-sized buffers, and their sizes.
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fcntl.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs_context.h>
#include <kavro/ioctl.h>
#include <kavro/math.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/mount.h>
#include <kavro/page_alloc.h>
#include <kavro/pipe_fs.h>
#include <kavro/poll.h>
#include <kavro/sched.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

unsigned int pipe_max_size = 1048576;

namespace {

constexpr unsigned long PIPEFS_MAGIC = 0x50495045;
constexpr unsigned int O_NOTIFICATION_PIPE = 0x80;

struct vfsmount *pipe_mnt;
DEFINE_MUTEX(pipe_mnt_lock);

struct pipe_buf *buf_at(struct pipe_info *pipe, unsigned int pos) { return pipe_buf_at(pipe, pos); }

// An ordinary buffer's page is kept as the spare while nobody else holds it.
void anon_pipe_buf_release(struct pipe_info *pipe, struct pipe_buf *buf)
{
	struct page *page = virt_to_page(buf->page);
	if (atomic_read(&page->_refcount) == 1 && !pipe->tmp_page)
		pipe->tmp_page = buf->page;
	else
		put_page(page);
	buf->page = nullptr;
}

bool anon_pipe_buf_try_steal(struct pipe_info *, struct pipe_buf *buf)
{
	return atomic_read(&virt_to_page(buf->page)->_refcount) == 1;
}

} // namespace

const struct pipe_buf_operations anon_pipe_buf_ops = {
	.release = anon_pipe_buf_release,
	.try_steal = anon_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

bool generic_pipe_buf_get(struct pipe_info *, struct pipe_buf *buf)
{
	get_page(virt_to_page(buf->page));
	return true;
}

void generic_pipe_buf_release(struct pipe_info *, struct pipe_buf *buf)
{
	put_page(virt_to_page(buf->page));
	buf->page = nullptr;
}

bool generic_pipe_buf_try_steal(struct pipe_info *, struct pipe_buf *buf)
{
	return atomic_read(&virt_to_page(buf->page)->_refcount) == 1;
}

char *pipe_new_page(struct pipe_info *pipe)
{
	char *page = pipe->tmp_page;
	if (page) {
		pipe->tmp_page = nullptr;
		return page;
	}
	return reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL | __GFP_ACCOUNT, 0));
}

void pipe_lock(struct pipe_info *pipe) { mutex_lock(&pipe->mutex); }
void pipe_unlock(struct pipe_info *pipe) { mutex_unlock(&pipe->mutex); }

void pipe_double_lock(struct pipe_info *a, struct pipe_info *b)
{
	if (a < b) {
		pipe_lock(a);
		pipe_lock(b);
	} else {
		pipe_lock(b);
		pipe_lock(a);
	}
}

namespace {

} // namespace

struct pipe_info *alloc_pipe_info(void)
{
	auto *pipe = static_cast<struct pipe_info *>(kzalloc(sizeof(struct pipe_info), GFP_KERNEL | __GFP_ACCOUNT));
	if (!pipe)
		return nullptr;
	unsigned int slots = PIPE_DEF_BUFFERS;
	if (pipe_max_size < PIPE_DEF_BUFFERS * PIPE_PAGE_SIZE && !capable(CAP_SYS_RESOURCE))
		slots = pipe_max_size / PIPE_PAGE_SIZE;
	pipe->bufs = static_cast<struct pipe_buf *>(kzalloc(slots * sizeof(struct pipe_buf), GFP_KERNEL | __GFP_ACCOUNT));
	if (!pipe->bufs) {
		kfree(pipe);
		return nullptr;
	}
	init_waitqueue_head(&pipe->rd_wait);
	init_waitqueue_head(&pipe->wr_wait);
	mutex_init(&pipe->mutex);
	pipe->r_counter = pipe->w_counter = 1;
	pipe->max_usage = pipe->ring_size = pipe->nr_accounted = slots;
	return pipe;
}

void free_pipe_info(struct pipe_info *pipe)
{
	for (unsigned int i = 0; i < pipe->ring_size; i++)
		if (pipe->bufs[i].ops)
			pipe_buf_release(pipe, &pipe->bufs[i]);
	if (pipe->tmp_page)
		free_pages(reinterpret_cast<unsigned long>(pipe->tmp_page), 0);
	kfree(pipe->bufs);
	kfree(pipe);
}

namespace {

// Sleeps interruptibly and exclusively on wq until cond holds; -512 on a signal.
template <typename Cond> int pipe_wait(struct wait_queue_head *wq, Cond cond)
{
	struct wait_entry we;
	init_wait_entry(&we, WQ_FLAG_EXCLUSIVE);
	int ret = 0;
	for (;;) {
		prepare_to_wait_event(wq, &we, TASK_INTERRUPTIBLE);
		if (cond())
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	finish_wait(wq, &we);
	return ret;
}

} // namespace

void pipe_wait_readable(struct pipe_info *pipe)
{
	pipe_unlock(pipe);
	pipe_wait(&pipe->rd_wait, [pipe] {
		return !pipe_empty(READ_ONCE(pipe->head), READ_ONCE(pipe->tail)) || !READ_ONCE(pipe->writers);
	});
	pipe_lock(pipe);
}

void pipe_wait_writable(struct pipe_info *pipe)
{
	pipe_unlock(pipe);
	pipe_wait(&pipe->wr_wait, [pipe] {
		return !pipe_full(READ_ONCE(pipe->head), READ_ONCE(pipe->tail), READ_ONCE(pipe->max_usage)) ||
		       !READ_ONCE(pipe->readers);
	});
	pipe_lock(pipe);
}

namespace {

ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to)
{
	size_t total_len = iov_iter_count(to);
	struct file *filp = iocb->ki_filp;
	struct pipe_info *pipe = static_cast<struct pipe_info *>(filp->private_data);
	if (!total_len)
		return 0;
	ssize_t ret = 0;
	bool wake_next_reader = false, fault = false;
	mutex_lock(&pipe->mutex);
	bool was_full = pipe_full(pipe->head, pipe->tail, pipe->max_usage);
	for (;;) {
		while (!pipe_empty(pipe->head, pipe->tail)) {
			struct pipe_buf *buf = buf_at(pipe, pipe->tail);
			size_t chars = buf->len < total_len ? buf->len : total_len;
			if (chars) {
				const int error = pipe_buf_confirm(pipe, buf);
				if (error) {
					if (!ret)
						ret = error;
					fault = true;
					break;
				}
				const size_t written = _copy_to_iter(buf->page + buf->offset, chars, to);
				if (written < chars) {
					// What was copied before the fault counts; the rest stays in the pipe.
					buf->offset += static_cast<unsigned int>(written);
					buf->len -= static_cast<unsigned int>(written);
					ret += static_cast<ssize_t>(written);
					if (!ret)
						ret = -EFAULT;
					fault = true;
					break;
				}
				ret += static_cast<ssize_t>(chars);
				buf->offset += static_cast<unsigned int>(chars);
				buf->len -= static_cast<unsigned int>(chars);
				total_len -= chars;
				if (buf->flags & PIPE_BUF_FLAG_PACKET) {
					total_len = 0;
					buf->len = 0;
				}
			}
			if (!buf->len) {
				pipe_buf_release(pipe, buf);
				pipe->tail++;
			}
			if (!total_len)
				break;
		}
		if (!total_len || fault)
			break;
		if (!pipe_empty(pipe->head, pipe->tail))
			continue;
		if (!pipe->writers || ret)
			break;
		if ((filp->f_flags & O_NONBLOCK) || (iocb->ki_flags & KIO_NOWAIT)) {
			ret = -EAGAIN;
			break;
		}
		mutex_unlock(&pipe->mutex);
		if (was_full)
			wake_up_interruptible(&pipe->wr_wait);
		if (pipe_wait(&pipe->rd_wait, [pipe] {
			    return !pipe_empty(READ_ONCE(pipe->head), READ_ONCE(pipe->tail)) || !READ_ONCE(pipe->writers);
		    }) < 0)
			return -ERESTARTSYS;
		mutex_lock(&pipe->mutex);
		was_full = pipe_full(pipe->head, pipe->tail, pipe->max_usage);
		wake_next_reader = true;
	}
	if (pipe_empty(pipe->head, pipe->tail))
		wake_next_reader = false;
	mutex_unlock(&pipe->mutex);
	if (was_full)
		wake_up_interruptible(&pipe->wr_wait);
	if (wake_next_reader)
		wake_up_interruptible(&pipe->rd_wait);
	return ret;
}

ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *filp = iocb->ki_filp;
	struct pipe_info *pipe = static_cast<struct pipe_info *>(filp->private_data);
	size_t total_len = iov_iter_count(from);
	if (!total_len)
		return 0;
	ssize_t ret = 0;
	bool wake_next_writer = false;
	mutex_lock(&pipe->mutex);
	if (!pipe->readers) {
		send_sig(SIGPIPE, current, 0);
		mutex_unlock(&pipe->mutex);
		return -EPIPE;
	}
	bool was_empty = pipe_empty(pipe->head, pipe->tail);
	const size_t chars = total_len & (PIPE_PAGE_SIZE - 1);
	if (chars && !was_empty) {
		struct pipe_buf *buf = buf_at(pipe, pipe->head - 1);
		if (buf->ops == &anon_pipe_buf_ops && (buf->flags & PIPE_BUF_FLAG_CAN_MERGE) &&
		    buf->offset + buf->len + chars <= PIPE_PAGE_SIZE) {
			const size_t copied = _copy_from_iter(buf->page + buf->offset + buf->len, chars, from);
			if (copied < chars) {
				ret = -EFAULT;
				goto out;
			}
			buf->len += static_cast<unsigned int>(chars);
			ret = static_cast<ssize_t>(chars);
			if (!iov_iter_count(from))
				goto out;
		}
	}
	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (!pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
			char *page = pipe_new_page(pipe);
			if (!page) {
				if (!ret)
					ret = -ENOMEM;
				break;
			}
			struct pipe_buf *buf = buf_at(pipe, pipe->head);
			pipe->head++;
			buf->page = page;
			buf->offset = 0;
			buf->len = 0;
			buf->ops = &anon_pipe_buf_ops;
			buf->private_word = 0;
			buf->flags = (filp->f_flags & O_DIRECT) ? PIPE_BUF_FLAG_PACKET : PIPE_BUF_FLAG_CAN_MERGE;
			const size_t copied = _copy_from_iter(page, PIPE_PAGE_SIZE, from);
			if (copied < PIPE_PAGE_SIZE && iov_iter_count(from)) {
				buf->len = static_cast<unsigned int>(copied);
				if (!ret)
					ret = -EFAULT;
				else
					ret += static_cast<ssize_t>(copied);
				break;
			}
			ret += static_cast<ssize_t>(copied);
			buf->len = static_cast<unsigned int>(copied);
			if (!iov_iter_count(from))
				break;
			continue;
		}
		if ((filp->f_flags & O_NONBLOCK) || (iocb->ki_flags & KIO_NOWAIT)) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		mutex_unlock(&pipe->mutex);
		if (was_empty)
			wake_up_interruptible(&pipe->rd_wait);
		pipe_wait(&pipe->wr_wait, [pipe] {
			return !pipe_full(READ_ONCE(pipe->head), READ_ONCE(pipe->tail), READ_ONCE(pipe->max_usage)) ||
			       !READ_ONCE(pipe->readers);
		});
		mutex_lock(&pipe->mutex);
		was_empty = pipe_empty(pipe->head, pipe->tail);
		wake_next_writer = true;
	}
out:
	if (pipe_full(pipe->head, pipe->tail, pipe->max_usage))
		wake_next_writer = false;
	mutex_unlock(&pipe->mutex);
	if (was_empty || READ_ONCE(pipe->poll_usage))
		wake_up_interruptible(&pipe->rd_wait);
	if (wake_next_writer)
		wake_up_interruptible(&pipe->wr_wait);
	return ret;
}

long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct pipe_info *pipe = static_cast<struct pipe_info *>(filp->private_data);
	if (cmd != FIONREAD)
		return -ENOIOCTLCMD;
	mutex_lock(&pipe->mutex);
	int count = 0;
	for (unsigned int tail = pipe->tail; tail != pipe->head; tail++)
		count += static_cast<int>(buf_at(pipe, tail)->len);
	mutex_unlock(&pipe->mutex);
	return copy_to_user(reinterpret_cast<int __user *>(arg), &count, sizeof(count)) ? -EFAULT : 0;
}

void put_pipe_info(struct inode *inode, struct pipe_info *pipe)
{
	bool kill = false;
	spin_lock(&inode->i_lock);
	if (!--pipe->files) {
		inode->i_private = nullptr;
		kill = true;
	}
	spin_unlock(&inode->i_lock);
	if (kill)
		free_pipe_info(pipe);
}

int pipe_release(struct inode *inode, struct file *file)
{
	struct pipe_info *pipe = static_cast<struct pipe_info *>(file->private_data);
	mutex_lock(&pipe->mutex);
	if (file->f_mode & FM_READ)
		pipe->readers--;
	if (file->f_mode & FM_WRITE)
		pipe->writers--;
	if (!pipe->readers != !pipe->writers) {
		wake_up_interruptible_all(&pipe->rd_wait);
		wake_up_interruptible_all(&pipe->wr_wait);
	}
	mutex_unlock(&pipe->mutex);
	put_pipe_info(inode, pipe);
	return 0;
}

unsigned int pipe_poll(struct file *filp, poll_table *wait)
{
	struct pipe_info *pipe = static_cast<struct pipe_info *>(filp->private_data);
	WRITE_ONCE(pipe->poll_usage, true);
	if (filp->f_mode & FM_READ)
		poll_register_queue(filp, &pipe->rd_wait, wait);
	if (filp->f_mode & FM_WRITE)
		poll_register_queue(filp, &pipe->wr_wait, wait);
	const unsigned int head = READ_ONCE(pipe->head), tail = READ_ONCE(pipe->tail);
	unsigned int mask = 0;
	if (filp->f_mode & FM_READ) {
		if (!pipe_empty(head, tail))
			mask |= POLLIN | POLLRDNORM;
		// Writers are not counted by generation yet: a pipe without writers has hung up.
		if (!READ_ONCE(pipe->writers))
			mask |= POLLHUP;
	}
	if (filp->f_mode & FM_WRITE) {
		if (!pipe_full(head, tail, READ_ONCE(pipe->max_usage)))
			mask |= POLLOUT | POLLWRNORM;
		if (!READ_ONCE(pipe->readers))
			mask |= POLLERR;
	}
	return mask;
}

const struct file_operations pipefifo_fops = {
	.read_iter = pipe_read,
	.write_iter = pipe_write,
	.poll = pipe_poll,
	.unlocked_ioctl = pipe_ioctl,
	.release = pipe_release,
};

// Moves the buffers into a ring of slots slots; -16 when they do not fit.
int pipe_resize_ring(struct pipe_info *pipe, unsigned int nr_slots)
{
	auto *bufs = static_cast<struct pipe_buf *>(kzalloc(static_cast<size_t>(nr_slots) * sizeof(struct pipe_buf), GFP_KERNEL | __GFP_ACCOUNT));
	if (!bufs)
		return -ENOMEM;
	const unsigned int n = pipe_occupancy(pipe->head, pipe->tail);
	if (nr_slots < n) {
		kfree(bufs);
		return -EBUSY;
	}
	for (unsigned int i = 0; i < n; i++)
		bufs[i] = *buf_at(pipe, pipe->tail + i);
	kfree(pipe->bufs);
	pipe->bufs = bufs;
	pipe->ring_size = pipe->max_usage = pipe->nr_accounted = nr_slots;
	pipe->tail = 0;
	pipe->head = n;
	wake_up_interruptible(&pipe->wr_wait);
	return 0;
}

const struct super_block_operations pipefs_ops = {.statfs = simple_statfs};

int pipefs_fill_super(struct super_block *sb, struct fs_context *)
{
	sb->s_magic = PIPEFS_MAGIC;
	sb->s_op = &pipefs_ops;
	sb->s_blocksize = PIPE_PAGE_SIZE;
	sb->s_blocksize_bits = 12;
	struct inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_ino = 1;
	root->i_mode = S_IFDIR | 0600;
	root->i_op = &empty_iops;
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

int pipefs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, pipefs_fill_super); }
const struct fs_context_operations pipefs_context_ops = {.get_tree = pipefs_get_tree};
int pipefs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &pipefs_context_ops;
	return 0;
}

struct file_system_type pipe_fs_type = {
	.name = "pipefs",
	.init_fs_context = pipefs_init_fs_context,
	.kill_sb = kill_anon_super,
};

struct vfsmount *pipefs_mount(void)
{
	mutex_lock(&pipe_mnt_lock);
	if (!pipe_mnt) {
		struct vfsmount *m = kern_mount(&pipe_fs_type);
		if (!IS_ERR(m))
			pipe_mnt = m;
	}
	mutex_unlock(&pipe_mnt_lock);
	return pipe_mnt;
}

struct inode *get_pipe_inode(void)
{
	struct vfsmount *mnt = pipefs_mount();
	if (!mnt)
		return nullptr;
	struct inode *inode = new_inode_pseudo(mnt->mnt_sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	struct pipe_info *pipe = alloc_pipe_info();
	if (!pipe) {
		iput(inode);
		return nullptr;
	}
	inode->i_private = pipe;
	pipe->files = 2;
	pipe->readers = pipe->writers = 1;
	inode->i_fop = &pipefifo_fops;
	inode->i_state = INS_DIRTY_ALL;
	inode->i_mode = S_IFIFO | 0600;
	inode->i_uid = current_cred()->fsuid;
	inode->i_gid = current_cred()->fsgid;
	const struct timespec64 now = current_time(inode);
	inode->i_atime = inode->i_mtime = inode->i_ctime = now;
	return inode;
}

} // namespace

unsigned int round_pipe_size(unsigned long size)
{
	if (size > (1UL << 31))
		return 0;
	if (size < PIPE_PAGE_SIZE)
		return PIPE_PAGE_SIZE;
	return static_cast<unsigned int>(roundup_pow_of_two(size));
}

struct pipe_info *get_pipe_info(struct file *file)
{
	if (file->f_op != &pipefifo_fops)
		return nullptr;
	return static_cast<struct pipe_info *>(file->private_data);
}

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct pipe_info *pipe = get_pipe_info(file);
	if (!pipe)
		return -EBADF;
	mutex_lock(&pipe->mutex);
	long ret;
	if (cmd == F_GETPIPE_SZ) {
		ret = static_cast<long>(pipe->max_usage * PIPE_PAGE_SIZE);
	} else if (cmd == F_SETPIPE_SZ) {
		const unsigned int size = round_pipe_size(arg);
		const unsigned int slots = size / PIPE_PAGE_SIZE;
		if (!size)
			ret = -EINVAL;
		else if (slots > pipe->max_usage && size > pipe_max_size && !capable(CAP_SYS_RESOURCE))
			ret = -EPERM;
		else {
			ret = pipe_resize_ring(pipe, slots);
			if (!ret)
				ret = static_cast<long>(pipe->max_usage * PIPE_PAGE_SIZE);
		}
	} else {
		ret = -EINVAL;
	}
	mutex_unlock(&pipe->mutex);
	return ret;
}

int create_pipe_files(struct file **res, int flags)
{
	struct inode *inode = get_pipe_inode();
	if (!inode)
		return -ENFILE;
	struct pipe_info *pipe = static_cast<struct pipe_info *>(inode->i_private);
	if (flags & static_cast<int>(O_NOTIFICATION_PIPE)) {
		free_pipe_info(pipe);
		inode->i_private = nullptr;
		iput(inode);
		return -65;
	}
	const unsigned int uflags = static_cast<unsigned int>(flags);
	struct file *f = alloc_file_pseudo(inode, pipe_mnt, "", O_WRONLY | (uflags & (O_NONBLOCK | O_DIRECT)),
					   &pipefifo_fops);
	if (IS_ERR(f)) {
		free_pipe_info(pipe);
		inode->i_private = nullptr;
		iput(inode);
		return static_cast<int>(PTR_ERR(f));
	}
	f->private_data = pipe;
	struct file *r = alloc_file_clone(f, O_RDONLY | (uflags & O_NONBLOCK), &pipefifo_fops);
	if (IS_ERR(r)) {
		put_pipe_info(inode, pipe);
		fput(f);
		return static_cast<int>(PTR_ERR(r));
	}
	r->private_data = pipe;
	stream_open(inode, f);
	stream_open(inode, r);
	res[0] = r;
	res[1] = f;
	return 0;
}

namespace {

int __do_pipe_flags(int *fd, struct file **files, int flags)
{
	if (flags & ~static_cast<int>(O_CLOEXEC | O_NONBLOCK | O_DIRECT | O_NOTIFICATION_PIPE))
		return -EINVAL;
	int error = create_pipe_files(files, flags);
	if (error)
		return error;
	error = get_unused_fd_flags(static_cast<unsigned int>(flags));
	if (error < 0)
		goto err_read_pipe;
	fd[0] = error;
	error = get_unused_fd_flags(static_cast<unsigned int>(flags));
	if (error < 0)
		goto err_fdr;
	fd[1] = error;
	files[0]->f_mode |= FM_NOWAIT;
	files[1]->f_mode |= FM_NOWAIT;
	return 0;
err_fdr:
	put_unused_fd(static_cast<unsigned int>(fd[0]));
err_read_pipe:
	fput(files[0]);
	fput(files[1]);
	return error;
}

int do_pipe2(int __user *fildes, int flags)
{
	struct file *files[2];
	int fd[2];
	int error = __do_pipe_flags(fd, files, flags);
	if (!error) {
		if (copy_to_user(fildes, fd, sizeof(fd))) {
			fput(files[0]);
			fput(files[1]);
			put_unused_fd(static_cast<unsigned int>(fd[0]));
			put_unused_fd(static_cast<unsigned int>(fd[1]));
			error = -EFAULT;
		} else {
			fd_install(static_cast<unsigned int>(fd[0]), files[0]);
			fd_install(static_cast<unsigned int>(fd[1]), files[1]);
		}
	}
	return error;
}

} // namespace

int do_pipe_flags(int *fd, int flags)
{
	struct file *files[2];
	const int error = __do_pipe_flags(fd, files, flags);
	if (!error) {
		fd_install(static_cast<unsigned int>(fd[0]), files[0]);
		fd_install(static_cast<unsigned int>(fd[1]), files[1]);
	}
	return error;
}

long __ia32_sys_pipe2(const struct pt_regs *regs)
{
	return do_pipe2(reinterpret_cast<int __user *>(regs->bx), static_cast<int>(regs->cx));
}

long __ia32_sys_pipe(const struct pt_regs *regs) { return do_pipe2(reinterpret_cast<int __user *>(regs->bx), 0); }
