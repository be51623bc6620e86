// Timer queues on a red-black tree ordered by expiry.
#include <kavro/bug.h>
#include <kavro/timerqueue.h>

static inline struct timerqueue_entry *to_entry(struct rb_node *node)
{
	return rb_entry(node, struct timerqueue_entry, node);
}

bool timerqueue_add(struct timerqueue *head, struct timerqueue_entry *entry)
{
	struct rb_node **link = &head->rb_root.rb_root.rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	// Linking a queued entry again would tie the tree in a knot.
	if (WARN_ON_ONCE(!RB_EMPTY_NODE(&entry->node)))
		return false;

	// Equal expiries go to the right: they fire in the order queued.
	while (*link) {
		parent = *link;
		if (entry->expiry < to_entry(parent)->expiry) {
			link = &parent->left;
		} else {
			link = &parent->right;
			leftmost = false;
		}
	}
	rb_link_node(&entry->node, parent, link);
	rb_insert_color_cached(&entry->node, &head->rb_root, leftmost);
	return leftmost;
}

bool timerqueue_del(struct timerqueue *head, struct timerqueue_entry *entry)
{
	// An entry that is not queued has no place in the tree to leave.
	if (!WARN_ON_ONCE(RB_EMPTY_NODE(&entry->node))) {
		rb_erase_cached(&entry->node, &head->rb_root);
		RB_CLEAR_NODE(&entry->node);
	}
	return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

struct timerqueue_entry *timerqueue_iterate_next(struct timerqueue_entry *entry)
{
	struct rb_node *next;

	if (!entry)
		return nullptr;
	next = rb_next(&entry->node);
	return next ? to_entry(next) : nullptr;
}
