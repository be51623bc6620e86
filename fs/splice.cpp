// splice, tee and vmsplice: data between files and pipes through the pipe
// ring. Between pipes whole buffer records move; tee shares pages by
// reference; file sides read into fresh pipe pages and write the pipe's
// buffers with one vectored write per batch.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fsnotify.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/page_alloc.h>
#include <kavro/pipe_fs.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/splice.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {

void wakeup_pipe_readers(struct pipe_info *pipe) { wake_up_interruptible(&pipe->rd_wait); }
void wakeup_pipe_writers(struct pipe_info *pipe) { wake_up_interruptible(&pipe->wr_wait); }

void pipe_clear_nowait(struct file *file) { __atomic_and_fetch(&file->f_mode, ~FM_NOWAIT, __ATOMIC_RELAXED); }

unsigned int free_slots(struct pipe_info *pipe)
{
	const unsigned int used = pipe_occupancy(pipe->head, pipe->tail);
	return used >= pipe->max_usage ? 0 : pipe->max_usage - used;
}

// Waits for room in a locked pipe.
int wait_for_space(struct pipe_info *pipe, unsigned int flags)
{
	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			return -EPIPE;
		}
		if (!pipe_full(pipe->head, pipe->tail, pipe->max_usage))
			return 0;
		if (flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		pipe_wait_writable(pipe);
	}
}

