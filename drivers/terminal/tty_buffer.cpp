// Flip buffers: received characters on their way from a driver to the
// line discipline.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/math.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/tty.h>
#include <kavro/workqueue.h>

namespace {

constexpr unsigned int MIN_TTYB_SIZE = 256;

inline u8 *char_buf_ptr(struct tty_buffer *b, unsigned int ofs) { return b->data() + ofs; }
inline u8 *flag_buf_ptr(struct tty_buffer *b, unsigned int ofs) { return char_buf_ptr(b, ofs) + b->size; }

void tty_buffer_reset(struct tty_buffer *p, size_t size)
{
	p->used = 0;
	p->size = size;
	p->next = nullptr;
	p->commit = 0;
	p->lookahead = 0;
	p->read = 0;
	p->flags = true;
}

struct tty_buffer *tty_buffer_alloc(struct tty_port *port, size_t size)
{
	struct tty_buffer *p = nullptr;
	size = (size + TTYB_ALIGN_MASK) & ~static_cast<size_t>(TTYB_ALIGN_MASK);
	if (size <= MIN_TTYB_SIZE) {
		struct llist_node *free = llist_del_first(&port->buf.free);
		if (free) {
			p = container_of(free, struct tty_buffer, free);
			goto found;
		}
	}
	// Usage may pass the limit by the last chunk only.
	if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit)
		return nullptr;
	p = static_cast<struct tty_buffer *>(kmalloc(sizeof(struct tty_buffer) + 2 * size, GFP_ATOMIC | __GFP_NOWARN));
	if (!p)
		return nullptr;
found:
	tty_buffer_reset(p, size);
	atomic_add(size, &port->buf.mem_used);
	return p;
}

void tty_buffer_free(struct tty_port *port, struct tty_buffer *b)
{
	struct tty_bufhead *buf = &port->buf;
	WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);
	if (b->size > MIN_TTYB_SIZE)
		kfree(b);
	else if (b->size > 0)
		llist_add(&b->free, &buf->free);
}

size_t __tty_buffer_request_room(struct tty_port *port, size_t size, bool flags)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *n, *b = buf->tail;
	size_t left = (b->flags ? 1 : 2) * b->size - b->used;
	bool change = !b->flags && flags;

	if (!change && left >= size)
		return size;
	n = tty_buffer_alloc(port, size);
	if (n == nullptr)
		return change ? 0 : left;
	n->flags = flags;
	buf->tail = n;
	// Publish the old tail's data before linking the new chunk.
	smp_store_release(&b->commit, b->used);
	smp_store_release(&b->next, n);
	return size;
}

size_t receive_buf(struct tty_port *port, struct tty_buffer *head, size_t count)
{
	u8 *p = char_buf_ptr(head, head->read);
	const u8 *f = nullptr;
	if (head->flags)
		f = flag_buf_ptr(head, head->read);
	size_t n = port->client_ops->receive_buf(port, p, f, count);
	if (n > 0)
		memset(p, 0, n);
	return n;
}

void lookahead_bufs(struct tty_port *port, struct tty_buffer *head)
{
	head->lookahead = max(head->lookahead, head->read);
	while (head) {
		unsigned int count = smp_load_acquire(&head->commit);
		if (count > head->lookahead) {
			if (port->client_ops->lookahead_buf) {
				u8 *p = char_buf_ptr(head, head->lookahead);
				const u8 *f = head->flags ? flag_buf_ptr(head, head->lookahead) : nullptr;
				port->client_ops->lookahead_buf(port, p, f, count - head->lookahead);
			}
			head->lookahead = count;
		}
		head = smp_load_acquire(&head->next);
	}
}

} // namespace

void tty_buffer_init(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	mutex_init(&buf->lock);
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	init_llist_head(&buf->free);
	atomic_set(&buf->mem_used, 0);
	atomic_set(&buf->priority, 0);
	INIT_WORK(&buf->work, flush_to_ldisc);
	buf->mem_limit = TTYB_MEM_LIMIT;
}

int tty_buffer_set_limit(struct tty_port *port, int limit)
{
	if (limit < static_cast<int>(MIN_TTYB_SIZE))
		return -EINVAL;
	port->buf.mem_limit = limit;
	return 0;
}

unsigned int tty_buffer_space_avail(struct tty_port *port)
{
	int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
	return space > 0 ? space : 0;
}

size_t tty_buffer_request_room(struct tty_port *port, size_t size)
{
	return __tty_buffer_request_room(port, size, true);
}

