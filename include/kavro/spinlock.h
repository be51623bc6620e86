// Spinning locks with interrupt-disabling, interrupt-saving and
// bottom-half forms: the queued spinlock and the queued reader-writer lock.
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

// The queued spinlock: one 32-bit word in the protected object, zero when
// unlocked. Bits 0-7 the locked byte, bits 8-15 the pending byte, bits 16-17
// the index of the tail processor's queue node, bits 18-31 the tail
// processor plus one (0: no queue).
struct spinlock_word {
	u32 val;
};
using spinlock_t = spinlock_word;
using raw_spinlock_t = spinlock_word;

constexpr u32 _Q_LOCKED_VAL = 1;
constexpr u32 _Q_LOCKED_MASK = 0xff;
constexpr u32 _Q_PENDING_VAL = 0x100;
constexpr u32 _Q_PENDING_MASK = 0xff00;
constexpr u32 _Q_LOCKED_PENDING_MASK = 0xffff;
constexpr u32 _Q_TAIL_IDX_OFFSET = 16;
constexpr u32 _Q_TAIL_IDX_MASK = 0x30000;
constexpr u32 _Q_TAIL_CPU_OFFSET = 18;
constexpr u32 _Q_TAIL_MASK = 0xffff0000;
constexpr u32 _Q_SLOW_VAL = 3;

#define __SPIN_LOCK_UNLOCKED(name) \
	spinlock_word { 0 }
#define DEFINE_SPINLOCK(name) spinlock_word name = __SPIN_LOCK_UNLOCKED(name)
#define DEFINE_RAW_SPINLOCK(name) DEFINE_SPINLOCK(name)

inline void spin_lock_init(spinlock_word *lock) { lock->val = 0; }
#define raw_spin_lock_init(l) spin_lock_init(l)

// The lock and unlock functions live in a text section of their own.
#define __lockfunc __section(".spinlock.text")

void _raw_spin_lock(spinlock_word *lock);
void _raw_spin_unlock(spinlock_word *lock);
bool _raw_spin_trylock(spinlock_word *lock);
bool _raw_spin_trylock_bh(spinlock_word *lock);
void _raw_spin_lock_irq(spinlock_word *lock);
void _raw_spin_unlock_irq(spinlock_word *lock);
void _raw_spin_lock_bh(spinlock_word *lock);
void _raw_spin_unlock_bh(spinlock_word *lock);
unsigned long _raw_spin_lock_irqsave(spinlock_word *lock);
void _raw_spin_unlock_irqrestore(spinlock_word *lock, unsigned long flags);

// The contended slow path: lock, the word the fast path saw.
void native_queued_spin_lock_slowpath(spinlock_word *lock, u32 val);

// The lock slots of the paravirt operations: native by default; guest
// support installs the paravirt slow path and unlock with its own wait
// (return once *ptr != val, may return early) and kick (wake that
// processor's wait) before other processors start.
struct pv_lock_ops {
	void (*queued_spin_lock_slowpath)(spinlock_word *lock, u32 val);
	void (*queued_spin_unlock)(spinlock_word *lock);
	void (*wait)(u8 *ptr, u8 val);
	void (*kick)(int cpu);
	bool (*vcpu_is_preempted)(int cpu);
};
extern struct pv_lock_ops pv_lock_ops;
void __native_queued_spin_unlock(spinlock_word *lock);
void __pv_queued_spin_lock_slowpath(spinlock_word *lock, u32 val);
void __pv_queued_spin_unlock(spinlock_word *lock);
void __pv_queued_spin_unlock_slowpath(spinlock_word *lock, u8 locked);
void __pv_init_lock_hash(void);
bool pv_is_native_spin_unlock(void);
bool pv_is_native_vcpu_is_preempted(void);
void native_pv_lock_init(bool hypervisor);
// Start-up switch: a plain test-and-set lock under a hypervisor.
extern int spin_tas_fallback;
// 1 when addr lies in the lock functions' text.
int in_lock_functions(unsigned long addr);
// Whether the virtual processor is not running at the moment; always false
// on bare hardware.
bool vcpu_is_preempted(int cpu);

inline bool spin_is_locked(const spinlock_word *lock) { return __atomic_load_n(&lock->val, __ATOMIC_RELAXED) != 0; }
// Some processor waits for the lock (pending or queued).
inline bool spin_is_contended(const spinlock_word *lock)
{
	return (__atomic_load_n(&lock->val, __ATOMIC_RELAXED) & ~_Q_LOCKED_MASK) != 0;
}

