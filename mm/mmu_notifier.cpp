// MMU notifiers: telling secondary page tables about changes of an address
// space's own. Full subscriptions are called inside the read side of one
// SRCU domain; interval subscriptions live in an interval tree that never
// changes while an invalidation walks it (changes wanted meanwhile wait on
// the pending list for the last invalidation to end).
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/mmu_notifier.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/srcu.h>
#include <x86/tlbflush.h>

DEFINE_STATIC_SRCU(mmu_notifier_srcu);

namespace {
struct mmu_interval_notifier *interval_of(struct interval_tree_node *node)
{
	return node ? container_of(node, struct mmu_interval_notifier, range_node) : nullptr;
}

bool interval_linked(const struct mmu_interval_notifier *sub) { return !RB_EMPTY_NODE(&sub->range_node.rb); }

void subscriber_unlink(struct mmu_notifier *sub)
{
	*sub->pprev = sub->next;
	if (sub->next)
		sub->next->pprev = sub->pprev;
	sub->next = nullptr;
	sub->pprev = nullptr;
}

struct mmu_interval_notifier *interval_first(struct mmu_notifier_subscriptions *subs,
					     const struct invalidation_range *range)
{
	return interval_of(interval_tree_iter_first(&subs->interval_root, range->start, range->end - 1));
}

struct mmu_interval_notifier *interval_next(struct mmu_interval_notifier *sub,
					    const struct invalidation_range *range)
{
	return interval_of(interval_tree_iter_next(&sub->range_node, range->start, range->end - 1));
}

// The interval part's end: the last running invalidation makes the
// sequence even again and applies the changes that waited for it.
void interval_invalidate_end(struct mmu_notifier_subscriptions *subs)
{
	spin_lock(&subs->sub_lock);
	if (--subs->running_invalidations || !(subs->interval_seq & 1)) {
		spin_unlock(&subs->sub_lock);
		return;
	}
	subs->interval_seq++;
	while (!list_empty(&subs->pending_changes)) {
		auto *sub = list_first_entry(&subs->pending_changes, struct mmu_interval_notifier, pending_link);
		list_del_init(&sub->pending_link);
		if (interval_linked(sub)) {
			interval_tree_remove(&sub->range_node, &subs->interval_root);
			RB_CLEAR_NODE(&sub->range_node.rb);
		} else {
			interval_tree_insert(&sub->range_node, &subs->interval_root);
		}
	}
	spin_unlock(&subs->sub_lock);
	wake_up_all(&subs->wq);
}

int interval_invalidate_start(struct mmu_notifier_subscriptions *subs, const struct invalidation_range *range)
{
	spin_lock(&subs->sub_lock);
	subs->running_invalidations++;
	struct mmu_interval_notifier *sub = interval_first(subs, range);
	if (sub && !(subs->interval_seq & 1))
		subs->interval_seq |= 1;
	const unsigned long cur_seq = subs->interval_seq;
	spin_unlock(&subs->sub_lock);
	for (; sub; sub = interval_next(sub, range)) {
		if (sub->ops->invalidate(sub, range, cur_seq))
			continue;
		if (range->flags & MMU_NOTIFIER_RANGE_BLOCKABLE) {
			WARN(1, "interval subscriber failed a blockable invalidation\n");
			continue;
		}
		interval_invalidate_end(subs);
		return -EAGAIN;
	}
	return 0;
}

int subscribers_invalidate_start(struct mmu_notifier_subscriptions *subs, const struct invalidation_range *range)
{
	const bool blockable = range->flags & MMU_NOTIFIER_RANGE_BLOCKABLE;
	int ret = 0;
	const int idx = srcu_read_lock(&mmu_notifier_srcu);
	for (struct mmu_notifier *sub = READ_ONCE(subs->subscribers); sub; sub = READ_ONCE(sub->next)) {
		if (!sub->ops->invalidate_range_start)
			continue;
		const int err = sub->ops->invalidate_range_start(sub, range);
		if (!err)
			continue;
		pr_info("%pS callback failed with %d in %sblockable context.\n",
			reinterpret_cast<void *>(sub->ops->invalidate_range_start), err, blockable ? "" : "non-");
		WARN_ON(blockable || err != -EAGAIN);
		WARN_ON(sub->ops->invalidate_range_end);
		ret = err;
	}
	if (ret) {
		for (struct mmu_notifier *sub = READ_ONCE(subs->subscribers); sub; sub = READ_ONCE(sub->next))
			if (sub->ops->invalidate_range_end)
				sub->ops->invalidate_range_end(sub, range);
	}
	srcu_read_unlock(&mmu_notifier_srcu, idx);
	return ret;
}

// Calls fn for each full subscription of mm inside the SRCU read side,
// until fn returns true.
template <typename F>
void for_each_subscriber(struct mm_struct *mm, F fn)
{
	const int idx = srcu_read_lock(&mmu_notifier_srcu);
	for (struct mmu_notifier *sub = READ_ONCE(mm->notifier_subscriptions->subscribers); sub;
	     sub = READ_ONCE(sub->next))
		if (fn(sub))
			break;
	srcu_read_unlock(&mmu_notifier_srcu, idx);
}
void mmu_notifier_free_rcu(struct rcu_callback *rcu)
{
	struct mmu_notifier *sub = container_of(rcu, struct mmu_notifier, free_head);
	struct mm_struct *mm = sub->mm;
	sub->ops->free_subscription(sub);
	mmdrop(mm);
}
} // namespace

