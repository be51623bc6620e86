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
