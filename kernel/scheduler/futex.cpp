// Futexes: keys, the hash buckets, waiting and waking, wake-op, vectored
// waits, the system calls and a dying thread's robust list.
//
// The kernel keeps no object per futex: sleepers hang on a bucket of a
// global hash table chosen by the futex's key. A waiter announces itself in
// the bucket's waiters count, then reads the word under the bucket lock; a
// waker changes the word first and then looks at the count, so a wake-up
// cannot be lost between the two.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/ptrace.h>
#include <kavro/rcupdate.h>
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/fs.h>
#include <kavro/futex.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/jhash.h>
#include <kavro/large_hash.h>
#include <kavro/math.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/restart_block.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/task_struct.h>
#include <kavro/time64.h>
#include <kavro/uaccess.h>
#include <x86/fault.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

#include "../timekeeping/tk_internal.h"
#include "sched.h"

namespace {

struct futex_bucket *futex_buckets;
unsigned long futex_hashmask;

u64 inode_sequence_counter;

constexpr int ROBUST_LIST_LIMIT = 2048;
// A sleep interrupted by a signal, restarted through the restart block.
constexpr int FUTEX_RESTART_BLOCK = -ERESTART_RESTARTBLOCK;

int futex_prio(const struct task_struct *p) { return p->normal_prio < 100 ? p->normal_prio : 100; }

// The inode's futex sequence number, given lazily and never reused. (The
// 64-bit number is set once, under a lock: 32-bit x86 has no plain 64-bit
// atomics.)
spinlock_word inode_sequence_lock;

u64 inode_sequence(struct inode *inode)
{
	const unsigned long flags = _raw_spin_lock_irqsave(&inode_sequence_lock);
	if (!inode->i_sequence) {
		if (!++inode_sequence_counter) {
			WARN_ON_ONCE(1);
			++inode_sequence_counter;
		}
		inode->i_sequence = inode_sequence_counter;
	}
	const u64 seq = inode->i_sequence;
	_raw_spin_unlock_irqrestore(&inode_sequence_lock, flags);
	return seq;
}

ktime_t saturating_add(ktime_t a, ktime_t b)
{
	ktime_t r;
	if (__builtin_add_overflow(a, b, &r))
		return KTIME_MAX;
	return r;
}

} // namespace

void futex_q_init(struct futex_q *q)
{
	*q = {};
	plist_entry_init(&q->list, 0);
	q->wake = futex_wake_mark;
	q->bitset = FUTEX_BITSET_MATCH_ANY;
}

// ---- Keys and buckets ----

int get_futex_key(u32 __user *uaddr, unsigned int flags, struct futex_key *key, enum futex_access rw)
{
	const unsigned long address = reinterpret_cast<unsigned long>(uaddr);
	struct mm_struct *mm = current->mm;
	const u32 offset = address % 4096;
	if (address % sizeof(u32))
		return -EINVAL;
	if (address > TASK_SIZE - sizeof(u32))
		return -EFAULT;
	key->address = static_cast<u32>(address - offset);
	if (!(flags & FLAGS_SHARED)) {
		key->identity = reinterpret_cast<unsigned long>(mm);
		key->offset = offset;
		return 0;
	}
	if (!mm)
		return -EFAULT;
	// A shared futex is keyed by what backs its page: the file page of a
	// shared file or shared-memory mapping, else the anonymous page of
	// this address space (a private mapping's written page).
	mmap_read_lock(mm);
	struct vm_area_struct *vma = find_vma(mm, address);
	if (!vma || address < vma->start_addr) {
		mmap_read_unlock(mm);
		return -EFAULT;
	}
	if ((vma->vm_flags & VM_SHARED) && vma->file) {
		key->identity = inode_sequence(file_inode(vma->file));
		key->address = static_cast<u32>(vma->page_offset + ((address - vma->start_addr) >> 12));
		key->offset = offset | FUT_OFF_INODE;
	} else {
		// An anonymous key needs a writable page.
		if (rw == FUTEX_READ && !(vma->vm_flags & VM_WRITE) && !(vma->vm_flags & VM_SHARED)) {
			if (vma->file) {
				key->identity = inode_sequence(file_inode(vma->file));
				key->address = static_cast<u32>(vma->page_offset + ((address - vma->start_addr) >> 12));
				key->offset = offset | FUT_OFF_INODE;
				mmap_read_unlock(mm);
				return 0;
			}
			mmap_read_unlock(mm);
			return -EFAULT;
		}
		key->identity = reinterpret_cast<unsigned long>(mm);
		key->offset = offset | FUT_OFF_MMSHARED;
	}
	mmap_read_unlock(mm);
	return 0;
}

