// Counting semaphores: a count of free units and a FIFO list of sleepers.
#pragma once

#include <kavro/list.h>
#include <kavro/spinlock.h>

struct semaphore {
	spinlock_word lock;
	unsigned int count;
	struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) {{0}, (n), LIST_HEAD_INIT((name).wait_list)}
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

inline void sema_init(struct semaphore *sem, int val)
{
	spin_lock_init(&sem->lock);
	sem->count = val;
	INIT_LIST_HEAD(&sem->wait_list);
}

void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);
int down_killable(struct semaphore *sem);
// 0, or -ETIME when no unit came within timeout ticks.
int down_timeout(struct semaphore *sem, long timeout);
// 0 when a unit was taken, 1 when none was free.
int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
