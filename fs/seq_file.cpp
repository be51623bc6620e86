// Sequence files: text made record by record on demand, with reads at any
// position replaying the walk, and the printing functions producers use.
#include <kavro/cpumask.h>
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/hex.h>
#include <kavro/init.h>
#include <kavro/list.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/rcupdate.h>
#include <kavro/read_write.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>
#include <kavro/uio.h>
#include <x86/page.h>

#include "../kernel/init/init_steps.h"

namespace {
struct kmem_cache *seq_file_cache;

// Buffers larger than the largest transfer are refused.
constexpr size_t SEQ_BUF_LIMIT = MAX_RW_COUNT;

void *seq_buf_alloc(size_t size)
{
	if (size > SEQ_BUF_LIMIT)
		return nullptr;
	return kvmalloc_node(size, GFP_KERNEL | __GFP_ACCOUNT, -1);
}

void seq_set_overflow(struct seq_file *m) { m->count = m->size; }

// Frees the buffer and makes one twice as large; -ENOMEM when that fails.
int seq_grow(struct seq_file *m)
{
	kvfree(m->buf);
	m->count = 0;
	m->size <<= 1;
	m->buf = static_cast<char *>(seq_buf_alloc(m->size));
	return m->buf ? 0 : -ENOMEM;
}

// Replays the walk from the first record up to byte offset, leaving the
// rest of the record that holds offset in the buffer. -EAGAIN when the
// buffer had to grow (try again).
int traverse(struct seq_file *m, s64 offset)
{
	s64 pos = 0;
	int error = 0;
	void *p;

	m->index = 0;
	m->count = m->from = 0;
	if (!offset)
		return 0;
	if (!m->buf) {
		m->size = PAGE_SIZE;
		m->buf = static_cast<char *>(seq_buf_alloc(PAGE_SIZE));
		if (!m->buf)
			return -ENOMEM;
	}
	p = m->op->start(m, &m->index);
	while (p) {
		error = static_cast<int>(PTR_ERR(p));
		if (IS_ERR(p))
			break;
		error = m->op->show(m, p);
		if (error < 0)
			break;
		if (error) {
			error = 0;
			m->count = 0;
		}
		if (seq_has_overflowed(m)) {
			m->op->stop(m, p);
			return seq_grow(m) ?: -EAGAIN;
		}
		p = m->op->next(m, p, &m->index);
		if (pos + m->count > offset) {
			m->from = static_cast<u32>(offset - pos);
			m->count -= m->from;
			break;
		}
		pos += m->count;
		m->count = 0;
		if (pos == offset)
			break;
	}
	m->op->stop(m, p);
	return error;
}

DEFINE_RATELIMIT_STATE(buggy_next_rs, 5 * HZ, 10);

void *single_start(struct seq_file *, s64 *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
void *single_next(struct seq_file *, void *, s64 *pos)
{
	++*pos;
	return nullptr;
}
void single_stop(struct seq_file *, void *) {}

// Writes the delimiter of a number: nothing, one character or a string.
void put_delimiter(struct seq_file *m, const char *delimiter)
{
	if (!delimiter || !delimiter[0])
		return;
	if (!delimiter[1])
		seq_putc(m, delimiter[0]);
	else
		__seq_puts(m, delimiter);
}
} // namespace

void seq_file_init(void)
{
	seq_file_cache = kmem_cache_create("seq_file", sizeof(struct seq_file), 0, SLAB_PANIC, nullptr);
}

int seq_open(struct file *file, const struct seq_file_operations *op)
{
	WARN_ON(file->private_data);
	auto *p = static_cast<struct seq_file *>(kmem_cache_zalloc(seq_file_cache, GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	file->private_data = p;
	mutex_init(&p->lock);
	p->op = op;
	p->file = file;
	// A sequence file is read by replaying its walk: positional writes
	// make no sense on it.
	file->f_mode &= ~FM_PWRITE;
	return 0;
}

ssize_t seq_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct seq_file *m = static_cast<struct seq_file *>(iocb->ki_filp->private_data);
	size_t copied = 0;
	size_t n;
	void *p;
	int err = 0;

	if (!iov_iter_count(iter))
		return 0;

	mutex_lock(&m->lock);

	// A read from the start always restarts the walk.
	if (iocb->ki_pos == 0) {
		m->index = 0;
		m->count = 0;
	}

	// Someone moved the position (pread, or a seek that failed): replay.
	if (iocb->ki_pos != m->read_pos) {
		while ((err = traverse(m, iocb->ki_pos)) == -EAGAIN)
			;
		if (err) {
			m->read_pos = 0;
			m->index = 0;
			m->count = 0;
			goto done;
		}
		m->read_pos = iocb->ki_pos;
	}

	if (!m->buf) {
		m->size = PAGE_SIZE;
		m->buf = static_cast<char *>(seq_buf_alloc(PAGE_SIZE));
		if (!m->buf) {
			err = -ENOMEM;
			goto done;
		}
	}

	// What the last read left over goes first.
	if (m->count) {
		n = _copy_to_iter(m->buf + m->from, m->count, iter);
		m->count -= static_cast<u32>(n);
		m->from += static_cast<u32>(n);
		copied += n;
		if (m->count) // the destination is full or faulted
			goto done;
	}

	// Get one non-empty record into the buffer.
	m->from = 0;
	p = m->op->start(m, &m->index);
	for (;;) {
		err = static_cast<int>(PTR_ERR(p));
		if (!p || IS_ERR(p))
			break;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (err > 0)
			m->count = 0;
		if (!m->count) {
			p = m->op->next(m, p, &m->index);
			continue;
		}
		if (!seq_has_overflowed(m))
			goto fill;
		// The record did not fit: print it again into a buffer twice the size.
		m->op->stop(m, p);
		if (seq_grow(m)) {
			err = -ENOMEM;
			goto done;
		}
		p = m->op->start(m, &m->index);
	}
	// Nothing more, or an error.
	m->op->stop(m, p);
	m->count = 0;
	goto done;
fill:
	// Add whole records while the destination can take more.
	for (;;) {
		const u32 offs = m->count;
		const s64 pos = m->index;

		p = m->op->next(m, p, &m->index);
		if (pos == m->index) {
			if (__ratelimit(&buggy_next_rs))
				pr_info("seq_file: buggy .next function %ps did not update position index\n",
					m->op->next);
			m->index++;
		}
		if (!p || IS_ERR(p))
			break;
		if (m->count >= iov_iter_count(iter))
			break;
		err = m->op->show(m, p);
		if (err > 0) { // the record is skipped
			m->count = offs;
		} else if (err || seq_has_overflowed(m)) {
			m->count = offs;
			break;
		}
	}
	m->op->stop(m, p);
	n = _copy_to_iter(m->buf, m->count, iter);
	copied += n;
	m->count -= static_cast<u32>(n);
	m->from = static_cast<u32>(n);
done:
	if (!copied) {
		copied = m->count ? static_cast<size_t>(-EFAULT) : static_cast<size_t>(err);
	} else {
		iocb->ki_pos += static_cast<s64>(copied);
		m->read_pos += static_cast<s64>(copied);
	}
	mutex_unlock(&m->lock);
	return static_cast<ssize_t>(copied);
}

ssize_t seq_read(struct file *file, char __user *buf, size_t size, s64 *ppos)
{
	struct iov_iter iter;
	struct kiocb kiocb = {};

	kiocb.ki_filp = file;
	kiocb.ki_flags = static_cast<int>(file->f_iocb_flags);
	kiocb.ki_pos = *ppos;
	const int err = import_ubuf(ITER_DEST, buf, size, &iter);
	if (err)
		return err;
	const ssize_t ret = seq_read_iter(&kiocb, &iter);
	*ppos = kiocb.ki_pos;
	return ret;
}

s64 seq_lseek(struct file *file, s64 offset, int whence)
{
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	s64 retval = -EINVAL;

	mutex_lock(&m->lock);
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset < 0)
			break;
		retval = offset;
		if (offset != m->read_pos) {
			while ((retval = traverse(m, offset)) == -EAGAIN)
				;
			if (retval) {
				// Start afresh from the beginning on the next read.
				file->f_pos = 0;
				m->read_pos = 0;
				m->index = 0;
				m->count = 0;
			} else {
				m->read_pos = offset;
				retval = file->f_pos = offset;
			}
		} else {
			file->f_pos = offset;
		}
		break;
	default:
		break;
	}
	mutex_unlock(&m->lock);
	return retval;
}

