// Locks and RCU while the kernel runs on one processor without a scheduler.
// Stand-in until the queued spinlocks and tree RCU are built: a spinlock is
// a test-and-set word, and RCU callbacks wait for the next synchronize_rcu
// or rcu_barrier, which on one processor that never preempts a reader is a
// quiescent point whenever it is called outside a read-side section.
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <x86/io.h>
#include <x86/processor.h>

namespace {
struct rcu_callback *rcu_pending_head;
struct rcu_callback **rcu_pending_tail = &rcu_pending_head;

// kfree_rcu's record inside the object; the object's start is kept beside it.
struct kfree_rcu_record {
	struct rcu_callback head;
	void *ptr;
};

void kfree_rcu_cb(struct rcu_callback *head)
{
	auto *rec = reinterpret_cast<struct kfree_rcu_record *>(head);
	kfree(rec->ptr);
	kfree(rec);
}

void rcu_run_pending()
{
	while (rcu_pending_head) {
		unsigned long flags = native_save_fl();
		local_irq_disable();
		struct rcu_callback *list = rcu_pending_head;
		rcu_pending_head = nullptr;
		rcu_pending_tail = &rcu_pending_head;
		if (flags & 0x200)
			local_irq_enable();
		while (list) {
			struct rcu_callback *next = list->next;
			list->func(list);
			list = next;
		}
	}
}
} // namespace

void _raw_spin_lock(spinlock_word *lock)
{
	while (__atomic_exchange_n(&lock->val, 1u, __ATOMIC_ACQUIRE))
		cpu_relax();
}
void _raw_spin_unlock(spinlock_word *lock) { __atomic_store_n(&lock->val, 0u, __ATOMIC_RELEASE); }
bool _raw_spin_trylock(spinlock_word *lock) { return !__atomic_exchange_n(&lock->val, 1u, __ATOMIC_ACQUIRE); }
void _raw_spin_lock_irq(spinlock_word *lock)
{
	local_irq_disable();
	_raw_spin_lock(lock);
}
void _raw_spin_unlock_irq(spinlock_word *lock)
{
	_raw_spin_unlock(lock);
	local_irq_enable();
}
// No bottom halves run yet.
void _raw_spin_lock_bh(spinlock_word *lock) { _raw_spin_lock(lock); }
void _raw_spin_unlock_bh(spinlock_word *lock) { _raw_spin_unlock(lock); }
unsigned long _raw_spin_lock_irqsave(spinlock_word *lock)
{
	unsigned long flags = native_save_fl();
	local_irq_disable();
	_raw_spin_lock(lock);
	return flags;
}
void _raw_spin_unlock_irqrestore(spinlock_word *lock, unsigned long flags)
{
	_raw_spin_unlock(lock);
	if (flags & 0x200)
		local_irq_enable();
}

__weak void call_rcu(struct rcu_callback *head, rcu_callback_t func)
{
	head->func = func;
	head->next = nullptr;
	unsigned long flags = native_save_fl();
	local_irq_disable();
	*rcu_pending_tail = head;
	rcu_pending_tail = &head->next;
	if (flags & 0x200)
		local_irq_enable();
}

__weak void kvfree_call_rcu(struct rcu_callback *, void *ptr)
{
	auto *rec = static_cast<struct kfree_rcu_record *>(kmalloc(sizeof(struct kfree_rcu_record), GFP_ATOMIC));
	if (!rec)
		return; // the object is kept: better a leak than a use after free
	rec->ptr = ptr;
	call_rcu(&rec->head, kfree_rcu_cb);
}

__weak void synchronize_rcu() { rcu_run_pending(); }
__weak void rcu_barrier() { rcu_run_pending(); }
