// Slow paths of the per-CPU read-write semaphore: readers and writers that
// find a writer in the way queue on the semaphore's wait queue, and the wake
// function takes the lock on the waiter's behalf before waking it.
#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kthread.h>
#include <kavro/percpu_rwsem.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>

int __percpu_init_rwsem(struct percpu_rwsem *sem, const char *name, void *key)
{
	sem->reader_counts = alloc_percpu(unsigned int);
	if (!sem->reader_counts)
		return -ENOMEM;
	rcu_sync_init(&sem->sync_state);
	sem->writer_task = nullptr;
	__init_waitqueue_head(&sem->waiters, name, key);
	sem->blocked = 0;
	return 0;
}

void percpu_free_rwsem(struct percpu_rwsem *sem)
{
	if (!sem->reader_counts)
		return;
	rcu_sync_dtor(&sem->sync_state);
	free_percpu(sem->reader_counts);
	sem->reader_counts = nullptr;
}

void percpu_rwsem_wake_writer(struct percpu_rwsem *sem)
{
	rcu_read_lock();
	struct task_struct *w = __atomic_load_n(&sem->writer_task, __ATOMIC_ACQUIRE);
	if (w)
		wake_up_process(w);
	rcu_read_unlock();
}

namespace {
bool __percpu_down_read_trylock(struct percpu_rwsem *sem)
{
	this_cpu_add(*sem->reader_counts, 1u);
	// Either the writer sees our increment when it sums the counts, or we
	// see its blocked flag.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (likely(!READ_ONCE(sem->blocked)))
		return true;
	this_cpu_sub(*sem->reader_counts, 1u);
	percpu_rwsem_wake_writer(sem);
	return false;
}

bool __percpu_down_write_trylock(struct percpu_rwsem *sem)
{
	if (READ_ONCE(sem->blocked))
		return false;
	return __atomic_exchange_n(&sem->blocked, 1, __ATOMIC_ACQUIRE) == 0;
}

bool __percpu_rwsem_trylock(struct percpu_rwsem *sem, bool reader)
{
	return reader ? __percpu_down_read_trylock(sem) : __percpu_down_write_trylock(sem);
}

// Runs under the wait queue's lock from __wake_up with the semaphore as key.
// Returning 1 spends the one exclusive wake-up and ends the walk: a failed
// try, or a writer granted the lock; a granted reader lets the walk go on.
int percpu_rwsem_wake_function(struct wait_entry *wq_entry, unsigned int mode, int wake_flags, void *key)
{
	bool reader = wq_entry->flags & PERCPU_RWSEM_READER;
	auto *sem = static_cast<struct percpu_rwsem *>(key);
	auto *p = static_cast<struct task_struct *>(wq_entry->priv);

	if (!__percpu_rwsem_trylock(sem, reader))
		return 1;
	list_del_init(&wq_entry->entry);
	// Once priv is clear the waiter may return and its entry is gone.
	get_task_struct(p);
	__atomic_store_n(&wq_entry->priv, nullptr, __ATOMIC_RELEASE);
	wake_up_process(p);
	put_task_struct(p);
	return !reader;
}

void percpu_rwsem_wait(struct percpu_rwsem *sem, bool reader)
{
	struct wait_entry wq_entry;
	bool wait;

	unsigned long flags = _raw_spin_lock_irqsave(&sem->waiters.lock);
	// Try once more under the lock: a releasing writer wakes the queue
	// under the same lock, so nobody can queue behind its wake-up unseen.
	wait = !__percpu_rwsem_trylock(sem, reader);
	if (wait) {
		wq_entry.flags = WQ_FLAG_EXCLUSIVE | (reader ? PERCPU_RWSEM_READER : 0);
		wq_entry.priv = current;
		wq_entry.func = percpu_rwsem_wake_function;
		list_add_tail(&wq_entry.entry, &sem->waiters.head);
	}
	_raw_spin_unlock_irqrestore(&sem->waiters.lock, flags);

	while (wait) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!__atomic_load_n(&wq_entry.priv, __ATOMIC_ACQUIRE))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

// True once no reader holds the semaphore on any processor; a reader may
// have incremented on one processor and decremented on another, so only the
// sum counts.
bool readers_active_check(struct percpu_rwsem *sem)
{
	unsigned int sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += READ_ONCE(*per_cpu_ptr(sem->reader_counts, cpu));
	if (sum)
		return false;
	// Order the readers' critical sections before the writer's.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return true;
}
} // namespace

__section(".sched.text") bool __percpu_down_read(struct percpu_rwsem *sem, bool try_only)
{
	if (__percpu_down_read_trylock(sem))
		return true;
	if (try_only)
		return false;
	percpu_rwsem_wait(sem, true);
	return true;
}

__section(".sched.text") void percpu_down_write(struct percpu_rwsem *sem)
{
	// Readers take the slow path from here on.
	rcu_sync_enter(&sem->sync_state);
	if (!__percpu_down_write_trylock(sem))
		percpu_rwsem_wait(sem, false);

	// New readers now fail; wait for those inside to leave.
	__atomic_store_n(&sem->writer_task, current, __ATOMIC_SEQ_CST);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (readers_active_check(sem))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	WRITE_ONCE(sem->writer_task, nullptr);
}

void percpu_up_write(struct percpu_rwsem *sem)
{
	__atomic_store_n(&sem->blocked, 0, __ATOMIC_RELEASE);
	__wake_up(&sem->waiters, TASK_NORMAL, 1, sem);
	// The fast path returns after a grace period.
	rcu_sync_exit(&sem->sync_state);
}

bool percpu_is_read_locked(struct percpu_rwsem *sem)
{
	unsigned int sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += READ_ONCE(*per_cpu_ptr(sem->reader_counts, cpu));
	return sum && !READ_ONCE(sem->blocked);
}