int seq_release(struct inode *, struct file *file)
{
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	kvfree(m->buf);
	kmem_cache_free(seq_file_cache, m);
	file->private_data = nullptr;
	return 0;
}

void *__seq_open_private(struct file *f, const struct seq_file_operations *ops, int psize)
{
	void *priv = kzalloc(static_cast<size_t>(psize), GFP_KERNEL | __GFP_ACCOUNT);
	if (!priv)
		return nullptr;
	if (seq_open(f, ops)) {
		kfree(priv);
		return nullptr;
	}
	static_cast<struct seq_file *>(f->private_data)->private_data = priv;
	return priv;
}

int seq_open_private(struct file *filp, const struct seq_file_operations *ops, int psize)
{
	return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

int seq_release_private(struct inode *inode, struct file *file)
{
	struct seq_file *seq = static_cast<struct seq_file *>(file->private_data);
	kfree(seq->private_data);
	seq->private_data = nullptr;
	return seq_release(inode, file);
}

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	auto *op = static_cast<struct seq_file_operations *>(kmalloc(sizeof(struct seq_file_operations),
								     GFP_KERNEL | __GFP_ACCOUNT));
	if (!op)
		return -ENOMEM;
	op->start = single_start;
	op->next = single_next;
	op->stop = single_stop;
	op->show = show;
	const int res = seq_open(file, op);
	if (!res)
		static_cast<struct seq_file *>(file->private_data)->private_data = data;
	else
		kfree(op);
	return res;
}

