// Spinning locks with interrupt-disabling, interrupt-saving and
// bottom-half forms.
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

// The queued spinlock: one 32-bit word in the protected object.
struct spinlock_word {
	u32 val;
};
using spinlock_t = spinlock_word;

#define __SPIN_LOCK_UNLOCKED(name) \
	spinlock_word { 0 }
#define DEFINE_SPINLOCK(name) spinlock_word name = __SPIN_LOCK_UNLOCKED(name)

inline void spin_lock_init(spinlock_word *lock) { lock->val = 0; }

void _raw_spin_lock(spinlock_word *lock);
void _raw_spin_unlock(spinlock_word *lock);
bool _raw_spin_trylock(spinlock_word *lock);
void _raw_spin_lock_irq(spinlock_word *lock);
void _raw_spin_unlock_irq(spinlock_word *lock);
void _raw_spin_lock_bh(spinlock_word *lock);
void _raw_spin_unlock_bh(spinlock_word *lock);
unsigned long _raw_spin_lock_irqsave(spinlock_word *lock);
void _raw_spin_unlock_irqrestore(spinlock_word *lock, unsigned long flags);

inline bool spin_is_locked(const spinlock_word *lock) { return __atomic_load_n(&lock->val, __ATOMIC_RELAXED) != 0; }

#define spin_lock(l) _raw_spin_lock(l)
#define spin_unlock(l) _raw_spin_unlock(l)
#define spin_trylock(l) _raw_spin_trylock(l)
#define spin_lock_irq(l) _raw_spin_lock_irq(l)
#define spin_unlock_irq(l) _raw_spin_unlock_irq(l)
#define spin_lock_bh(l) _raw_spin_lock_bh(l)
#define spin_unlock_bh(l) _raw_spin_unlock_bh(l)
#define spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(l))
#define spin_unlock_irqrestore(l, flags) _raw_spin_unlock_irqrestore(l, flags)
#define lockdep_assert_held(l) ((void)(l))
