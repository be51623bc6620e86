// Futexes: sleeping until a 32-bit word of user memory changes, and waking
// the sleepers, keyed by the word's identity (address space and address for
// private futexes, the backing page for shared ones).
#pragma once

#include <kavro/compiler.h>
#include <kavro/ktime.h>
#include <kavro/list.h>
#include <kavro/plist.h>
#include <kavro/refcount.h>
#include <kavro/rtmutex.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#ifndef __user
#define __user
#endif

struct task_struct;
struct hrtimer_sleeper;
struct wake_q_head;
struct restart_block;

// Futex word bits of PI and robust futexes.
constexpr u32 FUTEX_TID_MASK = 0x3fffffff;
constexpr u32 FUTEX_OWNER_DIED = 0x40000000;
constexpr u32 FUTEX_WAITERS = 0x80000000;

// Commands and op-word flags of the futex call.
enum : int {
	FUTEX_WAIT = 0, FUTEX_WAKE = 1, FUTEX_FD = 2, FUTEX_REQUEUE = 3, FUTEX_CMP_REQUEUE = 4,
	FUTEX_WAKE_OP = 5, FUTEX_LOCK_PI = 6, FUTEX_UNLOCK_PI = 7, FUTEX_TRYLOCK_PI = 8,
	FUTEX_WAIT_BITSET = 9, FUTEX_WAKE_BITSET = 10, FUTEX_WAIT_REQUEUE_PI = 11,
	FUTEX_CMP_REQUEUE_PI = 12, FUTEX_LOCK_PI2 = 13,
	FUTEX_PRIVATE_FLAG = 128, FUTEX_CLOCK_REALTIME = 256,
};
constexpr u32 FUTEX_BITSET_MATCH_ANY = 0xffffffff;

// Internal per-operation flags.
constexpr unsigned int FLAGS_SIZE_32 = 0x02;
constexpr unsigned int FLAGS_SHARED = 0x10;
constexpr unsigned int FLAGS_CLOCKRT = 0x20;
constexpr unsigned int FLAGS_HAS_TIMEOUT = 0x40;
constexpr unsigned int FLAGS_STRICT = 0x100;

// Flags of the futex2 calls.
constexpr u32 FUTEX2_SIZE_U32 = 0x02;
constexpr u32 FUTEX2_SIZE_MASK = 0x03;
constexpr u32 FUTEX2_PRIVATE = 128;
constexpr unsigned int FUTEX_WAITV_MAX = 128;

// A futex's identity: four 32-bit words, all compared.
struct futex_key {
	u64 identity; // address space pointer, or inode sequence number
	u32 address;  // page-aligned address, or page index in the file
	u32 offset;   // offset in the page, | 1 for a file page, | 2 for anonymous
};
static_assert(sizeof(futex_key) == 16);
constexpr u32 FUT_OFF_INODE = 1;
constexpr u32 FUT_OFF_MMSHARED = 2;

inline bool futex_match(const struct futex_key *a, const struct futex_key *b)
{
	return a && b && a->identity == b->identity && a->address == b->address && a->offset == b->offset;
}

struct futex_q;
using futex_wake_fn = void (*)(struct wake_q_head *wake_q, struct futex_q *q);

struct futex_bucket {
	u32 waiters; // tasks queued or about to queue; read without the lock
	spinlock_word lock;
	struct plist_list chain;
} __attribute__((aligned(128)));

// The kernel's side of a contended PI futex: an rt_mutex owned on the
// owner's behalf, shared by every waiter of the futex.
struct futex_pi_state {
	struct list_head list; // in the owner's pi_state_list
	struct rt_mutex pi_mutex;
	struct task_struct *owner; // null once the owner died
	refcount_t refcount;
	struct futex_key key;
};

// Where a requeue-PI waiter stands against a requeuer moving it.
enum : int {
	Q_REQUEUE_PI_NONE = 0,
	Q_REQUEUE_PI_IGNORE = 1,      // waking by itself
	Q_REQUEUE_PI_IN_PROGRESS = 2, // a requeue is moving it
	Q_REQUEUE_PI_DONE = 3,        // on the PI futex, waiting for the lock
	Q_REQUEUE_PI_LOCKED = 4,      // the requeuer took the lock for it
};

// One waiting task; lives on its stack.
struct futex_q {
	struct plist_entry list;
	struct task_struct *task;
	spinlock_word *bucket_lock; // cleared by the waker when it dequeues the entry
	futex_wake_fn wake;
	void *wake_arg;
	struct futex_key key;
	struct futex_pi_state *pi_state;
	struct rt_mutex_wait_record *pi_wait_record; // set for requeue-PI waiters
	struct futex_key *requeue_target_key; // the PI futex a requeue-PI waiter expects
	u32 bitset;
	int requeue_phase;
};

