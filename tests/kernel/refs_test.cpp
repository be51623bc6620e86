// Reference counts and per-CPU counters on the processor: the per-CPU
// instructions, the 64-bit exchanges and the fold after a grace period as
// the kernel build compiles them.
#include <kavro/errseq.h>
#include <kavro/ktest.h>
#include <kavro/lockref.h>
#include <kavro/once.h>
#include <kavro/percpu-refcount.h>
#include <kavro/percpu.h>
#include <kavro/percpu_counter.h>
#include <kavro/rcupdate.h>
#include <kavro/refcount.h>

KTEST(refs, this_cpu_operations)
{
	s32 *v = alloc_percpu(s32);
	KEXPECT_NE(v, nullptr);
	if (!v)
		return;
	this_cpu_add(*v, 5);
	this_cpu_sub(*v, 7);
	KEXPECT_EQ(this_cpu_read(*v), -2);
	s32 old = 3;
	KEXPECT_FALSE(this_cpu_try_cmpxchg(*v, &old, 9));
	KEXPECT_EQ(old, -2);
	KEXPECT_TRUE(this_cpu_try_cmpxchg(*v, &old, 9));
	KEXPECT_EQ(*per_cpu_ptr(v, smp_processor_id()), 9);
	free_percpu(v);
}

KTEST(refs, percpu_counter_folds_at_the_batch)
{
	struct percpu_counter c;
	KEXPECT_EQ(percpu_counter_init(&c, 0xffffffffLL, GFP_KERNEL), 0);
	percpu_counter_add(&c, 31);
	KEXPECT_EQ(percpu_counter_read(&c), 0xffffffffLL);
	percpu_counter_add(&c, 1);
	KEXPECT_EQ(percpu_counter_read(&c), 0x10000001fLL);
	KEXPECT_FALSE(percpu_counter_limited_add(&c, 0x10000001fLL, 1));
	KEXPECT_TRUE(percpu_counter_limited_add(&c, 0x10000001fLL + 100, 100));
	KEXPECT_EQ(percpu_counter_sum(&c), 0x10000001fLL + 100);
	percpu_counter_destroy(&c);
}

static int released;
static void count_release(struct percpu_ref *) { released++; }

KTEST(refs, percpu_ref_kill_folds_after_grace_period)
{
	struct percpu_ref ref;
	released = 0;
	KEXPECT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
	percpu_ref_get_many(&ref, 3);
	percpu_ref_put(&ref);
	percpu_ref_kill(&ref);
	// The fold is an RCU callback: wait until callbacks queued so far ran.
	rcu_barrier();
	KEXPECT_EQ(atomic_long_read(&ref.data->count), 2L);
	percpu_ref_put_many(&ref, 2);
	KEXPECT_EQ(released, 1);
	KEXPECT_TRUE(percpu_ref_is_zero(&ref));
	percpu_ref_exit(&ref);
	KEXPECT_EQ(ref.counter_word, static_cast<unsigned long>(__PERCPU_REF_ATOMIC_DEAD));
}

KTEST(refs, lockref_and_refcount)
{
	struct lockref l;
	spin_lock_init(&l.lock);
	l.count = 1;
	lockref_get(&l);
	KEXPECT_EQ(lockref_put_return(&l), 1);
	KEXPECT_EQ(lockref_put_or_lock(&l), 0);
	KEXPECT_TRUE(spin_is_locked(&l.lock));
	spin_unlock(&l.lock);

	refcount_t r = REFCOUNT_INIT(2);
	KEXPECT_FALSE(refcount_dec_and_test(&r));
	KEXPECT_TRUE(refcount_dec_and_test(&r));

	errseq_t word = 0, since = 0;
	KEXPECT_EQ(errseq_set(&word, -5), 5u);
	KEXPECT_EQ(errseq_check_and_advance(&word, &since), -5);
}

static int once_runs;
static void once_bump() { once_runs++; }

KTEST(refs, once_block_runs_once)
{
	for (int i = 0; i < 3; i++)
		DO_ONCE(once_bump);
	KEXPECT_EQ(once_runs, 1);
}