// ---- Events ----

int __mmu_notifier_invalidate_range_start(struct invalidation_range *range)
{
	struct mmu_notifier_subscriptions *subs = range->mm->notifier_subscriptions;
	if (subs->intervals_enabled) {
		const int err = interval_invalidate_start(subs, range);
		if (err)
			return err;
	}
	if (READ_ONCE(subs->subscribers))
		return subscribers_invalidate_start(subs, range);
	return 0;
}

void __mmu_notifier_invalidate_range_end(struct invalidation_range *range)
{
	struct mmu_notifier_subscriptions *subs = range->mm->notifier_subscriptions;
	if (subs->intervals_enabled)
		interval_invalidate_end(subs);
	if (!READ_ONCE(subs->subscribers))
		return;
	for_each_subscriber(range->mm, [&](struct mmu_notifier *sub) {
		if (sub->ops->invalidate_range_end)
			sub->ops->invalidate_range_end(sub, range);
		return false;
	});
}

int __mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	int young = 0;
	for_each_subscriber(mm, [&](struct mmu_notifier *sub) {
		if (sub->ops->clear_flush_young)
			young |= sub->ops->clear_flush_young(sub, mm, start, end);
		return false;
	});
	return young;
}

int __mmu_notifier_clear_young(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	int young = 0;
	for_each_subscriber(mm, [&](struct mmu_notifier *sub) {
		if (sub->ops->clear_young)
			young |= sub->ops->clear_young(sub, mm, start, end);
		return false;
	});
	return young;
}

int __mmu_notifier_test_young(struct mm_struct *mm, unsigned long address)
{
	int young = 0;
	for_each_subscriber(mm, [&](struct mmu_notifier *sub) {
		if (sub->ops->test_young)
			young = sub->ops->test_young(sub, mm, address);
		return young != 0;
	});
	return young;
}

void __mmu_notifier_arch_invalidate_secondary_tlbs(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	for_each_subscriber(mm, [&](struct mmu_notifier *sub) {
		if (sub->ops->arch_invalidate_secondary_tlbs)
			sub->ops->arch_invalidate_secondary_tlbs(sub, mm, start, end);
		return false;
	});
}

void __mmu_notifier_release(struct mm_struct *mm)
{
	struct mmu_notifier_subscriptions *subs = mm->notifier_subscriptions;
	if (subs->intervals_enabled) {
		struct invalidation_range range = {mm, 0, ~0UL, MMU_NOTIFIER_RANGE_BLOCKABLE, MMU_NOTIFY_RELEASE,
						   nullptr};
		interval_invalidate_start(subs, &range);
		interval_invalidate_end(subs);
	}
	if (!READ_ONCE(subs->subscribers))
		return;
	const int idx = srcu_read_lock(&mmu_notifier_srcu);
	for (struct mmu_notifier *sub = READ_ONCE(subs->subscribers); sub; sub = READ_ONCE(sub->next))
		if (sub->ops->release)
			sub->ops->release(sub, mm);
	spin_lock(&subs->sub_lock);
	while (subs->subscribers)
		subscriber_unlink(subs->subscribers);
	spin_unlock(&subs->sub_lock);
	srcu_read_unlock(&mmu_notifier_srcu, idx);
	synchronize_srcu(&mmu_notifier_srcu);
}

void __mmu_notifier_subscriptions_destroy(struct mm_struct *mm)
{
	BUG_ON(mm->notifier_subscriptions->subscribers);
	kfree(mm->notifier_subscriptions);
	mm->notifier_subscriptions = reinterpret_cast<struct mmu_notifier_subscriptions *>(0x100);
}

