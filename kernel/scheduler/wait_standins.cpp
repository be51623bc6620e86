// Sleeping locks and rescheduling points while the kernel runs one task on
// one processor (wait queues are in waitqueue_standins.cpp).
// Stand-in until the scheduler is built: nothing ever sleeps, so a held mutex can only be taken again by its owner (a bug).
#include <kavro/bug.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/sched.h>
#include <kavro/wait.h>

__weak void __mutex_init(struct mutex *lock, const char *name, void *key)
{
	atomic_long_set(&lock->owner, 0);
	spin_lock_init(&lock->list_lock);
	lock->spin_queue = 0;
	INIT_LIST_HEAD(&lock->waiters);
}

__weak void mutex_lock(struct mutex *lock)
{
	long unlocked = 0;
	long owner = reinterpret_cast<long>(get_current());

	BUG_ON(!atomic_long_try_cmpxchg(&lock->owner, &unlocked, owner > 7 ? owner : 8));
}

__weak void mutex_unlock(struct mutex *lock)
{
	WARN_ON(atomic_long_xchg(&lock->owner, 0) == 0);
}

// Stand-in until the scheduler is built: there is no other task to yield to.
__weak int __cond_resched(void)
{
	return 0;
}

