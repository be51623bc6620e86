// The per-CPU read-write semaphore: taking it for reading costs one per-CPU
// increment while no writer is around; a writer first forces readers onto
// the slow path (one RCU grace period), then waits until the readers' counts
// summed over all processors drain to zero. The CPU hot-plug lock is one.
#pragma once

#include <kavro/percpu.h>
#include <kavro/rcu_sync.h>
#include <kavro/rcupdate.h>
#include <kavro/wait.h>

struct task_struct;

struct percpu_rwsem {
	struct rcu_sync sync_state;
	unsigned int *reader_counts; // per CPU; only their sum means anything
	struct task_struct *writer_task; // the writer waiting for readers to drain
	struct wait_queue_head waiters;
	int blocked; // 1 while a writer holds or is taking the lock
};

// Wait entries of readers carry this flag; writers' do not.
constexpr unsigned int PERCPU_RWSEM_READER = 0x04;

int __percpu_init_rwsem(struct percpu_rwsem *sem, const char *name, void *key);
#define percpu_init_rwsem(sem) __percpu_init_rwsem((sem), #sem, nullptr)
void percpu_free_rwsem(struct percpu_rwsem *sem);
bool __percpu_down_read(struct percpu_rwsem *sem, bool try_only);
void percpu_down_write(struct percpu_rwsem *sem);
void percpu_up_write(struct percpu_rwsem *sem);
bool percpu_is_read_locked(struct percpu_rwsem *sem);
// Wakes the writer waiting for readers to drain, if there is one.
void percpu_rwsem_wake_writer(struct percpu_rwsem *sem);

// The reader side runs between an RCU read-side section's bounds: a writer's
// grace period ends only after every reader that saw the fast path open has
// finished its increment.
inline bool __percpu_down_read_common(struct percpu_rwsem *sem, bool try_only)
{
	bool ret = true;

	rcu_read_lock();
	if (likely(rcu_sync_is_idle(&sem->sync_state)))
		this_cpu_add(*sem->reader_counts, 1u);
	else
		ret = __percpu_down_read(sem, try_only);
	rcu_read_unlock();
	return ret;
}

inline void percpu_down_read(struct percpu_rwsem *sem) { __percpu_down_read_common(sem, false); }
inline bool percpu_down_read_trylock(struct percpu_rwsem *sem) { return __percpu_down_read_common(sem, true); }

inline void percpu_up_read(struct percpu_rwsem *sem)
{
	rcu_read_lock();
	if (likely(rcu_sync_is_idle(&sem->sync_state))) {
		this_cpu_sub(*sem->reader_counts, 1u);
	} else {
		// The writer sums the counts after publishing itself: order our
		// decrement before looking for it.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		this_cpu_sub(*sem->reader_counts, 1u);
		percpu_rwsem_wake_writer(sem);
	}
	rcu_read_unlock();
}
