// Read-write semaphores: a sleeping lock held by many readers or one writer.
#pragma once

#include <kavro/atomic.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>

// count: bit 0 writer locked, bit 1 waiters, bit 2 hand-off, bits 8-30
// readers in units of 0x100, bit 31 reader overflow.
struct rw_semaphore {
	atomic_long_t count;
	atomic_long_t owner; // writer, or last reader | 0x1; 0x2 non-spinnable
	u32 spin_queue;
	spinlock_word list_lock;
	struct list_head waiters;
};
using rwsem = struct rw_semaphore;

#define __RWSEM_INITIALIZER(name) {ATOMIC_LONG_INIT(0), ATOMIC_LONG_INIT(0), 0, {0}, LIST_HEAD_INIT((name).waiters)}
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

void __init_rwsem(struct rw_semaphore *sem, const char *name, void *key);
#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)

void down_read(struct rw_semaphore *sem);
int down_read_interruptible(struct rw_semaphore *sem);
int down_read_killable(struct rw_semaphore *sem);
// 1 when taken, else 0.
int down_read_trylock(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int down_write_killable(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);

inline bool rwsem_is_locked(struct rw_semaphore *sem) { return atomic_long_read(&sem->count) & 0xffffff01; }
#define down_read_nested(sem, subclass) down_read(sem)
#define down_write_nested(sem, subclass) down_write(sem)