struct futex_bucket *futex_hash(const struct futex_key *key)
{
	const u32 *words = reinterpret_cast<const u32 *>(key);
	const u32 hash = rhashtable_jhash2(words, 3, key->offset);
	return &futex_buckets[hash & futex_hashmask];
}

struct futex_bucket *futex_q_lock(struct futex_q *q)
{
	struct futex_bucket *hb = futex_hash(&q->key);
	__atomic_add_fetch(&hb->waiters, 1, __ATOMIC_SEQ_CST);
	q->bucket_lock = &hb->lock;
	_raw_spin_lock(&hb->lock);
	return hb;
}

void futex_q_unlock(struct futex_bucket *hb)
{
	_raw_spin_unlock(&hb->lock);
	__atomic_sub_fetch(&hb->waiters, 1, __ATOMIC_SEQ_CST);
}

void __futex_queue(struct futex_q *q, struct futex_bucket *hb, struct task_struct *task)
{
	plist_entry_init(&q->list, futex_prio(task));
	plist_add(&q->list, &hb->chain);
	q->task = task;
	// The queued entry keeps the count the lock step took.
	__atomic_add_fetch(&hb->waiters, 1, __ATOMIC_SEQ_CST);
}

void __futex_unqueue(struct futex_q *q)
{
	if (WARN_ON_ONCE(plist_entry_empty(&q->list)))
		return;
	struct futex_bucket *hb = container_of(q->bucket_lock, struct futex_bucket, lock);
	plist_del(&q->list, &hb->chain);
	__atomic_sub_fetch(&hb->waiters, 1, __ATOMIC_SEQ_CST);
}

int futex_unqueue(struct futex_q *q)
{
	int ret = 0;
	for (;;) {
		spinlock_word *lock = __atomic_load_n(&q->bucket_lock, __ATOMIC_ACQUIRE);
		if (!lock)
			break;
		_raw_spin_lock(lock);
		// The entry may have moved to another bucket meanwhile.
		if (__atomic_load_n(&q->bucket_lock, __ATOMIC_ACQUIRE) != lock) {
			_raw_spin_unlock(lock);
			continue;
		}
		__futex_unqueue(q);
		__atomic_store_n(&q->bucket_lock, nullptr, __ATOMIC_RELEASE);
		_raw_spin_unlock(lock);
		ret = 1;
		break;
	}
	return ret;
}

void futex_unqueue_pi(struct futex_q *q)
{
	if (!plist_entry_empty(&q->list))
		__futex_unqueue(q);
	put_pi_state(q->pi_state);
	q->pi_state = nullptr;
}

struct futex_q *futex_top_waiter(struct futex_bucket *hb, const struct futex_key *key)
{
	struct plist_entry *pos;
	plist_for_each(pos, &hb->chain) {
		struct futex_q *q = container_of(pos, struct futex_q, list);
		if (futex_match(&q->key, key))
			return q;
	}
	return nullptr;
}

int futex_get_value_locked(u32 *dest, const u32 __user *from)
{
	pagefault_disable();
	const long left = copy_from_user_nofault(dest, from, sizeof(*dest));
	pagefault_enable();
	return left ? -EFAULT : 0;
}

int futex_cmpxchg_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval)
{
	pagefault_disable();
	const int ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
	pagefault_enable();
	return ret;
}

int fault_in_user_writeable(u32 __user *uaddr)
{
	struct mm_struct *mm = current->mm;
	const unsigned long address = reinterpret_cast<unsigned long>(uaddr);
	if (!mm)
		return -EFAULT;
	mmap_read_lock(mm);
	struct vm_area_struct *vma = find_vma(mm, address);
	int ret = -EFAULT;
	if (vma && address >= vma->start_addr && (vma->vm_flags & VM_WRITE)) {
		const vm_fault_t fault = handle_mm_fault(vma, address, FAULT_FLAG_WRITE, nullptr);
		ret = (fault & VM_FAULT_ERROR) ? -EFAULT : 0;
	}
	mmap_read_unlock(mm);
	return ret;
}

