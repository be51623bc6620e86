// list_lru: the per-node lists of reclaimable cached objects, their counts
// and the bounded walk a shrinker's scan makes over them.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/list_lru.h>
#include <kavro/slab.h>

int __list_lru_init(struct list_lru *lru, bool memcg_aware, void *key, struct shrinker *shrinker)
{
	lru->node = static_cast<struct list_lru_node *>(kzalloc(sizeof(struct list_lru_node), GFP_KERNEL));
	if (!lru->node)
		return -ENOMEM;
	spin_lock_init(&lru->node->lock);
	INIT_LIST_HEAD(&lru->node->items.head);
	return 0;
}

void list_lru_destroy(struct list_lru *lru)
{
	if (!lru->node)
		return;
	kfree(lru->node);
	lru->node = nullptr;
}

bool list_lru_add(struct list_lru *lru, struct list_head *item, int nid, void *group)
{
	struct list_lru_node *nlru = lru->node;
	spin_lock(&nlru->lock);
	const bool added = list_empty(item);
	if (added) {
		list_add_tail(item, &nlru->items.head);
		nlru->items.count++;
		nlru->node_items++;
	}
	spin_unlock(&nlru->lock);
	return added;
}

bool list_lru_add_obj(struct list_lru *lru, struct list_head *item) { return list_lru_add(lru, item, 0, nullptr); }

bool list_lru_del(struct list_lru *lru, struct list_head *item, int nid, void *group)
{
	struct list_lru_node *nlru = lru->node;
	spin_lock(&nlru->lock);
	const bool deleted = !list_empty(item);
	if (deleted) {
		list_del_init(item);
		nlru->items.count--;
		nlru->node_items--;
	}
	spin_unlock(&nlru->lock);
	return deleted;
}

bool list_lru_del_obj(struct list_lru *lru, struct list_head *item) { return list_lru_del(lru, item, 0, nullptr); }

void list_lru_isolate(struct list_lru_one *list, struct list_head *item)
{
	list_del_init(item);
	list->count--;
}

void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item, struct list_head *head)
{
	list_move(item, head);
	list->count--;
}

unsigned long list_lru_count_one(struct list_lru *lru, int nid, void *group)
{
	const long count = READ_ONCE(lru->node->items.count);
	return count > 0 ? static_cast<unsigned long>(count) : 0;
}

unsigned long list_lru_count_node(struct list_lru *lru, int nid)
{
	return static_cast<unsigned long>(READ_ONCE(lru->node->node_items));
}

namespace {
// The walk proper, with the node lock held.
unsigned long __list_lru_walk_one(struct list_lru_node *nlru, list_lru_walk_cb isolate, void *cb_arg,
				  unsigned long *nr_to_walk)
{
	struct list_lru_one *l = &nlru->items;
	unsigned long isolated = 0;
restart:
	for (struct list_head *item = l->head.next, *next = item->next; item != &l->head;
	     item = next, next = item->next) {
		// Items that keep asking for retries cannot make the walk endless.
		if (!*nr_to_walk)
			break;
		--*nr_to_walk;
		const enum walk_result ret = isolate(item, l, &nlru->lock, cb_arg);
		switch (ret) {
		case walk_removed_retry:
			BUG_ON(!spin_is_locked(&nlru->lock));
			[[fallthrough]];
		case walk_removed:
			isolated++;
			nlru->node_items--;
			if (ret == walk_removed_retry)
				goto restart;
			break;
		case walk_rotate:
			list_move_tail(item, &l->head);
			break;
		case walk_skip:
			break;
		case walk_retry:
			BUG_ON(!spin_is_locked(&nlru->lock));
			goto restart;
		case walk_stop:
			BUG_ON(!spin_is_locked(&nlru->lock));
			return isolated;
		default:
			BUG();
		}
	}
	return isolated;
}
} // namespace

unsigned long list_lru_walk_one(struct list_lru *lru, int nid, void *group, list_lru_walk_cb isolate, void *cb_arg,
				unsigned long *nr_to_walk)
{
	struct list_lru_node *nlru = lru->node;
	spin_lock(&nlru->lock);
	const unsigned long isolated = __list_lru_walk_one(nlru, isolate, cb_arg, nr_to_walk);
	spin_unlock(&nlru->lock);
	return isolated;
}

unsigned long list_lru_walk_one_irq(struct list_lru *lru, int nid, void *group, list_lru_walk_cb isolate,
				    void *cb_arg, unsigned long *nr_to_walk)
{
	struct list_lru_node *nlru = lru->node;
	spin_lock_irq(&nlru->lock);
	const unsigned long isolated = __list_lru_walk_one(nlru, isolate, cb_arg, nr_to_walk);
	spin_unlock_irq(&nlru->lock);
	return isolated;
}

unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
				 unsigned long *nr_to_walk)
{
	return list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
}
