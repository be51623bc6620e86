// Grace-period sequence numbers.
//
// One unsigned word counts grace periods: bits 0-1 say whether one is in
// progress, the rest count them, so every grace period adds 4. The normal,
// expedited, polled and sleepable counters all use this encoding, and every
// comparison is made in wrap-around order.
#pragma once

#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/compiler.h>

constexpr unsigned int RCU_SEQ_CTR_SHIFT = 2;
constexpr unsigned long RCU_SEQ_STATE_MASK = (1UL << RCU_SEQ_CTR_SHIFT) - 1;

// Wrap-around order of two counter values.
constexpr bool ULONG_CMP_GE(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
constexpr bool ULONG_CMP_LT(unsigned long a, unsigned long b) { return static_cast<long>(a - b) < 0; }
constexpr bool ULONG_CMP_LE(unsigned long a, unsigned long b) { return ULONG_CMP_GE(b, a); }

constexpr unsigned long rcu_seq_ctr(unsigned long s) { return s >> RCU_SEQ_CTR_SHIFT; }
constexpr unsigned long rcu_seq_state(unsigned long s) { return s & RCU_SEQ_STATE_MASK; }

// The value a counter must reach before a grace period that begins after
// now has ended: with none running the end of the next one, with one
// running the end of the one after it.
constexpr unsigned long rcu_seq_snap_of(unsigned long v)
{
	return (v + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK;
}
// The value a counter takes when the grace period in progress ends.
constexpr unsigned long rcu_seq_endval_of(unsigned long v) { return (v | RCU_SEQ_STATE_MASK) + 1; }
// Snapshot s is reached by the current value cur.
constexpr bool rcu_seq_done_of(unsigned long cur, unsigned long s) { return ULONG_CMP_GE(cur, s); }
// As above, but a value far behind s (only possible after a wrap) also
// counts as done, so that an old cookie never waits for a whole wrap.
constexpr bool rcu_seq_done_exact_of(unsigned long cur, unsigned long s)
{
	return ULONG_CMP_GE(cur, s) || ULONG_CMP_LT(cur, s - (3 * RCU_SEQ_STATE_MASK + 1));
}
// The grace period that snapshot s waits for has started at value cur:
// cur is past the idle value that grace period starts from. (The idle
// value itself does not count, or nobody would ever request it.)
constexpr bool rcu_seq_started_of(unsigned long cur, unsigned long s)
{
	return ULONG_CMP_LT((s - 1) & ~RCU_SEQ_STATE_MASK, cur);
}
// A grace period has completed between old value o and current value n.
constexpr bool rcu_seq_completed_gp(unsigned long o, unsigned long n)
{
	return ULONG_CMP_LT(o, n & ~RCU_SEQ_STATE_MASK);
}
// A grace period has started between old value o and current value n.
constexpr bool rcu_seq_new_gp(unsigned long o, unsigned long n)
{
	return ULONG_CMP_LT((o + RCU_SEQ_STATE_MASK) & ~RCU_SEQ_STATE_MASK, n);
}

inline unsigned long rcu_seq_current(const unsigned long *sp) { return READ_ONCE(*sp); }

inline void rcu_seq_start(unsigned long *sp)
{
	WRITE_ONCE(*sp, *sp + 1);
	smp_mb();
	WARN_ON_ONCE(rcu_seq_state(*sp) != 1);
}

inline void rcu_seq_set_state(unsigned long *sp, unsigned long newstate)
{
	WRITE_ONCE(*sp, (*sp & ~RCU_SEQ_STATE_MASK) | newstate);
}

inline unsigned long rcu_seq_endval(const unsigned long *sp) { return rcu_seq_endval_of(READ_ONCE(*sp)); }

inline void rcu_seq_end(unsigned long *sp)
{
	smp_mb();
	WARN_ON_ONCE(!rcu_seq_state(*sp));
	WRITE_ONCE(*sp, rcu_seq_endval_of(*sp));
}

inline unsigned long rcu_seq_snap(const unsigned long *sp)
{
	smp_mb();
	unsigned long s = rcu_seq_snap_of(READ_ONCE(*sp));
	smp_mb();
	return s;
}

inline bool rcu_seq_done(const unsigned long *sp, unsigned long s) { return rcu_seq_done_of(READ_ONCE(*sp), s); }
inline bool rcu_seq_done_exact(const unsigned long *sp, unsigned long s)
{
	return rcu_seq_done_exact_of(READ_ONCE(*sp), s);
}
inline bool rcu_seq_started(const unsigned long *sp, unsigned long s)
{
	return rcu_seq_started_of(READ_ONCE(*sp), s);
}
