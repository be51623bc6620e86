// MMU notifiers: secondary page tables (a hypervisor's guest tables, a
// device that maps user memory) learn of every change of an address
// space's own page tables. Full subscriptions get every event through an
// operation table; interval subscriptions cover one range and detect
// racing invalidations through a sequence number.
#pragma once

#include <kavro/interval_tree.h>
#include <kavro/list.h>
#include <kavro/mm_types.h>
#include <kavro/rcupdate.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/wait.h>

struct mmu_notifier;
struct mmu_interval_notifier;

// What changed, as told to the subscribers.
enum mmu_notifier_event : u8 {
	MMU_NOTIFY_UNMAP = 0,
	MMU_NOTIFY_CLEAR = 1,
	MMU_NOTIFY_PROTECTION_VMA = 2,
	MMU_NOTIFY_PROTECTION_PAGE = 3,
	MMU_NOTIFY_SOFT_DIRTY = 4,
	MMU_NOTIFY_RELEASE = 5,
};

constexpr unsigned int MMU_NOTIFIER_RANGE_BLOCKABLE = 1;

struct invalidation_range {
	struct mm_struct *mm;
	unsigned long start;
	unsigned long end; // exclusive
	unsigned int flags;
	enum mmu_notifier_event event;
	void *owner;
};

struct mmu_notifier_operations {
	void (*release)(struct mmu_notifier *sub, struct mm_struct *mm);
	int (*clear_flush_young)(struct mmu_notifier *sub, struct mm_struct *mm, unsigned long start,
				 unsigned long end);
	int (*clear_young)(struct mmu_notifier *sub, struct mm_struct *mm, unsigned long start, unsigned long end);
	int (*test_young)(struct mmu_notifier *sub, struct mm_struct *mm, unsigned long address);
	int (*invalidate_range_start)(struct mmu_notifier *sub, const struct invalidation_range *range);
	void (*invalidate_range_end)(struct mmu_notifier *sub, const struct invalidation_range *range);
	void (*arch_invalidate_secondary_tlbs)(struct mmu_notifier *sub, struct mm_struct *mm, unsigned long start,
					       unsigned long end);
	struct mmu_notifier *(*alloc_subscription)(struct mm_struct *mm);
	void (*free_subscription)(struct mmu_notifier *sub);
};

struct mmu_notifier {
	struct mmu_notifier *next; // in the subscribers list
	struct mmu_notifier **pprev; // null while unlinked
	const struct mmu_notifier_operations *ops;
	struct mm_struct *mm;
	struct rcu_callback free_head;
	unsigned int use_count;
};

struct mmu_interval_notifier_operations {
	bool (*invalidate)(struct mmu_interval_notifier *sub, const struct invalidation_range *range,
			   unsigned long cur_seq);
};

struct mmu_interval_notifier {
	struct interval_tree_node range_node; // cleared (pointing at itself) while not in the tree
	const struct mmu_interval_notifier_operations *ops;
	struct mm_struct *mm;
	struct list_head pending_link;
	unsigned long seen_seq;
};

struct mmu_notifier_subscriptions {
	struct mmu_notifier *subscribers;
	bool intervals_enabled;
	spinlock_t sub_lock;
	unsigned long interval_seq; // odd while an interval invalidation runs
	unsigned long running_invalidations;
	struct rb_tree_cached interval_root;
	struct wait_queue_head wq;
	struct list_head pending_changes;
};

// ---- Registration ----
int mmu_notifier_register(struct mmu_notifier *sub, struct mm_struct *mm);
int __mmu_notifier_register(struct mmu_notifier *sub, struct mm_struct *mm);
struct mmu_notifier *mmu_notifier_get_locked(const struct mmu_notifier_operations *ops, struct mm_struct *mm);
void mmu_notifier_put(struct mmu_notifier *sub);
void mmu_notifier_unregister(struct mmu_notifier *sub, struct mm_struct *mm);
void mmu_notifier_synchronize();

int mmu_interval_notifier_insert(struct mmu_interval_notifier *sub, struct mm_struct *mm, unsigned long start,
				 unsigned long length, const struct mmu_interval_notifier_operations *ops);
int mmu_interval_notifier_insert_locked(struct mmu_interval_notifier *sub, struct mm_struct *mm,
					unsigned long start, unsigned long length,
					const struct mmu_interval_notifier_operations *ops);
void mmu_interval_notifier_remove(struct mmu_interval_notifier *sub);
unsigned long mmu_interval_read_begin(struct mmu_interval_notifier *sub);
// True when an invalidation ran since mmu_interval_read_begin gave seq;
// read under the subscriber's own lock.
inline bool mmu_interval_read_retry(struct mmu_interval_notifier *sub, unsigned long seq)
{
	return READ_ONCE(sub->seen_seq) != seq;
}

// ---- Events ----
int __mmu_notifier_invalidate_range_start(struct invalidation_range *range);
void __mmu_notifier_invalidate_range_end(struct invalidation_range *range);
int __mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long start, unsigned long end);
int __mmu_notifier_clear_young(struct mm_struct *mm, unsigned long start, unsigned long end);
int __mmu_notifier_test_young(struct mm_struct *mm, unsigned long address);
// Secondary TLBs that share the processor's tables, after a flush.
void __mmu_notifier_arch_invalidate_secondary_tlbs(struct mm_struct *mm, unsigned long start, unsigned long end);
void __mmu_notifier_release(struct mm_struct *mm);
void __mmu_notifier_subscriptions_destroy(struct mm_struct *mm);

inline bool mm_has_notifiers(const struct mm_struct *mm) { return READ_ONCE(mm->notifier_subscriptions); }

inline void mmu_notifier_range_init(struct invalidation_range *range, enum mmu_notifier_event event,
				    unsigned int flags, struct mm_struct *mm, unsigned long start, unsigned long end)
{
	*range = {mm, start, end, flags | MMU_NOTIFIER_RANGE_BLOCKABLE, event, nullptr};
}
inline void mmu_notifier_invalidate_range_start(struct invalidation_range *range)
{
	if (mm_has_notifiers(range->mm)) {
		range->flags |= MMU_NOTIFIER_RANGE_BLOCKABLE;
		__mmu_notifier_invalidate_range_start(range);
	}
}
// For callers that must not sleep: -EAGAIN when a subscriber would have to.
inline int mmu_notifier_invalidate_range_start_nonblock(struct invalidation_range *range)
{
	range->flags &= ~MMU_NOTIFIER_RANGE_BLOCKABLE;
	return mm_has_notifiers(range->mm) ? __mmu_notifier_invalidate_range_start(range) : 0;
}
inline void mmu_notifier_invalidate_range_end(struct invalidation_range *range)
{
	if (mm_has_notifiers(range->mm))
		__mmu_notifier_invalidate_range_end(range);
}
inline int mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	return mm_has_notifiers(mm) ? __mmu_notifier_clear_flush_young(mm, start, end) : 0;
}
inline int mmu_notifier_clear_young(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	return mm_has_notifiers(mm) ? __mmu_notifier_clear_young(mm, start, end) : 0;
}
inline int mmu_notifier_test_young(struct mm_struct *mm, unsigned long address)
{
	return mm_has_notifiers(mm) ? __mmu_notifier_test_young(mm, address) : 0;
}
inline void mmu_notifier_release(struct mm_struct *mm)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_release(mm);
}
inline void mmu_notifier_subscriptions_destroy(struct mm_struct *mm)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_subscriptions_destroy(mm);
}
