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
// 0, or -EINTR when a signal (a fatal one for killable) ended the wait.
int mutex_lock_interruptible(struct mutex *lock);
int mutex_lock_killable(struct mutex *lock);
void mutex_lock_io(struct mutex *lock);
// 1 when taken, else 0.
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
// Decrements the counter; takes the mutex and returns 1 when it reaches 0.
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);

// The queue of optimistic spinners: the tail processor plus one, 0 when empty.
struct optimistic_spin_queue {
	u32 tail;
};
bool osq_lock(struct optimistic_spin_queue *lock);
void osq_unlock(struct optimistic_spin_queue *lock);

#define mutex_init(lock) __mutex_init((lock), #lock, nullptr)
#define mutex_lock_nested(lock, subclass) mutex_lock(lock)

struct task_struct;
// The task holding the lock, or null.
inline struct task_struct *__mutex_owner(struct mutex *lock)
{
	return reinterpret_cast<struct task_struct *>(atomic_long_read(&lock->owner) & ~0x07l);
}

inline bool mutex_is_locked(struct mutex *lock)
{
	return static_cast<unsigned long>(atomic_long_read(&lock->owner)) > 7;
}

// A statically defined mutex, unlocked.
#define __MUTEX_INITIALIZER(name) {ATOMIC_LONG_INIT(0), {0}, 0, LIST_HEAD_INIT((name).waiters)}
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

// Wound/wait mutexes: locks taken in any order under an acquire context;
// an older context wins and a younger one gets -EDEADLK and must release
// all its locks and retry (at once under wait-die, when wounded under
// wound-wait).
struct ww_acquire_ctx {
	struct task_struct *task;
	u32 stamp; // smaller is older
	unsigned int acquired;
	unsigned short wounded;
	unsigned short is_wait_die;
};

struct ww_mutex {
	struct mutex base;
	struct ww_acquire_ctx *ctx;
};

inline void ww_mutex_init(struct ww_mutex *lock)
{
	__mutex_init(&lock->base, "ww_mutex", nullptr);
	lock->ctx = nullptr;
}
// Prepares ctx for one transaction of the calling task.
void ww_acquire_init(struct ww_acquire_ctx *ctx, bool wait_die);
inline void ww_acquire_fini(struct ww_acquire_ctx *ctx) {}
// 0, -EALREADY (this context holds it), -EDEADLK (back off), or for the
// interruptible form -EINTR.
int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
int ww_mutex_trylock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);
