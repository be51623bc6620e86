// Monotonic time in nanoseconds.
#pragma once

#include <kavro/types.h>

using ktime_t = s64;

constexpr s64 NSEC_PER_USEC = 1000;
constexpr s64 USEC_PER_MSEC = 1000;

ktime_t ktime_get(void);

inline s64 ktime_us_delta(ktime_t later, ktime_t earlier) { return (later - earlier) / NSEC_PER_USEC; }
