// Checks made before every list insertion and removal. A failed check
// raises a warning (its message prints the cut line) and the caller leaves
// the list as it is.
#include <kavro/bug.h>
#include <kavro/list.h>

namespace {
// Prints the message and reports a warning whose cut line came with it.
#define CHECK_DATA_CORRUPTION(condition, fmt, ...)                          \
	({                                                                  \
		bool __corrupt = !!(condition);                             \
		if (unlikely(__corrupt)) {                                  \
			__warn_printk(fmt, ##__VA_ARGS__);                  \
			__WARN_FLAGS(BUGFLAG_NO_CUT_HERE);                  \
		}                                                           \
		__corrupt;                                                  \
	})
} // namespace

bool __list_add_valid_or_report(struct list_head *new_entry, struct list_head *prev,
				struct list_head *next)
{
	if (CHECK_DATA_CORRUPTION(prev == nullptr, "list_add corruption. prev is NULL.\n") ||
	    CHECK_DATA_CORRUPTION(next == nullptr, "list_add corruption. next is NULL.\n") ||
	    CHECK_DATA_CORRUPTION(next->prev != prev,
				  "list_add corruption. next->prev should be prev (%px), but was %px. (next=%px).\n",
				  prev, next->prev, next) ||
	    CHECK_DATA_CORRUPTION(prev->next != next,
				  "list_add corruption. prev->next should be next (%px), but was %px. (prev=%px).\n",
				  next, prev->next, prev) ||
	    CHECK_DATA_CORRUPTION(new_entry == prev || new_entry == next,
				  "list_add double add: new=%px, prev=%px, next=%px.\n", new_entry, prev, next))
		return false;
	return true;
}

bool __list_del_entry_valid_or_report(struct list_head *entry)
{
	struct list_head *prev = entry->prev, *next = entry->next;

	if (CHECK_DATA_CORRUPTION(next == nullptr, "list_del corruption, %px->next is NULL\n", entry) ||
	    CHECK_DATA_CORRUPTION(prev == nullptr, "list_del corruption, %px->prev is NULL\n", entry) ||
	    CHECK_DATA_CORRUPTION(next == LIST_POISON1, "list_del corruption, %px->next is LIST_POISON1 (%px)\n",
				  entry, LIST_POISON1) ||
	    CHECK_DATA_CORRUPTION(prev == LIST_POISON2, "list_del corruption, %px->prev is LIST_POISON2 (%px)\n",
				  entry, LIST_POISON2) ||
	    CHECK_DATA_CORRUPTION(prev->next != entry,
				  "list_del corruption. prev->next should be %px, but was %px. (prev=%px)\n",
				  entry, prev->next, prev) ||
	    CHECK_DATA_CORRUPTION(next->prev != entry,
				  "list_del corruption. next->prev should be %px, but was %px. (next=%px)\n",
				  entry, next->prev, next))
		return false;
	return true;
}
