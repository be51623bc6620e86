// The tick counter.
#pragma once

#include <kavro/types.h>

constexpr unsigned long HZ = 100;

// Advanced HZ times a second by the timer interrupt.
extern volatile unsigned long jiffies;

// Comparisons that stay right when the counter wraps.
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)

// The full 64-bit tick counter; jiffies is its low word. It starts 30,000
// ticks (five minutes) before the low word wraps, so that wrap handling is
// exercised early.
extern u64 jiffies_64;
constexpr u64 INITIAL_JIFFIES = 0xffff8ad0u;
constexpr unsigned long MAX_JIFFY_OFFSET = 0x3ffffffe;
constexpr unsigned long TICK_NSEC = 1000000000 / HZ;
constexpr unsigned long USER_HZ = 100;

// The 64-bit counter read consistently on this 32-bit machine.
u64 get_jiffies_64(void);

unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
unsigned long __msecs_to_jiffies(unsigned int m);
unsigned long __usecs_to_jiffies(unsigned int u);
inline unsigned long msecs_to_jiffies(unsigned int m) { return __msecs_to_jiffies(m); }
inline unsigned long usecs_to_jiffies(unsigned int u) { return __usecs_to_jiffies(u); }
unsigned long jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 jiffies64_to_nsecs(u64 j);
u64 jiffies64_to_msecs(u64 j);
unsigned long nsecs_to_jiffies(u64 n);
u64 nsecs_to_jiffies64(u64 n);
u64 nsec_to_clock_t(u64 x);

struct timespec64;
unsigned long timespec64_to_jiffies(const struct timespec64 *value);
void jiffies_to_timespec64(unsigned long jiffies, struct timespec64 *value);
