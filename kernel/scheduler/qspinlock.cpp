// Queued spinlocks and queued reader-writer locks.
//
// The fast paths are one locked instruction. Under contention the first
// waiter spins on the lock word with the pending bit set; further waiters
// queue on per-processor nodes (an MCS queue), each spinning on its own node,
// and get the lock in arrival order. Every processor has four nodes, one per
// context that can nest on it (task, softirq, hard interrupt, NMI).
#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/irqflags.h>
#include <kavro/preempt.h>
#include <kavro/spinlock.h>
#include <x86/io.h>

namespace {
constexpr int MAX_NODES = 4;
constexpr int PENDING_LOOPS = 512;

struct lock_queue_node {
	struct lock_queue_node *next;
	u32 locked;
	u32 count; // node 0 only: the nodes of this processor in use
	u32 cpu;
	u8 state;
} __aligned(64);

lock_queue_node qnodes[NR_CPUS][MAX_NODES];

inline u32 atomic_read_word(const spinlock_word *lock) { return __atomic_load_n(&lock->val, __ATOMIC_RELAXED); }

inline u32 encode_tail(unsigned int cpu, u32 idx)
{
	return ((cpu + 1) << _Q_TAIL_CPU_OFFSET) | (idx << _Q_TAIL_IDX_OFFSET);
}

inline lock_queue_node *decode_tail(u32 tail)
{
	unsigned int cpu = (tail >> _Q_TAIL_CPU_OFFSET) - 1;
	u32 idx = (tail & _Q_TAIL_IDX_MASK) >> _Q_TAIL_IDX_OFFSET;
	return &qnodes[cpu][idx];
}

// The two halves of the word, addressed on their own (little endian).
inline u16 *locked_pending_half(spinlock_word *lock) { return reinterpret_cast<u16 *>(&lock->val); }
inline u16 *tail_half(spinlock_word *lock) { return reinterpret_cast<u16 *>(&lock->val) + 1; }
inline u8 *locked_byte(spinlock_word *lock) { return reinterpret_cast<u8 *>(&lock->val); }
inline u8 *pending_byte(spinlock_word *lock) { return reinterpret_cast<u8 *>(&lock->val) + 1; }

inline bool try_claim_free(spinlock_word *lock)
{
	u32 val = atomic_read_word(lock);
	return !val && __atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
						   __ATOMIC_RELAXED);
}

} // namespace

int spin_tas_fallback;

