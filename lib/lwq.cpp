// The lightweight queue's consumer side.
#include <kavro/lwq.h>

namespace {
// Marks ready while the pushed nodes are moved over.
inline struct llist_node *lwq_moving() { return reinterpret_cast<struct llist_node *>(1); }
} // namespace

struct llist_node *__lwq_dequeue(struct lwq *q)
{
	struct llist_node *node;

	if (lwq_empty(q))
		return nullptr;

	spin_lock(&q->lock);
	node = q->ready;
	if (!node && !llist_empty(&q->new_)) {
		// Keep the queue from looking empty while new_ is taken.
		smp_store_release(&q->ready, lwq_moving());
		node = llist_reverse_order(llist_del_all(&q->new_));
		if (!node)
			q->ready = nullptr;
	}
	if (node)
		q->ready = llist_next(node);
	spin_unlock(&q->lock);
	return node;
}

struct llist_node *lwq_dequeue_all(struct lwq *q)
{
	struct llist_node *r, *t, **ep;

	if (lwq_empty(q))
		return nullptr;

	spin_lock(&q->lock);
	r = q->ready;
	q->ready = nullptr;
	t = llist_del_all(&q->new_);
	spin_unlock(&q->lock);

	// The pushed nodes, oldest first, go after those already taken.
	ep = &r;
	while (*ep)
		ep = &(*ep)->next;
	*ep = llist_reverse_order(t);
	return r;
}