// The user's record of one futex_waitv entry.
struct futex_waitv {
	u64 val;
	u64 uaddr;
	u32 flags;
	u32 __reserved;
};
static_assert(sizeof(futex_waitv) == 24);

// A thread's robust-list head in user memory.
struct robust_list_head {
	u32 next;
	s32 word_offset;
	u32 pending_entry;
};
static_assert(sizeof(robust_list_head) == 12);

// A task's futex state while it exits or executes.
enum : int { FUTEX_STATE_OK = 0, FUTEX_STATE_EXITING = 1, FUTEX_STATE_DEAD = 2 };

enum futex_access { FUTEX_READ, FUTEX_WRITE };

void futex_q_init(struct futex_q *q);
int get_futex_key(u32 __user *uaddr, unsigned int flags, struct futex_key *key, enum futex_access rw);
struct futex_bucket *futex_hash(const struct futex_key *key);
struct futex_bucket *futex_q_lock(struct futex_q *q);
void futex_q_unlock(struct futex_bucket *hb);
void __futex_queue(struct futex_q *q, struct futex_bucket *hb, struct task_struct *task);
int futex_unqueue(struct futex_q *q);
void futex_unqueue_pi(struct futex_q *q);
void __futex_unqueue(struct futex_q *q);
struct futex_q *futex_top_waiter(struct futex_bucket *hb, const struct futex_key *key);
int futex_get_value_locked(u32 *dest, const u32 __user *from);
int futex_cmpxchg_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval);
int fault_in_user_writeable(u32 __user *uaddr);
struct hrtimer_sleeper *futex_setup_timer(ktime_t *time, struct hrtimer_sleeper *timeout, unsigned int flags,
					  u64 range_ns);
void futex_wake_mark(struct wake_q_head *wake_q, struct futex_q *q);
void double_lock_hb(struct futex_bucket *a, struct futex_bucket *b);
void double_unlock_hb(struct futex_bucket *a, struct futex_bucket *b);
// Looks the word up and queues q on its bucket if it still holds val:
// returns 0 with the bucket locked (*hb), or an error with nothing held.
int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_q *q, struct futex_bucket **hb);
// Queues q (the bucket lock is dropped) and sleeps until woken, timed out
// or signalled.
void futex_wait_queue(struct futex_bucket *hb, struct futex_q *q, struct hrtimer_sleeper *timeout);

// PI states: the spare of the current task, references, owners.
int refill_pi_state_cache(void);
void get_pi_state(struct futex_pi_state *pi_state);
void put_pi_state(struct futex_pi_state *pi_state);
void pi_state_update_owner(struct futex_pi_state *pi_state, struct task_struct *new_owner);
int futex_lock_pi_atomic(u32 __user *uaddr, struct futex_bucket *hb, struct futex_key *key,
			 struct futex_pi_state **ps, struct task_struct *task, struct task_struct **exiting,
			 bool set_waiters);
int fixup_pi_owner(u32 __user *uaddr, struct futex_q *q, int locked);
void wait_for_owner_exiting(int ret, struct task_struct *exiting);
bool __futex_wake_mark(struct futex_q *q);

int __futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, struct hrtimer_sleeper *to, u32 bitset);
int futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset);
long futex_wait_restart(struct restart_block *restart);
int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset);
int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_wake2, int op);
int futex_wait_multiple(struct futex_q *qs, int count, struct hrtimer_sleeper *to);
long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3);

// Priority-inheriting futexes and requeueing.
int futex_requeue(u32 __user *uaddr1, unsigned int flags1, u32 __user *uaddr2, unsigned int flags2, int nr_wake,
		  int nr_requeue, u32 *cmpval, int requeue_pi);
int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock);
int futex_unlock_pi(u32 __user *uaddr, unsigned int flags);
int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset,
			  u32 __user *uaddr2);
// Releases the PI states a dying or executing task still owns.
void exit_pi_state_list(struct task_struct *curr);

// Clean-up of a thread's futexes when it exits or executes a program.
void futex_exit_recursive(struct task_struct *tsk);
void futex_exit_release(struct task_struct *tsk);
void futex_exec_release(struct task_struct *tsk);
int handle_futex_death(u32 __user *uaddr, struct task_struct *curr, bool pi, bool pending_op);

// The user atomics futexes need, with page faults disabled: 0 or -EFAULT.
int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval);
int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, u32 __user *uaddr);
