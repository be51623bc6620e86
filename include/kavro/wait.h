// Wait queues: tasks sleep on a queue until the code that makes their
// condition true wakes them.
#pragma once

#include <kavro/list.h>
#include <kavro/spinlock.h>

struct wait_entry;
// (entry, mode, wake flags, key) -> positive when a waiter was woken, 0 when
// the entry did not match, negative to stop the walk.
using wait_queue_func_t = int (*)(struct wait_entry *entry, unsigned int mode, int flags, void *key);

struct wait_queue_head {
	spinlock_word lock;
	struct list_head head;
};

constexpr unsigned int WQ_FLAG_EXCLUSIVE = 0x01;
constexpr unsigned int WQ_FLAG_WOKEN = 0x02;
constexpr unsigned int WQ_FLAG_PRIORITY = 0x10;

// The mode every standard wake-up uses: interruptible or uninterruptible.
constexpr unsigned int TASK_NORMAL = 3;

struct wait_entry {
	unsigned int flags;
	void *priv; // the task to wake, for the standard wake functions
	wait_queue_func_t func;
	struct list_head entry;
};

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, void *key);
#define init_waitqueue_head(wq) __init_waitqueue_head((wq), #wq, nullptr)
void init_wait_entry(struct wait_entry *wq_entry, int flags);
int autoremove_wake_function(struct wait_entry *wq_entry, unsigned int mode, int sync, void *key);

int woken_wake_function(struct wait_entry *wq_entry, unsigned int mode, int sync, void *key);
long wait_woken(struct wait_entry *wq_entry, unsigned int mode, long timeout);

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_entry *wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_entry *wq_entry);
void add_wait_queue_priority(struct wait_queue_head *wq_head, struct wait_entry *wq_entry);
void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_entry *wq_entry);
void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_entry *wq_entry, int state);
bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_entry *wq_entry, int state);
void finish_wait(struct wait_queue_head *wq_head, struct wait_entry *wq_entry);
// For callers holding the queue lock (plainly, or with interrupts off):
// queue, sleep interruptibly, retake the lock; 0 or -ERESTARTSYS.
int do_wait_intr(struct wait_queue_head *wq_head, struct wait_entry *wq_entry);
int do_wait_intr_irq(struct wait_queue_head *wq_head, struct wait_entry *wq_entry);
// Wakes up to nr exclusive waiters (0: all) and every other one; returns
// the number of exclusive waiters woken.
int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr, void *key);
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr);
void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode);
void __wake_up_on_current_cpu(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_pollfree(struct wait_queue_head *wq_head);

inline bool waitqueue_active(const struct wait_queue_head *wq_head)
{
	return READ_ONCE(wq_head->head.next) != &wq_head->head;
}
inline void wake_up_nr(struct wait_queue_head *wq_head, int nr) { __wake_up(wq_head, TASK_NORMAL, nr, nullptr); }
inline void wake_up(struct wait_queue_head *wq_head) { __wake_up(wq_head, TASK_NORMAL, 1, nullptr); }

// Queues the entry (unless it is queued already) and sets the task state,
// before the waiter tests its condition once more; returns 0.
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_entry *wq_entry, int state);
inline void wake_up_all(struct wait_queue_head *wq_head) { __wake_up(wq_head, TASK_NORMAL, 0, nullptr); }
inline void wake_up_interruptible(struct wait_queue_head *wq_head) { __wake_up(wq_head, 1, 1, nullptr); }
inline void wake_up_interruptible_all(struct wait_queue_head *wq_head) { __wake_up(wq_head, 1, 0, nullptr); }
#define DECLARE_WAIT_QUEUE_HEAD(name) struct wait_queue_head name = {{0}, LIST_HEAD_INIT(name.head)}


#include <kavro/sched.h>

// Sleeps until condition is true; a waker makes it true and then wakes the queue.
#define wait_event(wq_head, condition)                                                   \
	do {                                                                             \
		if (condition)                                                           \
			break;                                                           \
		struct wait_entry __wq_entry;                                            \
		init_wait_entry(&__wq_entry, 0);                                         \
		for (;;) {                                                               \
			prepare_to_wait_event(&(wq_head), &__wq_entry, TASK_UNINTERRUPTIBLE); \
			if (condition)                                                   \
				break;                                                   \
			schedule();                                                      \
		}                                                                        \
		finish_wait(&(wq_head), &__wq_entry);                                    \
	} while (0)

// The same for a caller holding lock with interrupts disabled: the lock is
// dropped while the task sleeps and held again when the condition is tested.
#define wait_event_lock_irq(wq_head, condition, lock)                                    \
	do {                                                                             \
		if (condition)                                                           \
			break;                                                           \
		struct wait_entry __wq_entry;                                            \
		init_wait_entry(&__wq_entry, 0);                                         \
		for (;;) {                                                               \
			prepare_to_wait_event(&(wq_head), &__wq_entry, TASK_UNINTERRUPTIBLE); \
			if (condition)                                                   \
				break;                                                   \
			spin_unlock_irq(&(lock));                                        \
			schedule();                                                      \
			spin_lock_irq(&(lock));                                          \
		}                                                                        \
		finish_wait(&(wq_head), &__wq_entry);                                    \
	} while (0)