int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size)
{
	char *buf = static_cast<char *>(seq_buf_alloc(size));
	if (!buf)
		return -ENOMEM;
	const int ret = single_open(file, show, data);
	if (ret) {
		kvfree(buf);
		return ret;
	}
	auto *m = static_cast<struct seq_file *>(file->private_data);
	m->buf = buf;
	m->size = static_cast<u32>(size);
	return 0;
}

int single_release(struct inode *inode, struct file *file)
{
	const struct seq_file_operations *op = static_cast<struct seq_file *>(file->private_data)->op;
	const int res = seq_release(inode, file);
	kfree(op);
	return res;
}

namespace {
// Formats into the free space with format(buffer, room) and keeps the text
// only when it fits with a byte to spare.
template <typename Format> void seq_format(struct seq_file *m, Format format)
{
	if (m->count < m->size) {
		const int len = format(m->buf + m->count, m->size - m->count);
		if (m->count + static_cast<u32>(len) < m->size) {
			m->count += static_cast<u32>(len);
			return;
		}
	}
	seq_set_overflow(m);
}
} // namespace

void seq_vprintf(struct seq_file *m, const char *f, va_list args)
{
	seq_format(m, [&](char *buf, size_t room) { return vsnprintf(buf, room, f, args); });
}

void seq_printf(struct seq_file *m, const char *f, ...)
{
	va_list args;
	va_start(args, f);
	seq_vprintf(m, f, args);
	va_end(args);
}

void seq_bprintf(struct seq_file *m, const char *f, const u32 *binary)
{
	seq_format(m, [&](char *buf, size_t room) { return bstr_printf(buf, room, f, binary); });
}

void seq_putc(struct seq_file *m, char c)
{
	if (m->count >= m->size)
		return;
	m->buf[m->count++] = c;
}

int seq_write(struct seq_file *seq, const void *data, size_t len)
{
	if (seq->count + len < seq->size) {
		memcpy(seq->buf + seq->count, data, len);
		seq->count += static_cast<u32>(len);
		return 0;
	}
	seq_set_overflow(seq);
	return -1;
}

void __seq_puts(struct seq_file *m, const char *s) { seq_write(m, s, strlen(s)); }

