// Lock-free singly linked lists for handing work between processors.
//
// Any number of producers may push at once; llist_del_all may run beside
// them; llist_del_first and llist_del_first_this need their callers to
// serialise among themselves.
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/container_of.h>

struct llist_node {
	struct llist_node *next;
};

struct llist_head {
	struct llist_node *first;
};

#define LLIST_HEAD_INIT(name) { nullptr }
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

inline void init_llist_head(struct llist_head *list) { list->first = nullptr; }

// A node that points to itself is on no list.
inline void init_llist_node(struct llist_node *node) { WRITE_ONCE(node->next, node); }
inline bool llist_on_list(const struct llist_node *node) { return READ_ONCE(node->next) != node; }

inline bool llist_empty(const struct llist_head *head) { return READ_ONCE(head->first) == nullptr; }
inline struct llist_node *llist_next(struct llist_node *node) { return node->next; }

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define llist_for_each(pos, node) for ((pos) = (node); (pos); (pos) = (pos)->next)
#define llist_for_each_safe(pos, n, node) \
	for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))

// Pushes the chain first..last (already linked); true when the list was empty.
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last, struct llist_head *head);
inline bool llist_add(struct llist_node *node, struct llist_head *head)
{
	return llist_add_batch(node, node, head);
}

// Takes every node, newest first.
inline struct llist_node *llist_del_all(struct llist_head *head) { return xchg(&head->first, nullptr); }

// Pops the newest node, or null.
struct llist_node *llist_del_first(struct llist_head *head);
// Pops the newest node only if it is node; true when it did.
bool llist_del_first_this(struct llist_head *head, struct llist_node *node);
// Reverses a detached chain; returns its new first node.
struct llist_node *llist_reverse_order(struct llist_node *head);