// Waits until the input pipe has data or no writers.
int ipipe_prep(struct pipe_info *pipe, unsigned int flags)
{
	if (!pipe_empty(READ_ONCE(pipe->head), READ_ONCE(pipe->tail)))
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (pipe_empty(pipe->head, pipe->tail)) {
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!pipe->writers)
			break;
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		pipe_wait_readable(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

// Waits until the output pipe has room.
int opipe_prep(struct pipe_info *pipe, unsigned int flags)
{
	if (!pipe_full(READ_ONCE(pipe->head), READ_ONCE(pipe->tail), READ_ONCE(pipe->max_usage)))
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			ret = -EPIPE;
			break;
		}
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		pipe_wait_writable(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

// Whether a buffer is ready at the read position of a locked pipe: 1, or 0
// at the end of data, or an error.
int splice_from_pipe_next(struct pipe_info *pipe, struct splice_desc *sd)
{
	if (signal_pending(current))
		return -ERESTARTSYS;
	for (;;) {
		while (pipe_empty(pipe->head, pipe->tail)) {
			if (!pipe->writers)
				return 0;
			if (sd->num_spliced)
				return 0;
			if (sd->flags & SPLICE_F_NONBLOCK)
				return -EAGAIN;
			if (signal_pending(current))
				return -ERESTARTSYS;
			if (sd->need_wakeup) {
				wakeup_pipe_writers(pipe);
				sd->need_wakeup = false;
			}
			pipe_wait_readable(pipe);
		}
		struct pipe_buf *buf = pipe_buf_at(pipe, pipe->tail);
		if (buf->len)
			return 1;
		pipe_buf_release(pipe, buf);
		pipe->tail++;
	}
}

// Takes an emptied buffer off the ring.
void consume_buf(struct pipe_info *pipe, struct pipe_buf *buf, struct splice_desc *sd)
{
	pipe_buf_release(pipe, buf);
	pipe->tail++;
	if (pipe->files)
		sd->need_wakeup = true;
}

int pipe_to_user(struct pipe_info *, struct pipe_buf *buf, struct splice_desc *sd)
{
	auto *to = static_cast<struct iov_iter *>(sd->u.data);
	const size_t n = _copy_to_iter(buf->page + buf->offset, sd->len, to);
	return n == sd->len ? static_cast<int>(n) : -EFAULT;
}

void report_modify_access(struct file *out, struct file *in)
{
	fsnotify_modify(out);
	fsnotify_access(in);
}

// A copy of a buffer record for another pipe, with its own reference.
bool share_buf(struct pipe_info *ipipe, struct pipe_buf *ibuf, struct pipe_buf *obuf, size_t len)
{
	if (!ibuf->ops->get || !ibuf->ops->get(ipipe, ibuf))
		return false;
	*obuf = *ibuf;
	obuf->flags &= ~(PIPE_BUF_FLAG_GIFT | PIPE_BUF_FLAG_CAN_MERGE);
	if (obuf->len > len)
		obuf->len = static_cast<unsigned int>(len);
	return true;
}

long splice_pipe_to_pipe(struct pipe_info *ipipe, struct pipe_info *opipe, size_t len, unsigned int flags)
{
	long ret;
	bool input_wakeup = false;
retry:
	ret = ipipe_prep(ipipe, flags);
	if (ret)
		return ret;
	ret = opipe_prep(opipe, flags);
	if (ret)
		return ret;
	pipe_double_lock(ipipe, opipe);
	for (;;) {
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (pipe_empty(ipipe->head, ipipe->tail) && !ipipe->writers)
			break;
		if (pipe_empty(ipipe->head, ipipe->tail) || pipe_full(opipe->head, opipe->tail, opipe->max_usage)) {
			if (ret)
				break;
			if (flags & SPLICE_F_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			pipe_unlock(ipipe);
			pipe_unlock(opipe);
			goto retry;
		}
		struct pipe_buf *ibuf = pipe_buf_at(ipipe, ipipe->tail);
		struct pipe_buf *obuf = pipe_buf_at(opipe, opipe->head);
		if (len >= ibuf->len) {
			// The whole record moves.
			*obuf = *ibuf;
			ibuf->ops = nullptr;
			ibuf->page = nullptr;
			ipipe->tail++;
			input_wakeup = true;
		} else {
			if (!share_buf(ipipe, ibuf, obuf, len)) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ibuf->offset += obuf->len;
			ibuf->len -= obuf->len;
		}
		opipe->head++;
		ret += obuf->len;
		len -= obuf->len;
		if (!len)
			break;
	}
	pipe_unlock(ipipe);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	if (input_wakeup)
		wakeup_pipe_writers(ipipe);
	return ret;
}

long link_pipe(struct pipe_info *ipipe, struct pipe_info *opipe, size_t len, unsigned int flags)
{
	long ret = 0;
	pipe_double_lock(ipipe, opipe);
	for (unsigned int i_tail = ipipe->tail;;) {
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (i_tail == ipipe->head || pipe_full(opipe->head, opipe->tail, opipe->max_usage))
			break;
		struct pipe_buf *ibuf = pipe_buf_at(ipipe, i_tail);
		struct pipe_buf *obuf = pipe_buf_at(opipe, opipe->head);
		if (!share_buf(ipipe, ibuf, obuf, len)) {
			if (!ret)
				ret = -EFAULT;
			break;
		}
		opipe->head++;
		i_tail++;
		ret += obuf->len;
		len -= obuf->len;
		if (!len)
			break;
	}
	pipe_unlock(ipipe);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags)
{
	struct pipe_info *ipipe = get_pipe_info(in), *opipe = get_pipe_info(out);
	if (!(in->f_mode & FM_READ) || !(out->f_mode & FM_WRITE))
		return -EBADF;
	if (!ipipe || !opipe || ipipe == opipe)
		return -EINVAL;
	if ((in->f_flags | out->f_flags) & O_NONBLOCK)
		flags |= SPLICE_F_NONBLOCK;
	long ret = ipipe_prep(ipipe, flags);
	if (!ret)
		ret = opipe_prep(opipe, flags);
	if (!ret)
		ret = link_pipe(ipipe, opipe, len, flags);
	if (ret > 0)
		report_modify_access(out, in);
	return ret;
}

// The data that vmsplice gives a pipe is copied into pipe pages.
long vmsplice_to_pipe(struct file *file, struct iov_iter *iter, unsigned int flags)
{
	struct pipe_info *pipe = get_pipe_info(file);
	if (!pipe)
		return -EBADF;
	pipe_clear_nowait(file);
	const unsigned int buf_flags = (flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
	long ret = 0;
	pipe_lock(pipe);
	long err = wait_for_space(pipe, flags);
	while (!err && iov_iter_count(iter)) {
		char *page = pipe_new_page(pipe);
		if (!page) {
			err = -ENOMEM;
			break;
		}
		const size_t want = iov_iter_count(iter) < PIPE_PAGE_SIZE ? iov_iter_count(iter) : PIPE_PAGE_SIZE;
		const size_t got = _copy_from_iter(page, want, iter);
		struct pipe_buf buf = {page, 0, static_cast<unsigned int>(got), &anon_pipe_buf_ops, buf_flags, 0};
		if (!got) {
			pipe_buf_release(pipe, &buf);
			err = -EFAULT;
			break;
		}
		const ssize_t added = add_to_pipe(pipe, &buf);
		if (added < 0) {
			iov_iter_revert(iter, got);
			err = added;
			break;
		}
		ret += added;
		if (got < want) {
			err = -EFAULT;
			break;
		}
	}
	pipe_unlock(pipe);
	if (ret > 0) {
		wakeup_pipe_readers(pipe);
		fsnotify_modify(file);
		return ret;
	}
	return err;
}

long vmsplice_to_user(struct file *file, struct iov_iter *iter, unsigned int flags)
{
	struct pipe_info *pipe = get_pipe_info(file);
	if (!pipe)
		return -EBADF;
	pipe_clear_nowait(file);
	struct splice_desc sd = {};
	sd.total_len = iov_iter_count(iter);
	sd.flags = flags;
	sd.u.data = iter;
	long ret = 0;
	if (sd.total_len) {
		pipe_lock(pipe);
		ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
		pipe_unlock(pipe);
	}
	if (ret > 0)
		fsnotify_access(file);
	return ret;
}

int copy_in_offset(const s64 __user *uoff, s64 *off)
{
	return copy_from_user(off, uoff, sizeof(*off)) ? -EFAULT : 0;
}

} // namespace

ssize_t add_to_pipe(struct pipe_info *pipe, struct pipe_buf *buf)
{
	ssize_t ret;
	if (!pipe->readers) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
	} else if (pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
		ret = -EAGAIN;
	} else {
		*pipe_buf_at(pipe, pipe->head) = *buf;
		pipe->head++;
		return buf->len;
	}
	pipe_buf_release(pipe, buf);
	return ret;
}

ssize_t __splice_from_pipe(struct pipe_info *pipe, struct splice_desc *sd, splice_actor actor)
{
	int ret;
	sd->num_spliced = 0;
	sd->need_wakeup = false;
	for (;;) {
		cond_resched();
		ret = splice_from_pipe_next(pipe, sd);
		if (ret <= 0)
			break;
		while (!pipe_empty(pipe->head, pipe->tail)) {
			struct pipe_buf *buf = pipe_buf_at(pipe, pipe->tail);
			sd->len = buf->len < sd->total_len ? buf->len : static_cast<unsigned int>(sd->total_len);
			ret = pipe_buf_confirm(pipe, buf);
			if (ret) {
				if (ret == -ENODATA)
					ret = 0;
				goto done;
			}
			ret = actor(pipe, buf, sd);
			if (ret <= 0)
				goto done;
			buf->offset += static_cast<unsigned int>(ret);
			buf->len -= static_cast<unsigned int>(ret);
			sd->num_spliced += static_cast<size_t>(ret);
			sd->len -= static_cast<unsigned int>(ret);
			sd->pos += ret;
			sd->total_len -= static_cast<size_t>(ret);
			if (!buf->len)
				consume_buf(pipe, buf, sd);
			if (!sd->total_len)
				goto done;
		}
	}
done:
	if (sd->need_wakeup)
		wakeup_pipe_writers(pipe);
	return sd->num_spliced ? static_cast<ssize_t>(sd->num_spliced) : ret;
}

ssize_t splice_from_pipe(struct pipe_info *pipe, struct file *out, s64 *ppos, size_t len, unsigned int flags,
			 splice_actor actor)
{
	struct splice_desc sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	pipe_lock(pipe);
	const ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
	pipe_unlock(pipe);
	if (ret > 0)
		*ppos = sd.pos;
	return ret;
}

ssize_t iter_file_splice_write(struct pipe_info *pipe, struct file *out, s64 *ppos, size_t len, unsigned int flags)
{
	if (!out->f_op || !out->f_op->write_iter)
		return -EINVAL;
	struct splice_desc sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	unsigned int nbufs = pipe->max_usage;
	auto *vec = static_cast<struct kvec *>(kzalloc(nbufs * sizeof(struct kvec), GFP_KERNEL));
	if (!vec)
		return -ENOMEM;
	ssize_t ret = 0;
	pipe_lock(pipe);
	while (sd.total_len) {
		ret = splice_from_pipe_next(pipe, &sd);
		if (ret <= 0)
			break;
		if (nbufs < pipe->max_usage) {
			kfree(vec);
			nbufs = pipe->max_usage;
			vec = static_cast<struct kvec *>(kzalloc(nbufs * sizeof(struct kvec), GFP_KERNEL));
			if (!vec) {
				ret = -ENOMEM;
				break;
			}
		}
		size_t left = sd.total_len;
		unsigned int n = 0;
		for (unsigned int tail = pipe->tail; left && tail != pipe->head && n < nbufs; tail++) {
			struct pipe_buf *buf = pipe_buf_at(pipe, tail);
			if (!buf->len)
				continue;
			ret = pipe_buf_confirm(pipe, buf);
			if (ret) {
				if (ret == -ENODATA)
					ret = 0;
				goto done;
			}
			const size_t this_len = buf->len < left ? buf->len : left;
			vec[n].iov_base = buf->page + buf->offset;
			vec[n].iov_len = this_len;
			n++;
			left -= this_len;
		}
		struct iov_iter from;
		iov_iter_kvec(&from, ITER_SOURCE, vec, n, sd.total_len - left);
		struct kiocb kiocb = {out, sd.pos, static_cast<int>(out->f_iocb_flags)};
		ret = out->f_op->write_iter(&kiocb, &from);
		if (ret <= 0)
			break;
		if (static_cast<size_t>(ret) > sd.total_len - left)
			pr_warn_once("Splice Exceeded! ret=%zd tot=%zu left=%zu\n", ret, sd.total_len, left);
		sd.num_spliced += static_cast<size_t>(ret);
		sd.total_len -= static_cast<size_t>(ret);
		sd.pos = kiocb.ki_pos;
		*ppos = sd.pos;
		// Consume what was written.
		for (unsigned int tail = pipe->tail; ret; tail++) {
			struct pipe_buf *buf = pipe_buf_at(pipe, tail);
			if (static_cast<size_t>(ret) >= buf->len) {
				ret -= buf->len;
				buf->len = 0;
				consume_buf(pipe, buf, &sd);
				continue;
			}
			buf->offset += static_cast<unsigned int>(ret);
			buf->len -= static_cast<unsigned int>(ret);
			break;
		}
	}
done:
	kfree(vec);
	if (sd.need_wakeup)
		wakeup_pipe_writers(pipe);
	pipe_unlock(pipe);
	return sd.num_spliced ? static_cast<ssize_t>(sd.num_spliced) : ret;
}

ssize_t copy_splice_read(struct file *in, s64 *ppos, struct pipe_info *pipe, size_t len, unsigned int flags)
{
	const unsigned int room = free_slots(pipe);
	size_t npages = (len + PIPE_PAGE_SIZE - 1) / PIPE_PAGE_SIZE;
	if (npages > room)
		npages = room;
	if (len > npages * PIPE_PAGE_SIZE)
		len = npages * PIPE_PAGE_SIZE;
	if (!npages)
		return 0;
	auto *vec = static_cast<struct kvec *>(kzalloc(npages * sizeof(struct kvec), GFP_KERNEL));
	if (!vec)
		return -ENOMEM;
	size_t got = 0;
	for (; got < npages; got++) {
		char *page = pipe_new_page(pipe);
		if (!page)
			break;
		vec[got].iov_base = page;
		vec[got].iov_len = PIPE_PAGE_SIZE;
	}
	if (!got) {
		kfree(vec);
		return -ENOMEM;
	}
	if (len > got * PIPE_PAGE_SIZE)
		len = got * PIPE_PAGE_SIZE;
	struct iov_iter to;
	iov_iter_kvec(&to, ITER_DEST, vec, got, len);
	struct kiocb kiocb = {in, *ppos, static_cast<int>(in->f_iocb_flags)};
	ssize_t ret = in->f_op->read_iter(&kiocb, &to);
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	if (ret == -EFAULT)
		ret = -EAGAIN;
	size_t remain = ret > 0 ? static_cast<size_t>(ret) : 0;
	for (size_t i = 0; i < got; i++) {
		char *page = static_cast<char *>(vec[i].iov_base);
		if (!remain) {
			free_pages(reinterpret_cast<unsigned long>(page), 0);
			continue;
		}
		const unsigned int this_len = remain < PIPE_PAGE_SIZE ? static_cast<unsigned int>(remain) : PIPE_PAGE_SIZE;
		struct pipe_buf *buf = pipe_buf_at(pipe, pipe->head);
		*buf = {page, 0, this_len, &anon_pipe_buf_ops, 0, 0};
		pipe->head++;
		remain -= this_len;
	}
	kfree(vec);
	return ret;
}

ssize_t do_splice_read(struct file *in, s64 *ppos, struct pipe_info *pipe, size_t len, unsigned int flags)
{
	if (!(in->f_mode & FM_READ))
		return -EBADF;
	if (!len)
		return 0;
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	const size_t room = static_cast<size_t>(free_slots(pipe)) * PIPE_PAGE_SIZE;
	if (len > room)
		len = room;
	if (!in->f_op || !in->f_op->splice_read)
		return -EINVAL;
	if (in->f_flags & O_DIRECT)
		return copy_splice_read(in, ppos, pipe, len, flags);
	return in->f_op->splice_read(in, ppos, pipe, len, flags);
}

ssize_t vfs_splice_read(struct file *in, s64 *ppos, struct pipe_info *pipe, size_t len, unsigned int flags)
{
	const int ret = rw_verify_area(READ, in, ppos, len);
	if (ret < 0)
		return ret;
	return do_splice_read(in, ppos, pipe, len, flags);
}

ssize_t splice_file_to_pipe(struct file *in, struct pipe_info *opipe, s64 *offset, size_t len, unsigned int flags)
{
	pipe_lock(opipe);
	ssize_t ret = wait_for_space(opipe, flags);
	if (!ret)
		ret = do_splice_read(in, offset, opipe, len, flags);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

long do_splice(struct file *in, s64 *off_in, struct file *out, s64 *off_out, size_t len, unsigned int flags)
{
	if (!(in->f_mode & FM_READ) || !(out->f_mode & FM_WRITE))
		return -EBADF;
	struct pipe_info *ipipe = get_pipe_info(in), *opipe = get_pipe_info(out);
	long ret;
	if (ipipe && opipe) {
		if (off_in || off_out)
			return -ESPIPE;
		if (ipipe == opipe)
			return -EINVAL;
		if ((in->f_flags | out->f_flags) & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		ret = splice_pipe_to_pipe(ipipe, opipe, len, flags);
	} else if (ipipe) {
		if (off_in)
			return -ESPIPE;
		s64 offset;
		if (off_out) {
			if (!(out->f_mode & FM_PWRITE))
				return -EINVAL;
			offset = *off_out;
		} else {
			offset = out->f_pos;
		}
		if (out->f_flags & O_APPEND)
			return -EINVAL;
		ret = rw_verify_area(WRITE, out, &offset, len);
		if (ret < 0)
			return ret;
		if (in->f_flags & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		if (!out->f_op || !out->f_op->splice_write)
			return -EINVAL;
		ret = out->f_op->splice_write(ipipe, out, &offset, len, flags);
		if (!off_out)
			out->f_pos = offset;
		else
			*off_out = offset;
	} else if (opipe) {
		if (off_out)
			return -ESPIPE;
		s64 offset;
		if (off_in) {
			if (!(in->f_mode & FM_PREAD))
				return -EINVAL;
			offset = *off_in;
		} else {
			offset = in->f_pos;
		}
		ret = rw_verify_area(READ, in, &offset, len);
		if (ret < 0)
			return ret;
		if (out->f_flags & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		ret = splice_file_to_pipe(in, opipe, &offset, len, flags);
		if (!off_in)
			in->f_pos = offset;
		else
			*off_in = offset;
	} else {
		return -EINVAL;
	}
	if (ret > 0)
		report_modify_access(out, in);
	return ret;
}

long __ia32_sys_splice(const struct pt_regs *regs)
{
	auto *uoff_in = reinterpret_cast<s64 __user *>(regs->cx);
	auto *uoff_out = reinterpret_cast<s64 __user *>(regs->si);
	const size_t len = static_cast<size_t>(regs->di);
	const unsigned int flags = static_cast<unsigned int>(regs->bp);
	if (!len)
		return 0;
	if (flags & ~SPLICE_F_ALL)
		return -EINVAL;
	struct fd in = fdget(static_cast<unsigned int>(regs->bx));
	if (fd_empty(in))
		return -EBADF;
	struct fd out = fdget(static_cast<unsigned int>(regs->dx));
	if (fd_empty(out)) {
		fdput(in);
		return -EBADF;
	}
	struct file *fin = fd_file(in), *fout = fd_file(out);
	long ret;
	s64 off_in = 0, off_out = 0;
	struct pipe_info *ipipe = get_pipe_info(fin), *opipe = get_pipe_info(fout);
	if ((ipipe && uoff_in) || (opipe && uoff_out)) {
		ret = -ESPIPE;
		goto out;
	}
	if (ipipe)
		pipe_clear_nowait(fin);
	if (opipe)
		pipe_clear_nowait(fout);
	if ((uoff_in && (ret = copy_in_offset(uoff_in, &off_in))) ||
	    (uoff_out && (ret = copy_in_offset(uoff_out, &off_out))))
		goto out;
	ret = do_splice(fin, uoff_in ? &off_in : nullptr, fout, uoff_out ? &off_out : nullptr, len, flags);
	if (ret >= 0) {
		if (uoff_out && copy_to_user(uoff_out, &off_out, sizeof(off_out)))
			ret = -EFAULT;
		else if (uoff_in && copy_to_user(uoff_in, &off_in, sizeof(off_in)))
			ret = -EFAULT;
	}
out:
	fdput(out);
	fdput(in);
	return ret;
}

long __ia32_sys_tee(const struct pt_regs *regs)
{
	const size_t len = static_cast<size_t>(regs->dx);
	const unsigned int flags = static_cast<unsigned int>(regs->si);
	if (flags & ~SPLICE_F_ALL)
		return -EINVAL;
	if (!len)
		return 0;
	struct fd in = fdget(static_cast<unsigned int>(regs->bx));
	if (fd_empty(in))
		return -EBADF;
	struct fd out = fdget(static_cast<unsigned int>(regs->cx));
	long ret = -EBADF;
	if (!fd_empty(out)) {
		ret = do_tee(fd_file(in), fd_file(out), len, flags);
		fdput(out);
	}
	fdput(in);
	return ret;
}

long __ia32_sys_vmsplice(const struct pt_regs *regs)
{
	const auto *uiov = reinterpret_cast<const struct iovec __user *>(regs->cx);
	const unsigned int nr_segs = static_cast<unsigned int>(regs->dx);
	const unsigned int flags = static_cast<unsigned int>(regs->si);
	if (flags & ~SPLICE_F_ALL)
		return -EINVAL;
	struct fd f = fdget(static_cast<unsigned int>(regs->bx));
	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	int type;
	long ret;
	if (file->f_mode & FM_WRITE) {
		type = ITER_SOURCE;
	} else if (file->f_mode & FM_READ) {
		type = ITER_DEST;
	} else {
		fdput(f);
		return -EBADF;
	}
	struct iovec fast[UIO_FASTIOV];
	struct iovec *iov = fast;
	struct iov_iter iter;
	ret = import_iovec(type, uiov, nr_segs, UIO_FASTIOV, &iov, &iter);
	if (ret >= 0) {
		if (!iov_iter_count(&iter))
			ret = 0;
		else if (type == ITER_SOURCE)
			ret = vmsplice_to_pipe(file, &iter, flags);
		else
			ret = vmsplice_to_user(file, &iter, flags);
		kfree(iov);
	}
	fdput(f);
	return ret;
}