// ---- Full subscriptions ----

int __mmu_notifier_register(struct mmu_notifier *sub, struct mm_struct *mm)
{
	WARN_ON_ONCE(!mmap_lock_is_written(mm));
	BUG_ON(atomic_read(&mm->user_count) <= 0);
	if (sub && WARN_ON(sub->ops->arch_invalidate_secondary_tlbs &&
			   (sub->ops->invalidate_range_start || sub->ops->invalidate_range_end)))
		return -EINVAL;
	struct mmu_notifier_subscriptions *fresh = nullptr;
	if (!mm->notifier_subscriptions) {
		fresh = static_cast<struct mmu_notifier_subscriptions *>(kzalloc(sizeof(*fresh), GFP_KERNEL));
		if (!fresh)
			return -ENOMEM;
		spin_lock_init(&fresh->sub_lock);
		fresh->interval_seq = 2;
		fresh->interval_root = RB_ROOT_CACHED;
		init_waitqueue_head(&fresh->wq);
		INIT_LIST_HEAD(&fresh->pending_changes);
	}
	const int err = mm_take_all_locks(mm);
	if (err) {
		kfree(fresh);
		return err;
	}
	if (fresh)
		__atomic_store_n(&mm->notifier_subscriptions, fresh, __ATOMIC_RELEASE);
	struct mmu_notifier_subscriptions *subs = mm->notifier_subscriptions;
	if (sub) {
		mmgrab(mm);
		sub->mm = mm;
		sub->use_count = 1;
		spin_lock(&subs->sub_lock);
		sub->next = subs->subscribers;
		if (sub->next)
			sub->next->pprev = &sub->next;
		sub->pprev = &subs->subscribers;
		__atomic_store_n(&subs->subscribers, sub, __ATOMIC_RELEASE);
		spin_unlock(&subs->sub_lock);
	} else {
		WRITE_ONCE(subs->intervals_enabled, true);
	}
	mm_drop_all_locks(mm);
	BUG_ON(atomic_read(&mm->user_count) <= 0);
	return 0;
}

int mmu_notifier_register(struct mmu_notifier *sub, struct mm_struct *mm)
{
	mmap_write_lock(mm);
	const int err = __mmu_notifier_register(sub, mm);
	mmap_write_unlock(mm);
	return err;
}

struct mmu_notifier *mmu_notifier_get_locked(const struct mmu_notifier_operations *ops, struct mm_struct *mm)
{
	WARN_ON_ONCE(!mmap_lock_is_written(mm));
	if (struct mmu_notifier_subscriptions *subs = mm->notifier_subscriptions) {
		spin_lock(&subs->sub_lock);
		for (struct mmu_notifier *sub = subs->subscribers; sub; sub = sub->next) {
			if (sub->ops != ops)
				continue;
			if (sub->use_count == ~0U) {
				spin_unlock(&subs->sub_lock);
				return ERR_PTR<struct mmu_notifier>(-EOVERFLOW);
			}
			sub->use_count++;
			spin_unlock(&subs->sub_lock);
			return sub;
		}
		spin_unlock(&subs->sub_lock);
	}
	struct mmu_notifier *sub = ops->alloc_subscription(mm);
	if (IS_ERR(sub))
		return sub;
	sub->ops = ops;
	const int err = __mmu_notifier_register(sub, mm);
	if (err) {
		ops->free_subscription(sub);
		return ERR_PTR<struct mmu_notifier>(err);
	}
	return sub;
}

void mmu_notifier_put(struct mmu_notifier *sub)
{
	struct mmu_notifier_subscriptions *subs = sub->mm->notifier_subscriptions;
	spin_lock(&subs->sub_lock);
	if (WARN_ON(!sub->use_count) || --sub->use_count) {
		spin_unlock(&subs->sub_lock);
		return;
	}
	subscriber_unlink(sub);
	spin_unlock(&subs->sub_lock);
	call_srcu(&mmu_notifier_srcu, &sub->free_head, mmu_notifier_free_rcu);
}

void mmu_notifier_unregister(struct mmu_notifier *sub, struct mm_struct *mm)
{
	BUG_ON(atomic_read(&mm->ref_count) <= 0);
	if (sub->pprev) {
		const int idx = srcu_read_lock(&mmu_notifier_srcu);
		if (sub->ops->release)
			sub->ops->release(sub, mm);
		srcu_read_unlock(&mmu_notifier_srcu, idx);
		struct mmu_notifier_subscriptions *subs = mm->notifier_subscriptions;
		spin_lock(&subs->sub_lock);
		if (sub->pprev)
			subscriber_unlink(sub);
		spin_unlock(&subs->sub_lock);
	}
	// A release run by the address space's teardown must have returned.
	synchronize_srcu(&mmu_notifier_srcu);
	BUG_ON(atomic_read(&mm->ref_count) <= 0);
	mmdrop(mm);
}