struct hrtimer_sleeper *futex_setup_timer(ktime_t *time, struct hrtimer_sleeper *timeout, unsigned int flags,
					  u64 range_ns)
{
	if (!time)
		return nullptr;
	hrtimer_init_sleeper(timeout, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_set_expires_range_ns(&timeout->timer, *time, range_ns);
	return timeout;
}

// ---- Waking ----

bool __futex_wake_mark(struct futex_q *q)
{
	if (q->pi_state || q->pi_wait_record) {
		pr_warn("refusing to wake PI futex\n");
		return false;
	}
	__futex_unqueue(q);
	__atomic_store_n(&q->bucket_lock, nullptr, __ATOMIC_RELEASE);
	return true;
}

void futex_wake_mark(struct wake_q_head *wake_q, struct futex_q *q)
{
	struct task_struct *p = q->task;
	get_task_struct(p);
	if (!__futex_wake_mark(q)) {
		put_task_struct(p);
		return;
	}
	wake_q_add_safe(wake_q, p);
}

int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
	if (!bitset)
		return -EINVAL;
	struct futex_key key;
	int ret = get_futex_key(uaddr, flags, &key, FUTEX_READ);
	if (ret)
		return ret;
	if ((flags & FLAGS_STRICT) && !nr_wake)
		return 0;
	struct futex_bucket *hb = futex_hash(&key);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (!__atomic_load_n(&hb->waiters, __ATOMIC_SEQ_CST))
		return 0;
	DEFINE_WAKE_Q(wake_q);
	_raw_spin_lock(&hb->lock);
	struct plist_entry *pos, *next;
	plist_for_each_safe(pos, next, &hb->chain) {
		struct futex_q *q = container_of(pos, struct futex_q, list);
		if (!futex_match(&q->key, &key))
			continue;
		if (q->pi_state || q->pi_wait_record) {
			ret = -EINVAL;
			break;
		}
		if (!(q->bitset & bitset))
			continue;
		q->wake(&wake_q, q);
		if (++ret >= nr_wake)
			break;
	}
	_raw_spin_unlock(&hb->lock);
	wake_up_q(&wake_q);
	return ret;
}

void double_lock_hb(struct futex_bucket *a, struct futex_bucket *b)
{
	if (a > b) {
		struct futex_bucket *t = a;
		a = b;
		b = t;
	}
	_raw_spin_lock(&a->lock);
	if (a != b)
		_raw_spin_lock(&b->lock);
}

void double_unlock_hb(struct futex_bucket *a, struct futex_bucket *b)
{
	_raw_spin_unlock(&a->lock);
	if (a != b)
		_raw_spin_unlock(&b->lock);
}

namespace {

// Decodes and applies wake-op's operation to *uaddr; then compares the old
// value: 1 true, 0 false, or an error.
int futex_atomic_op_inuser(unsigned int encoded_op, u32 __user *uaddr)
{
	const unsigned int op = (encoded_op & 0x70000000) >> 28;
	const unsigned int cmp = (encoded_op & 0x0f000000) >> 24;
	int oparg = static_cast<int>(encoded_op << 8) >> 20;
	const int cmparg = static_cast<int>(encoded_op << 20) >> 20;
	if (encoded_op & 0x80000000) {
		if (oparg < 0 || oparg > 31) {
			static struct ratelimit_state rs = RATELIMIT_STATE_INIT(rs, 5 * 100, 10);
			if (__ratelimit(&rs))
				pr_info("futex_wake_op: %s tries to shift op by %d; fix this program\n", current->comm,
					oparg);
			oparg &= 31;
		}
		oparg = 1 << oparg;
	}
	int oldval;
	pagefault_disable();
	const int ret = arch_futex_atomic_op_inuser(static_cast<int>(op), static_cast<u32>(oparg), &oldval, uaddr);
	pagefault_enable();
	if (ret)
		return ret;
	switch (cmp) {
	case 0: return oldval == cmparg;
	case 1: return oldval != cmparg;
	case 2: return oldval < cmparg;
	case 3: return oldval <= cmparg;
	case 4: return oldval > cmparg;
	case 5: return oldval >= cmparg;
	default: return -ENOSYS;
	}
}

int wake_matching(struct wake_q_head *wake_q, struct futex_bucket *hb, const struct futex_key *key, int nr)
{
	int woken = 0;
	struct plist_entry *pos, *next;
	plist_for_each_safe(pos, next, &hb->chain) {
		struct futex_q *q = container_of(pos, struct futex_q, list);
		if (!futex_match(&q->key, key))
			continue;
		if (q->pi_state || q->pi_wait_record)
			return -EINVAL;
		q->wake(wake_q, q);
		if (++woken >= nr)
			break;
	}
	return woken;
}

} // namespace

