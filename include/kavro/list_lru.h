// list_lru: one list per memory node (one here) of objects that caches keep
// unused but alive, with a count, for a shrinker to walk and trim. An item
// is a list link embedded in its owner's object; off the list it is empty
// (self-linked).
#pragma once

#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct list_lru_one {
	struct list_head head; // oldest first; items are added at the tail
	long count;
};

// Padded to 128 bytes: allocated from the 128-byte size class, a node has
// its own pair of cache lines.
struct list_lru_node {
	spinlock_word lock;
	struct list_lru_one items;
	long node_items;
	char pad[128 - sizeof(spinlock_word) - sizeof(struct list_lru_one) - sizeof(long)];
};
static_assert(sizeof(struct list_lru_node) == 128);

struct list_lru {
	struct list_lru_node *node;
};

// What an isolate callback tells the walk about an item.
enum walk_result {
	walk_removed = 0,       // the callback took the item off
	walk_removed_retry = 1, // the same, after dropping and retaking the lock: restart
	walk_rotate = 2,        // move the item to the tail
	walk_skip = 3,          // leave it
	walk_retry = 4,         // the lock was dropped and retaken, the item left: restart
	walk_stop = 5,          // end the walk
};

// The callback gets the item, its list, the node lock and its argument.
using list_lru_walk_cb = enum walk_result (*)(struct list_head *item, struct list_lru_one *list,
					      spinlock_word *lock, void *cb_arg);

struct shrinker;
int __list_lru_init(struct list_lru *lru, bool memcg_aware, void *key, struct shrinker *shrinker);
inline int list_lru_init(struct list_lru *lru) { return __list_lru_init(lru, false, nullptr, nullptr); }
void list_lru_destroy(struct list_lru *lru);
bool list_lru_add(struct list_lru *lru, struct list_head *item, int nid, void *group);
bool list_lru_add_obj(struct list_lru *lru, struct list_head *item);
bool list_lru_del(struct list_lru *lru, struct list_head *item, int nid, void *group);
bool list_lru_del_obj(struct list_lru *lru, struct list_head *item);
void list_lru_isolate(struct list_lru_one *list, struct list_head *item);
void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item, struct list_head *head);
unsigned long list_lru_count_one(struct list_lru *lru, int nid, void *group);
unsigned long list_lru_count_node(struct list_lru *lru, int nid);
// Walks from the head with *nr_to_walk as budget (left in it); returns the
// number isolated.
unsigned long list_lru_walk_one(struct list_lru *lru, int nid, void *group, list_lru_walk_cb isolate, void *cb_arg,
				unsigned long *nr_to_walk);
unsigned long list_lru_walk_one_irq(struct list_lru *lru, int nid, void *group, list_lru_walk_cb isolate,
				    void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
				 unsigned long *nr_to_walk);
