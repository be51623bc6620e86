// Doubly linked circular lists embedded in their owners. Insertion and
// removal check the neighbours first: a corrupted list is reported and
// left as it is.
#pragma once

#include <kavro/compiler.h>
#include <kavro/container_of.h>
#include <kavro/types.h>

struct list_head {
	struct list_head *next, *prev;
};

// Values left in the links of a removed entry, so that later use of them
// faults at a recognisable address.
#define LIST_POISON1 ((struct list_head *)0x100)
#define LIST_POISON2 ((struct list_head *)0x122)

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

inline void INIT_LIST_HEAD(struct list_head *list)
{
	WRITE_ONCE(list->next, list);
	list->prev = list;
}

// The checks: true when the change may go ahead; false after a warning.
bool __list_add_valid_or_report(struct list_head *new_entry, struct list_head *prev,
				struct list_head *next);
bool __list_del_entry_valid_or_report(struct list_head *entry);

inline bool __list_add_valid(struct list_head *new_entry, struct list_head *prev, struct list_head *next)
{
	return __list_add_valid_or_report(new_entry, prev, next);
}
inline bool __list_del_entry_valid(struct list_head *entry)
{
	return __list_del_entry_valid_or_report(entry);
}

inline void __list_add(struct list_head *new_entry, struct list_head *prev, struct list_head *next)
{
	if (!__list_add_valid(new_entry, prev, next))
		return;
	next->prev = new_entry;
	new_entry->next = next;
	new_entry->prev = prev;
	WRITE_ONCE(prev->next, new_entry);
}
inline void list_add(struct list_head *new_entry, struct list_head *head)
{
	__list_add(new_entry, head, head->next);
}
inline void list_add_tail(struct list_head *new_entry, struct list_head *head)
{
	__list_add(new_entry, head->prev, head);
}

inline void __list_del(struct list_head *prev, struct list_head *next)
{
	next->prev = prev;
	WRITE_ONCE(prev->next, next);
}
inline void __list_del_entry(struct list_head *entry)
{
	if (!__list_del_entry_valid(entry))
		return;
	__list_del(entry->prev, entry->next);
}
inline void list_del(struct list_head *entry)
{
	__list_del_entry(entry);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

// Forms for lists read without a lock: the new entry is complete before a
// reader can reach it, and a removed entry keeps its forward link for
// readers still on it.
inline void list_add_rcu(struct list_head *new_entry, struct list_head *head)
{
	struct list_head *prev = head, *next = head->next;

	if (!__list_add_valid(new_entry, prev, next))
		return;
	new_entry->next = next;
	new_entry->prev = prev;
	__atomic_store_n(&prev->next, new_entry, __ATOMIC_RELEASE);
	next->prev = new_entry;
}
inline void list_add_tail_rcu(struct list_head *new_entry, struct list_head *head) { list_add_rcu(new_entry, head->prev); }
inline void list_del_rcu(struct list_head *entry)
{
	__list_del_entry(entry);
	entry->prev = LIST_POISON2;
}

inline bool list_empty(const struct list_head *head) { return READ_ONCE(head->next) == head; }

// Puts the entries of list in front of those of head; list itself is left
// stale (list_splice_init empties it).
inline void list_splice(struct list_head *list, struct list_head *head)
{
	if (list_empty(list))
		return;
	struct list_head *first = list->next, *last = list->prev, *at = head->next;
	first->prev = head;
	head->next = first;
	last->next = at;
	at->prev = last;
}
inline void list_splice_init(struct list_head *list, struct list_head *head)
{
	list_splice(list, head);
	INIT_LIST_HEAD(list);
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_entry_is_head(pos, head, member) (&(pos)->member == (head))

#define list_for_each_entry(pos, head, member)                              \
	for (pos = list_first_entry(head, __typeof__(*pos), member);         \
	     !list_entry_is_head(pos, head, member); pos = list_next_entry(pos, member))

#define list_for_each_entry_rcu(pos, head, member)                                          \
	for (pos = list_entry(__atomic_load_n(&(head)->next, __ATOMIC_ACQUIRE), __typeof__(*pos), member); \
	     !list_entry_is_head(pos, head, member);                                           \
	     pos = list_entry(__atomic_load_n(&(pos)->member.next, __ATOMIC_ACQUIRE), __typeof__(*pos), member))

// Removes entry and leaves it empty (pointing to itself).
inline void list_del_init(struct list_head *entry)
{
	__list_del_entry(entry);
	INIT_LIST_HEAD(entry);
}

// Moves entry to the head / tail of another list.
inline void list_move(struct list_head *entry, struct list_head *head)
{
	__list_del_entry(entry);
	list_add(entry, head);
}
inline void list_move_tail(struct list_head *entry, struct list_head *head)
{
	__list_del_entry(entry);
	list_add_tail(entry, head);
}

#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)

// From the last entry to the first.
#define list_for_each_entry_reverse(pos, head, member)                      \
	for (pos = list_last_entry(head, __typeof__(*pos), member);          \
	     !list_entry_is_head(pos, head, member); pos = list_prev_entry(pos, member))

// Goes on from the entry after pos.
#define list_for_each_entry_continue(pos, head, member)                     \
	for (pos = list_next_entry(pos, member);                            \
	     !list_entry_is_head(pos, head, member); pos = list_next_entry(pos, member))
// The current entry may be removed during the walk.
#define list_for_each_entry_safe(pos, n, head, member)                      \
	for (pos = list_first_entry(head, __typeof__(*pos), member),         \
	     n = list_next_entry(pos, member);                               \
	     !list_entry_is_head(pos, head, member); pos = n, n = list_next_entry(n, member))

// Singly linked lists with a pointer back to the previous link.
struct hlist_node {
	struct hlist_node *next, **pprev;
};
struct hlist_head {
	struct hlist_node *first;
};
#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
inline void INIT_HLIST_HEAD(struct hlist_head *h) { h->first = nullptr; }
inline void INIT_HLIST_NODE(struct hlist_node *h)
{
	h->next = nullptr;
	h->pprev = nullptr;
}
inline bool hlist_unhashed(const struct hlist_node *h) { return !h->pprev; }
inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	if (first)
		first->pprev = &n->next;
	h->first = n;
	n->pprev = &h->first;
}
inline void __hlist_del(struct hlist_node *n)
{
	struct hlist_node *next = n->next;
	struct hlist_node **pprev = n->pprev;
	*pprev = next;
	if (next)
		next->pprev = pprev;
}
