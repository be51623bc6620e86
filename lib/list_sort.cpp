// Stable bottom-up merge sort of a doubly linked list, without extra memory.
//
// Elements move one at a time onto a stack of pending sorted sublists,
// linked through their prev pointers. The sublists are powers of two in
// size with at most two of each size; the count of elements moved tells
// which two to merge next, which keeps every merge at worst 2:1.
#include <kavro/compiler.h>
#include <kavro/list_sort.h>

namespace {
// Merges two null-terminated sorted chains (prev links not maintained);
// a is the older one and wins ties.
struct list_head *merge(void *priv, list_cmp_func_t cmp, struct list_head *a, struct list_head *b)
{
	struct list_head *head, **tail = &head;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			*tail = a;
			tail = &a->next;
			a = a->next;
			if (!a) {
				*tail = b;
				break;
			}
		} else {
			*tail = b;
			tail = &b->next;
			b = b->next;
			if (!b) {
				*tail = a;
				break;
			}
		}
	}
	return head;
}

// The last merge: also rebuilds the prev links and closes the circle
// through head.
void merge_final(void *priv, list_cmp_func_t cmp, struct list_head *head, struct list_head *a,
		 struct list_head *b)
{
	struct list_head *tail = head;
	u8 count = 0;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a->prev = tail;
			tail = a;
			a = a->next;
			if (!a)
				break;
		} else {
			tail->next = b;
			b->prev = tail;
			tail = b;
			b = b->next;
			if (!b) {
				b = a;
				break;
			}
		}
	}

	// Link the rest of b. The comparison is called every 256 elements of
	// a long run so that the caller can reschedule from it.
	tail->next = b;
	do {
		if (unlikely(!++count))
			cmp(priv, b, b);
		b->prev = tail;
		tail = b;
		b = b->next;
	} while (b);

	tail->next = head;
	head->prev = tail;
}
} // namespace

void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp)
{
	struct list_head *list = head->next, *pending = nullptr;
	size_t count = 0;

	if (list == head->prev) // empty or one element
		return;

	head->prev->next = nullptr;

	do {
		size_t bits;
		struct list_head **tail = &pending;

		// Past as many sublists as count has trailing one bits...
		for (bits = count; bits & 1; bits >>= 1)
			tail = &(*tail)->prev;
		// ...merge the two there unless count is 2^k - 1.
		if (likely(bits)) {
			struct list_head *a = *tail, *b = a->prev;

			a = merge(priv, cmp, b, a);
			a->prev = b->prev;
			*tail = a;
		}

		list->prev = pending;
		pending = list;
		list = list->next;
		pending->next = nullptr;
		count++;
	} while (list);

	// Merge the pending sublists, newest into older.
	list = pending;
	pending = pending->prev;
	for (;;) {
		struct list_head *next = pending->prev;

		if (!next)
			break;
		list = merge(priv, cmp, pending, list);
		pending = next;
	}
	merge_final(priv, cmp, head, pending, list);
}
