// Timer queues: entries ordered by expiry, the earliest at hand in
// constant time through the tree's cached leftmost node.
#pragma once

#include <kavro/rbtree.h>
#include <kavro/types.h>

struct timerqueue_entry {
	struct rb_node node;
	s64 expiry; // nanoseconds
};

struct timerqueue {
	struct rb_tree_cached rb_root;
};

#define TIMERQUEUE_INIT { RB_ROOT_CACHED }

static inline void timerqueue_init_head(struct timerqueue *head)
{
	head->rb_root = RB_ROOT_CACHED;
}

// Sets an entry up as not queued.
static inline void timerqueue_init(struct timerqueue_entry *entry)
{
	RB_CLEAR_NODE(&entry->node);
}

static inline bool timerqueue_node_queued(const struct timerqueue_entry *entry)
{
	return !RB_EMPTY_NODE(&entry->node);
}

static inline s64 timerqueue_node_expires(const struct timerqueue_entry *entry)
{
	return entry->expiry;
}

// The entry with the earliest expiry, or null for an empty queue.
static inline struct timerqueue_entry *timerqueue_getnext(const struct timerqueue *head)
{
	struct rb_node *leftmost = rb_first_cached(&head->rb_root);

	return leftmost ? rb_entry(leftmost, struct timerqueue_entry, node) : nullptr;
}

// Returns true when the entry became the earliest.
bool timerqueue_add(struct timerqueue *head, struct timerqueue_entry *entry);
// Returns true when the queue still holds entries.
bool timerqueue_del(struct timerqueue *head, struct timerqueue_entry *entry);
struct timerqueue_entry *timerqueue_iterate_next(struct timerqueue_entry *entry);
