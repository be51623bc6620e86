// Completions, and waits for a bit or a variable through hashed queues.
#include <kavro/bitops.h>
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/wait_bit.h>
#include "sched.h"

namespace {
constexpr unsigned int COMPLETE_ALL = ~0u;

void complete_with_flags(struct completion *x, int wake_flags)
{
	unsigned long flags = _raw_spin_lock_irqsave(&x->wait.lock);
	if (x->done != COMPLETE_ALL)
		x->done++;
	swake_up_locked(&x->wait, wake_flags);
	_raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}

// Called with the lock held and interrupts disabled (the caller's flags in
// *flags); returns the time left, or -ERESTARTSYS, with the lock still held.
// A wait that finds the completion marked leaves the interrupt flag as the
// caller had it.
long do_wait_for_common(struct completion *x, long (*action)(long), long timeout, unsigned int state,
			unsigned long *flags)
{
	if (!x->done) {
		struct swait_entry wait;
		wait.task = current;
		INIT_LIST_HEAD(&wait.link);
		do {
			if (signal_pending_state(state, current)) {
				timeout = -ERESTARTSYS;
				break;
			}
			__prepare_to_swait(&x->wait, &wait);
			__set_current_state(state);
			_raw_spin_unlock_irqrestore(&x->wait.lock, *flags);
			timeout = action(timeout);
			*flags = _raw_spin_lock_irqsave(&x->wait.lock);
		} while (!x->done && timeout);
		__finish_swait(&x->wait, &wait);
		if (!x->done)
			return timeout;
	}
	if (x->done != COMPLETE_ALL)
		x->done--;
	return timeout ? timeout : 1;
}

long wait_for_common(struct completion *x, long timeout, unsigned int state, long (*action)(long))
{
	unsigned long flags = _raw_spin_lock_irqsave(&x->wait.lock);
	timeout = do_wait_for_common(x, action, timeout, state, &flags);
	_raw_spin_unlock_irqrestore(&x->wait.lock, flags);
	return timeout;
}

long wait_for_common_plain(struct completion *x, long timeout, unsigned int state)
{
	return wait_for_common(x, timeout, state, schedule_timeout);
}

long wait_for_common_io(struct completion *x, long timeout, unsigned int state)
{
	return wait_for_common(x, timeout, state, io_schedule_timeout);
}
} // namespace

void complete(struct completion *x) { complete_with_flags(x, 0); }
void complete_on_current_cpu(struct completion *x) { complete_with_flags(x, WF_CURRENT_CPU); }

void complete_all(struct completion *x)
{
	unsigned long flags = _raw_spin_lock_irqsave(&x->wait.lock);
	x->done = COMPLETE_ALL;
	swake_up_all_locked(&x->wait);
	_raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}

