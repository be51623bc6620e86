// Notifier chains: priority-ordered callbacks through which subsystems
// announce events to each other. Four kinds differ only in protection:
// atomic (spinlock for changes, RCU for calls), blocking (read-write
// semaphore, callbacks may sleep), raw (the caller serialises) and SRCU
// (mutex for changes, sleepable RCU for calls).
#pragma once

#include <kavro/mutex.h>
#include <kavro/rwsem.h>
#include <kavro/spinlock.h>
#include <kavro/srcu.h>

struct notifier_entry;

using notifier_fn_t = int (*)(struct notifier_entry *nb, unsigned long action, void *data);

struct notifier_entry {
	notifier_fn_t notifier_call;
	struct notifier_entry *next;
	int priority; // higher runs first
};

struct atomic_notifier_head {
	spinlock_word lock;
	struct notifier_entry *head;
};

struct blocking_notifier_head {
	struct rw_semaphore rwsem;
	struct notifier_entry *head;
};

struct raw_notifier_head {
	struct notifier_entry *head;
};

struct srcu_notifier_head {
	struct mutex mutex;
	struct srcu_struct srcu;
	struct notifier_entry *head;
};

#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = {__SPIN_LOCK_UNLOCKED(name.lock), nullptr}
#define BLOCKING_NOTIFIER_HEAD(name) struct blocking_notifier_head name = {__RWSEM_INITIALIZER(name.rwsem), nullptr}
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = {nullptr}

inline void ATOMIC_INIT_NOTIFIER_HEAD(struct atomic_notifier_head *nh)
{
	nh->lock = __SPIN_LOCK_UNLOCKED(nh->lock);
	nh->head = nullptr;
}
inline void BLOCKING_INIT_NOTIFIER_HEAD(struct blocking_notifier_head *nh)
{
	init_rwsem(&nh->rwsem);
	nh->head = nullptr;
}
inline void RAW_INIT_NOTIFIER_HEAD(struct raw_notifier_head *nh) { nh->head = nullptr; }
// Sets up the mutex and the SRCU domain and empties the chain.
void srcu_init_notifier_head(struct srcu_notifier_head *nh);

// Callback results. A negative error travels as NOTIFY_STOP_MASK | (1 - e).
constexpr int NOTIFY_DONE = 0x0000;
constexpr int NOTIFY_OK = 0x0001;
constexpr int NOTIFY_STOP_MASK = 0x8000;
constexpr int NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002;
// NOTIFY_STOP (NOTIFY_STOP_MASK | NOTIFY_OK) is in x86/traps.h beside the die events.

inline int notifier_from_errno(int err)
{
	if (err)
		return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
	return NOTIFY_OK;
}
inline int notifier_to_errno(int ret)
{
	ret &= ~NOTIFY_STOP_MASK;
	return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

// Registration: 0, -17 when this entry is on the chain already, -16 for
// the unique-priority forms when the priority is taken.
int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_entry *nb);
int atomic_notifier_chain_register_unique_prio(struct atomic_notifier_head *nh, struct notifier_entry *nb);
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_entry *nb);
int blocking_notifier_chain_register_unique_prio(struct blocking_notifier_head *nh, struct notifier_entry *nb);
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_entry *nb);
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_entry *nb);

// Removal: 0, or -2 when the entry is not on the chain. The atomic and SRCU
// forms wait for their readers, so the caller may free the entry afterwards.
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_entry *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_entry *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_entry *nb);
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_entry *nb);

// Calls: the last callback's result, 0 for an empty chain.
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v);
// Call with val_up; when a callback stops the chain, call the ones before it
// with val_down and return the stopping result.
int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
					unsigned long val_down, void *v);
int raw_notifier_call_chain_robust(struct raw_notifier_head *nh, unsigned long val_up, unsigned long val_down,
				   void *v);
bool atomic_notifier_call_chain_is_empty(struct atomic_notifier_head *nh);

// The die chain: fatal-trap events with their register frame.
struct pt_regs;
struct die_args {
	struct pt_regs *regs;
	const char *str;
	long err;
	int trapnr;
	int signr;
};
int register_die_notifier(struct notifier_entry *nb);
int unregister_die_notifier(struct notifier_entry *nb);
