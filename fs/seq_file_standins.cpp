// Reading the pseudo files that other subsystems make before the seq_file
// core and the file-system library exist. Every definition is weak, so the
// real one replaces it when it is linked in.
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/mutex.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/uaccess.h>
#include <x86/page.h>

namespace {
// A walk whose text outgrows this is refused rather than retried.
constexpr u32 SEQ_BUF_MAX = PAGE_SIZE << 8;

// Prints every record into m's buffer from the start; 0 with the whole text
// in it, 1 when the buffer overflowed, or a negative error.
int seq_fill(struct seq_file *m)
{
	s64 pos = 0;
	int err = 0;
	m->count = 0;
	void *v = m->op->start(m, &pos);
	while (v && !IS_ERR(v)) {
		const u32 before = m->count;
		err = m->op->show(m, v);
		if (err < 0)
			break;
		if (m->count >= m->size)
			break;
		// A positive result drops what the record printed.
		if (err > 0)
			m->count = before;
		err = 0;
		v = m->op->next(m, v, &pos);
	}
	m->op->stop(m, v);
	if (IS_ERR(v))
		return static_cast<int>(PTR_ERR(v));
	if (err < 0)
		return err;
	return m->count >= m->size ? 1 : 0;
}
} // namespace

// Stand-in until the seq_file core exists: the walk's state is a zeroed seq_file with no buffer yet.
__weak int seq_open(struct file *file, const struct seq_file_operations *op)
{
	auto *m = static_cast<struct seq_file *>(kzalloc(sizeof(struct seq_file), GFP_KERNEL));
	if (!m)
		return -ENOMEM;
	mutex_init(&m->lock);
	m->op = op;
	m->file = file;
	file->private_data = m;
	return 0;
}

// Stand-in until the seq_file core exists: every read runs the whole walk into a buffer big enough and copies out the part at *pos.
__weak ssize_t seq_read(struct file *file, char __user *buf, size_t size, s64 *pos)
{
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	if (*pos < 0)
		return -EINVAL;
	mutex_lock(&m->lock);
	int err;
	for (;;) {
		if (!m->buf) {
			m->size = m->size ? m->size : PAGE_SIZE;
			m->buf = static_cast<char *>(kmalloc(m->size, GFP_KERNEL));
			if (!m->buf) {
				m->size = 0;
				err = -ENOMEM;
				break;
			}
		}
		err = seq_fill(m);
		if (err <= 0)
			break;
		kfree(m->buf);
		m->buf = nullptr;
		m->count = 0;
		if (m->size >= SEQ_BUF_MAX) {
			m->size = 0;
			err = -ENOMEM;
			break;
		}
		m->size *= 2;
	}
	ssize_t ret = err;
	if (!err) {
		ret = static_cast<ssize_t>(simple_read_from_buffer(buf, size, pos, m->buf, m->count));
		if (ret >= 0)
			m->read_pos = *pos;
	}
	mutex_unlock(&m->lock);
	return ret;
}

// Stand-in until the seq_file core exists: seeks from the start or the current position; a negative result is refused.
__weak s64 seq_lseek(struct file *file, s64 offset, int whence)
{
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	if (whence == SEEK_CUR)
		offset += file->f_pos;
	else if (whence != SEEK_SET)
		return -EINVAL;
	if (offset < 0)
		return -EINVAL;
	mutex_lock(&m->lock);
	file->f_pos = offset;
	m->read_pos = offset;
	mutex_unlock(&m->lock);
	return offset;
}

// Stand-in until the seq_file core exists: frees the buffer and the seq_file.
__weak int seq_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	kfree(m->buf);
	kfree(m);
	file->private_data = nullptr;
	return 0;
}

// Stand-in until the file-system library exists: copies the part of the kernel buffer at *pos.
__weak ssize_t simple_read_from_buffer(void __user *to, size_t count, s64 *pos, const void *from, size_t available)
{
	const s64 p = *pos;
	if (p < 0)
		return -EINVAL;
	if (p >= static_cast<s64>(available) || !count)
		return 0;
	const size_t left = available - static_cast<size_t>(p);
	if (count > left)
		count = left;
	const unsigned long missed = copy_to_user(to, static_cast<const char *>(from) + p, count);
	if (missed == count)
		return -EFAULT;
	count -= missed;
	*pos = p + static_cast<s64>(count);
	return static_cast<ssize_t>(count);
}