int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_wake2, int op)
{
	struct futex_key key1, key2;
	DEFINE_WAKE_Q(wake_q);
	int ret;
retry:
	ret = get_futex_key(uaddr1, flags, &key1, FUTEX_READ);
	if (ret)
		return ret;
	ret = get_futex_key(uaddr2, flags, &key2, FUTEX_WRITE);
	if (ret)
		return ret;
	struct futex_bucket *hb1, *hb2;
retry_private:
	hb1 = futex_hash(&key1);
	hb2 = futex_hash(&key2);
	double_lock_hb(hb1, hb2);
	int op_ret = futex_atomic_op_inuser(static_cast<unsigned int>(op), uaddr2);
	if (op_ret < 0) {
		double_unlock_hb(hb1, hb2);
		if (op_ret != -EFAULT)
			return op_ret;
		ret = fault_in_user_writeable(uaddr2);
		if (ret)
			return ret;
		yield();
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		goto retry;
	}
	ret = wake_matching(&wake_q, hb1, &key1, nr_wake);
	if (ret >= 0 && op_ret > 0) {
		const int more = wake_matching(&wake_q, hb2, &key2, nr_wake2);
		ret = more < 0 ? more : ret + more;
	}
	double_unlock_hb(hb1, hb2);
	wake_up_q(&wake_q);
	return ret;
}

// ---- Waiting ----

int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_q *q, struct futex_bucket **hb)
{
	bool keyed = false;
	for (;;) {
		if (!keyed || (flags & FLAGS_SHARED)) {
			const int ret = get_futex_key(uaddr, flags, &q->key, FUTEX_READ);
			if (ret)
				return ret;
			keyed = true;
		}
		*hb = futex_q_lock(q);
		u32 uval;
		if (futex_get_value_locked(&uval, uaddr)) {
			futex_q_unlock(*hb);
			if (get_user(uval, uaddr))
				return -EFAULT;
			continue;
		}
		if (uval != val) {
			futex_q_unlock(*hb);
			return -EAGAIN;
		}
		return 0;
	}
}

void futex_wait_queue(struct futex_bucket *hb, struct futex_q *q, struct hrtimer_sleeper *timeout)
{
	set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
	__futex_queue(q, hb, current);
	futex_q_unlock(hb);
	if (timeout)
		hrtimer_sleeper_start_expires(timeout, HRTIMER_MODE_ABS);
	if (!plist_entry_empty(&q->list) && __atomic_load_n(&q->bucket_lock, __ATOMIC_ACQUIRE) &&
	    (!timeout || __atomic_load_n(&timeout->task, __ATOMIC_ACQUIRE)))
		schedule();
	__set_current_state(TASK_RUNNING);
}

int __futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, struct hrtimer_sleeper *to, u32 bitset)
{
	if (!bitset)
		return -EINVAL;
	struct futex_q q;
	futex_q_init(&q);
	q.bitset = bitset;
	for (;;) {
		struct futex_bucket *hb;
		const int ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
		if (ret)
			return ret;
		futex_wait_queue(hb, &q, to);
		if (!futex_unqueue(&q))
			return 0;
		if (to && !__atomic_load_n(&to->task, __ATOMIC_ACQUIRE))
			return -ETIMEDOUT;
		if (signal_pending(current))
			return -ERESTARTSYS;
		// A spurious wake-up: wait again.
	}
}

int futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset)
{
	struct hrtimer_sleeper timeout;
	struct hrtimer_sleeper *to = futex_setup_timer(abs_time, &timeout, flags, task_timer_slack_ns());
	int ret = __futex_wait(uaddr, flags, val, to, bitset);
	if (to)
		hrtimer_cancel(&to->timer);
	if (ret == -ERESTARTSYS && abs_time) {
		struct restart_block *restart = current_restart_block();
		restart->futex.uaddr = uaddr;
		restart->futex.val = val;
		restart->futex.time = *abs_time;
		restart->futex.bitset = bitset;
		restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
		restart->fn = futex_wait_restart;
		return FUTEX_RESTART_BLOCK;
	}
	return ret;
}

long futex_wait_restart(struct restart_block *restart)
{
	u32 __user *uaddr = restart->futex.uaddr;
	ktime_t t, *tp = nullptr;
	if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
		t = restart->futex.time;
		tp = &t;
	}
	restart->fn = do_no_restart_syscall;
	return futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp, restart->futex.bitset);
}

