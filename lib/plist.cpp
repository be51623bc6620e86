// Priority-sorted lists.
#include <kavro/bug.h>
#include <kavro/plist.h>

static inline struct plist_entry *prio_entry(struct list_head *link)
{
	return list_entry(link, struct plist_entry, prio_link);
}

void plist_add(struct plist_entry *entry, struct plist_list *head)
{
	struct plist_entry *first, *iter, *prev = nullptr, *last, *reverse_iter;
	struct list_head *node_next = &head->node_link;

	// An entry still on a list (or never set up) would be linked twice
	// and corrupt the list it is on: report it and leave both alone.
	if (WARN_ON(!list_empty(&entry->node_link)) || WARN_ON(!list_empty(&entry->prio_link)))
		return;

	if (plist_list_empty(head))
		goto ins_node;

	// Search the priority chain from both ends at once: iter forward from
	// the first run, reverse_iter backward from the last one.
	first = iter = plist_first(head);
	last = reverse_iter = prio_entry(first->prio_link.prev);

	do {
		if (entry->prio < iter->prio) {
			node_next = &iter->node_link;
			break;
		}
		if (entry->prio >= reverse_iter->prio) {
			// After reverse_iter's run: before the next run, or
			// at the end when reverse_iter is the last run.
			prev = reverse_iter;
			iter = prio_entry(reverse_iter->prio_link.next);
			if (likely(reverse_iter != last))
				node_next = &iter->node_link;
			break;
		}
		prev = iter;
		iter = prio_entry(iter->prio_link.next);
		reverse_iter = prio_entry(reverse_iter->prio_link.prev);
	} while (iter != first);

	// A new priority starts a run of its own on the priority chain.
	if (!prev || prev->prio != entry->prio)
		list_add_tail(&entry->prio_link, &iter->prio_link);
ins_node:
	list_add_tail(&entry->node_link, node_next);
}

void plist_del(struct plist_entry *entry, struct plist_list *head)
{
	if (!list_empty(&entry->prio_link)) {
		// The first of its run: the second of the run, if any, takes
		// its place on the priority chain.
		if (entry->node_link.next != &head->node_link) {
			struct plist_entry *next = plist_next(entry);

			if (list_empty(&next->prio_link))
				list_add(&next->prio_link, &entry->prio_link);
		}
		list_del_init(&entry->prio_link);
	}
	list_del_init(&entry->node_link);
}

void plist_requeue(struct plist_entry *entry, struct plist_list *head)
{
	struct plist_entry *iter;
	struct list_head *node_next = &head->node_link;

	BUG_ON(plist_list_empty(head));
	BUG_ON(plist_entry_empty(entry));

	if (entry == plist_last(head))
		return;
	iter = plist_next(entry);
	if (entry->prio != iter->prio)
		return;

	plist_del(entry, head);

	// Back in after the last entry of the same priority; never the first
	// of its run now, so the priority chain is left alone.
	list_for_each_entry_continue(iter, &head->node_link, node_link) {
		if (entry->prio != iter->prio) {
			node_next = &iter->node_link;
			break;
		}
	}
	list_add_tail(&entry->node_link, node_next);
}
