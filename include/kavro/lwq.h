// The lightweight queue: producers push onto a lock-free list without
// locking; consumers serialise on a spinlock and take nodes oldest first.
#pragma once

#include <kavro/llist.h>
#include <kavro/spinlock.h>

struct lwq_node {
	struct llist_node node;
};

struct lwq {
	spinlock_t lock;
	// Nodes already taken from new_, oldest first (briefly the value 1
	// while new_ is being moved over, so the queue never looks empty).
	struct llist_node *ready;
	// Where producers push ("new" is a reserved word here).
	struct llist_head new_;
};

inline void lwq_init(struct lwq *q)
{
	spin_lock_init(&q->lock);
	q->ready = nullptr;
	init_llist_head(&q->new_);
}

inline bool lwq_empty(struct lwq *q)
{
	return smp_load_acquire(&q->ready) == nullptr && llist_empty(&q->new_);
}

// The oldest node, or null.
struct llist_node *__lwq_dequeue(struct lwq *q);
#define lwq_dequeue(q, type, member)                                                      \
	({                                                                                \
		struct llist_node *__lwq_n = __lwq_dequeue(q);                            \
		__lwq_n ? container_of(__lwq_n, type, member.node) : nullptr;             \
	})

// Detaches every node, oldest first, as one chain.
struct llist_node *lwq_dequeue_all(struct lwq *q);
// Adds a node; true when the queue was empty before, so the caller should
// wake a consumer.
inline bool lwq_enqueue(struct lwq_node *n, struct lwq *q)
{
	return llist_add(&n->node, &q->new_) && smp_load_acquire(&q->ready) == nullptr;
}

// Adds a chain of nodes (newest first); true when the queue was empty before.
inline bool lwq_enqueue_batch(struct llist_node *n, struct lwq *q)
{
	struct llist_node *e = n;

	if (!n)
		return false;
	while (e->next)
		e = e->next;
	return llist_add_batch(n, e, &q->new_) && smp_load_acquire(&q->ready) == nullptr;
}