void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width)
{
	int len;

	if (m->count + 2 >= m->size) // a delimiter and one digit
		goto overflow;
	put_delimiter(m, delimiter);
	if (!width)
		width = 1;
	if (m->count + width >= m->size)
		goto overflow;
	len = num_to_str(m->buf + m->count, static_cast<int>(m->size - m->count), num, width);
	if (!len)
		goto overflow;
	m->count += static_cast<u32>(len);
	return;
overflow:
	seq_set_overflow(m);
}

void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num)
{
	seq_put_decimal_ull_width(m, delimiter, num, 0);
}

void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num)
{
	int len;

	if (m->count + 3 >= m->size) // a delimiter, a sign and one digit
		goto overflow;
	put_delimiter(m, delimiter);
	if (m->count + 2 >= m->size)
		goto overflow;
	if (num < 0) {
		m->buf[m->count++] = '-';
		num = -num;
	}
	if (num < 10) {
		m->buf[m->count++] = static_cast<char>(num + '0');
		return;
	}
	len = num_to_str(m->buf + m->count, static_cast<int>(m->size - m->count), static_cast<unsigned long long>(num),
			 0);
	if (!len)
		goto overflow;
	m->count += static_cast<u32>(len);
	return;
overflow:
	seq_set_overflow(m);
}

void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v, unsigned int width)
{
	static const char hex[] = "0123456789abcdef";
	unsigned int len;

	put_delimiter(m, delimiter);
	// The number of significant hexadecimal digits, 1 for zero.
	len = 1;
	for (unsigned long long t = v >> 4; t; t >>= 4)
		len++;
	if (len < width)
		len = width;
	if (m->count + len > m->size) {
		seq_set_overflow(m);
		return;
	}
	for (int i = static_cast<int>(len) - 1; i >= 0; i--) {
		m->buf[m->count + static_cast<u32>(i)] = hex[v & 0xf];
		v >>= 4;
	}
	m->count += len;
}

void seq_pad(struct seq_file *m, char c)
{
	const int size = static_cast<int>(m->pad_until) - static_cast<int>(m->count);
	if (size > 0) {
		if (static_cast<u32>(size) + m->count > m->size) {
			seq_set_overflow(m);
			return;
		}
		memset(m->buf + m->count, ' ', static_cast<size_t>(size));
		m->count += static_cast<u32>(size);
	}
	if (c)
		seq_putc(m, c);
}

void seq_escape_mem(struct seq_file *m, const char *src, size_t len, unsigned int flags, const char *esc)
{
	char *buf;
	const size_t size = seq_get_buf(m, &buf);
	const int ret = string_escape_mem(src, len, buf, size, flags, esc);
	seq_commit(m, static_cast<size_t>(ret) < size ? ret : -1);
}

namespace {
// Builds a name with name(buffer, room) at the end of the free space and
// escapes it into the start; the length written, or -1 with the buffer
// marked full.
template <typename Name> int seq_mangled_name(struct seq_file *m, const char *esc, Name name)
{
	char *buf;
	const size_t size = seq_get_buf(m, &buf);
	if (size) {
		char *p = name(buf, static_cast<int>(size));
		char *end = IS_ERR(p) ? nullptr : mangle_path(buf, p, esc);
		if (end) {
			const int res = static_cast<int>(end - buf);
			seq_commit(m, res);
			return res;
		}
	}
	seq_commit(m, -1);
	return -1;
}
} // namespace

int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
	return seq_mangled_name(m, esc, [&](char *buf, int len) { return d_path(path, buf, len); });
}

int seq_file_path(struct seq_file *m, struct file *file, const char *esc) { return seq_path(m, &file->f_path, esc); }

int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc)
{
	char *buf;
	const size_t size = seq_get_buf(m, &buf);
	int res = -ENAMETOOLONG;

	if (size) {
		char *p = __d_path(path, root, buf, static_cast<int>(size));
		if (!p)
			return SEQ_SKIP; // not reachable from root
		res = static_cast<int>(PTR_ERR(p));
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = static_cast<int>(end - buf);
			else
				res = -ENAMETOOLONG;
		}
	}
	seq_commit(m, res);
	return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
	return seq_mangled_name(m, esc, [&](char *buf, int len) { return dentry_path(dentry, buf, len); });
}

