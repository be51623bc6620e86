// The sleeping lock with a single owner.
#pragma once

#include <kavro/atomic.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>

// owner: the owning task's address with the low three bits as flags
// (waiters, hand-off, pick-up); 0 when unlocked.
struct mutex {
	atomic_long_t owner;
	spinlock_word list_lock;
	u32 spin_queue;
	struct list_head waiters;
};

void __mutex_init(struct mutex *lock, const char *name, void *key);
void mutex_lock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);

#define mutex_init(lock) __mutex_init((lock), #lock, nullptr)

inline bool mutex_is_locked(struct mutex *lock)
{
	return static_cast<unsigned long>(atomic_long_read(&lock->owner)) > 7;
}

// A statically defined mutex, unlocked.
#define __MUTEX_INITIALIZER(name) {ATOMIC_LONG_INIT(0), {0}, 0, LIST_HEAD_INIT((name).waiters)}
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)
