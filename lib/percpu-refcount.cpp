// Per-CPU reference counts: set-up, mode switches, kill and resurrection.
//
// Mode switches are serialised by one spinlock and wait, on one wait queue,
// for a switch to atomic mode still in progress: that switch ends in an RCU
// callback that folds the per-CPU counters into the shared count once no
// processor can still be using them.
#include <kavro/bug.h>
#include <kavro/container_of.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/percpu-refcount.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/wait.h>

namespace {
DEFINE_SPINLOCK(percpu_ref_switch_lock);
struct wait_queue_head percpu_ref_switch_waitq = {{0}, LIST_HEAD_INIT(percpu_ref_switch_waitq.head)};
// Underflows found after switching to atomic mode, system-wide.
atomic_t percpu_ref_underflows = ATOMIC_INIT(0);

unsigned long *percpu_count_ptr(struct percpu_ref *ref)
{
	return reinterpret_cast<unsigned long *>(ref->counter_word & ~static_cast<unsigned long>(__PERCPU_REF_ATOMIC_DEAD));
}

// Frees the per-CPU counter; counter_word keeps only the flags given.
void __percpu_ref_exit(struct percpu_ref *ref, unsigned long flags)
{
	unsigned long *percpu_count = percpu_count_ptr(ref);

	if (percpu_count) {
		// Nothing may be switching, or the fold would sum freed memory.
		WARN_ON_ONCE(ref->data && ref->data->confirm_fn);
		free_percpu(percpu_count);
		ref->counter_word = flags;
	}
}

void percpu_ref_call_confirm_rcu(struct rcu_callback *rcu)
{
	struct percpu_ref_shared *data = container_of(rcu, struct percpu_ref_shared, rcu);
	struct percpu_ref *ref = data->ref;

	data->confirm_fn(ref);
	data->confirm_fn = nullptr;
	wake_up_all(&percpu_ref_switch_waitq);

	// Without re-initialisation the counter will never be used again. A
	// reference that was only switched, not killed, stays live.
	if (!data->reinit_allowed)
		__percpu_ref_exit(ref, (ref->counter_word & __PERCPU_REF_DEAD) | __PERCPU_REF_ATOMIC);

	// The reference the switch took.
	percpu_ref_put(ref);
}

void percpu_ref_switch_to_atomic_rcu(struct rcu_callback *rcu)
{
	struct percpu_ref_shared *data = container_of(rcu, struct percpu_ref_shared, rcu);
	struct percpu_ref *ref = data->ref;
	unsigned long *percpu_count = percpu_count_ptr(ref);
	unsigned long count = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		count += *per_cpu_ptr(percpu_count, cpu);

	// One atomic add, so that the shared count never passes through a
	// value that a racing put could take for zero.
	atomic_long_add(static_cast<long>(count - PERCPU_COUNT_BIAS), &data->count);

	long now = atomic_long_read(&data->count);
	if (WARN_ONCE(now <= 0, "percpu ref (%ps) <= 0 (%ld) after switching to atomic",
		      reinterpret_cast<void *>(data->release_fn), now) &&
	    atomic_inc_return(&percpu_ref_underflows) < 4) {
		pr_err("%s: %s(): percpu_ref underflow", "percpu_ref_switch_to_atomic_rcu",
		       "percpu_ref_switch_to_atomic_rcu");
		mem_dump_obj(data);
	}

	percpu_ref_call_confirm_rcu(rcu);
}

void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	if (ref->counter_word & __PERCPU_REF_ATOMIC) {
		if (confirm_switch)
			confirm_switch(ref);
		return;
	}

	// From here gets and puts go to the shared count.
	ref->counter_word |= __PERCPU_REF_ATOMIC;

	// The reference taken here keeps the object alive until the fold is
	// confirmed.
	ref->data->confirm_fn = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
	percpu_ref_get(ref);
	call_rcu(&ref->data->rcu, percpu_ref_switch_to_atomic_rcu);
}

void __percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long *percpu_count = percpu_count_ptr(ref);
	unsigned int cpu;

	BUG_ON(!percpu_count);

	if (!(ref->counter_word & __PERCPU_REF_ATOMIC))
		return;

	if (WARN_ON_ONCE(!ref->data->reinit_allowed))
		return;

	atomic_long_add(static_cast<long>(PERCPU_COUNT_BIAS), &ref->data->count);

	// The counters are zero before anyone sees per-CPU mode again: the
	// release store orders them before the cleared flag.
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(percpu_count, cpu) = 0;

	smp_store_release(&ref->counter_word, ref->counter_word & ~static_cast<unsigned long>(__PERCPU_REF_ATOMIC));
}