void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
		  const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	for (size_t i = 0; i < len && !seq_has_overflowed(m); i += static_cast<size_t>(rowsize)) {
		const size_t linelen = len - i < static_cast<size_t>(rowsize) ? len - i : static_cast<size_t>(rowsize);

		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			seq_printf(m, "%s%p: ", prefix_str, ptr + i);
			break;
		case DUMP_PREFIX_OFFSET:
			seq_printf(m, "%s%.8x: ", prefix_str, static_cast<unsigned int>(i));
			break;
		default:
			seq_printf(m, "%s", prefix_str);
			break;
		}
		char *out;
		const size_t size = seq_get_buf(m, &out);
		const int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, out, size, ascii);
		seq_commit(m, ret < static_cast<int>(size) ? ret : -1);
		seq_putc(m, '\n');
	}
}

// The plain walks read the links the way the RCU walks do: a single load of
// each link is all either needs.
struct list_head *seq_list_start_rcu(struct list_head *head, s64 pos)
{
	for (struct list_head *lh = rcu_dereference(head->next); lh != head; lh = rcu_dereference(lh->next))
		if (pos-- == 0)
			return lh;
	return nullptr;
}

struct list_head *seq_list_start_head_rcu(struct list_head *head, s64 pos)
{
	return pos ? seq_list_start_rcu(head, pos - 1) : head;
}

struct list_head *seq_list_next_rcu(void *v, struct list_head *head, s64 *ppos)
{
	struct list_head *lh = rcu_dereference(static_cast<struct list_head *>(v)->next);
	++*ppos;
	return lh == head ? nullptr : lh;
}

struct list_head *seq_list_start(struct list_head *head, s64 pos) { return seq_list_start_rcu(head, pos); }
struct list_head *seq_list_start_head(struct list_head *head, s64 pos) { return seq_list_start_head_rcu(head, pos); }
struct list_head *seq_list_next(void *v, struct list_head *head, s64 *ppos) { return seq_list_next_rcu(v, head, ppos); }

struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, s64 pos)
{
	for (struct hlist_node *node = rcu_dereference(head->first); node; node = rcu_dereference(node->next))
		if (pos-- == 0)
			return node;
	return nullptr;
}

void *seq_hlist_start_head_rcu(struct hlist_head *head, s64 pos)
{
	return pos ? seq_hlist_start_rcu(head, pos - 1) : SEQ_START_TOKEN;
}

struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, s64 *ppos)
{
	++*ppos;
	if (v == SEQ_START_TOKEN)
		return rcu_dereference(head->first);
	return rcu_dereference(static_cast<struct hlist_node *>(v)->next);
}

struct hlist_node *seq_hlist_start(struct hlist_head *head, s64 pos) { return seq_hlist_start_rcu(head, pos); }
void *seq_hlist_start_head(struct hlist_head *head, s64 pos) { return seq_hlist_start_head_rcu(head, pos); }
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, s64 *ppos)
{
	return seq_hlist_next_rcu(v, head, ppos);
}

struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, s64 pos)
{
	for (*cpu = static_cast<int>(cpumask_next(-1, cpu_possible_mask)); *cpu < static_cast<int>(nr_cpu_ids);
	     *cpu = static_cast<int>(cpumask_next(*cpu, cpu_possible_mask))) {
		struct hlist_head *bucket = per_cpu_ptr(head, static_cast<unsigned int>(*cpu));
		for (struct hlist_node *node = bucket->first; node; node = node->next)
			if (pos-- == 0)
				return node;
	}
	return nullptr;
}

struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, s64 *pos)
{
	struct hlist_node *node = static_cast<struct hlist_node *>(v);
	++*pos;
	if (node->next)
		return node->next;
	for (*cpu = static_cast<int>(cpumask_next(*cpu, cpu_possible_mask)); *cpu < static_cast<int>(nr_cpu_ids);
	     *cpu = static_cast<int>(cpumask_next(*cpu, cpu_possible_mask))) {
		struct hlist_head *bucket = per_cpu_ptr(head, static_cast<unsigned int>(*cpu));
		if (bucket->first)
			return bucket->first;
	}
	return nullptr;
}
