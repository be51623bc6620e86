// Priority-sorted lists: entries in ascending priority (smaller values
// first), first-in first-out among equal priorities, with the first entry
// at hand and a walk over the distinct priorities only.
//
// Every entry is on the node chain, the list of all entries in order. The
// first entry of each run of equal priorities is also on the priority chain:
// a circular list of its own, without a head, in priority order. All other
// entries, and the only run's first entry, have an empty prio_link.
#pragma once

#include <kavro/list.h>

struct plist_entry {
	int prio;
	struct list_head prio_link;
	struct list_head node_link;
};

struct plist_list {
	struct list_head node_link;
};

#define PLIST_LIST_INIT(head) { LIST_HEAD_INIT((head).node_link) }
#define PLIST_ENTRY_INIT(entry, p) { .prio = (p), .prio_link = LIST_HEAD_INIT((entry).prio_link), \
				     .node_link = LIST_HEAD_INIT((entry).node_link) }

static inline void plist_list_init(struct plist_list *head)
{
	INIT_LIST_HEAD(&head->node_link);
}

static inline void plist_entry_init(struct plist_entry *entry, int prio)
{
	entry->prio = prio;
	INIT_LIST_HEAD(&entry->prio_link);
	INIT_LIST_HEAD(&entry->node_link);
}

static inline bool plist_list_empty(const struct plist_list *head)
{
	return list_empty(&head->node_link);
}

// True when the entry is on no list.
static inline bool plist_entry_empty(const struct plist_entry *entry)
{
	return list_empty(&entry->node_link);
}

static inline struct plist_entry *plist_first(const struct plist_list *head)
{
	return list_entry(head->node_link.next, struct plist_entry, node_link);
}

static inline struct plist_entry *plist_last(const struct plist_list *head)
{
	return list_entry(head->node_link.prev, struct plist_entry, node_link);
}

#define plist_next(pos) list_next_entry(pos, node_link)
#define plist_prev(pos) list_prev_entry(pos, node_link)

#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_link, node_link)
#define plist_for_each_safe(pos, n, head) list_for_each_entry_safe(pos, n, &(head)->node_link, node_link)

void plist_add(struct plist_entry *entry, struct plist_list *head);
void plist_del(struct plist_entry *entry, struct plist_list *head);
// Moves entry behind the other entries of its priority.
void plist_requeue(struct plist_entry *entry, struct plist_list *head);