void native_queued_spin_lock_slowpath(spinlock_word *lock, u32 val)
{
	lock_queue_node *prev, *next, *node;
	u32 old, tail;
	unsigned int idx, cpu;

	if (spin_tas_fallback > 0) {
		for (;;) {
			if (try_claim_free(lock))
				return;
			cpu_relax();
		}
	}

	// A hand-over from pending to locked is in flight: wait a little.
	if (val == _Q_PENDING_VAL) {
		int cnt = PENDING_LOOPS;
		while ((val = atomic_read_word(lock)) == _Q_PENDING_VAL && cnt--)
			cpu_relax();
	}
	if (val & ~_Q_LOCKED_MASK)
		goto queue;

	// Become the pending waiter.
	val = __atomic_fetch_or(&lock->val, _Q_PENDING_VAL, __ATOMIC_ACQUIRE);
	if (val & ~_Q_LOCKED_MASK) {
		if (!(val & _Q_PENDING_MASK))
			__atomic_store_n(pending_byte(lock), 0, __ATOMIC_RELAXED);
		goto queue;
	}
	if (val & _Q_LOCKED_MASK)
		while (__atomic_load_n(locked_byte(lock), __ATOMIC_ACQUIRE))
			cpu_relax();
	// Clear pending and set locked in one store.
	__atomic_store_n(locked_pending_half(lock), static_cast<u16>(_Q_LOCKED_VAL), __ATOMIC_RELAXED);
	return;

queue:
	cpu = smp_processor_id();
	node = &qnodes[cpu][0];
	idx = __atomic_fetch_add(&node->count, 1, __ATOMIC_RELAXED);
	tail = encode_tail(cpu, idx);

	if (idx >= MAX_NODES) {
		// A fifth nested context on this processor: no node left.
		while (!try_claim_free(lock))
			cpu_relax();
		goto release;
	}

	node = &qnodes[cpu][idx];
	barrier(); // the count increment before the node's initialisation
	node->locked = 0;
	node->next = nullptr;

	if (try_claim_free(lock))
		goto release;

	smp_wmb();
	old = static_cast<u32>(__atomic_exchange_n(tail_half(lock), static_cast<u16>(tail >> 16), __ATOMIC_RELEASE))
	      << 16;
	next = nullptr;

	if (old & _Q_TAIL_MASK) {
		prev = decode_tail(old);
		__atomic_store_n(&prev->next, node, __ATOMIC_RELEASE);
		while (!__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			cpu_relax();
		next = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE);
	}

	// Head of the queue: wait for the owner and the pending waiter to go.
	while ((val = __atomic_load_n(&lock->val, __ATOMIC_ACQUIRE)) & _Q_LOCKED_PENDING_MASK)
		cpu_relax();

	if ((val & _Q_TAIL_MASK) == tail) {
		if (__atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			goto release;
	}
	// Somebody queued behind: take the lock and leave the tail alone.
	__atomic_store_n(locked_byte(lock), static_cast<u8>(_Q_LOCKED_VAL), __ATOMIC_RELAXED);

	if (!next)
		while (!(next = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE)))
			cpu_relax();
	__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);

release:
	__atomic_fetch_sub(&qnodes[cpu][0].count, 1, __ATOMIC_RELEASE);
}

extern "C" char __lock_text_start[] __weak, __lock_text_end[] __weak;

int in_lock_functions(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(__lock_text_start) &&
	       addr < reinterpret_cast<unsigned long>(__lock_text_end);
}

namespace {
void nop_wait(u8 *ptr, u8 val) {}
void nop_kick(int cpu) {}
bool native_vcpu_is_preempted(int cpu) { return false; }
} // namespace

void __native_queued_spin_unlock(spinlock_word *lock) { __atomic_store_n(locked_byte(lock), 0, __ATOMIC_RELEASE); }

struct pv_lock_ops pv_lock_ops = {
	native_queued_spin_lock_slowpath, __native_queued_spin_unlock, nop_wait, nop_kick, native_vcpu_is_preempted,
};

bool pv_is_native_spin_unlock(void) { return pv_lock_ops.queued_spin_unlock == __native_queued_spin_unlock; }
bool pv_is_native_vcpu_is_preempted(void) { return pv_lock_ops.vcpu_is_preempted == native_vcpu_is_preempted; }

bool vcpu_is_preempted(int cpu) { return pv_lock_ops.vcpu_is_preempted(cpu); }

// Under a hypervisor the native slow path falls back to test-and-set until
// guest support decides for or against paravirt spinlocks.
void native_pv_lock_init(bool hypervisor)
{
	if (hypervisor)
		spin_tas_fallback = 1;
}

// The paravirt slow path: a waiter that spins too long halts and is kicked
// by the processor that hands it the lock, found through a hash of halted
// waiters.

namespace {
constexpr int PV_HASH_BITS = 9;
constexpr unsigned int PV_HASH_SIZE = 1u << PV_HASH_BITS;
constexpr int SPIN_THRESHOLD = 1 << 15;
constexpr u8 VCPU_RUNNING = 0, VCPU_HALTED = 1, VCPU_HASHED = 2;

struct lock_hash_entry {
	spinlock_word *lock;
	lock_queue_node *node;
};

lock_hash_entry lock_waiter_hash_table[PV_HASH_SIZE];
} // namespace

lock_hash_entry *lock_waiter_hash;
unsigned int lock_waiter_hash_bits;

