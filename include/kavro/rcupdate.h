// Publication and lookup of pointers read by lock-free readers.
//
// A writer fills in an object completely and then publishes the pointer to
// it with rcu_assign_pointer(), a release store: a reader that loads the
// pointer with rcu_dereference() sees every store made before publication.
#pragma once

#include <kavro/compiler.h>

// Marks a pointer that lock-free readers load.
#ifndef __rcu
#define __rcu
#endif

// Publishes v in p with release ordering.
#define rcu_assign_pointer(p, v) \
	__atomic_store_n(&(p), (__typeof__(p))(v), __ATOMIC_RELEASE)

// Stores v in p without ordering: for null, or for an object that no
// reader can reach yet.
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, (__typeof__(p))(v))

// Publishes v in p and returns the pointer it replaced; the caller holds
// the update-side lock.
#define rcu_replace_pointer(p, v, c)                     \
	({                                               \
		__typeof__(p) __rcu_old = (p);           \
		rcu_assign_pointer(p, v);                \
		__rcu_old;                               \
	})

// Loads a published pointer; what it points to may be read after this load.
// The address dependency orders the reads on this processor.
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference_check(p, c) READ_ONCE(p)
// The pointer's value only, for comparisons: it is not dereferenced.
#define rcu_access_pointer(p) READ_ONCE(p)
// The caller holds the update-side lock, so no ordering is needed.
#define rcu_dereference_protected(p, c) (p)

// Stand-in until the scheduler's RCU exists: read-side sections only keep the compiler from moving loads across them.
static inline void rcu_read_lock(void) { barrier(); }
static inline void rcu_read_unlock(void) { barrier(); }
static inline bool rcu_read_lock_held(void) { return true; }

// Grace periods. A record queued by call_rcu is embedded in the object it
// frees; the function runs once every reader that could see the object has
// left its read-side section.
struct rcu_callback {
	struct rcu_callback *next;
	void (*func)(struct rcu_callback *head);
};
using rcu_head = rcu_callback;
using rcu_callback_t = void (*)(struct rcu_callback *head);

void call_rcu(struct rcu_callback *head, rcu_callback_t func);
void synchronize_rcu();
void rcu_barrier();
void kvfree_call_rcu(struct rcu_callback *head, void *ptr);

// Frees ptr, whose rcu_callback member is field, after a grace period.
#define kfree_rcu(ptr, field)                                                 \
	do {                                                                  \
		auto __kfree_rcu_p = (ptr);                                   \
		if (__kfree_rcu_p)                                            \
			kvfree_call_rcu(&__kfree_rcu_p->field, __kfree_rcu_p); \
	} while (0)