namespace {

// Queues every entry whose word still holds its value: 1 when none changed
// (all queued), -EAGAIN or -EFAULT, or the index + 2 of an entry already
// woken meanwhile (negative values are errors, so 2 is added to stay apart
// from 0 and 1).
int futex_wait_multiple_setup(struct futex_q *qs, int count, bool *retry)
{
	if (*retry) {
		for (int i = 0; i < count; i++)
			if (qs[i].key.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
				const unsigned int flags = FLAGS_SHARED;
				int ret = get_futex_key(reinterpret_cast<u32 __user *>(qs[i].wake_arg), flags,
							&qs[i].key, FUTEX_READ);
				if (ret)
					return ret;
			}
	}
	*retry = false;
	set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
	for (int i = 0; i < count; i++) {
		struct futex_q *q = &qs[i];
		u32 __user *uaddr = reinterpret_cast<u32 __user *>(q->wake_arg);
		struct futex_bucket *hb = futex_q_lock(q);
		u32 uval;
		int ret = futex_get_value_locked(&uval, uaddr);
		if (!ret && uval == static_cast<u32>(reinterpret_cast<unsigned long>(q->requeue_target_key))) {
			__futex_queue(q, hb, current);
			futex_q_unlock(hb);
			continue;
		}
		futex_q_unlock(hb);
		__set_current_state(TASK_RUNNING);
		int woken = -1;
		for (int j = 0; j < i; j++)
			if (!futex_unqueue(&qs[j]))
				woken = j;
		if (woken >= 0)
			return woken + 2;
		if (ret) {
			if (get_user(uval, uaddr))
				return -EFAULT;
			*retry = true;
			return 0;
		}
		return -EAGAIN;
	}
	return 1;
}

} // namespace

int futex_wait_multiple(struct futex_q *qs, int count, struct hrtimer_sleeper *to)
{
	bool retry = false;
	if (to)
		hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);
	for (;;) {
		const int ret = futex_wait_multiple_setup(qs, count, &retry);
		if (ret < 0)
			return ret;
		if (ret >= 2)
			return ret - 2;
		if (ret == 0)
			continue; // a fault: keys again
		bool any_woken = false;
		for (int i = 0; i < count; i++)
			if (!__atomic_load_n(&qs[i].bucket_lock, __ATOMIC_ACQUIRE))
				any_woken = true;
		if (!any_woken && (!to || __atomic_load_n(&to->task, __ATOMIC_ACQUIRE)))
			schedule();
		__set_current_state(TASK_RUNNING);
		int woken = -1;
		for (int i = 0; i < count; i++)
			if (!futex_unqueue(&qs[i]))
				woken = i;
		if (woken >= 0)
			return woken;
		if (to && !__atomic_load_n(&to->task, __ATOMIC_ACQUIRE))
			return -ETIMEDOUT;
		if (signal_pending(current))
			return -ERESTARTSYS;
	}
}

// ---- Dispatch and system calls ----

long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3)
{
	const int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
	unsigned int flags = FLAGS_SIZE_32;
	if (!(op & FUTEX_PRIVATE_FLAG))
		flags |= FLAGS_SHARED;
	if (op & FUTEX_CLOCK_REALTIME) {
		flags |= FLAGS_CLOCKRT;
		if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI && cmd != FUTEX_LOCK_PI2)
			return -ENOSYS;
	}
	switch (cmd) {
	case FUTEX_WAIT:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAIT_BITSET:
		return futex_wait(uaddr, flags, val, timeout, val3);
	case FUTEX_WAKE:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAKE_BITSET:
		return futex_wake(uaddr, flags, static_cast<int>(val) > 0 ? static_cast<int>(val) : 1, val3);
	case FUTEX_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, flags, static_cast<int>(val), static_cast<int>(val2),
				     nullptr, 0);
	case FUTEX_CMP_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, flags, static_cast<int>(val), static_cast<int>(val2),
				     &val3, 0);
	case FUTEX_WAKE_OP:
		return futex_wake_op(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2),
				     static_cast<int>(val3));
	case FUTEX_LOCK_PI:
		flags |= FLAGS_CLOCKRT;
		[[fallthrough]];
	case FUTEX_LOCK_PI2:
		return futex_lock_pi(uaddr, flags, timeout, 0);
	case FUTEX_UNLOCK_PI:
		return futex_unlock_pi(uaddr, flags);
	case FUTEX_TRYLOCK_PI:
		return futex_lock_pi(uaddr, flags, nullptr, 1);
	case FUTEX_WAIT_REQUEUE_PI:
		val3 = FUTEX_BITSET_MATCH_ANY;
		return futex_wait_requeue_pi(uaddr, flags, val, timeout, val3, uaddr2);
	case FUTEX_CMP_REQUEUE_PI:
		return futex_requeue(uaddr, flags, uaddr2, flags, static_cast<int>(val), static_cast<int>(val2),
				     &val3, 1);
	default:
		return -ENOSYS;
	}
}