void __pv_init_lock_hash(void)
{
	lock_waiter_hash = lock_waiter_hash_table;
	lock_waiter_hash_bits = PV_HASH_BITS;
}

namespace {
inline unsigned int pv_hash_start(spinlock_word *lock)
{
	u32 h = (static_cast<u32>(reinterpret_cast<unsigned long>(lock)) * 0x61C88647u) >> (32 - lock_waiter_hash_bits);
	return h & ~15u;
}

spinlock_word **pv_hash(spinlock_word *lock, lock_queue_node *node)
{
	unsigned int size = 1u << lock_waiter_hash_bits, start = pv_hash_start(lock);
	for (unsigned int i = 0; i < size; i++) {
		lock_hash_entry *he = &lock_waiter_hash[(start + i) & (size - 1)];
		spinlock_word *expected = nullptr;
		if (__atomic_compare_exchange_n(&he->lock, &expected, lock, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED)) {
			WRITE_ONCE(he->node, node);
			return &he->lock;
		}
	}
	BUG(); // one entry per blocked lock: the table cannot be full
}

lock_queue_node *pv_unhash(spinlock_word *lock)
{
	unsigned int size = 1u << lock_waiter_hash_bits, start = pv_hash_start(lock);
	for (unsigned int i = 0; i < size; i++) {
		lock_hash_entry *he = &lock_waiter_hash[(start + i) & (size - 1)];
		if (READ_ONCE(he->lock) == lock) {
			lock_queue_node *node = READ_ONCE(he->node);
			WRITE_ONCE(he->lock, nullptr);
			return node;
		}
	}
	BUG();
}

// The unfair trylock of waiters: steal the lock unless the queue head
// holds the pending byte.
bool pv_hybrid_trylock(spinlock_word *lock)
{
	for (;;) {
		u32 val = atomic_read_word(lock);
		if (!(val & _Q_LOCKED_PENDING_MASK)) {
			u8 zero = 0;
			if (__atomic_compare_exchange_n(locked_byte(lock), &zero, static_cast<u8>(_Q_LOCKED_VAL), false,
							__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
				return true;
		}
		if (!(val & _Q_TAIL_MASK) || (val & _Q_PENDING_MASK))
			return false;
		cpu_relax();
	}
}

void pv_wait_node(lock_queue_node *node, lock_queue_node *prev)
{
	for (;;) {
		for (int loop = SPIN_THRESHOLD; loop; loop--) {
			if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
				return;
			if (!(loop & 0xff) && READ_ONCE(prev->state) != VCPU_RUNNING)
				break;
			cpu_relax();
		}
		__atomic_store_n(&node->state, VCPU_HALTED, __ATOMIC_SEQ_CST);
		if (!__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			pv_lock_ops.wait(&node->state, VCPU_HALTED);
		u8 halted = VCPU_HALTED;
		__atomic_compare_exchange_n(&node->state, &halted, VCPU_RUNNING, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_RELAXED);
	}
}

// After handing the head to node: if node has halted, hash it against the
// lock and mark the lock slow, so that our unlock kicks it.
void pv_kick_node(spinlock_word *lock, lock_queue_node *node)
{
	u8 halted = VCPU_HALTED;
	if (!__atomic_compare_exchange_n(&node->state, &halted, VCPU_HASHED, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_RELAXED))
		return;
	__atomic_store_n(locked_byte(lock), static_cast<u8>(_Q_SLOW_VAL), __ATOMIC_RELAXED);
	pv_hash(lock, node);
}

// Waiting at the head of the queue; returns the word seen when the lock
// was taken.
u32 pv_wait_head_or_lock(spinlock_word *lock, lock_queue_node *node)
{
	bool hashed = READ_ONCE(node->state) == VCPU_HASHED;
	for (;;) {
		WRITE_ONCE(node->state, VCPU_RUNNING);
		__atomic_store_n(pending_byte(lock), 1, __ATOMIC_RELAXED);
		for (int loop = SPIN_THRESHOLD; loop; loop--) {
			u16 expected = _Q_PENDING_VAL;
			if (!__atomic_load_n(locked_byte(lock), __ATOMIC_ACQUIRE) &&
			    __atomic_compare_exchange_n(locked_pending_half(lock), &expected,
							static_cast<u16>(_Q_LOCKED_VAL), false, __ATOMIC_ACQUIRE,
							__ATOMIC_RELAXED))
				return atomic_read_word(lock);
			cpu_relax();
		}
		__atomic_store_n(pending_byte(lock), 0, __ATOMIC_RELAXED);
		if (!hashed) {
			spinlock_word **lp = pv_hash(lock, node);
			if (!__atomic_exchange_n(locked_byte(lock), static_cast<u8>(_Q_SLOW_VAL), __ATOMIC_SEQ_CST)) {
				// The lock was free and is ours.
				__atomic_store_n(locked_byte(lock), static_cast<u8>(_Q_LOCKED_VAL), __ATOMIC_RELAXED);
				WRITE_ONCE(*lp, nullptr);
				return atomic_read_word(lock);
			}
			hashed = true;
		}
		WRITE_ONCE(node->state, VCPU_HASHED);
		pv_lock_ops.wait(locked_byte(lock), _Q_SLOW_VAL);
	}
}
} // namespace

void __pv_queued_spin_lock_slowpath(spinlock_word *lock, u32 val)
{
	unsigned int cpu = smp_processor_id();
	lock_queue_node *node = &qnodes[cpu][0], *prev, *next = nullptr;
	u32 idx = __atomic_fetch_add(&node->count, 1, __ATOMIC_RELAXED);
	u32 tail = encode_tail(cpu, idx), old;

	if (idx >= MAX_NODES) {
		while (!pv_hybrid_trylock(lock))
			cpu_relax();
		goto release;
	}
	node = &qnodes[cpu][idx];
	barrier();
	node->locked = 0;
	node->next = nullptr;
	node->cpu = cpu;
	node->state = VCPU_RUNNING;
	if (pv_hybrid_trylock(lock))
		goto release;

	smp_wmb();
	old = static_cast<u32>(__atomic_exchange_n(tail_half(lock), static_cast<u16>(tail >> 16), __ATOMIC_RELEASE))
	      << 16;
	if (old & _Q_TAIL_MASK) {
		prev = decode_tail(old);
		__atomic_store_n(&prev->next, node, __ATOMIC_RELEASE);
		pv_wait_node(node, prev);
		next = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE);
	}

	val = pv_wait_head_or_lock(lock, node);
	// The claim compares the word with the locked bit forced on (the head
	// took the lock above).
	if ((val & _Q_TAIL_MASK) == tail) {
		u32 expected = val | _Q_LOCKED_VAL;
		if (__atomic_compare_exchange_n(&lock->val, &expected, _Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			goto release;
	}
	if (!next)
		while (!(next = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE)))
			cpu_relax();
	__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
	pv_kick_node(lock, next);
release:
	__atomic_fetch_sub(&qnodes[cpu][0].count, 1, __ATOMIC_RELEASE);
}

void __pv_queued_spin_unlock_slowpath(spinlock_word *lock, u8 locked)
{
	if (unlikely(locked != _Q_SLOW_VAL)) {
		WARN(1, "pvqspinlock: lock 0x%lx has corrupted value 0x%x!\n", reinterpret_cast<unsigned long>(lock),
		     atomic_read_word(lock));
		return;
	}
	smp_rmb();
	lock_queue_node *node = pv_unhash(lock);
	__atomic_store_n(locked_byte(lock), 0, __ATOMIC_RELEASE);
	pv_lock_ops.kick(node->cpu);
}

void __pv_queued_spin_unlock(spinlock_word *lock)
{
	u8 locked = _Q_LOCKED_VAL;
	if (likely(__atomic_compare_exchange_n(locked_byte(lock), &locked, 0, false, __ATOMIC_RELEASE,
					       __ATOMIC_RELAXED)))
		return;
	__pv_queued_spin_unlock_slowpath(lock, locked);
}

// Spinlocks.

__lockfunc void _raw_spin_lock(spinlock_word *lock)
{
	u32 val = 0;
	if (likely(__atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
					       __ATOMIC_RELAXED)))
		return;
	pv_lock_ops.queued_spin_lock_slowpath(lock, val);
}

__lockfunc void _raw_spin_unlock(spinlock_word *lock)
{
	// The native unlock is the byte store itself; only a paravirt unlock
	// is called through its slot.
	if (likely(pv_is_native_spin_unlock()))
		__atomic_store_n(locked_byte(lock), 0, __ATOMIC_RELEASE);
	else
		pv_lock_ops.queued_spin_unlock(lock);
}

__lockfunc bool _raw_spin_trylock(spinlock_word *lock)
{
	u32 val = atomic_read_word(lock);
	if (unlikely(val))
		return false;
	return __atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

__lockfunc bool _raw_spin_trylock_bh(spinlock_word *lock)
{
	__preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	if (_raw_spin_trylock(lock))
		return true;
	__local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_DISABLE_OFFSET);
	return false;
}

__lockfunc void _raw_spin_lock_irq(spinlock_word *lock)
{
	arch_local_irq_disable();
	_raw_spin_lock(lock);
}

__lockfunc void _raw_spin_unlock_irq(spinlock_word *lock)
{
	_raw_spin_unlock(lock);
	arch_local_irq_enable();
}

__lockfunc unsigned long _raw_spin_lock_irqsave(spinlock_word *lock)
{
	unsigned long flags = arch_local_irq_save();
	_raw_spin_lock(lock);
	return flags;
}

__lockfunc void _raw_spin_unlock_irqrestore(spinlock_word *lock, unsigned long flags)
{
	_raw_spin_unlock(lock);
	arch_local_irq_restore(flags);
}

__lockfunc void _raw_spin_lock_bh(spinlock_word *lock)
{
	__preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	_raw_spin_lock(lock);
}

__lockfunc void _raw_spin_unlock_bh(spinlock_word *lock)
{
	_raw_spin_unlock(lock);
	__local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_DISABLE_OFFSET);
}

// Reader-writer locks.

namespace {
inline u32 rw_read(const rwlock_t *lock) { return __atomic_load_n(&lock->lock_counts, __ATOMIC_RELAXED); }

inline void rw_wait_writer_gone(rwlock_t *lock)
{
	while (__atomic_load_n(&lock->lock_counts, __ATOMIC_ACQUIRE) & _QW_LOCKED)
		cpu_relax();
}
} // namespace

void queued_read_lock_slowpath(rwlock_t *lock)
{
	// Readers in interrupt context get in while a writer only waits.
	if (preempt_count() & IRQ_CONTEXT_MASK) {
		rw_wait_writer_gone(lock);
		return;
	}
	__atomic_fetch_sub(&lock->lock_counts, _QR_BIAS, __ATOMIC_RELAXED);
	_raw_spin_lock(&lock->queue_lock);
	__atomic_fetch_add(&lock->lock_counts, _QR_BIAS, __ATOMIC_ACQUIRE);
	rw_wait_writer_gone(lock);
	_raw_spin_unlock(&lock->queue_lock);
}

void queued_write_lock_slowpath(rwlock_t *lock)
{
	_raw_spin_lock(&lock->queue_lock);
	u32 cnts = 0;
	if (!rw_read(lock) && __atomic_compare_exchange_n(&lock->lock_counts, &cnts, _QW_LOCKED, false,
							  __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		goto unlock;
	__atomic_fetch_or(&lock->lock_counts, _QW_WAITING, __ATOMIC_RELAXED);
	for (;;) {
		cnts = _QW_WAITING;
		if (__atomic_compare_exchange_n(&lock->lock_counts, &cnts, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			break;
		while (rw_read(lock) != _QW_WAITING)
			cpu_relax();
	}
unlock:
	_raw_spin_unlock(&lock->queue_lock);
}

__lockfunc void _raw_read_lock(rwlock_t *lock)
{
	u32 cnts = __atomic_fetch_add(&lock->lock_counts, _QR_BIAS, __ATOMIC_ACQUIRE);
	if (likely(!(cnts & _QW_WMASK)))
		return;
	queued_read_lock_slowpath(lock);
}

__lockfunc void _raw_read_lock_irq(rwlock_t *lock)
{
	arch_local_irq_disable();
	_raw_read_lock(lock);
}

__lockfunc unsigned long _raw_read_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();
	_raw_read_lock(lock);
	return flags;
}

__lockfunc void _raw_read_lock_bh(rwlock_t *lock)
{
	__preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	_raw_read_lock(lock);
}

__lockfunc bool _raw_read_trylock(rwlock_t *lock)
{
	u32 cnts = rw_read(lock);
	if (likely(!(cnts & _QW_WMASK))) {
		cnts = __atomic_fetch_add(&lock->lock_counts, _QR_BIAS, __ATOMIC_ACQUIRE);
		if (likely(!(cnts & _QW_WMASK)))
			return true;
		__atomic_fetch_sub(&lock->lock_counts, _QR_BIAS, __ATOMIC_RELAXED);
	}
	return false;
}

__lockfunc void _raw_read_unlock(rwlock_t *lock) { __atomic_fetch_sub(&lock->lock_counts, _QR_BIAS, __ATOMIC_RELEASE); }

__lockfunc void _raw_read_unlock_irq(rwlock_t *lock)
{
	_raw_read_unlock(lock);
	arch_local_irq_enable();
}

__lockfunc void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	_raw_read_unlock(lock);
	arch_local_irq_restore(flags);
}

__lockfunc void _raw_read_unlock_bh(rwlock_t *lock)
{
	_raw_read_unlock(lock);
	__local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_DISABLE_OFFSET);
}

__lockfunc void _raw_write_lock(rwlock_t *lock)
{
	u32 cnts = 0;
	if (likely(__atomic_compare_exchange_n(&lock->lock_counts, &cnts, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
					       __ATOMIC_RELAXED)))
		return;
	queued_write_lock_slowpath(lock);
}

__lockfunc void _raw_write_lock_nested(rwlock_t *lock, int subclass) { _raw_write_lock(lock); }

__lockfunc void _raw_write_lock_irq(rwlock_t *lock)
{
	arch_local_irq_disable();
	_raw_write_lock(lock);
}

__lockfunc unsigned long _raw_write_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();
	_raw_write_lock(lock);
	return flags;
}

__lockfunc void _raw_write_lock_bh(rwlock_t *lock)
{
	__preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	_raw_write_lock(lock);
}

__lockfunc bool _raw_write_trylock(rwlock_t *lock)
{
	u32 cnts = rw_read(lock);
	if (unlikely(cnts))
		return false;
	return __atomic_compare_exchange_n(&lock->lock_counts, &cnts, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

__lockfunc void _raw_write_unlock(rwlock_t *lock)
{
	__atomic_store_n(reinterpret_cast<u8 *>(&lock->lock_counts), 0, __ATOMIC_RELEASE);
}

__lockfunc void _raw_write_unlock_irq(rwlock_t *lock)
{
	_raw_write_unlock(lock);
	arch_local_irq_enable();
}

__lockfunc void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	_raw_write_unlock(lock);
	arch_local_irq_restore(flags);
}

__lockfunc void _raw_write_unlock_bh(rwlock_t *lock)
{
	_raw_write_unlock(lock);
	__local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_DISABLE_OFFSET);
}