void __percpu_ref_switch_mode(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	struct percpu_ref_shared *data = ref->data;

	lockdep_assert_held(&percpu_ref_switch_lock);

	// One switch at a time: wait until the one in progress is confirmed.
	wait_event_lock_irq(percpu_ref_switch_waitq, !data->confirm_fn, percpu_ref_switch_lock);

	if (data->atomic_forced || percpu_ref_is_dying(ref))
		__percpu_ref_switch_to_atomic(ref, confirm_switch);
	else
		__percpu_ref_switch_to_percpu(ref);
}

} // namespace

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp)
{
	constexpr size_t align = sizeof(unsigned long) > (1UL << __PERCPU_REF_FLAG_BITS) ?
					 sizeof(unsigned long) : (1UL << __PERCPU_REF_FLAG_BITS);
	unsigned long start_count = 0;
	struct percpu_ref_shared *data;

	ref->data = nullptr;
	ref->counter_word = reinterpret_cast<unsigned long>(pcpu_alloc_noprof(sizeof(unsigned long), align, false, gfp));
	if (!ref->counter_word)
		return -ENOMEM;

	data = static_cast<struct percpu_ref_shared *>(kzalloc(sizeof(*data), gfp));
	if (!data) {
		free_percpu(percpu_count_ptr(ref));
		ref->counter_word = 0;
		return -ENOMEM;
	}

	data->atomic_forced = flags & PERCPU_REF_INIT_ATOMIC;
	data->reinit_allowed = flags & PERCPU_REF_ALLOW_REINIT;

	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
		ref->counter_word |= __PERCPU_REF_ATOMIC;
		data->reinit_allowed = true;
	} else {
		start_count += PERCPU_COUNT_BIAS;
	}

	if (flags & PERCPU_REF_INIT_DEAD)
		ref->counter_word |= __PERCPU_REF_DEAD;
	else
		start_count++;

	atomic_long_set(&data->count, static_cast<long>(start_count));
	data->release_fn = release;
	data->confirm_fn = nullptr;
	data->ref = ref;
	ref->data = data;
	return 0;
}

void percpu_ref_exit(struct percpu_ref *ref)
{
	struct percpu_ref_shared *data = ref->data;
	unsigned long flags;

	// Never initialised, failed to initialise or already gone: counter_word
	// then holds no counter (or the final count), so there is nothing to free.
	if (!data)
		return;

	__percpu_ref_exit(ref, __PERCPU_REF_ATOMIC_DEAD);

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->counter_word = __PERCPU_REF_ATOMIC_DEAD |
			    static_cast<unsigned long>(atomic_long_read(&data->count)) << __PERCPU_REF_FLAG_BITS;
	ref->data = nullptr;
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);

	kfree(data);
}

void percpu_ref_noop_confirm_switch(struct percpu_ref *ref) {}

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->data->atomic_forced = true;
	__percpu_ref_switch_mode(ref, confirm_switch);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref)
{
	percpu_ref_switch_to_atomic(ref, nullptr);
	wait_event(percpu_ref_switch_waitq, !ref->data->confirm_fn);
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->data->atomic_forced = false;
	__percpu_ref_switch_mode(ref, nullptr);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	WARN_ONCE(percpu_ref_is_dying(ref), "%s called more than once on %ps!", "percpu_ref_kill_and_confirm",
		  reinterpret_cast<void *>(ref->data->release_fn));
	ref->counter_word |= __PERCPU_REF_DEAD;
	__percpu_ref_switch_mode(ref, confirm_kill);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);

	// The initial reference. Dropped outside the switch lock: in atomic
	// mode this may be the last put, and the release function may well
	// call percpu_ref_exit, which takes that lock.
	percpu_ref_put(ref);
}

bool percpu_ref_is_zero(struct percpu_ref *ref)
{
	unsigned long *percpu_count;
	unsigned long count, flags;

	if (__ref_is_percpu(ref, &percpu_count))
		return false;

	// The shared count, or the count kept in counter_word after exit.
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	if (ref->data)
		count = atomic_long_read(&ref->data->count);
	else
		count = ref->counter_word >> __PERCPU_REF_FLAG_BITS;
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);

	return count == 0;
}

void percpu_ref_resurrect(struct percpu_ref *ref)
{
	unsigned long *percpu_count;
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);

	WARN_ON_ONCE(!percpu_ref_is_dying(ref));
	WARN_ON_ONCE(__ref_is_percpu(ref, &percpu_count));

	ref->counter_word &= ~static_cast<unsigned long>(__PERCPU_REF_DEAD);
	percpu_ref_get(ref);
	__percpu_ref_switch_mode(ref, nullptr);

	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_reinit(struct percpu_ref *ref)
{
	WARN_ON_ONCE(!percpu_ref_is_zero(ref));

	percpu_ref_resurrect(ref);
}