#define spin_lock(l) _raw_spin_lock(l)
#define spin_unlock(l) _raw_spin_unlock(l)
#define spin_trylock(l) _raw_spin_trylock(l)
#define spin_lock_irq(l) _raw_spin_lock_irq(l)
#define spin_unlock_irq(l) _raw_spin_unlock_irq(l)
#define spin_lock_bh(l) _raw_spin_lock_bh(l)
#define spin_unlock_bh(l) _raw_spin_unlock_bh(l)
#define spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(l))
#define spin_unlock_irqrestore(l, flags) _raw_spin_unlock_irqrestore(l, flags)
#define raw_spin_lock(l) _raw_spin_lock(l)
#define raw_spin_unlock(l) _raw_spin_unlock(l)
#define raw_spin_trylock(l) _raw_spin_trylock(l)
#define raw_spin_lock_irq(l) _raw_spin_lock_irq(l)
#define raw_spin_unlock_irq(l) _raw_spin_unlock_irq(l)
#define raw_spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(l))
#define raw_spin_unlock_irqrestore(l, flags) _raw_spin_unlock_irqrestore(l, flags)
#define lockdep_assert_held(l) ((void)(l))

// The queued reader-writer lock. lock_counts: bits 0-7 the writer-locked
// byte (0xff), bit 8 a writer waits, bits 9-31 the readers in units of 0x200.
struct rwlock {
	u32 lock_counts;
	spinlock_word queue_lock;
};
using rwlock_t = struct rwlock;

constexpr u32 _QW_LOCKED = 0xff;
constexpr u32 _QW_WAITING = 0x100;
constexpr u32 _QW_WMASK = 0x1ff;
constexpr u32 _QR_BIAS = 0x200;

#define __RW_LOCK_UNLOCKED(name) \
	rwlock { 0, {0} }
#define DEFINE_RWLOCK(name) rwlock_t name = __RW_LOCK_UNLOCKED(name)
inline void rwlock_init(rwlock_t *lock)
{
	lock->lock_counts = 0;
	lock->queue_lock.val = 0;
}

void _raw_read_lock(rwlock_t *lock);
void _raw_read_lock_irq(rwlock_t *lock);
unsigned long _raw_read_lock_irqsave(rwlock_t *lock);
void _raw_read_lock_bh(rwlock_t *lock);
bool _raw_read_trylock(rwlock_t *lock);
void _raw_read_unlock(rwlock_t *lock);
void _raw_read_unlock_irq(rwlock_t *lock);
void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
void _raw_read_unlock_bh(rwlock_t *lock);
void _raw_write_lock(rwlock_t *lock);
void _raw_write_lock_nested(rwlock_t *lock, int subclass);
void _raw_write_lock_irq(rwlock_t *lock);
unsigned long _raw_write_lock_irqsave(rwlock_t *lock);
void _raw_write_lock_bh(rwlock_t *lock);
bool _raw_write_trylock(rwlock_t *lock);
void _raw_write_unlock(rwlock_t *lock);
void _raw_write_unlock_irq(rwlock_t *lock);
void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
void _raw_write_unlock_bh(rwlock_t *lock);
void queued_read_lock_slowpath(rwlock_t *lock);
void queued_write_lock_slowpath(rwlock_t *lock);

#define read_lock(l) _raw_read_lock(l)
#define read_unlock(l) _raw_read_unlock(l)
#define read_trylock(l) _raw_read_trylock(l)
#define read_lock_irq(l) _raw_read_lock_irq(l)
#define read_unlock_irq(l) _raw_read_unlock_irq(l)
#define read_lock_bh(l) _raw_read_lock_bh(l)
#define read_unlock_bh(l) _raw_read_unlock_bh(l)
#define read_lock_irqsave(l, flags) ((flags) = _raw_read_lock_irqsave(l))
#define read_unlock_irqrestore(l, flags) _raw_read_unlock_irqrestore(l, flags)
#define write_lock(l) _raw_write_lock(l)
#define write_unlock(l) _raw_write_unlock(l)
#define write_trylock(l) _raw_write_trylock(l)
#define write_lock_irq(l) _raw_write_lock_irq(l)
#define write_unlock_irq(l) _raw_write_unlock_irq(l)
#define write_lock_bh(l) _raw_write_lock_bh(l)
#define write_unlock_bh(l) _raw_write_unlock_bh(l)
#define write_lock_irqsave(l, flags) ((flags) = _raw_write_lock_irqsave(l))
#define write_unlock_irqrestore(l, flags) _raw_write_unlock_irqrestore(l, flags)