size_t __tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const u8 *flags, bool mutable_flags,
				      size_t size)
{
	bool need_flags = mutable_flags || flags[0] != TTY_NORMAL;
	size_t copied = 0;
	do {
		size_t goal = min(size - copied, static_cast<size_t>(TTY_BUFFER_PAGE));
		size_t space = __tty_buffer_request_room(port, goal, need_flags);
		struct tty_buffer *tb = port->buf.tail;
		if (unlikely(space == 0))
			break;
		memcpy(char_buf_ptr(tb, tb->used), chars, space);
		if (mutable_flags) {
			memcpy(flag_buf_ptr(tb, tb->used), flags, space);
			flags += space;
		} else if (tb->flags) {
			memset(flag_buf_ptr(tb, tb->used), flags[0], space);
		}
		tb->used += space;
		copied += space;
		chars += space;
	} while (unlikely(size > copied));
	return copied;
}

size_t tty_insert_flip_char(struct tty_port *port, u8 ch, u8 flag)
{
	return __tty_insert_flip_string_flags(port, &ch, &flag, false, 1);
}

size_t tty_prepare_flip_string(struct tty_port *port, u8 **chars, size_t size)
{
	size_t space = __tty_buffer_request_room(port, size, false);
	if (likely(space)) {
		struct tty_buffer *tb = port->buf.tail;
		*chars = char_buf_ptr(tb, tb->used);
		if (tb->flags)
			memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, space);
		tb->used += space;
	}
	return space;
}

void tty_flip_buffer_push(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	smp_store_release(&buf->tail->commit, buf->tail->used);
	queue_work(system_unbound_wq, &buf->work);
}

size_t tty_insert_flip_string_and_push_buffer(struct tty_port *port, const u8 *chars, size_t size)
{
	struct tty_bufhead *buf = &port->buf;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	size = tty_insert_flip_string(port, chars, size);
	if (size)
		smp_store_release(&buf->tail->commit, buf->tail->used);
	spin_unlock_irqrestore(&port->lock, flags);
	queue_work(system_unbound_wq, &buf->work);
	return size;
}

size_t tty_ldisc_receive_buf(struct tty_ldisc *ld, const u8 *p, const u8 *f, size_t count)
{
	if (ld->ops->receive_buf2)
		return ld->ops->receive_buf2(ld->tty, p, f, count);
	count = min(count, static_cast<size_t>(ld->tty->receive_room));
	if (count && ld->ops->receive_buf)
		ld->ops->receive_buf(ld->tty, p, f, count);
	return count;
}

void flush_to_ldisc(struct work_item *work)
{
	struct tty_port *port = container_of(work, struct tty_port, buf.work);
	struct tty_bufhead *buf = &port->buf;

	mutex_lock(&buf->lock);
	while (true) {
		if (atomic_read(&buf->priority))
			break;
		struct tty_buffer *head = buf->head;
		struct tty_buffer *next = smp_load_acquire(&head->next);
		unsigned int count = smp_load_acquire(&head->commit) - head->read;
		if (!count) {
			if (next == nullptr)
				break;
			buf->head = next;
			tty_buffer_free(port, head);
			continue;
		}
		size_t rcvd = receive_buf(port, head, count);
		head->read += rcvd;
		if (rcvd < count)
			lookahead_bufs(port, head);
		if (!rcvd)
			break;
		cond_resched();
	}
	mutex_unlock(&buf->lock);
}

void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld)
{
	struct tty_port *port = tty->port;
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *next;

	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
	while ((next = smp_load_acquire(&buf->head->next)) != nullptr) {
		tty_buffer_free(port, buf->head);
		buf->head = next;
	}
	buf->head->read = buf->head->commit;
	buf->head->lookahead = buf->head->read;
	if (ld && ld->ops->flush_buffer)
		ld->ops->flush_buffer(tty);
	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
}

void tty_buffer_lock_exclusive(struct tty_port *port)
{
	atomic_inc(&port->buf.priority);
	mutex_lock(&port->buf.lock);
}

void tty_buffer_unlock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	bool restart = buf->head->commit != buf->head->read;
	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
	if (restart)
		queue_work(system_unbound_wq, &buf->work);
}

void tty_buffer_free_all(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *p, *next;
	int freed = 0;
	while ((p = buf->head) != nullptr) {
		buf->head = p->next;
		freed += p->size;
		if (p->size > 0)
			kfree(p);
	}
	struct llist_node *llist = llist_del_all(&buf->free);
	while (llist) {
		p = container_of(llist, struct tty_buffer, free);
		llist = llist->next;
		kfree(p);
	}
	(void)next;
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	int still_used = atomic_xchg(&buf->mem_used, 0);
	WARN(still_used != freed, "we still have not freed %d bytes!", still_used - freed);
}

bool tty_buffer_restart_work(struct tty_port *port)
{
	return queue_work(system_unbound_wq, &port->buf.work);
}

bool tty_buffer_cancel_work(struct tty_port *port)
{
	return cancel_work_sync(&port->buf.work);
}

void tty_buffer_flush_work(struct tty_port *port)
{
	flush_work(&port->buf.work);
}