namespace {

bool futex_cmd_has_timeout(int cmd)
{
	return cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET ||
	       cmd == FUTEX_WAIT_REQUEUE_PI || cmd == FUTEX_LOCK_PI2;
}

// The timeout argument of the futex call as an absolute time (command 0's
// relative time is added to the monotonic clock).
int futex_init_timeout(int cmd, unsigned int op, struct timespec64 *ts, ktime_t *t)
{
	if (!timespec64_valid(ts))
		return -EINVAL;
	*t = timespec64_to_ns(ts);
	if (cmd == FUTEX_WAIT)
		*t = saturating_add(ktime_get(), *t);
	(void)op;
	return 0;
}

long futex_call(const struct pt_regs *regs, bool time32)
{
	u32 __user *uaddr = reinterpret_cast<u32 __user *>(regs->bx);
	const int op = static_cast<int>(regs->cx);
	const u32 val = static_cast<u32>(regs->dx);
	const void __user *utime = reinterpret_cast<const void __user *>(regs->si);
	u32 __user *uaddr2 = reinterpret_cast<u32 __user *>(regs->di);
	const u32 val3 = static_cast<u32>(regs->bp);
	const int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
	ktime_t t, *tp = nullptr;
	u32 val2 = 0;
	if (utime && futex_cmd_has_timeout(cmd)) {
		struct timespec64 ts;
		if (time32 ? get_old_timespec32(&ts, utime) : get_timespec64(&ts, utime))
			return -EFAULT;
		const int ret = futex_init_timeout(cmd, static_cast<unsigned int>(op), &ts, &t);
		if (ret)
			return ret;
		tp = &t;
	} else if (!futex_cmd_has_timeout(cmd)) {
		val2 = static_cast<u32>(reinterpret_cast<unsigned long>(utime));
	}
	return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

// futex2 flags into internal flags, or -EINVAL.
int futex2_to_flags(u32 flags2, unsigned int *flags)
{
	if (flags2 & ~(FUTEX2_SIZE_MASK | FUTEX2_PRIVATE))
		return -EINVAL;
	if ((flags2 & FUTEX2_SIZE_MASK) != FUTEX2_SIZE_U32)
		return -EINVAL;
	*flags = FLAGS_SIZE_32;
	if (!(flags2 & FUTEX2_PRIVATE))
		*flags |= FLAGS_SHARED;
	return 0;
}

int futex2_setup_timeout(const void __user *utime, int clockid, unsigned int *flags, ktime_t *t)
{
	if (clockid != CLOCK_REALTIME && clockid != CLOCK_MONOTONIC)
		return -EINVAL;
	struct timespec64 ts;
	if (get_timespec64(&ts, utime))
		return -EFAULT;
	if (!timespec64_valid(&ts))
		return -EINVAL;
	if (clockid == CLOCK_REALTIME)
		*flags |= FLAGS_CLOCKRT;
	*t = timespec64_to_ns(&ts);
	return 0;
}

} // namespace

long __ia32_sys_futex(const struct pt_regs *regs) { return futex_call(regs, false); }
long __ia32_sys_futex_time32(const struct pt_regs *regs) { return futex_call(regs, true); }

long __ia32_sys_futex_wake(const struct pt_regs *regs)
{
	unsigned int flags;
	if (futex2_to_flags(static_cast<u32>(regs->si), &flags))
		return -EINVAL;
	return futex_wake(reinterpret_cast<u32 __user *>(regs->bx), flags | FLAGS_STRICT, static_cast<int>(regs->dx),
			  static_cast<u32>(regs->cx));
}

long __ia32_sys_futex_wait(const struct pt_regs *regs)
{
	unsigned int flags;
	if (futex2_to_flags(static_cast<u32>(regs->si), &flags))
		return -EINVAL;
	ktime_t t, *tp = nullptr;
	const void __user *utime = reinterpret_cast<const void __user *>(regs->di);
	if (utime) {
		const int ret = futex2_setup_timeout(utime, static_cast<int>(regs->bp), &flags, &t);
		if (ret)
			return ret;
		tp = &t;
	}
	struct hrtimer_sleeper timeout;
	struct hrtimer_sleeper *to = futex_setup_timer(tp, &timeout, flags, 0);
	int ret = __futex_wait(reinterpret_cast<u32 __user *>(regs->bx), flags, static_cast<u32>(regs->cx), to,
			       static_cast<u32>(regs->dx));
	if (to)
		hrtimer_cancel(&to->timer);
	return ret;
}

long __ia32_sys_futex_waitv(const struct pt_regs *regs)
{
	const struct futex_waitv __user *waiters = reinterpret_cast<const struct futex_waitv __user *>(regs->bx);
	const unsigned int count = static_cast<unsigned int>(regs->cx);
	if (regs->dx || !count || count > FUTEX_WAITV_MAX || !waiters)
		return -EINVAL;
	ktime_t t, *tp = nullptr;
	unsigned int tflags = 0;
	const void __user *utime = reinterpret_cast<const void __user *>(regs->si);
	if (utime) {
		const int ret = futex2_setup_timeout(utime, static_cast<int>(regs->di), &tflags, &t);
		if (ret)
			return ret;
		tp = &t;
	}
	struct futex_q *qs = static_cast<struct futex_q *>(kzalloc(count * sizeof(*qs), GFP_KERNEL));
	if (!qs)
		return -ENOMEM;
	long ret = 0;
	for (unsigned int i = 0; i < count && !ret; i++) {
		struct futex_waitv w;
		if (copy_from_user(&w, waiters + i, sizeof(w))) {
			ret = -EFAULT;
			break;
		}
		unsigned int flags;
		if (futex2_to_flags(w.flags, &flags) || w.__reserved || (w.val >> 32)) {
			ret = -EINVAL;
			break;
		}
		futex_q_init(&qs[i]);
		u32 __user *uaddr = reinterpret_cast<u32 __user *>(static_cast<unsigned long>(w.uaddr));
		ret = get_futex_key(uaddr, flags, &qs[i].key, FUTEX_READ);
		// The word's address and expected value ride on fields a plain
		// waiter does not use.
		qs[i].wake_arg = uaddr;
		qs[i].requeue_target_key = reinterpret_cast<struct futex_key *>(static_cast<unsigned long>(w.val));
	}
	if (!ret) {
		struct hrtimer_sleeper timeout;
		struct hrtimer_sleeper *to = futex_setup_timer(tp, &timeout, tflags, 0);
		ret = futex_wait_multiple(qs, static_cast<int>(count), to);
		if (to)
			hrtimer_cancel(&to->timer);
	}
	kfree(qs);
	return ret;
}

long __ia32_sys_set_robust_list(const struct pt_regs *regs)
{
	if (regs->cx != sizeof(struct robust_list_head))
		return -EINVAL;
	current->robust_list = regs->bx;
	return 0;
}

long __ia32_sys_get_robust_list(const struct pt_regs *regs)
{
	const int pid = static_cast<int>(regs->bx);
	u32 __user *head_ptr = reinterpret_cast<u32 __user *>(regs->cx);
	u32 __user *len_ptr = reinterpret_cast<u32 __user *>(regs->dx);
	u32 head;
	if (!pid) {
		head = current->robust_list;
	} else {
		rcu_read_lock();
		struct task_struct *p = find_task_by_vpid(pid);
		if (!p) {
			rcu_read_unlock();
			return -ESRCH;
		}
		get_task_struct(p);
		rcu_read_unlock();
		const bool allowed = ptrace_may_access(p, PTRACE_MODE_READ_REALCREDS);
		head = p->robust_list;
		put_task_struct(p);
		if (!allowed)
			return -EPERM;
	}
	if (put_user(static_cast<u32>(sizeof(struct robust_list_head)), len_ptr))
		return -EFAULT;
	return put_user(head, head_ptr) ? -EFAULT : 0;
}

// ---- Robust lists, exit and exec ----

int handle_futex_death(u32 __user *uaddr, struct task_struct *curr, bool pi, bool pending_op)
{
	if (reinterpret_cast<unsigned long>(uaddr) % sizeof(u32))
		return -1;
	u32 uval;
	for (;;) {
		if (get_user(uval, uaddr))
			return -1;
		if ((uval & FUTEX_TID_MASK) != static_cast<u32>(curr->pid)) {
			// Another thread owns it; a pending non-PI entry whose owner
			// died before taking it may still have a waiter to wake.
			if (pending_op && !pi && (!(uval & FUTEX_TID_MASK) || !(uval & FUTEX_WAITERS)))
				futex_wake(uaddr, FLAGS_SIZE_32 | FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
			return 0;
		}
		const u32 mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
		u32 nval;
		const int err = futex_cmpxchg_value_locked(&nval, uaddr, uval, mval);
		if (err == -EFAULT) {
			if (fault_in_user_writeable(uaddr))
				return -1;
			continue;
		}
		if (err == -EAGAIN) {
			cond_resched();
			continue;
		}
		if (err) {
			WARN_ON_ONCE(1);
			return err;
		}
		if (nval != uval)
			continue;
		if (!pi && (uval & FUTEX_WAITERS))
			futex_wake(uaddr, FLAGS_SIZE_32 | FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
		return 0;
	}
}

namespace {

// Reads one list pointer: the entry address and its PI mark.
int fetch_robust_entry(u32 *entry, const u32 __user *head, bool *pi)
{
	u32 uentry;
	if (get_user(uentry, head))
		return -EFAULT;
	*entry = uentry & ~1U;
	*pi = uentry & 1;
	return 0;
}

void exit_robust_list(struct task_struct *curr)
{
	const u32 head = curr->robust_list;
	u32 entry, next_entry = 0, pending;
	bool pi, next_pi = false, pip;
	s32 futex_offset;
	const struct robust_list_head __user *h = reinterpret_cast<const struct robust_list_head __user *>(
		static_cast<unsigned long>(head));
	if (fetch_robust_entry(&entry, &h->next, &pi))
		return;
	if (get_user(futex_offset, &h->word_offset))
		return;
	if (fetch_robust_entry(&pending, &h->pending_entry, &pip))
		return;
	int limit = ROBUST_LIST_LIMIT;
	while (entry != head) {
		const int rc = fetch_robust_entry(&next_entry, reinterpret_cast<const u32 __user *>(
									  static_cast<unsigned long>(entry)),
						  &next_pi);
		if (entry != pending &&
		    handle_futex_death(reinterpret_cast<u32 __user *>(static_cast<unsigned long>(entry + futex_offset)),
				       curr, pi, false))
			return;
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		if (!--limit)
			break;
		cond_resched();
	}
	if (pending)
		handle_futex_death(reinterpret_cast<u32 __user *>(static_cast<unsigned long>(pending + futex_offset)),
				   curr, pip, true);
}

void futex_cleanup(struct task_struct *tsk)
{
	if (tsk->robust_list) {
		exit_robust_list(tsk);
		tsk->robust_list = 0;
	}
	exit_pi_state_list(tsk);
}

void futex_cleanup_begin(struct task_struct *tsk)
{
	mutex_lock(&tsk->futex_exit_mutex);
	const unsigned long flags = _raw_spin_lock_irqsave(&tsk->pi_lock);
	tsk->futex_state = FUTEX_STATE_EXITING;
	_raw_spin_unlock_irqrestore(&tsk->pi_lock, flags);
}

void futex_cleanup_end(struct task_struct *tsk, int state)
{
	tsk->futex_state = state;
	mutex_unlock(&tsk->futex_exit_mutex);
}

} // namespace

void futex_exit_recursive(struct task_struct *tsk)
{
	if (tsk->futex_state == FUTEX_STATE_EXITING)
		mutex_unlock(&tsk->futex_exit_mutex);
	tsk->futex_state = FUTEX_STATE_DEAD;
}

void futex_exit_release(struct task_struct *tsk)
{
	futex_cleanup_begin(tsk);
	futex_cleanup(tsk);
	futex_cleanup_end(tsk, FUTEX_STATE_DEAD);
	kfree(tsk->pi_state_cache);
	tsk->pi_state_cache = nullptr;
}

void futex_exec_release(struct task_struct *tsk)
{
	futex_cleanup_begin(tsk);
	futex_cleanup(tsk);
	futex_cleanup_end(tsk, FUTEX_STATE_OK);
}

// ---- Start-up ----

namespace {

int futex_init(void)
{
	unsigned int possible = cpumask_weight(cpu_possible_mask);
	const unsigned long size = roundup_pow_of_two(256UL * (possible ? possible : 1));
	unsigned int shift;
	futex_buckets = static_cast<struct futex_bucket *>(
		alloc_large_system_hash("futex", sizeof(struct futex_bucket), size, 0, 0, &shift, nullptr, size, size));
	const unsigned long n = 1UL << shift;
	futex_hashmask = n - 1;
	for (unsigned long i = 0; i < n; i++) {
		futex_buckets[i].waiters = 0;
		spin_lock_init(&futex_buckets[i].lock);
		plist_list_init(&futex_buckets[i].chain);
	}
	return 0;
}
core_initcall(futex_init);

} // namespace