void mmu_notifier_synchronize() { synchronize_srcu(&mmu_notifier_srcu); }

// ---- Interval subscriptions ----

namespace {
int interval_insert(struct mmu_interval_notifier *sub, struct mm_struct *mm, unsigned long start,
		    unsigned long length, const struct mmu_interval_notifier_operations *ops)
{
	struct mmu_notifier_subscriptions *subs = mm->notifier_subscriptions;
	sub->mm = mm;
	sub->ops = ops;
	RB_CLEAR_NODE(&sub->range_node.rb);
	INIT_LIST_HEAD(&sub->pending_link);
	sub->range_node.start = start;
	if (!length || start + length - 1 < start)
		return -EOVERFLOW;
	sub->range_node.last = start + length - 1;
	if (WARN_ON(atomic_read(&mm->user_count) <= 0))
		return -EINVAL;
	mmgrab(mm);
	spin_lock(&subs->sub_lock);
	if (subs->running_invalidations) {
		if (subs->interval_seq & 1) {
			// The running walk must not see the tree change.
			list_add(&sub->pending_link, &subs->pending_changes);
		} else {
			subs->interval_seq |= 1;
			interval_tree_insert(&sub->range_node, &subs->interval_root);
		}
		sub->seen_seq = subs->interval_seq;
	} else {
		WARN_ON(subs->interval_seq & 1);
		// Odd, so never taken for the idle sequence.
		sub->seen_seq = subs->interval_seq - 1;
		interval_tree_insert(&sub->range_node, &subs->interval_root);
	}
	spin_unlock(&subs->sub_lock);
	return 0;
}
} // namespace

int mmu_interval_notifier_insert(struct mmu_interval_notifier *sub, struct mm_struct *mm, unsigned long start,
				 unsigned long length, const struct mmu_interval_notifier_operations *ops)
{
	struct mmu_notifier_subscriptions *subs = mm->notifier_subscriptions;
	if (!subs || !subs->intervals_enabled) {
		const int err = mmu_notifier_register(nullptr, mm);
		if (err)
			return err;
	}
	return interval_insert(sub, mm, start, length, ops);
}

int mmu_interval_notifier_insert_locked(struct mmu_interval_notifier *sub, struct mm_struct *mm,
					unsigned long start, unsigned long length,
					const struct mmu_interval_notifier_operations *ops)
{
	WARN_ON_ONCE(!mmap_lock_is_written(mm));
	struct mmu_notifier_subscriptions *subs = mm->notifier_subscriptions;
	if (!subs || !subs->intervals_enabled) {
		const int err = __mmu_notifier_register(nullptr, mm);
		if (err)
			return err;
	}
	return interval_insert(sub, mm, start, length, ops);
}

void mmu_interval_notifier_remove(struct mmu_interval_notifier *sub)
{
	struct mm_struct *mm = sub->mm;
	struct mmu_notifier_subscriptions *subs = mm->notifier_subscriptions;
	unsigned long seq = 0;
	spin_lock(&subs->sub_lock);
	if (subs->interval_seq & 1) {
		if (!interval_linked(sub)) {
			// Its insertion was still waiting: just drop it.
			list_del_init(&sub->pending_link);
		} else {
			list_add(&sub->pending_link, &subs->pending_changes);
			seq = subs->interval_seq;
		}
	} else {
		WARN_ON(!interval_linked(sub));
		interval_tree_remove(&sub->range_node, &subs->interval_root);
		RB_CLEAR_NODE(&sub->range_node.rb);
	}
	spin_unlock(&subs->sub_lock);
	if (seq)
		wait_event(subs->wq, READ_ONCE(subs->interval_seq) != seq);
	mmdrop(mm);
}

unsigned long mmu_interval_read_begin(struct mmu_interval_notifier *sub)
{
	struct mmu_notifier_subscriptions *subs = sub->mm->notifier_subscriptions;
	spin_lock(&subs->sub_lock);
	const unsigned long seq = READ_ONCE(sub->seen_seq);
	const bool running = seq == subs->interval_seq;
	spin_unlock(&subs->sub_lock);
	if (running)
		wait_event(subs->wq, READ_ONCE(subs->interval_seq) != seq);
	return seq;
}
