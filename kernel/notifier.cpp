// Notifier chains. Entries are kept in descending priority order; equal
// priorities keep their registration order. Entries are published with a
// release store so that lock-free readers (atomic and SRCU chains) only
// ever see fully built entries.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/notifier.h>
#include <kavro/rcupdate.h>
#include <kavro/system_state.h>
#include <x86/traps.h>

namespace {

int notifier_chain_register(struct notifier_entry **nl, struct notifier_entry *n, bool unique_priority)
{
	while (*nl) {
		if (unlikely(*nl == n)) {
			WARN(1, "notifier callback %ps already registered", reinterpret_cast<void *>(n->notifier_call));
			return -EEXIST;
		}
		if (n->priority > (*nl)->priority)
			break;
		if (n->priority == (*nl)->priority && unique_priority)
			return -EBUSY;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	smp_store_release(nl, n);
	return 0;
}

int notifier_chain_unregister(struct notifier_entry **nl, struct notifier_entry *n)
{
	while (*nl) {
		if (*nl == n) {
			smp_store_release(nl, n->next);
			return 0;
		}
		nl = &(*nl)->next;
	}
	return -ENOENT;
}

// Calls at most nr_to_call entries (-1: all) and counts them in nr_calls.
// The next entry is read before the call, so a callback may unlink itself.
int notifier_call_chain(struct notifier_entry **nl, unsigned long val, void *v, int nr_to_call, int *nr_calls)
{
	int ret = NOTIFY_DONE;
	struct notifier_entry *nb = smp_load_acquire(nl);

	while (nb && nr_to_call) {
		struct notifier_entry *next_nb = smp_load_acquire(&nb->next);

		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

int notifier_call_chain_robust(struct notifier_entry **nl, unsigned long val_up, unsigned long val_down, void *v)
{
	int nr = 0;
	int ret = notifier_call_chain(nl, val_up, v, -1, &nr);

	if (ret & NOTIFY_STOP_MASK)
		notifier_call_chain(nl, val_down, v, nr - 1, nullptr);
	return ret;
}

bool booting() { return system_state == SYSTEM_BOOTING; }

} // namespace

// Atomic chains: changes under the spinlock, calls under RCU.

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_entry *n)
{
	unsigned long flags;
	spin_lock_irqsave(&nh->lock, flags);
	int ret = notifier_chain_register(&nh->head, n, false);
	spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

int atomic_notifier_chain_register_unique_prio(struct atomic_notifier_head *nh, struct notifier_entry *n)
{
	unsigned long flags;
	spin_lock_irqsave(&nh->lock, flags);
	int ret = notifier_chain_register(&nh->head, n, true);
	spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_entry *n)
{
	unsigned long flags;
	spin_lock_irqsave(&nh->lock, flags);
	int ret = notifier_chain_unregister(&nh->head, n);
	spin_unlock_irqrestore(&nh->lock, flags);
	synchronize_rcu();
	return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	rcu_read_lock();
	int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	rcu_read_unlock();
	return ret;
}

bool atomic_notifier_call_chain_is_empty(struct atomic_notifier_head *nh) { return !READ_ONCE(nh->head); }

// Blocking chains: the semaphore, except while the system boots on one
// processor with nothing to race against.

static int blocking_register(struct blocking_notifier_head *nh, struct notifier_entry *n, bool unique)
{
	if (unlikely(booting()))
		return notifier_chain_register(&nh->head, n, unique);
	down_write(&nh->rwsem);
	int ret = notifier_chain_register(&nh->head, n, unique);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_entry *n)
{
	return blocking_register(nh, n, false);
}

int blocking_notifier_chain_register_unique_prio(struct blocking_notifier_head *nh, struct notifier_entry *n)
{
	return blocking_register(nh, n, true);
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_entry *n)
{
	if (unlikely(booting()))
		return notifier_chain_unregister(&nh->head, n);
	down_write(&nh->rwsem);
	int ret = notifier_chain_unregister(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	int ret = NOTIFY_DONE;

	// An empty chain is read without the semaphore: a racing registration
	// is simply not called this time.
	if (READ_ONCE(nh->head)) {
		down_read(&nh->rwsem);
		ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
		up_read(&nh->rwsem);
	}
	return ret;
}

int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
					unsigned long val_down, void *v)
{
	int ret = NOTIFY_DONE;

	if (READ_ONCE(nh->head)) {
		down_read(&nh->rwsem);
		ret = notifier_call_chain_robust(&nh->head, val_up, val_down, v);
		up_read(&nh->rwsem);
	}
	return ret;
}

// Raw chains: the caller provides all locking.

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_entry *n)
{
	return notifier_chain_register(&nh->head, n, false);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_entry *n)
{
	return notifier_chain_unregister(&nh->head, n);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}

int raw_notifier_call_chain_robust(struct raw_notifier_head *nh, unsigned long val_up, unsigned long val_down,
				   void *v)
{
	return notifier_call_chain_robust(&nh->head, val_up, val_down, v);
}

// SRCU chains: changes under the mutex, calls inside an SRCU read section.

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_entry *n)
{
	if (unlikely(booting()))
		return notifier_chain_register(&nh->head, n, false);
	mutex_lock(&nh->mutex);
	int ret = notifier_chain_register(&nh->head, n, false);
	mutex_unlock(&nh->mutex);
	return ret;
}

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_entry *n)
{
	if (unlikely(booting()))
		return notifier_chain_unregister(&nh->head, n);
	mutex_lock(&nh->mutex);
	int ret = notifier_chain_unregister(&nh->head, n);
	mutex_unlock(&nh->mutex);
	synchronize_srcu(&nh->srcu);
	return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
	int idx = srcu_read_lock(&nh->srcu);
	int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
	__mutex_init(&nh->mutex, "&nh->mutex", nullptr);
	if (init_srcu_struct(&nh->srcu) < 0)
		BUG();
	nh->head = nullptr;
}

// The die chain.

static ATOMIC_NOTIFIER_HEAD(die_chain);

int register_die_notifier(struct notifier_entry *nb) { return atomic_notifier_chain_register(&die_chain, nb); }

int unregister_die_notifier(struct notifier_entry *nb) { return atomic_notifier_chain_unregister(&die_chain, nb); }

int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
	struct die_args args = {regs, str, err, trap, sig};
	return atomic_notifier_call_chain(&die_chain, val, &args);
}