__section(".sched.text") void wait_for_completion(struct completion *x)
{
	wait_for_common_plain(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

__section(".sched.text") unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common_plain(x, timeout, TASK_UNINTERRUPTIBLE);
}

__section(".sched.text") void wait_for_completion_io(struct completion *x)
{
	wait_for_common_io(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

__section(".sched.text") unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common_io(x, timeout, TASK_UNINTERRUPTIBLE);
}

__section(".sched.text") int wait_for_completion_interruptible(struct completion *x)
{
	long t = wait_for_common_plain(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
	return t == -ERESTARTSYS ? static_cast<int>(t) : 0;
}

__section(".sched.text") long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common_plain(x, timeout, TASK_INTERRUPTIBLE);
}

__section(".sched.text") int wait_for_completion_killable(struct completion *x)
{
	long t = wait_for_common_plain(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
	return t == -ERESTARTSYS ? static_cast<int>(t) : 0;
}

__section(".sched.text") long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common_plain(x, timeout, TASK_KILLABLE);
}

__section(".sched.text") int wait_for_completion_state(struct completion *x, unsigned int state)
{
	long t = wait_for_common_plain(x, MAX_SCHEDULE_TIMEOUT, state);
	return t == -ERESTARTSYS ? static_cast<int>(t) : 0;
}

bool try_wait_for_completion(struct completion *x)
{
	bool ret = true;
	if (!READ_ONCE(x->done))
		return false;
	unsigned long flags = _raw_spin_lock_irqsave(&x->wait.lock);
	if (!x->done)
		ret = false;
	else if (x->done != COMPLETE_ALL)
		x->done--;
	_raw_spin_unlock_irqrestore(&x->wait.lock, flags);
	return ret;
}

bool completion_done(struct completion *x)
{
	if (!READ_ONCE(x->done))
		return false;
	// Let a complete() that is still inside the completion finish with it.
	unsigned long flags = _raw_spin_lock_irqsave(&x->wait.lock);
	_raw_spin_unlock_irqrestore(&x->wait.lock, flags);
	return true;
}

// Bit and variable waits.

namespace {
constexpr int WAIT_TABLE_BITS = 8;
struct wait_queue_head bit_wait_table[1 << WAIT_TABLE_BITS];

inline u32 hash_32(u32 val) { return (val * 0x61C88647u) >> (32 - WAIT_TABLE_BITS); }
} // namespace

void wait_bit_init(void)
{
	for (auto &h : bit_wait_table)
		init_waitqueue_head(&h);
}

struct wait_queue_head *bit_waitqueue(unsigned long *word, int bit)
{
	u32 val = (reinterpret_cast<unsigned long>(word) << 5) | static_cast<u32>(bit);
	return &bit_wait_table[hash_32(val)];
}

struct wait_queue_head *__var_waitqueue(void *p)
{
	return &bit_wait_table[hash_32(static_cast<u32>(reinterpret_cast<unsigned long>(p)))];
}

int wake_bit_function(struct wait_entry *wq_entry, unsigned int mode, int sync, void *arg)
{
	auto *key = static_cast<struct bit_wait_key *>(arg);
	auto *wbq = container_of(wq_entry, struct wait_bit_entry, wq_entry);
	if (wbq->key.flags != key->flags || wbq->key.bit_nr != key->bit_nr ||
	    test_bit(key->bit_nr, key->flags))
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

int var_wake_function(struct wait_entry *wq_entry, unsigned int mode, int sync, void *arg)
{
	auto *key = static_cast<struct bit_wait_key *>(arg);
	auto *wbq = container_of(wq_entry, struct wait_bit_entry, wq_entry);
	if (wbq->key.flags != key->flags || wbq->key.bit_nr != key->bit_nr)
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

namespace {
void init_wait_bit_entry(struct wait_bit_entry *e, unsigned long *word, int bit)
{
	e->key.flags = word;
	e->key.bit_nr = bit;
	e->key.timeout = 0;
	e->wq_entry.flags = 0;
	e->wq_entry.priv = current;
	e->wq_entry.func = wake_bit_function;
	INIT_LIST_HEAD(&e->wq_entry.entry);
}

inline bool bit_still_set(struct wait_bit_entry *e)
{
	return __atomic_load_n(e->key.flags, __ATOMIC_ACQUIRE) & (1ul << e->key.bit_nr);
}
} // namespace

void init_wait_var_entry(struct wait_bit_entry *wbq_entry, void *var, int flags)
{
	wbq_entry->key.flags = static_cast<unsigned long *>(var);
	wbq_entry->key.bit_nr = -1;
	wbq_entry->key.timeout = 0;
	wbq_entry->wq_entry.flags = flags;
	wbq_entry->wq_entry.priv = current;
	wbq_entry->wq_entry.func = var_wake_function;
	INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

void __wake_up_bit(struct wait_queue_head *wq_head, unsigned long *word, int bit)
{
	struct bit_wait_key key = {word, bit, 0};
	if (waitqueue_active(wq_head))
		__wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(unsigned long *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

void wake_up_var(void *var) { __wake_up_bit(__var_waitqueue(var), static_cast<unsigned long *>(var), -1); }

__section(".sched.text") int __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_entry *wbq_entry,
					     wait_bit_action_f action, unsigned int mode)
{
	int ret = 0;
	do {
		prepare_to_wait(wq_head, &wbq_entry->wq_entry, mode);
		if (bit_still_set(wbq_entry))
			ret = action(&wbq_entry->key, mode);
	} while (bit_still_set(wbq_entry) && !ret);
	finish_wait(wq_head, &wbq_entry->wq_entry);
	return ret;
}

__section(".sched.text") int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct wait_bit_entry *wbq_entry,
						  wait_bit_action_f action, unsigned int mode)
{
	int ret = 0;
	for (;;) {
		prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, mode);
		if (bit_still_set(wbq_entry)) {
			ret = action(&wbq_entry->key, mode);
			if (ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
		}
		if (!test_and_set_bit(wbq_entry->key.bit_nr, wbq_entry->key.flags)) {
			if (!ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
			return 0;
		} else if (ret) {
			return ret;
		}
	}
}

int out_of_line_wait_on_bit(unsigned long *word, int bit, wait_bit_action_f action, unsigned int mode)
{
	struct wait_bit_entry e;
	init_wait_bit_entry(&e, word, bit);
	return __wait_on_bit(bit_waitqueue(word, bit), &e, action, mode);
}

int out_of_line_wait_on_bit_lock(unsigned long *word, int bit, wait_bit_action_f action, unsigned int mode)
{
	struct wait_bit_entry e;
	init_wait_bit_entry(&e, word, bit);
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &e, action, mode);
}

int out_of_line_wait_on_bit_timeout(unsigned long *word, int bit, wait_bit_action_f action, unsigned int mode,
				    unsigned long timeout)
{
	struct wait_bit_entry e;
	init_wait_bit_entry(&e, word, bit);
	e.key.timeout = jiffies + timeout;
	return __wait_on_bit(bit_waitqueue(word, bit), &e, action, mode);
}

__section(".sched.text") int bit_wait(struct bit_wait_key *word, int mode)
{
	schedule();
	if (signal_pending_state(mode, current))
		return -EINTR;
	return 0;
}

__section(".sched.text") int bit_wait_io(struct bit_wait_key *word, int mode)
{
	io_schedule();
	if (signal_pending_state(mode, current))
		return -EINTR;
	return 0;
}

__section(".sched.text") int bit_wait_timeout(struct bit_wait_key *word, int mode)
{
	unsigned long now = READ_ONCE(jiffies);
	if (time_after_eq(now, word->timeout))
		return -EAGAIN;
	schedule_timeout(word->timeout - now);
	if (signal_pending_state(mode, current))
		return -EINTR;
	return 0;
}

__section(".sched.text") int bit_wait_io_timeout(struct bit_wait_key *word, int mode)
{
	unsigned long now = READ_ONCE(jiffies);
	if (time_after_eq(now, word->timeout))
		return -EAGAIN;
	io_schedule_timeout(word->timeout - now);
	if (signal_pending_state(mode, current))
		return -EINTR;
	return 0;
}
